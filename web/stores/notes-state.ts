// The Notes store's state and actions, as types only: the store and the parts
// it is put together from all read them here.
import type { IntentClaim } from "./note-intents";
import type { CloudNote, Note, NoteContentType, NoteMetadata, PendingNoteIntent } from "./note-record";

export interface ScratchpadData {
  notes: Note[];
  pendingDeletedNoteIntents: PendingNoteIntent[];
  pendingUpsertNoteIntents: PendingNoteIntent[];
}

export interface NoteSnapshotInput {
  content: string;
  contentType: NoteContentType;
  metadata?: NoteMetadata;
}

export interface ScratchpadActions {
  addNote(content: string, contentType?: NoteContentType, metadata?: NoteMetadata, options?: { id?: string }): Note | null;
  addClipboardSnapshotAsNote(snapshot: NoteSnapshotInput, userId?: string | null): Note | null;
  /** The Note that makes `addClipboardSnapshotAsNote` refuse this snapshot, if any. */
  findClipboardDuplicate(snapshot: NoteSnapshotInput, userId?: string | null): Note | undefined;
  updateNote(id: string, content: string, userId?: string | null): void;
  deleteNote(id: string, options?: { syncUserId?: string | null; suppressSyncDeletion?: boolean }): void;
  reorderNotes(orderedIds: readonly string[], userId?: string | null): void;
  applyCloudNote(cloud: CloudNote, userId: string, options?: { force?: boolean }): boolean;
  claimPendingNoteIntent(noteId: string, userId: string): IntentClaim;
  claimPendingNoteIntents(userId: string): number;
  clearPendingDeletedNote(noteId: string, userId: string): boolean;
  clearPendingUpsertNote(noteId: string, expectedSerialized: string, userId: string, cloudUpdatedAt?: string | null): boolean;
  advancePendingDeletedNoteFence(noteId: string, fence: string, userId: string): boolean;

  hasAnyPendingDeletedNote(noteId: string): boolean;
  hasPendingDeletedNote(noteId: string, userId: string): boolean;
  hasPendingUpsertNote(noteId: string, userId: string): boolean;
  /** The user's pending upsert of the Note only moved it in the list. */
  isOrderOnlyUpsert(noteId: string, userId: string): boolean;
  isPendingUpsertCurrent(noteId: string, expectedSerialized: string, userId: string): boolean;
  getNoteById(id: string, userId?: string | null): Note | undefined;
  getNotes(): Note[];
  getVisibleNotesForUser(userId: string | null | undefined): Note[];
  getNotesForSync(userId: string): Note[];
  getSortedNotes(userId?: string | null): Note[];
  getPendingDeletedNoteIds(userId: string): string[];
  getPendingUpsertNoteIds(userId: string): string[];
  getPendingDeletedNoteFence(noteId: string, userId: string): string | null | undefined;
}

export type ScratchpadState = ScratchpadData & ScratchpadActions;
