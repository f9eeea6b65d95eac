// The Notes store's changes to Notes: add (also from a clipboard snapshot),
// edit, delete, reorder and take a Note from the cloud, each leaving the
// pending sync intent the change owes.
import { mergeCloudNote } from "./cloud-merge";
import { addIntent, clearIntent, hasIntent, isOrderOnlyIntent, moveIntent, requireIntentOwner } from "./note-intents";
import { isNoteVisibleTo, noteOwner, planNoteReorder, stampOwner } from "./note-order";
import type { Note, NoteContentType } from "./note-record";
import type { NotesContext } from "./notes-context";
import { withoutMember } from "./notes-persistence";
import type { NoteQueries } from "./notes-queries";
import type { ScratchpadActions } from "./notes-state";

type NoteEdits = Pick<
  ScratchpadActions,
  "addNote" | "addClipboardSnapshotAsNote" | "updateNote" | "deleteNote" | "reorderNotes" | "applyCloudNote"
>;

const isBlankText = (content: string, contentType: NoteContentType) => content === "" || (contentType === "text" && content.trim() === "");

export function noteEdits({ data, set, ready, now, randomId }: NotesContext, queries: NoteQueries): NoteEdits {
  const { findClipboardDuplicate, getVisibleNotesForUser } = queries;
  let lastIssuedTimestamp = 0;

  const nextNoteTimestamp = (notes: Note[]): number => {
    const newest = notes.reduce((largest, note) => Math.max(largest, note.timestamp), Number.NEGATIVE_INFINITY);
    const issued = Math.max(now(), newest + 1, lastIssuedTimestamp + 1);
    lastIssuedTimestamp = issued;
    return issued;
  };

  const addNote: ScratchpadActions["addNote"] = (content, contentType = "text", metadata = {}, addOptions = {}) => {
    ready();
    if (typeof content !== "string" || isBlankText(content, contentType)) return null;
    const state = data();
    const id = addOptions.id ?? randomId();
    const moved = moveIntent(state.pendingDeletedNoteIntents, state.pendingUpsertNoteIntents, id, metadata.syncOwnerUserId ?? null);
    // Last in the user's order, also after deletions and Notes from the cloud.
    const sortOrder = state.notes.reduce((largest, note) => Math.max(largest, note.sortOrder ?? -1), -1) + 1;
    const note: Note = { id, timestamp: nextNoteTimestamp(state.notes), content, contentType, metadata, sortOrder };
    set({
      notes: [note, ...state.notes.filter((existing) => existing.id !== id)],
      pendingDeletedNoteIntents: moved.source,
      pendingUpsertNoteIntents: moved.destination,
    });
    return note;
  };

  return {
    addNote,

    addClipboardSnapshotAsNote(snapshot, userId) {
      ready();
      if (findClipboardDuplicate(snapshot, userId) !== undefined) return null;
      const base = snapshot.metadata ?? {};
      const metadata = userId !== undefined && userId !== null ? { ...base, syncOwnerUserId: userId } : withoutMember(base, "syncOwnerUserId");
      return addNote(snapshot.content, snapshot.contentType, metadata);
    },

    updateNote(id, content, userId) {
      ready();
      const state = data();
      const index = state.notes.findIndex((note) => note.id === id);
      const note = state.notes[index];
      if (note === undefined || typeof content !== "string" || content.trim() === "" || note.content === content) return;
      const owner = noteOwner(note);
      const user = userId ?? undefined;
      if (owner !== undefined && owner !== user) return;
      const updated: Note = { ...note, content };
      if (user !== undefined) updated.metadata = { ...note.metadata, syncOwnerUserId: user };
      const notes = [...state.notes];
      notes[index] = updated;
      set({ notes, pendingUpsertNoteIntents: addIntent(state.pendingUpsertNoteIntents, id, user ?? owner ?? null) });
    },

    deleteNote(id, deleteOptions = {}) {
      ready();
      const state = data();
      const note = state.notes.find((candidate) => candidate.id === id);
      if (note === undefined) return;
      const syncUserId = deleteOptions.syncUserId ?? undefined;
      const notes = state.notes.filter((candidate) => candidate.id !== id);
      if (deleteOptions.suppressSyncDeletion === true) {
        const owner = noteOwner(note);
        if (owner !== undefined && owner !== syncUserId) return;
        const user = requireIntentOwner(syncUserId);
        set({
          notes,
          pendingDeletedNoteIntents: clearIntent(state.pendingDeletedNoteIntents, id, user).list,
          pendingUpsertNoteIntents: clearIntent(state.pendingUpsertNoteIntents, id, user).list,
        });
        return;
      }
      if (syncUserId !== undefined && !isNoteVisibleTo(note, syncUserId)) return;
      const moved = moveIntent(
        state.pendingUpsertNoteIntents,
        state.pendingDeletedNoteIntents,
        id,
        noteOwner(note) ?? null,
        note.metadata?.cloudUpdatedAt ?? null,
      );
      set({ notes, pendingUpsertNoteIntents: moved.source, pendingDeletedNoteIntents: moved.destination });
    },

    reorderNotes(orderedIds, userId) {
      ready();
      const state = data();
      const scoped = userId === undefined || userId === null ? state.notes : getVisibleNotesForUser(userId);
      const plan = planNoteReorder(scoped, orderedIds);
      if (plan.changedIds.length === 0) return;
      const renumbered = new Map(plan.notes.map((note) => [note.id, note]));
      const notes = state.notes.map((note) => renumbered.get(note.id) ?? note);
      let upserts = state.pendingUpsertNoteIntents;
      for (const id of plan.changedIds) {
        upserts = addIntent(upserts, id, noteOwner(renumbered.get(id) as Note) ?? null, undefined, { orderOnly: true });
      }
      set({ notes, pendingUpsertNoteIntents: upserts });
    },

    applyCloudNote(cloud, userId, applyOptions = {}) {
      ready();
      const state = data();
      const local = state.notes.find((note) => note.id === cloud.id);
      const owner = local === undefined ? undefined : noteOwner(local);
      if (owner !== undefined && owner !== userId) return false;
      const moved = isOrderOnlyIntent(state.pendingUpsertNoteIntents, cloud.id, userId);
      if (
        hasIntent(state.pendingDeletedNoteIntents, cloud.id, userId) ||
        (hasIntent(state.pendingUpsertNoteIntents, cloud.id, userId) && !moved)
      ) {
        return false;
      }
      // A move made here and not yet uploaded stays: the cloud's text lands under the local order.
      const keepsOrder = moved && local !== undefined && local.sortOrder !== cloud.sortOrder;
      const merged = mergeCloudNote(state.notes, keepsOrder ? { ...cloud, sortOrder: local.sortOrder } : cloud, {
        force: applyOptions.force === true,
        now,
      });
      const notes = stampOwner(merged, cloud.id, userId);
      const upserts = moved && !keepsOrder ? clearIntent(state.pendingUpsertNoteIntents, cloud.id, userId).list : state.pendingUpsertNoteIntents;
      if (notes === state.notes && upserts === state.pendingUpsertNoteIntents) return false;
      set({ notes, pendingUpsertNoteIntents: upserts });
      return true;
    },
  };
}
