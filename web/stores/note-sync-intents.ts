// The Notes store's side of sync: claiming the pending intents for the
// signed-in user, clearing them once the cloud has the change, and fencing a
// pending deletion.
import { serializeNoteForSync } from "./note-codecs";
import { claimAllIntents, claimIntent, clearIntent, fenceIntent, hasAnyIntent, ownedIntentIds } from "./note-intents";
import { noteOwner, stampOwner } from "./note-order";
import { conflictingIntentsMessage, type Note } from "./note-record";
import type { NotesContext } from "./notes-context";
import type { ScratchpadActions } from "./notes-state";

const SYNC_OWNER_EMPTY_MESSAGE = "Note sync owner user ID must not be empty";

// What makes two Notes the same Note to the user: the duplicate rule of a
// copy, the same type and content. They are told apart by type and length
// first, so no key as large as an image is built for each Note.
const glanceKey = (note: Note): string => `${note.contentType}:${note.content.length}`;

/** The unowned Notes that are copies of a Note `user` already holds. */
function twinsOfHeld(notes: readonly Note[], user: string): Set<string> {
  const twins = new Set<string>();
  const unowned = notes.filter((note) => noteOwner(note) === undefined);
  if (unowned.length === 0) return twins;
  const held = new Map<string, Note[]>();
  for (const note of notes) {
    if (noteOwner(note) !== user) continue;
    const key = glanceKey(note);
    const same = held.get(key);
    if (same === undefined) held.set(key, [note]);
    else same.push(note);
  }
  for (const note of unowned) {
    if (held.get(glanceKey(note))?.some((other) => other.content === note.content) === true) twins.add(note.id);
  }
  return twins;
}

type NoteSyncIntents = Pick<
  ScratchpadActions,
  "claimPendingNoteIntent" | "claimPendingNoteIntents" | "clearPendingDeletedNote" | "clearPendingUpsertNote" | "advancePendingDeletedNoteFence"
>;

export function noteSyncIntents({ data, set, commit, ready }: NotesContext): NoteSyncIntents {
  return {
    claimPendingNoteIntent(noteId, userId) {
      ready();
      const state = data();
      const inDeleted = hasAnyIntent(state.pendingDeletedNoteIntents, noteId);
      const inUpserts = hasAnyIntent(state.pendingUpsertNoteIntents, noteId);
      if (inDeleted && inUpserts) throw new Error(conflictingIntentsMessage(noteId));
      if (inDeleted) {
        const claim = claimIntent(state.pendingDeletedNoteIntents, noteId, userId);
        if (claim.result === "claimed") set({ pendingDeletedNoteIntents: claim.list });
        return claim.result;
      }
      const claim = claimIntent(state.pendingUpsertNoteIntents, noteId, userId);
      if (claim.result === "claimed" || claim.result === "already-owned") {
        commit({ pendingUpsertNoteIntents: claim.list, notes: stampOwner(state.notes, noteId, userId) });
      }
      return claim.result;
    },

    claimPendingNoteIntents(userId) {
      ready();
      if (typeof userId !== "string" || userId === "") throw new Error(SYNC_OWNER_EMPTY_MESSAGE);
      const state = data();
      const user = userId;
      for (const intent of state.pendingDeletedNoteIntents) {
        if (hasAnyIntent(state.pendingUpsertNoteIntents, intent.noteId)) {
          throw new Error(conflictingIntentsMessage(intent.noteId));
        }
      }
      // Saved while signed out, a copy of a Note the account already holds (hidden
      // then) is that Note: it goes, rather than becoming the account's twice.
      const twins = twinsOfHeld(state.notes, user);
      const withoutTwins = (intents: typeof state.pendingUpsertNoteIntents) =>
        twins.size === 0 ? intents : intents.filter((intent) => !(twins.has(intent.noteId) && intent.ownerUserId === null));
      const deleted = claimAllIntents(withoutTwins(state.pendingDeletedNoteIntents), user);
      const upserts = claimAllIntents(withoutTwins(state.pendingUpsertNoteIntents), user);
      let notes = twins.size === 0 ? state.notes : state.notes.filter((note) => !twins.has(note.id));
      notes = notes.some((note) => noteOwner(note) === undefined)
        ? notes.map((note) => (noteOwner(note) === undefined ? { ...note, metadata: { ...note.metadata, syncOwnerUserId: user } } : note))
        : notes;
      for (const id of ownedIntentIds(upserts.list, user)) notes = stampOwner(notes, id, user);
      commit({ notes, pendingDeletedNoteIntents: deleted.list, pendingUpsertNoteIntents: upserts.list });
      return deleted.count + upserts.count;
    },

    clearPendingDeletedNote(noteId, userId) {
      ready();
      const cleared = clearIntent(data().pendingDeletedNoteIntents, noteId, userId);
      if (cleared.removed) set({ pendingDeletedNoteIntents: cleared.list });
      return cleared.removed;
    },

    clearPendingUpsertNote(noteId, expectedSerialized, userId, cloudUpdatedAt) {
      ready();
      const state = data();
      const index = state.notes.findIndex((note) => note.id === noteId);
      const note = state.notes[index];
      if (note === undefined || serializeNoteForSync(note) !== expectedSerialized) return false;
      if (typeof cloudUpdatedAt !== "string" || cloudUpdatedAt === "") return false;
      const cleared = clearIntent(state.pendingUpsertNoteIntents, noteId, userId);
      if (!cleared.removed) return false;
      const notes = [...state.notes];
      notes[index] = { ...note, metadata: { ...note.metadata, cloudUpdatedAt } };
      set({ notes, pendingUpsertNoteIntents: cleared.list });
      return true;
    },

    advancePendingDeletedNoteFence(noteId, fence, userId) {
      ready();
      const fenced = fenceIntent(data().pendingDeletedNoteIntents, noteId, userId, fence);
      if (fenced.applied) commit({ pendingDeletedNoteIntents: fenced.list });
      return fenced.applied;
    },
  };
}
