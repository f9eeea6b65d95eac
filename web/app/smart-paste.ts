// Binds the Smart Paste view, its dialogs and the quick prompt box to the
// views layer's list, icons and dialogs, and plugs the prompts store into
// the view manager, the input handling and the store subscriptions.
import { currentClipboardStore } from "../clipboard/current-clipboard";
import { isBuiltInPrompt, isSameOwner, promptOwner } from "../smart-paste/prompt-record";
import { promptExecutor } from "../smart-paste/prompt-executor";
import { createPromptsView, type PromptListOptions } from "../smart-paste/prompts-view";
import { flushPromptsStore, promptsDurableStore, promptsStore } from "../smart-paste/prompts-store";
import { createQuickPrompt } from "../smart-paste/quick-prompt";
import { VIEWS } from "../stores/settings-store";
import { registerViewRenderer } from "../views/frame/view-manager";
import { setPromptStoreSource, type PromptStoreSource } from "../sync/store-change-bridge";
import { configureSyncStores } from "../sync/local-stores";
import { openAccountDialog } from "../views/account/account-dialog";
import { setPromptInput } from "../views/input/app-input";
import { createStatusGutter, createStatusMark } from "../views/dom/elements";
import { EntryActionsDialog } from "../views/entry-actions/entry-actions-dialog";
import { createIconElement, ICONS, renderIcon } from "../views/dom/icons";
import { KeyboardHandler } from "../views/input/keyboard-handler";
import { renderList } from "../views/list/list-render";

const prompts = () => promptsStore.getState();

const view = createPromptsView({
  renderList: (options: PromptListOptions) => renderList(options),
  icons: {
    search: ICONS.Search.svg,
    add: ICONS.Add.svg,
    clipboard: ICONS.Clipboard.svg,
    emptySparkles: renderIcon("Sparkles", { size: 36 }),
  },
  createIconElement,
  createStatusMark,
  createStatusGutter,
  showEntryActions: (key, actions, title, entry) => EntryActionsDialog.showDialog(key, actions, title, entry),
  closeEntryActions: () => EntryActionsDialog.closeCurrentDialog(),
  currentEntryActionsKey: () => EntryActionsDialog.currentKey,
  openAccountDialog,
  registerEnterAction: (className, action) => KeyboardHandler.register(className, action),
});

const quickPrompt = createQuickPrompt({ openAccountDialog });

/** What start-up waits for and flushes; the count is the start-up's store access test. */
export const promptsClientStore = Object.freeze({
  ...promptsDurableStore,
  count: () => prompts().prompts.length,
});

let releaseRenderer: (() => void) | null = null;

export const smartPaste = Object.freeze({
  /** Before the input handling and the store subscriptions start, so both see the prompts. */
  initialize(): void {
    if (releaseRenderer !== null) return;
    releaseRenderer = registerViewRenderer(VIEWS.PROMPTS, () =>
      view.renderCurrentPromptsView(currentClipboardStore.getState().lastPromptResultId),
    );
    const source: PromptStoreSource = {
      subscribe: (listener) => promptsStore.subscribe(listener),
      getPrompts: (userId) => prompts().getPrompts(userId),
      isSameOwner: (prompt, userId) => isSameOwner(promptOwner(prompt), userId),
    };
    setPromptStoreSource(source);
    // Stays configured through shutdown: the sync manager drains its queue after the views are gone.
    configureSyncStores({
      prompts: () => prompts(),
      flushPrompts: flushPromptsStore,
      isPromptOwnedBy: (prompt, userId) => !isBuiltInPrompt(prompt.metadata) && prompt.metadata?.syncOwnerUserId === userId,
    });
    setPromptInput({
      initialize: () => view.promptActionHandler.initialize(),
      handleAction: (action, element) => view.promptActionHandler.handleAction(action, element),
      getPrompts: (userId) =>
        prompts()
          .getPrompts(userId)
          .map((prompt) => ({ id: prompt.id, isBuiltIn: isBuiltInPrompt(prompt) })),
      deletePrompt: (id, options) => {
        if (prompts().getPromptById(id)?.isExecuting === true) promptExecutor().cancelPromptExecution(id);
        prompts().deletePrompt(id, options);
      },
      importDefaultPrompts: async () => prompts().importDefaultPrompts(),
    });
    quickPrompt.initialize();
  },

  /** Gives the prompts made while signed out to the account that signed in; answers how many. */
  claimUnownedPrompts(userId: string): number {
    return prompts().claimUnownedPrompts(userId);
  },

  /** Seeds the built-in prompts once per installation, after the account service started. */
  ensureBuiltInPrompts(): void {
    prompts().ensureBuiltInPrompts();
  },

  cleanup(): void {
    quickPrompt.cleanup();
    view.promptActionHandler.cleanup();
    setPromptInput(undefined);
    setPromptStoreSource(null);
    releaseRenderer?.();
    releaseRenderer = null;
  },
});
