// The Smart Paste view: the list of prompts, their entries and the actions
// on them. List rendering, icons and the shared dialogs belong to the views
// layer and reach this module as services.
import { describeFailure, translate } from "../i18n";
import { dialogService } from "../shell/host/dialog-service";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import { getStayVisibleAfterCopy } from "../stores/settings-store";
import { ENTRY_ACTIONS, entryAction, type EntryActionItem } from "../views/entry-actions/entry-actions";
import { entryListOptions, sortableEntries, type EntryListSpec } from "../views/list/entry-list-options";
import type { RenderListOptions } from "../views/list/list-render";
import { LIST_SCOPES, selectedIdsFor, uiStateStore } from "../stores/ui-state";
import { captureAccountLease, getCachedAuthState, type AccountLease } from "../sync/account-state";
import { isBuiltInPrompt, type Prompt, type PromptMetadata } from "./prompt-record";
import { createPromptModalController, type PromptModalController } from "./prompt-dialog";
import { promptExecutor, type PromptExecutionResult } from "./prompt-executor";
import { promptRepository, type PromptRepository } from "./prompt-repository";
import { promptsStore, type PromptsStore } from "./prompts-store";

const PROMPT_KEY_PREFIX = "prompt-";

interface PromptListItem {
  id: string;
  content: string;
  description: string;
  timestamp: number;
  isExecuting: boolean;
  isOnClipboard: boolean;
  isSelected: boolean;
  metadata?: Pick<PromptMetadata, "templateId" | "updatedAt" | "cloudUpdatedAt">;
}

/** The list renderer's options this view uses (the views layer's renderList). */
export type PromptListOptions = RenderListOptions<PromptListItem>;

/** What the views layer lends this view; the app wires the real ones. */
export interface PromptsViewServices {
  renderList(options: PromptListOptions): void;
  icons: { search: string; add: string; clipboard: string; emptySparkles: string };
  createIconElement(markup: string): Element;
  createStatusMark(label: string, title: string, watermark: Element): HTMLElement;
  createStatusGutter(elements: readonly Element[], side: "left" | "right"): HTMLElement;
  showEntryActions(key: string, actions: readonly EntryActionItem[], title: string, entry: Element): void;
  closeEntryActions(): void;
  currentEntryActionsKey(): string | null;
  openAccountDialog(): void;
  registerEnterAction(className: string, action: (element: HTMLElement) => void | Promise<unknown>): void;
}

interface PromptsViewDeps {
  store: PromptsStore;
  repository: PromptRepository;
  executePromptById(id: string, options: { copyAndPaste?: boolean }): Promise<PromptExecutionResult>;
  captureAccountLease(): AccountLease;
  isSignedIn(): boolean;
  getStayVisibleAfterCopy(): boolean;
  showError(title: string, message: string): Promise<void>;
  modal?: PromptModalController;
}

const stripPromptPrefix = (key: string) => (key.startsWith(PROMPT_KEY_PREFIX) ? key.slice(PROMPT_KEY_PREFIX.length) : key);

function toPromptListItem(prompt: Prompt, lastPromptResultId: string | undefined, selected: ReadonlySet<string>): PromptListItem {
  const id = `${PROMPT_KEY_PREFIX}${prompt.id}`;
  const item: PromptListItem = {
    id,
    content: prompt.content,
    description: prompt.description,
    timestamp: prompt.timestamp,
    isExecuting: prompt.isExecuting === true,
    isOnClipboard: id === lastPromptResultId,
    isSelected: selected.has(id),
  };
  if (prompt.metadata !== undefined) {
    const { templateId, updatedAt, cloudUpdatedAt } = prompt.metadata;
    item.metadata = { templateId, updatedAt, cloudUpdatedAt };
  }
  return item;
}

export function filterPrompts<T extends { description: string; content: string }>(prompts: readonly T[], query: string): T[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...prompts];
  const byDescription: T[] = [];
  const byContent: T[] = [];
  for (const prompt of prompts) {
    if (prompt.description.toLowerCase().includes(needle)) byDescription.push(prompt);
    else if (prompt.content.toLowerCase().includes(needle)) byContent.push(prompt);
  }
  return [...byDescription, ...byContent];
}

