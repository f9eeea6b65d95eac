// Every click, right-click and shortcut key of the main window arrives here:
// view switching, entry actions, multi-selection and bulk delete.
import { translate } from "../../i18n/index";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import type { HostEvent, WindowAction } from "../../shell/host/host-contract";
import { logger } from "../../shell/diagnostics/logger";
import { VIEWS, type View } from "../../stores/settings-store";
import { LIST_SCOPES, uiStateStore, type ListScope } from "../../stores/ui-state";
import { watchDialogTooltips } from "../dom/dialog-tooltips";
import { isVirtualList } from "../list/virtual-list";
import { ENTRY_ACTIONS } from "../entry-actions/entry-actions";

export const CONTEXT_MENU_CLICK_GUARD_MS = 750;

const ENTRY_SELECTOR = ".note-entry, .prompt-entry";
const ACTION_TARGET_SELECTOR = "button[data-view], [data-action], [data-window-action]";
const SEARCH_INPUT_SELECTOR = 'input[data-inline-search-input="true"]';
const VIEW_CYCLE: readonly View[] = [VIEWS.PROMPTS, VIEWS.NOTES];
const LIST_CONTAINERS: Readonly<Record<"notes" | "prompts", string>> = { notes: "notes-content", prompts: "prompts-content" };
const MODIFIER_KEYS = new Set(["Alt", "Control", "Meta", "Shift"]);
const WINDOW_ACTIONS = new Set<string>(["minimize", "maximize", "close"]);
// Keys typed here belong to the control, never to the list's selection.
const NOT_BULK_DELETE_SELECTOR = "dialog, input, textarea, select, [contenteditable]:not([contenteditable='false']), button, a";

interface InputAccountLease {
  readonly userId: string | null;
  readonly isCurrent: boolean;
}

interface DeletableItem {
  id: string;
  isBuiltIn?: boolean;
}

/** The Smart Paste side of input; absent until that view exists. */
export interface PromptInput {
  initialize(): void;
  handleAction(action: string, element: Element | null): boolean | Promise<boolean>;
  getPrompts(userId: string | null): readonly DeletableItem[];
  deletePrompt(id: string, options: { syncUserId: string | null }): void | Promise<unknown>;
  importDefaultPrompts(): Promise<unknown>;
}

export interface DocumentEventServices {
  handleNoteAction(action: string, element: Element | null): boolean | Promise<boolean>;
  openNoteDialog(): void;
  promptInput?: PromptInput;
  captureAccountLease(): InputAccountLease;
  getVisibleNotes(userId: string | null): readonly DeletableItem[];
  deleteNote(id: string, options: { syncUserId: string | null }): void;
  /** Brings deleted Notes to the file and tells a failure. */
  saveNoteDeletion?(): Promise<void>;
  /** The current clipboard's Note id among the visible Notes, when one is equal to it. */
  findCurrentClipboardNoteId(): string | null;
  requestConfirmationWithTitle(message: string, title: string): Promise<boolean>;
  performWindowAction(action: WindowAction): Promise<unknown>;
  isMacOS(): boolean;
  /** True while a drag runs and briefly after a drop. */
  isDragBlockingClicks(): boolean;
  setRestartSearchOnType(restart: boolean): void;
  subscribeHostEvents(listener: (event: HostEvent) => void): () => void;
  scrollVirtualListToKey(list: HTMLElement, key: string, options: { behavior?: ScrollBehavior }): HTMLElement | null;
  scrollAppTo(options: ScrollToOptions): void;
  /** Settles once the re-render a search change started, and its scroll to the top, are done. */
  whenSearchRendered(): Promise<void>;
  now?(): number;
}

const ui = () => uiStateStore.getState();
const isListView = (view: View) => view === VIEWS.NOTES || view === VIEWS.PROMPTS;
const isBlank = (text: string) => text.trim() === "";

function entryOf(node: EventTarget | null): HTMLElement | null {
  return node instanceof Element ? node.closest<HTMLElement>(ENTRY_SELECTOR) : null;
}

