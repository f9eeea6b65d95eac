// The page's Notes view, bound to the real stores, clipboard flows and account.
import { copyAndPasteNote, copyNote } from "../../clipboard/copy-paste";
import { currentClipboardStore } from "../../clipboard/current-clipboard";
import { clearQuickAddRetries, registerQuickAddRetry } from "../../clipboard/quick-add-dock";
import { dialogService } from "../../shell/host/dialog-service";
import { saveImageFile } from "../../shell/host/host-client";
import { flushScratchpadStore, scratchpadStore } from "../../stores/notes-store";
import { getStayVisibleAfterCopy, VIEWS } from "../../stores/settings-store";
import { registerViewRenderer } from "../frame/view-manager";
import { captureAccountLease, getCachedAuthState, runInExecutionBoundary, type AccountLease } from "../../sync/account-state";
import { KeyboardHandler } from "../input/keyboard-handler";
import { createNotesView, type NotesViewServices } from "./notes-view";

const notes = () => scratchpadStore.getState();

const notesViewServices: NotesViewServices = {
  getSortedNotes: (userId) => notes().getSortedNotes(userId),
  getNoteById: (id, userId) => notes().getNoteById(id, userId),
  addNote: (content, contentType, metadata) => notes().addNote(content, contentType, metadata),
  updateNote: (id, content, userId) => notes().updateNote(id, content, userId),
  deleteNote: (id, options) => notes().deleteNote(id, options),
  reorderNotes: (orderedIds, userId) => notes().reorderNotes(orderedIds, userId),
  flushNotes: flushScratchpadStore,
  getCurrentClipboard: () => currentClipboardStore.getState().currentClipboard,
  copyNote,
  copyAndPasteNote,
  registerQuickAddRetry,
  clearQuickAddRetries,
  captureAccountLease,
  getCachedUserId: () => getCachedAuthState().userId,
  // The leases handed back here are the ones captureAccountLease made.
  runInExecutionBoundary: (task, options) => {
    const lease = options.accountLease as AccountLease | undefined;
    return runInExecutionBoundary(task, lease === undefined ? {} : { accountLease: lease });
  },
  getStayVisibleAfterCopy,
  saveImageFile: (dataUrl) => saveImageFile(dataUrl),
  showError: (title, message) => dialogService.showError(title, message),
  registerEnterAction: KeyboardHandler.register,
};

const view = createNotesView(notesViewServices);

export const { renderNotesView, openNoteDialog, initNoteDialog } = view;

let releaseRenderer: (() => void) | null = null;

/** The single Notes controller; initialising it also lets the view manager render Notes. */
export const notesController = Object.freeze({
  get initialized() {
    return view.notesController.initialized;
  },
  initialize(): void {
    if (view.notesController.initialized) return;
    releaseRenderer = registerViewRenderer(VIEWS.NOTES, view.renderCurrentNotesView);
    view.notesController.initialize();
  },
  cleanup(): void {
    releaseRenderer?.();
    releaseRenderer = null;
    view.notesController.cleanup();
  },
  handleAction: view.notesController.handleAction,
  copyAndPaste: view.notesController.copyAndPaste,
  saveDeletion: view.notesController.saveDeletion,
});