function buildPromptActions(prompt: Prompt, stayVisibleAfterCopy: boolean): EntryActionItem[] {
  const actions: EntryActionItem[] = [];
  if (!stayVisibleAfterCopy) {
    actions.push(
      entryAction(ENTRY_ACTIONS.EXECUTE_PROMPT, "actions.generateCopyOnly", "actions.generateCopyOnlyTitle", "actions.generateCopyOnlyTitle"),
    );
  }
  if (!isBuiltInPrompt(prompt)) {
    actions.push(entryAction(ENTRY_ACTIONS.EDIT_PROMPT, "actions.edit", "actions.editTitle", "actions.editTitle"));
    actions.push(entryAction(ENTRY_ACTIONS.DELETE_PROMPT, "actions.delete", "promptForm.deleteTitle", "promptForm.deleteAria"));
  }
  return actions;
}

const PROMPT_ACTIONS = new Set<string>([
  ENTRY_ACTIONS.EXECUTE_PROMPT,
  ENTRY_ACTIONS.ADD_PROMPT,
  ENTRY_ACTIONS.EDIT_PROMPT,
  ENTRY_ACTIONS.DELETE_PROMPT,
  ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG,
]);

const promptElementOf = (element: Element | null): Element | null => element?.closest(".prompt-entry, [data-prompt-id]") ?? null;
const promptIdOf = (element: Element | null): string | null => element?.closest("[data-prompt-id]")?.getAttribute("data-prompt-id") ?? null;