function entryKey(entry: HTMLElement): string {
  const noteId = entry.getAttribute("data-note-id");
  if (noteId !== null) return `note:${noteId}`;
  const promptId = entry.getAttribute("data-prompt-id");
  if (promptId !== null) return `prompt:${promptId}`;
  return `element:${entry.id}`;
}

const stripPrefix = (id: string, prefix: string) => (id.startsWith(prefix) ? id.slice(prefix.length) : id);

export function createDocumentEvents(services: DocumentEventServices) {
  const now = () => services.now?.() ?? Date.now();
  let guard: { key: string; deadline: number } | null = null;
  let listeners: Array<[string, EventListener]> = [];
  let stopFocusSubscription: (() => void) | null = null;
  let initialized = false;
  let stopDialogTooltips: (() => void) | null = null;

  function armGuard(entry: HTMLElement): void {
    guard = { key: entryKey(entry), deadline: now() + CONTEXT_MENU_CLICK_GUARD_MS };
  }

  async function dispatchEntryAction(action: string, element: Element | null): Promise<void> {
    if (services.promptInput !== undefined && (await services.promptInput.handleAction(action, element))) return;
    if (await services.handleNoteAction(action, element)) return;
    if (action === ENTRY_ACTIONS.ADD_NOTE) {
      services.openNoteDialog();
    } else if (action === ENTRY_ACTIONS.IMPORT_DEFAULT_PROMPTS) {
      const lease = services.captureAccountLease();
      if (lease.isCurrent) await services.promptInput?.importDefaultPrompts();
    } else {
      logger.debug(`[EVENTS] No handler for action ${action}`);
    }
  }

  function runAction(action: string, element: Element | null, after?: () => void): void {
    void dispatchEntryAction(action, element)
      .then(after)
      .catch((error: unknown) => logger.error(`[EVENTS] Action ${action} failed: ${toErrorMessage(error)}`));
  }

  // ---- pointer -------------------------------------------------------------------

  function onMouseDown(event: MouseEvent): void {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    // A tab click leaves the focus where it is, in the search field for example.
    if (event.target.closest("#titlebar button.titlebar-tab") !== null) event.preventDefault();
  }

  /** Shift- and Ctrl-clicks on entries; true when the click was used up. */
  function handleSelectionClick(event: MouseEvent, entry: HTMLElement | null): boolean {
    const { currentView, searchQuery, listSelection } = ui();
    if (entry === null || !isListView(currentView) || !isBlank(searchQuery)) return false;
    const scope = entry.dataset.selectionScope as ListScope | undefined;
    const id = entry.dataset.selectionId;
    if ((scope !== LIST_SCOPES.NOTES && scope !== LIST_SCOPES.PROMPTS) || id === undefined) return false;
    if (event.shiftKey) {
      const list = entry.parentElement ?? entry;
      const ordered = [...list.querySelectorAll<HTMLElement>("[data-selection-scope][data-selection-id]")]
        .filter((element) => element.dataset.selectionScope === scope)
        .map((element) => element.dataset.selectionId!);
      ui().extendListSelection(scope, ordered, id);
      return true;
    }
    if (services.isMacOS() ? event.metaKey : event.ctrlKey) {
      ui().toggleListSelection(scope, id);
      return true;
    }
    if (listSelection.selectedIds.length > 0) {
      ui().clearListSelection();
      return true;
    }
    return false;
  }

  function bringViewToStart(view: View): void {
    const { searchQuery, isSearchVisible } = ui();
    const container = view === VIEWS.SETTINGS ? null : document.getElementById(LIST_CONTAINERS[view]);
    if (searchQuery !== "" || isSearchVisible) {
      const input = container?.querySelector<HTMLInputElement>(SEARCH_INPUT_SELECTOR);
      if (input) input.value = "";
      ui().clearSearch();
      // The full list comes back with a jump to the top: scroll once it is in place.
      void services.whenSearchRendered().then(() => scrollToStart(view, container));
      return;
    }
    scrollToStart(view, container);
  }

  function scrollToStart(view: View, container: HTMLElement | null): void {
    if (view === VIEWS.NOTES && container !== null) {
      const current = container.querySelector<HTMLElement>(".note-entry.selected");
      if (current !== null) {
        current.scrollIntoView({ block: "start", behavior: "smooth" });
        return;
      }
      const virtual = [...container.querySelectorAll<HTMLElement>('[data-virtualized="true"]')].find(isVirtualList);
      const noteId = virtual === undefined ? null : services.findCurrentClipboardNoteId();
      if (virtual !== undefined && noteId !== null) {
        if (services.scrollVirtualListToKey(virtual, `note-${noteId}`, { behavior: "smooth" }) !== null) return;
      }
    }
    services.scrollAppTo({ top: 0, behavior: "smooth" });
  }

  function onClick(event: MouseEvent): void {
    const entry = entryOf(event.target);
    if (guard !== null) {
      if (now() > guard.deadline) {
        guard = null;
      } else if (entry !== null && entryKey(entry) === guard.key) {
        // The click that some pointers send after a right-click.
        guard = null;
        event.preventDefault();
        event.stopPropagation();
        return;
      }
    }
    if (services.isDragBlockingClicks()) return;
    if (handleSelectionClick(event, entry)) return;

    const target = event.target instanceof Element ? event.target.closest<HTMLElement>(ACTION_TARGET_SELECTOR) : null;
    if (target === null) return;

    const view = target.matches("button[data-view]") ? target.dataset.view : undefined;
    if (view === VIEWS.NOTES || view === VIEWS.PROMPTS || view === VIEWS.SETTINGS) {
      if (ui().currentView === view) bringViewToStart(view);
      else ui().setCurrentView(view);
      return;
    }

    const action = target.dataset.action;
    if (action !== undefined && action !== "") {
      const mainAction = action === ENTRY_ACTIONS.WRITE_TO_CLIPBOARD || action === ENTRY_ACTIONS.EXECUTE_PROMPT;
      const hideSearchAfter = target === entry && mainAction && !isBlank(ui().searchQuery);
      runAction(action, target, hideSearchAfter ? () => ui().setSearchVisible(false) : undefined);
      return;
    }

    const windowAction = target.dataset.windowAction;
    if (windowAction !== undefined && WINDOW_ACTIONS.has(windowAction)) {
      services
        .performWindowAction(windowAction as WindowAction)
        .catch((error: unknown) => logger.error(`[EVENTS] Window action ${windowAction} failed: ${toErrorMessage(error)}`));
    }
  }

  function onContextMenu(event: MouseEvent): void {
    const entry = entryOf(event.target);
    if (entry === null) return;
    event.preventDefault();
    if (services.isDragBlockingClicks()) return;
    armGuard(entry);
    runAction(ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG, entry);
  }

  // ---- keys ------------------------------------------------------------------------

  function cycleViews(event: KeyboardEvent): boolean {
    if (event.key !== "Tab" || !event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return false;
    if (document.querySelector("dialog[open]") !== null) return false;
    const view = ui().currentView;
    if (!isListView(view)) return false;
    const at = VIEW_CYCLE.indexOf(view);
    const step = event.shiftKey ? -1 : 1;
    const next = VIEW_CYCLE[(at + step + VIEW_CYCLE.length) % VIEW_CYCLE.length]!;
    event.preventDefault();
    event.stopImmediatePropagation();
    ui().setCurrentView(next);
    return true;
  }

  /** The selected items a Delete would remove, or null when Delete is not for the list. */
  function bulkDeleteTargets(event: KeyboardEvent): { scope: ListScope; lease: InputAccountLease; ids: string[] } | null {
    const { currentView, searchQuery, listSelection } = ui();
    if (!isListView(currentView) || !isBlank(searchQuery)) return null;
    if (event.target instanceof Element && event.target.closest(NOT_BULK_DELETE_SELECTOR) !== null) return null;
    const scope = listSelection.scope;
    if (scope === null || listSelection.selectedIds.length === 0) return null;
    const lease = services.captureAccountLease();
    if (!lease.isCurrent) return null;
    const prefix = scope === LIST_SCOPES.NOTES ? "note-" : "prompt-";
    const selected = new Set(listSelection.selectedIds.map((id) => stripPrefix(id, prefix)));
    const items =
      scope === LIST_SCOPES.NOTES
        ? services.getVisibleNotes(lease.userId)
        : (services.promptInput?.getPrompts(lease.userId) ?? []).filter((prompt) => prompt.isBuiltIn !== true);
    const ids = items.filter((item) => selected.has(item.id)).map((item) => item.id);
    return ids.length === 0 ? null : { scope, lease, ids };
  }

  async function bulkDelete(scope: ListScope, lease: InputAccountLease, ids: string[]): Promise<void> {
    const keys =
      scope === LIST_SCOPES.NOTES
        ? { title: "dialogs.bulkDeleteNotesTitle", message: "dialogs.bulkDeleteNotesMessage" }
        : { title: "dialogs.bulkDeletePromptsTitle", message: "dialogs.bulkDeletePromptsMessage" };
    const count = ids.length;
    const confirmed = await services.requestConfirmationWithTitle(translate(keys.message, { count }), translate(keys.title, { count }));
    if (!confirmed) return;
    for (const id of ids) {
      if (!lease.isCurrent) break;
      if (scope === LIST_SCOPES.NOTES) services.deleteNote(id, { syncUserId: lease.userId });
      else await services.promptInput?.deletePrompt(id, { syncUserId: lease.userId });
    }
    ui().clearListSelection();
    if (scope === LIST_SCOPES.NOTES) await services.saveNoteDeletion?.();
  }

  function onKeyDown(event: KeyboardEvent): void {
    if (cycleViews(event)) return;
    if (event.key === "Delete" || event.key === "Backspace") {
      const targets = bulkDeleteTargets(event);
      if (targets !== null) {
        event.preventDefault();
        event.stopImmediatePropagation();
        void bulkDelete(targets.scope, targets.lease, targets.ids).catch((error: unknown) =>
          logger.error(`[EVENTS] Bulk delete failed: ${toErrorMessage(error)}`),
        );
        return;
      }
    }
    // Shift+Enter on an entry opens its actions even when it also ends a
    // selection; returning here would let the Enter-key handler paste it.
    const actionsEntry = event.key === "Enter" && event.shiftKey ? entryOf(document.activeElement) : null;
    if (!MODIFIER_KEYS.has(event.key) && ui().listSelection.selectedIds.length > 0) {
      ui().clearListSelection();
      if (actionsEntry === null) return;
    }
    if (actionsEntry !== null) {
      event.preventDefault();
      event.stopImmediatePropagation();
      armGuard(actionsEntry);
      runAction(ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG, actionsEntry);
    }
  }

  function onHostEvent(event: HostEvent): void {
    // After the window was away, the next typed character starts a new search.
    if (event.type === "window.focus-changed" && !event.focused) services.setRestartSearchOnType(true);
  }

  function removeListeners(): void {
    for (const [type, listener] of listeners) document.removeEventListener(type, listener);
    listeners = [];
  }

  return {
    dispatchEntryAction,
    get initialized() {
      return initialized;
    },
    initialize(): void {
      if (initialized) {
        logger.warn("[EVENTS] Already initialized, skipping");
        return;
      }
      initialized = true;
      removeListeners();
      listeners = [
        ["mousedown", onMouseDown as EventListener],
        ["click", onClick as EventListener],
        ["contextmenu", onContextMenu as EventListener],
        ["keydown", onKeyDown as EventListener],
      ];
      for (const [type, listener] of listeners) document.addEventListener(type, listener);
      services.promptInput?.initialize();
      stopFocusSubscription = services.subscribeHostEvents(onHostEvent);
      stopDialogTooltips = watchDialogTooltips();
      logger.info("[EVENTS] Initialized");
    },
    cleanup(): void {
      if (!initialized) {
        logger.debug("[EVENTS] Not initialized, nothing to clean up");
        return;
      }
      initialized = false;
      removeListeners();
      guard = null;
      stopFocusSubscription?.();
      stopFocusSubscription = null;
      stopDialogTooltips?.();
      stopDialogTooltips = null;
      logger.info("[EVENTS] Cleaned up");
    },
  };
}

export type DocumentEvents = ReturnType<typeof createDocumentEvents>;
