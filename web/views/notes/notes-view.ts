// The Notes view: its list, the Note actions and the Note dialog that adds
// or edits a text Note. Every change goes through the Notes store for the
// account that is signed in now, under a lease taken when the work began.
import { describeFailure, describeSaveFailure, translate } from "../../i18n/index";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { logger } from "../../shell/diagnostics/logger";
import { withRendererSpan } from "../../shell/diagnostics/startup-telemetry";
import { LIST_SCOPES, selectedIdsFor, uiStateStore } from "../../stores/ui-state";
import { buildNoteActions, EntryActionsDialog } from "../entry-actions/entry-actions-dialog";
import { ICONS, renderIcon } from "../dom/icons";
import { entryListOptions, sortableEntries, type EntryListSpec } from "../list/entry-list-options";
import { renderList } from "../list/list-render";
import { filterNotes } from "./note-filter";
import { NOTE_KEY_PREFIX, renderNoteEntry, toNoteListItem, type ViewClipboardContent, type ViewNote } from "./note-entry";
import { getScrollContainer } from "../../shell/page/app-scroll";
import { AUTH_STATE_CHANGED_EVENT, LANGUAGE_CHANGED_EVENT, NOTE_KEPT_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { clearFieldMessage, showFieldMessage } from "../dom/field-message";
import { getTypedElement } from "../dom/dom-queries";
import { formDialogParts, setFormDialogMode, type FormDialogParts } from "../dom/form-dialog";
import { NOTE_DIALOG } from "./notes-view-markup";
import { ENTRY_ACTIONS } from "../entry-actions/entry-actions";

export interface ViewAccountLease {
  readonly userId: string | null;
  readonly isCurrent: boolean;
}

/** What the Notes view needs from the stores, the clipboard flows and the account. */
export interface NotesViewServices {
  getSortedNotes(userId?: string | null): readonly ViewNote[];
  getNoteById(id: string, userId?: string | null): ViewNote | undefined;
  addNote(content: string, contentType: "text", metadata: Record<string, unknown>): { id: string } | null;
  updateNote(id: string, content: string, userId?: string | null): void;
  deleteNote(id: string, options: { syncUserId?: string | null }): void;
  reorderNotes(orderedIds: readonly string[], userId?: string | null): void;
  flushNotes(): Promise<void>;
  getCurrentClipboard(): ViewClipboardContent | null;
  copyNote(id: string): Promise<unknown>;
  copyAndPasteNote(id: string): Promise<unknown>;
  registerQuickAddRetry(noteId: string, userId: string | null, failure?: unknown): void;
  clearQuickAddRetries(): void;
  captureAccountLease(): ViewAccountLease;
  getCachedUserId(): string | null;
  runInExecutionBoundary<T>(task: () => Promise<T> | T, options: { accountLease?: ViewAccountLease }): Promise<T>;
  getStayVisibleAfterCopy(): boolean;
  saveImageFile(dataUrl: string): Promise<unknown>;
  showError(title: string, message: string): Promise<void>;
  /** The Enter-key handler's registry, when it is up. */
  registerEnterAction?(className: string, action: (element: HTMLElement) => void | Promise<void>): void;
}

const NOTE_ACTIONS = new Set<string>([
  ENTRY_ACTIONS.WRITE_TO_CLIPBOARD,
  ENTRY_ACTIONS.COPY_TO_CLIPBOARD_ONLY,
  ENTRY_ACTIONS.EDIT_NOTE,
  ENTRY_ACTIONS.DELETE_NOTE,
  ENTRY_ACTIONS.SAVE_IMAGE_AS_FILE,
  ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG,
]);

const stripNotePrefix = (key: string) => (key.startsWith(NOTE_KEY_PREFIX) ? key.slice(NOTE_KEY_PREFIX.length) : key);
const noteIdOf = (element: Element | null) => element?.closest("[data-note-id]")?.getAttribute("data-note-id") ?? null;

const NOTES_LIST: EntryListSpec = {
  texts: { title: "notes.title", context: "navigation.notes", add: "notes.addButtonShort" },
  icons: { search: ICONS.Search.svg, add: ICONS.Add.svg },
  add: { action: ENTRY_ACTIONS.ADD_NOTE, className: "add-note-btn" },
};

// Room left around a revealed entry, so it does not sit flush against the dock.
const REVEAL_MARGIN_PX = 8;

/** Scrolls the least that shows `entry` whole between the top of the scroll area and the dock. */
function revealEntry(entry: HTMLElement): void {
  const area = getScrollContainer();
  const box = entry.getBoundingClientRect();
  const view = area.getBoundingClientRect();
  const dock = document.querySelector(".app-dock")?.getBoundingClientRect().height ?? 0;
  const visibleBottom = view.bottom - dock - REVEAL_MARGIN_PX;
  let delta = 0;
  if (box.top < view.top) delta = box.top - view.top - REVEAL_MARGIN_PX;
  else if (box.bottom > visibleBottom) delta = Math.min(box.bottom - visibleBottom, box.top - view.top - REVEAL_MARGIN_PX);
  if (delta !== 0) area.scrollBy({ top: delta, behavior: "smooth" });
}

export function createNotesView(services: NotesViewServices) {
  // The Note the user just added or kept, shown once its entry is on the page.
  let pendingReveal: string | null = null;

  function revealPendingNote(): void {
    if (pendingReveal === null) return;
    // A search hides the list the Note was kept into: scrolling to it at some
    // later render would move the list when the user did not ask for it.
    if (uiStateStore.getState().searchQuery.trim() !== "") {
      pendingReveal = null;
      return;
    }
    const entry = document.getElementById(`${NOTE_KEY_PREFIX}${pendingReveal}`);
    if (entry === null) return;
    pendingReveal = null;
    try {
      revealEntry(entry);
    } catch (error) {
      logger.warn(`[NOTES] Could not bring the new Note into view: ${toErrorMessage(error)}`);
    }
  }

  function revealNote(noteId: string): void {
    pendingReveal = noteId;
    revealPendingNote();
  }

  function renderNotesView(
    container: HTMLElement,
    notes: readonly ViewNote[],
    currentClipboard: ViewClipboardContent | null,
    isLoading = false,
    searchQuery = "",
    selectedIds: readonly string[] = [],
  ): void {
    const selected = new Set(selectedIds);
    const items = notes.map((note) => toNoteListItem(note, currentClipboard, selected));
    const common = entryListOptions(container, renderNoteEntry, NOTES_LIST);
    if (isLoading) {
      renderList({ ...common, isLoading: true });
    } else if (searchQuery.trim() !== "") {
      renderList({ ...common, searchQuery, items: filterNotes(items, searchQuery) });
    } else {
      renderList({
        ...common,
        ...sortableEntries(items, LIST_SCOPES.NOTES, services, {
          reorder: (orderedKeys, userId) => services.reorderNotes(orderedKeys.map(stripNotePrefix), userId),
          rerender: () =>
            void renderCurrentNotesView().catch((renderError: unknown) =>
              logger.warn(`[NOTES] Could not render after a failed move: ${toErrorMessage(renderError)}`),
            ),
        }),
        emptyMessage: translate("notes.empty"),
        emptyIcon: renderIcon("Clipboard", { size: 36 }),
      });
    }
  }

  /** The view manager's render of the Notes view from the stores. */
  async function renderCurrentNotesView(): Promise<void> {
    const container = document.getElementById("notes-content");
    if (container === null) return;
    const { searchQuery, isLoading, listSelection } = uiStateStore.getState();
    const notes = services.getSortedNotes(services.getCachedUserId());
    const searching = searchQuery.trim() !== "";
    await withRendererSpan(
      "notes.render",
      {
        operation: "notes_render",
        phase: searching ? "search" : "list",
        attributes: { note_count: notes.length, search_active: searching },
      },
      () =>
        renderNotesView(
          container,
          notes,
          services.getCurrentClipboard(),
          isLoading,
          searchQuery,
          selectedIdsFor(LIST_SCOPES.NOTES, listSelection),
        ),
    );
    revealPendingNote();
  }

  // ---- Note dialog ----------------------------------------------------------------

  interface DialogParts extends FormDialogParts {
    text: HTMLTextAreaElement;
  }

  const noteDialog = { editId: null as string | null, lease: null as ViewAccountLease | null, saving: false };

  function dialogParts(): DialogParts | null {
    const parts = formDialogParts(NOTE_DIALOG);
    const text = getTypedElement("note-content", "textarea");
    return parts === null || text === null ? null : { ...parts, text };
  }

  /** The closed dialog's state: no Note, no lease, an empty add form. */
  function resetNoteDialog(): void {
    noteDialog.editId = null;
    noteDialog.lease = null;
    const found = dialogParts();
    if (found === null) return;
    setFormDialogMode(found, NOTE_DIALOG, "add");
    found.form.reset();
    clearFieldMessage(found.text);
  }

  function closeNoteDialog(): void {
    const found = dialogParts();
    if (found?.dialog.open === true) found.dialog.close();
    resetNoteDialog();
  }

  function openNoteDialog(id?: string): void {
    const found = dialogParts();
    if (found === null) return;
    const lease = services.captureAccountLease();
    if (!lease.isCurrent) return;
    let note: ViewNote | undefined;
    if (id !== undefined) {
      note = services.getNoteById(id, lease.userId);
      if (note === undefined) return;
    }
    if (found.dialog.open) found.dialog.close();
    noteDialog.editId = id ?? null;
    noteDialog.lease = lease;
    found.text.value = note !== undefined && note.contentType === "text" ? note.content : "";
    setFormDialogMode(found, NOTE_DIALOG, id === undefined ? "add" : "edit");
    found.dialog.showModal();
    found.text.focus();
  }

  async function saveNote(found: DialogParts): Promise<void> {
    const text = found.text.value.trim();
    if (text === "") {
      showFieldMessage(found.text, translate("noteForm.contentRequired"));
      return;
    }
    const lease = noteDialog.lease;
    if (lease === null || !lease.isCurrent) {
      closeNoteDialog();
      return;
    }
    noteDialog.saving = true;
    found.submit.disabled = true;
    const userId = lease.userId;
    let savedId: string | null = null;
    const ownsDialog = () => noteDialog.lease === lease;
    try {
      const saved = await services.runInExecutionBoundary(
        async () => {
          if (!lease.isCurrent) return false;
          const editId = noteDialog.editId;
          if (editId !== null) {
            if (services.getNoteById(editId, userId) === undefined) {
              if (ownsDialog()) closeNoteDialog();
              return false;
            }
            services.updateNote(editId, text, userId);
            savedId = editId;
          } else {
            const added = services.addNote(text, "text", userId !== null ? { syncOwnerUserId: userId } : {});
            if (added === null) return false;
            savedId = added.id;
            // Not scrolled to: the list stays where it was, so the Add button
            // the user just used is still under the pointer for the next click.
            // A retry after a failed flush updates this Note instead of adding another.
            if (ownsDialog()) noteDialog.editId = added.id;
          }
          await services.flushNotes();
          services.clearQuickAddRetries();
          return true;
        },
        { accountLease: lease },
      );
      if (saved && ownsDialog()) closeNoteDialog();
    } catch (error) {
      if (savedId !== null) services.registerQuickAddRetry(savedId, userId, error);
      logger.error(`[NOTES] Note save failed: ${toErrorMessage(error)}`);
      try {
        await services.showError(translate("quickAdd.saveFailedTitle"), describeSaveFailure(error, "quickAdd.saveFailed"));
      } catch (dialogError) {
        logger.error(`[NOTES] Note save error dialog failed: ${toErrorMessage(dialogError)}`);
      }
    } finally {
      noteDialog.saving = false;
      found.submit.disabled = false;
    }
  }

  function initNoteDialog(): () => void {
    const found = dialogParts();
    if (found === null) return () => undefined;
    const { dialog, form, closeButton } = found;
    const onSubmit = (event: Event) => {
      event.preventDefault();
      if (noteDialog.saving) return;
      void saveNote(found);
    };
    const onCloseClick = () => closeNoteDialog();
    // The close event comes after the fact; a dialog opened again meanwhile keeps its state.
    const onClose = () => {
      if (!dialog.open) resetNoteDialog();
    };
    const onAuthChanged = () => closeNoteDialog();
    const onInput = () => clearFieldMessage(found.text);
    // A problem on show is told again in the new language.
    const onLanguage = () => {
      if (found.text.getAttribute("aria-invalid") === "true") {
        showFieldMessage(found.text, translate("noteForm.contentRequired"), { focus: false });
      }
    };
    form.addEventListener("submit", onSubmit);
    found.text.addEventListener("input", onInput);
    closeButton.addEventListener("click", onCloseClick);
    dialog.addEventListener("close", onClose);
    const stopAuth = listenPageEvent(AUTH_STATE_CHANGED_EVENT, onAuthChanged);
    const stopLanguage = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage);
    return () => {
      closeNoteDialog();
      form.removeEventListener("submit", onSubmit);
      found.text.removeEventListener("input", onInput);
      stopLanguage();
      closeButton.removeEventListener("click", onCloseClick);
      dialog.removeEventListener("close", onClose);
      stopAuth();
      resetNoteDialog();
    };
  }

  // ---- Note actions -------------------------------------------------------------------

  async function copyAndPaste(noteId: string): Promise<void> {
    const lease = services.captureAccountLease();
    if (!lease.isCurrent || services.getNoteById(noteId, lease.userId) === undefined) return;
    await services.copyAndPasteNote(noteId);
  }

  async function runAction(action: string, noteId: string): Promise<void> {
    const lease = services.captureAccountLease();
    const note = lease.isCurrent ? services.getNoteById(noteId, lease.userId) : undefined;
    if (note === undefined) {
      EntryActionsDialog.closeCurrentDialog();
      return;
    }
    switch (action) {
      case ENTRY_ACTIONS.WRITE_TO_CLIPBOARD:
        await copyAndPaste(noteId);
        break;
      case ENTRY_ACTIONS.COPY_TO_CLIPBOARD_ONLY:
        await services.copyNote(noteId);
        EntryActionsDialog.closeCurrentDialog();
        break;
      case ENTRY_ACTIONS.EDIT_NOTE:
        EntryActionsDialog.closeCurrentDialog();
        openNoteDialog(noteId);
        break;
      case ENTRY_ACTIONS.DELETE_NOTE:
        if (lease.isCurrent) services.deleteNote(noteId, { syncUserId: lease.userId });
        EntryActionsDialog.closeCurrentDialog();
        await saveDeletion();
        break;
      case ENTRY_ACTIONS.SAVE_IMAGE_AS_FILE:
        if (note.contentType === "image") {
          const original = note.metadata?.originalImageData;
          await services.saveImageFile(typeof original === "string" && original !== "" ? original : note.content);
        }
        EntryActionsDialog.closeCurrentDialog();
        break;
      case ENTRY_ACTIONS.TOGGLE_ENTRY_DIALOG: {
        const entry = document.getElementById(`${NOTE_KEY_PREFIX}${noteId}`);
        if (entry === null) break;
        EntryActionsDialog.showDialog(
          noteId,
          buildNoteActions(note, services.getStayVisibleAfterCopy()),
          translate("dialogs.entryActions"),
          entry,
        );
        break;
      }
    }
  }

  /**
   * Brings a deletion to the file now: a deleted Note leaves the list at
   * once, and a file that refused the write would bring it back at the next
   * start. The failure is told when it happens, not at quit.
   */
  async function saveDeletion(): Promise<void> {
    try {
      await services.flushNotes();
    } catch (error) {
      logger.error(`[NOTES] Deletion not saved: ${toErrorMessage(error)}`);
      await services
        .showError(translate("failures.noteDeleteNotSavedTitle"), describeSaveFailure(error, "failures.noteDeleteNotSavedMessage"))
        .catch((dialogError: unknown) => logger.error(`[NOTES] Deletion error dialog failed: ${toErrorMessage(dialogError)}`));
    }
  }

  let initialized = false;
  let stopNoteKept: (() => void) | null = null;
  let dialogCleanup: (() => void) | null = null;

  const controller = {
    get initialized() {
      return initialized;
    },
    initialize(): void {
      if (initialized) return;
      initialized = true;
      // Enter is a click on the entry: the same action, the same failure dialog.
      services.registerEnterAction?.("note-entry", (element) =>
        controller.handleAction(ENTRY_ACTIONS.WRITE_TO_CLIPBOARD, element).then(() => undefined),
      );
      dialogCleanup = initNoteDialog();
      stopNoteKept = listenPageEvent(NOTE_KEPT_EVENT, (kept) => {
        if (kept !== undefined) revealNote(kept.noteId);
      });
    },
    cleanup(): void {
      const cleanup = dialogCleanup;
      dialogCleanup = null;
      cleanup?.();
      stopNoteKept?.();
      stopNoteKept = null;
      pendingReveal = null;
      initialized = false;
    },
    /** Resolves true, once the work is done, when the action is a Note action. */
    async handleAction(action: string, element: Element | null): Promise<boolean> {
      if (!NOTE_ACTIONS.has(action)) return false;
      const noteId = noteIdOf(element);
      if (noteId === null) return true;
      try {
        await runAction(action, noteId);
      } catch (error) {
        const message = toErrorMessage(error);
        logger.error(`[NOTES] Action ${action} failed: ${message}`);
        await services.showError(translate("errors.copyingError"), describeFailure(error, "failures.noteActionFailed"));
      }
      return true;
    },
    copyAndPaste,
    saveDeletion,
  };

  return { renderNotesView, renderCurrentNotesView, openNoteDialog, initNoteDialog, closeNoteDialog, notesController: controller };
}

export type NotesView = ReturnType<typeof createNotesView>;
