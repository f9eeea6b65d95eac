// The page's document input handlers, bound to the real stores and host.
import { currentClipboardStore } from "../../clipboard/current-clipboard";
import { scrollAppTo } from "../../shell/page/app-scroll";
import { performWindowAction, requestConfirmationWithTitle } from "../../shell/host/host-client";
import { subscribeHostEvents } from "../../shell/host/host-runtime";
import { isMacOS } from "../../shell/environment/platform";
import { scratchpadStore } from "../../stores/notes-store";
import { captureAccountLease, getCachedAuthState } from "../../sync/account-state";
import { createDocumentEvents, type DocumentEventServices, type PromptInput } from "./document-events";
import { setSortableFactory } from "../list/list-render";
import { setRestartSearchOnType } from "../notes/inline-search";
import { notesController, openNoteDialog } from "../notes/notes";
import { createSortable, isDragClickGuardActive } from "../list/sortable-list";
import { scrollVirtualListToKey } from "../list/virtual-list";
import { whenSearchRendered } from "../frame/store-reactions";

export { KeyboardHandler } from "./keyboard-handler";

const notes = () => scratchpadStore.getState();

setSortableFactory(createSortable);

const dragBlocksClicks: () => boolean = isDragClickGuardActive;
const restartSearchOnType: (restart: boolean) => void = setRestartSearchOnType;

const services: DocumentEventServices = {
  handleNoteAction: (action, element) => notesController.handleAction(action, element),
  openNoteDialog: () => openNoteDialog(),
  captureAccountLease,
  getVisibleNotes: (userId) => notes().getVisibleNotesForUser(userId),
  deleteNote: (id, options) => notes().deleteNote(id, options),
  saveNoteDeletion: () => notesController.saveDeletion(),
  findCurrentClipboardNoteId: () => {
    const current = currentClipboardStore.getState().currentClipboard;
    if (current === null) return null;
    const match = notes()
      .getSortedNotes(getCachedAuthState().userId)
      .find((note) => note.content === current.content && note.contentType === current.contentType);
    return match?.id ?? null;
  },
  requestConfirmationWithTitle,
  performWindowAction,
  isMacOS,
  isDragBlockingClicks: () => dragBlocksClicks(),
  setRestartSearchOnType: (restart) => restartSearchOnType(restart),
  subscribeHostEvents,
  scrollVirtualListToKey,
  scrollAppTo,
  whenSearchRendered,
};

export function setPromptInput(prompts: PromptInput | undefined): void {
  if (prompts === undefined) delete services.promptInput;
  else services.promptInput = prompts;
}

export const DocumentEvents = createDocumentEvents(services);
export const dispatchEntryAction = DocumentEvents.dispatchEntryAction;