export function createPromptsView(services: PromptsViewServices, overrides: Partial<PromptsViewDeps> = {}) {
  const repository = overrides.repository ?? promptRepository();
  const deps: PromptsViewDeps = {
    store: promptsStore,
    repository,
    executePromptById: (id, options) => promptExecutor().executePromptById(id, options),
    captureAccountLease,
    isSignedIn: () => getCachedAuthState().isAuthenticated,
    getStayVisibleAfterCopy,
    showError: (title, message) => dialogService.showError(title, message),
    ...overrides,
  };
  const modal =
    deps.modal ??
    createPromptModalController({ repository, showError: deps.showError, closeEntryActionsDialog: () => services.closeEntryActions() });

  const promptsList: EntryListSpec = {
    texts: { title: "prompts.title", context: "navigation.prompts", add: "prompts.addButtonShort" },
    icons: { search: services.icons.search, add: services.icons.add },
    add: { action: ENTRY_ACTIONS.ADD_PROMPT, className: "add-prompt-btn" },
  };

  function renderPromptEntry(item: PromptListItem): HTMLElement {
    const onClipboard = item.isOnClipboard && !item.isExecuting;
    const entry = document.createElement("div");
    entry.classList.add("entry-base", "prompt-entry");
    if (onClipboard) entry.classList.add("selected", "prompt-on-clipboard");
    if (item.isExecuting) entry.classList.add("prompt-loading", "loading-pulse");
    if (item.isSelected) entry.classList.add("is-selected");
    entry.id = item.id;
    entry.tabIndex = 0;
    entry.setAttribute("role", "listitem");
    entry.title = translate("actions.executePromptTitle");
    // A running entry has no action, so clicking it does not start it again.
    if (!item.isExecuting) entry.setAttribute("data-action", ENTRY_ACTIONS.EXECUTE_PROMPT);
    entry.setAttribute("data-id", item.id);
    entry.setAttribute("data-timestamp", String(item.timestamp));
    entry.setAttribute("data-prompt-id", stripPromptPrefix(item.id));
    if (item.isSelected) entry.setAttribute("data-selected", "true");
    entry.setAttribute("data-selection-id", item.id);
    entry.setAttribute("data-selection-scope", LIST_SCOPES.PROMPTS);

    let label = translate("prompts.promptLabel", { description: item.description });
    if (onClipboard) label += `, ${translate("currentClipboard.onClipboardStatus")}`;
    if (item.isExecuting) label += `, ${translate("prompts.currentlyExecuting")}`;
    if (item.isSelected) label += `, ${translate("common.selected")}`;
    if (!item.isExecuting) label += ` - ${translate("prompts.navigationHint")}`;
    entry.setAttribute("aria-label", label);
    if (item.isSelected) entry.setAttribute("aria-description", translate("common.selected"));

    if (onClipboard) {
      const status = translate("currentClipboard.onClipboardStatus");
      const mark = services.createStatusMark(status, status, services.createIconElement(services.icons.clipboard));
      mark.classList.add("entry-status-mark--smart-paste");
      entry.append(services.createStatusGutter([mark], "right"));
    }
    const body = document.createElement("div");
    body.className = "entry-body";
    const description = document.createElement("div");
    description.className = "prompt-description clamp-2-lines";
    description.textContent = item.description;
    body.append(description);
    entry.append(body);
    return entry;
  }

  // The prompt result the list last showed, for a render of its own (a refused drop).
  let shownPromptResultId: string | undefined;

  function renderPromptsView(
    container: HTMLElement,
    prompts: readonly Prompt[],
    searchQuery = "",
    lastPromptResultId?: string,
    selectedIds: readonly string[] = [],
  ): void {
    logger.debug(`[PROMPT_RENDERER] Rendering prompts view: ${prompts.length} prompts`, {
      searchQuery,
      lastPromptResultId: lastPromptResultId ?? "none",
    });
    shownPromptResultId = lastPromptResultId;
    const selected = new Set(selectedIds);
    const items = prompts.map((prompt) => toPromptListItem(prompt, lastPromptResultId, selected));
    const common = entryListOptions(container, renderPromptEntry, promptsList);
    if (searchQuery.trim() !== "") {
      services.renderList({ ...common, searchQuery, items: filterPrompts(items, searchQuery) });
      return;
    }
    services.renderList({
      ...common,
      ...sortableEntries(items, LIST_SCOPES.PROMPTS, deps, {
        reorder: (orderedKeys, userId) => deps.store.getState().reorderPrompts(orderedKeys.map(stripPromptPrefix), userId),
        rerender: () => renderCurrentPromptsView(shownPromptResultId),
      }),
      emptyMessage: translate("prompts.empty"),
      emptyIcon: services.icons.emptySparkles,
      emptyAction: { label: translate("prompts.importDefaults"), onClick: ENTRY_ACTIONS.IMPORT_DEFAULT_PROMPTS },
    });
  }

  /** The view manager's render of the Smart Paste view from the stores. */
  function renderCurrentPromptsView(lastPromptResultId: string | undefined): void {
    const container = document.getElementById("prompts-content");
    if (container === null) return;
    const { searchQuery } = uiStateStore.getState();
    const prompts = deps.store.getState().getPrompts(getCachedAuthState().userId);
    renderPromptsView(container, prompts, searchQuery, lastPromptResultId, selectedIdsFor(LIST_SCOPES.PROMPTS));
  }

  async function executePrompt(promptId: string, fromActionsDialog: boolean): Promise<void> {
    if (!deps.isSignedIn()) {
      services.openAccountDialog();
      return;
    }
    if (repository.getPromptForCurrentAccount(promptId) === undefined) return;
    const lease = deps.captureAccountLease();
    try {
      const result = await deps.executePromptById(promptId, fromActionsDialog ? { copyAndPaste: false } : {});
      if (!lease.isCurrent || newerRunOwns(promptId)) return;
      if (result.success) {
        repository.setPromptError(promptId);
        if (result.copiedAndPasted === true) logger.info("Prompt result copied and pasted successfully");
        services.closeEntryActions();
      } else if (result.cancelled === true) {
        repository.setPromptError(promptId);
      } else {
        logger.warn(`PromptActionHandler: Prompt execution failed: ${result.error ?? ""}`);
        repository.setPromptError(promptId, result.error ?? translate("errors.promptExecutionFailed"));
      }
    } catch (error) {
      const message = toErrorMessage(error);
      logger.error(`PromptActionHandler: Prompt execution error: ${message}`);
      if (lease.isCurrent && !newerRunOwns(promptId)) {
        repository.setPromptError(promptId, describeFailure(error, "failures.promptActionFailed"));
      }
    }
  }

  // A run clears its own mark before it ends, so a mark still there belongs to a newer run.
  function newerRunOwns(promptId: string): boolean {
    return repository.getPromptForCurrentAccount(promptId)?.isExecuting === true;
  }

  function toggleActionsDialog(promptId: string): void {
    if (services.currentEntryActionsKey() === promptId) {
      services.closeEntryActions();
      return;
    }
    const prompt = repository.getPromptForCurrentAccount(promptId);
    if (prompt === undefined || prompt.isExecuting === true) return;
    const entry = document.querySelector(`.prompt-entry[data-prompt-id="${CSS.escape(promptId)}"]`);
    if (entry === null) return;
    const actions = buildPromptActions(prompt, deps.getStayVisibleAfterCopy());
    if (actions.length === 0) return;
    services.showEntryActions(promptId, actions, translate("dialogs.promptActions"), entry);
  }

  let initialized = false;

  const promptActionHandler = {
    get initialized() {
      return initialized;
    },
    initialize(): void {
      if (initialized) return;
      initialized = true;
      modal.initialize();
      services.registerEnterAction("prompt-entry", (element) => {
        // Enter on a running entry leaves it running, as a click would.
        if (!element.hasAttribute("data-action")) return;
        const id = promptIdOf(element);
        if (id !== null) return executePrompt(id, false);
      });
      logger.info("PromptActionHandler: Initialized");
    },
    cleanup(): void {
      initialized = false;
      modal.cleanup();
    },
    openAddPrompt(): void {
      modal.openAddPrompt();
    },
    async handleAction(actionId: string, element: Element | null): Promise<boolean> {
      if (!PROMPT_ACTIONS.has(actionId)) return false;
      if (actionId === ENTRY_ACTIONS.ADD_PROMPT) {
        modal.openAddPrompt();
        return true;
      }
      if (promptElementOf(element) === null) return false;
      const inActionsDialog = (element?.closest("#entry-actions-modal") ?? null) !== null;
      const promptId = promptIdOf(element);
      if (promptId === null) {
        if (actionId === ENTRY_ACTIONS.DELETE_PROMPT) logger.error("PromptActionHandler: Cannot delete prompt - no prompt ID found");
        else logger.warn("PromptActionHandler: No prompt ID found for action");
        return true;
      }
      try {
        switch (actionId) {
          case ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG:
            toggleActionsDialog(promptId);
            break;
          case ENTRY_ACTIONS.EXECUTE_PROMPT:
            await executePrompt(promptId, inActionsDialog);
            break;
          case ENTRY_ACTIONS.EDIT_PROMPT: {
            const prompt = repository.getPromptForCurrentAccount(promptId);
            if (prompt !== undefined && !isBuiltInPrompt(prompt)) modal.openEditPrompt(promptId);
            break;
          }
          case ENTRY_ACTIONS.DELETE_PROMPT: {
            const prompt = repository.getPromptForCurrentAccount(promptId);
            if (prompt !== undefined && !isBuiltInPrompt(prompt)) await modal.deletePrompt(promptId);
            break;
          }
          default:
            logger.warn(`PromptActionHandler: Unknown prompt action: ${actionId}`);
        }
      } catch (error) {
        logger.error(`PromptActionHandler: Error executing action ${actionId}: ${toErrorMessage(error)}`);
        void deps.showError(translate("errors.actionFailed"), describeFailure(error, "failures.promptActionFailed")).catch(() => undefined);
      }
      return true;
    },
  };

  return { renderPromptEntry, renderPromptsView, renderCurrentPromptsView, promptActionHandler, modal };
}

export type PromptsView = ReturnType<typeof createPromptsView>;
