// The Notes store's reads: one user's Notes, the sorted list, duplicates of a
// clipboard snapshot and the pending intents.
import { compareNotes, isNoteVisibleTo, noteOwner } from "./note-order";
import { hasAnyIntent, hasIntent, isOrderOnlyIntent, isUpsertStillCurrent, ownedIntentIds, requireIntentOwner } from "./note-intents";
import { serializeNoteForSync } from "./note-codecs";
import type { Note } from "./note-record";
import type { NotesContext } from "./notes-context";
import type { NoteSnapshotInput, ScratchpadActions } from "./notes-state";

export type NoteQueries = Pick<
  ScratchpadActions,
  | "findClipboardDuplicate"
  | "hasAnyPendingDeletedNote"
  | "hasPendingDeletedNote"
  | "hasPendingUpsertNote"
  | "isOrderOnlyUpsert"
  | "isPendingUpsertCurrent"
  | "getNoteById"
  | "getNotes"
  | "getVisibleNotesForUser"
  | "getNotesForSync"
  | "getSortedNotes"
  | "getPendingDeletedNoteIds"
  | "getPendingUpsertNoteIds"
  | "getPendingDeletedNoteFence"
>;

export function noteQueries({ data }: NotesContext): NoteQueries {
  const getVisibleNotesForUser = (userId: string | null | undefined) => data().notes.filter((note) => isNoteVisibleTo(note, userId));

  // Only a Note the user can see counts: another account's hidden copy must
  // not swallow the add, or the user is left with no Note at all.
  const findClipboardDuplicate = (snapshot: NoteSnapshotInput, userId?: string | null) =>
    getVisibleNotesForUser(userId).find((note) => note.content === snapshot.content && note.contentType === snapshot.contentType);

  let sortedSource: Note[] | null = null;
  let sortedCache: Note[] = [];

  const findNote = (id: string) => data().notes.find((note) => note.id === id);

  return {
    findClipboardDuplicate,

    hasAnyPendingDeletedNote: (noteId) => hasAnyIntent(data().pendingDeletedNoteIntents, noteId),
    hasPendingDeletedNote: (noteId, userId) => hasIntent(data().pendingDeletedNoteIntents, noteId, userId),
    hasPendingUpsertNote: (noteId, userId) => hasIntent(data().pendingUpsertNoteIntents, noteId, userId),
    isOrderOnlyUpsert: (noteId, userId) => isOrderOnlyIntent(data().pendingUpsertNoteIntents, noteId, userId),
    isPendingUpsertCurrent(noteId, expectedSerialized, userId) {
      const note = findNote(noteId);
      return isUpsertStillCurrent(
        data().pendingUpsertNoteIntents,
        noteId,
        userId,
        note === undefined ? undefined : noteOwner(note),
        note === undefined ? undefined : serializeNoteForSync(note),
        expectedSerialized,
      );
    },
    getNoteById(id, userId) {
      const note = findNote(id);
      if (note === undefined) return undefined;
      if (userId !== undefined && !isNoteVisibleTo(note, userId)) return undefined;
      return note;
    },
    getNotes: () => data().notes,
    getVisibleNotesForUser,
    getNotesForSync: (userId) => getVisibleNotesForUser(requireIntentOwner(userId)),
    getSortedNotes(userId) {
      if (userId !== undefined) return [...getVisibleNotesForUser(userId)].sort(compareNotes);
      const notes = data().notes;
      if (sortedSource !== notes) {
        sortedSource = notes;
        sortedCache = [...notes].sort(compareNotes);
      }
      return sortedCache;
    },
    getPendingDeletedNoteIds: (userId) => ownedIntentIds(data().pendingDeletedNoteIntents, userId),
    getPendingUpsertNoteIds: (userId) => ownedIntentIds(data().pendingUpsertNoteIntents, userId),
    getPendingDeletedNoteFence(noteId, userId) {
      const owner = requireIntentOwner(userId);
      const intent = data().pendingDeletedNoteIntents.find((candidate) => candidate.noteId === noteId && candidate.ownerUserId === owner);
      return intent?.expectedCloudUpdatedAt;
    },
  };
}
