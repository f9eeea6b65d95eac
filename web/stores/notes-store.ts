// Every Note of the device and the two lists of pending sync intents, kept
// under "scratchpad-store" through the store's own persistence queue. Views,
// clipboard flows and sync change Notes only through these actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist, type PersistOptions, type PersistStorage, type StorageValue } from "zustand/middleware";
import { flushHostStorage, hostStorage } from "../shell/host-client";
import { logger } from "../shell/logger";
import { toErrorMessage } from "../shell/error-message";
import { serializeNoteForSync } from "./note-codecs";
import { mergeCloudNote } from "./cloud-merge";
import {
  addIntent,
  claimAllIntents,
  claimIntent,
  clearIntent,
  fenceIntent,
  hasAnyIntent,
  hasIntent,
  isUpsertStillCurrent,
  moveIntent,
  ownedIntentIds,
  requireIntentOwner,
  type IntentClaim,
} from "./note-intents";
import { compareNotes, isNoteVisibleTo, noteOwner, planNoteReorder } from "./note-order";
import {
  conflictingIntentsMessage,
  type CloudNote,
  type Note,
  type NoteContentType,
  type NoteMetadata,
  type PendingNoteIntent,
} from "./note-record";
import { validatePersistedScratchpad } from "./persisted-notes";
import { createPersistenceQueue, type PersistenceQueue } from "./persistence-queue";
import { PERSISTED_STORE_VERSION, STORAGE_KEYS, type TextStorage } from "../shell/storage-keys";

export const SCRATCHPAD_STORAGE_KEY = STORAGE_KEYS.NOTES;
export const NOTES_NOT_READY_MESSAGE = "Notes are still loading; try again in a moment.";
const SYNC_OWNER_EMPTY_MESSAGE = "Note sync owner user ID must not be empty";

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

export type ScratchpadStore = StoreApi<ScratchpadState> & {
  persist: {
    hasHydrated(): boolean;
    onFinishHydration(listener: (state: ScratchpadState) => void): () => void;
  };
};

export interface ScratchpadStoreOptions {
  storage: TextStorage;
  hostFlush: () => Promise<unknown>;
  now?: () => number;
  randomId?: () => string;
  name?: string;
}

export interface ScratchpadStoreHandle {
  store: ScratchpadStore;
  queue: PersistenceQueue;
  flush(): Promise<void>;
  retryFailedWrites(): Promise<void>;
  hydrationFailure: Promise<never>;
}

const isBlankText = (content: string, contentType: NoteContentType) =>
  content === "" || (contentType === "text" && content.trim() === "");

function withoutMember(metadata: NoteMetadata, member: string): NoteMetadata {
  const copy: NoteMetadata = { ...metadata };
  delete copy[member];
  return copy;
}

function persistedNotes(notes: Note[]): Note[] {
  return notes.map((note) =>
    note.metadata === undefined || !Object.hasOwn(note.metadata, "originalImageData")
      ? note
      : { ...note, metadata: withoutMember(note.metadata, "originalImageData") },
  );
}

export function persistedScratchpad(state: ScratchpadData): ScratchpadData {
  return {
    notes: persistedNotes(state.notes),
    pendingDeletedNoteIntents: state.pendingDeletedNoteIntents,
    pendingUpsertNoteIntents: state.pendingUpsertNoteIntents,
  };
}

function mergeStoredScratchpad(stored: unknown, current: ScratchpadState): ScratchpadState {
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const field of ["notes", "pendingDeletedNoteIntents", "pendingUpsertNoteIntents"] as const) {
    const value = (stored as Record<string, unknown>)[field];
    if (value !== undefined) merged[field] = value;
  }
  return merged as unknown as ScratchpadState;
}

/** Gives a Note its owner; an owned Note never changes hands. */
function stampOwner(notes: Note[], noteId: string, userId: string): Note[] {
  const index = notes.findIndex((note) => note.id === noteId);
  if (index < 0) return notes;
  const note = notes[index] as Note;
  const owner = noteOwner(note);
  if (owner === userId) return notes;
  if (owner !== undefined) throw new Error(`Note ${noteId} belongs to another sync user`);
  const next = [...notes];
  next[index] = { ...note, metadata: { ...note.metadata, syncOwnerUserId: userId } };
  return next;
}

export function createScratchpadStore(options: ScratchpadStoreOptions): ScratchpadStoreHandle {
  const name = options.name ?? SCRATCHPAD_STORAGE_KEY;
  const now = options.now ?? Date.now;
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const queue = createPersistenceQueue(options.storage, async () => {
    await options.hostFlush();
  });
  let lastIssuedTimestamp = 0;
  let store: ScratchpadStore | null = null;
  const hydrated = () => store?.persist.hasHydrated() === true;

  const storage: PersistStorage<ScratchpadData> = {
    async getItem(key) {
      const text = await queue.storage.getItem(key);
      return text === null ? null : (JSON.parse(text) as StorageValue<ScratchpadData>);
    },
    setItem(key, value) {
      // Defaults or an unchecked stored state must never overwrite the file.
      if (!hydrated()) return;
      // A failed write is recorded by the queue and reported by the next flush.
      void queue.storage.setItem(key, JSON.stringify(value)).catch(() => undefined);
    },
    removeItem(key) {
      if (!hydrated()) return;
      void queue.storage.removeItem(key).catch(() => undefined);
    },
  };

  const persistOptions: PersistOptions<ScratchpadState, ScratchpadData> = {
    name,
    version: PERSISTED_STORE_VERSION,
    storage,
    partialize: persistedScratchpad,
    merge: mergeStoredScratchpad,
    onRehydrateStorage: () => (state, error) => {
      if (error !== undefined) {
        queue.failHydration(error);
        logger.error(`[SCRATCHPAD_STORE] Hydration failed: ${toErrorMessage(error)}`);
        return;
      }
      try {
        const merged = state as ScratchpadState;
        validatePersistedScratchpad({
          notes: merged.notes,
          pendingDeletedNoteIntents: merged.pendingDeletedNoteIntents,
          pendingUpsertNoteIntents: merged.pendingUpsertNoteIntents,
        });
      } catch (validationError) {
        queue.failHydration(validationError);
        logger.error(`[SCRATCHPAD_STORE] Persisted state validation failed: ${toErrorMessage(validationError)}`);
        throw validationError;
      }
    },
  };

  const created = createStore<ScratchpadState>()(
    persist((set, get) => {
      const ready = () => {
        if (!hydrated()) throw new Error(NOTES_NOT_READY_MESSAGE);
      };
      const data = (): ScratchpadData => get();
      // Changes nothing (and writes nothing) when every list is the one it was.
      const commit = (next: Partial<ScratchpadData>) => {
        const current = data();
        const changed = (Object.keys(next) as (keyof ScratchpadData)[]).some((key) => next[key] !== current[key]);
        if (changed) set(next);
      };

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
        const moved = moveIntent(
          state.pendingDeletedNoteIntents,
          state.pendingUpsertNoteIntents,
          id,
          metadata.syncOwnerUserId ?? null,
        );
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

      const getVisibleNotesForUser = (userId: string | null | undefined) =>
        data().notes.filter((note) => isNoteVisibleTo(note, userId));

      // Signed out, every Note counts: the same text never becomes a second Note.
      const findClipboardDuplicate = (snapshot: NoteSnapshotInput, userId?: string | null) =>
        (userId === undefined || userId === null ? data().notes : getVisibleNotesForUser(userId)).find(
          (note) => note.content === snapshot.content && note.contentType === snapshot.contentType,
        );

      let sortedSource: Note[] | null = null;
      let sortedCache: Note[] = [];

      const findNote = (id: string) => data().notes.find((note) => note.id === id);

      return {
        notes: [],
        pendingDeletedNoteIntents: [],
        pendingUpsertNoteIntents: [],

        addNote,

        findClipboardDuplicate,

        addClipboardSnapshotAsNote(snapshot, userId) {
          ready();
          if (findClipboardDuplicate(snapshot, userId) !== undefined) return null;
          const base = snapshot.metadata ?? {};
          const metadata =
            userId !== undefined && userId !== null ? { ...base, syncOwnerUserId: userId } : withoutMember(base, "syncOwnerUserId");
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
            upserts = addIntent(upserts, id, noteOwner(renumbered.get(id) as Note) ?? null);
          }
          set({ notes, pendingUpsertNoteIntents: upserts });
        },

        applyCloudNote(cloud, userId, applyOptions = {}) {
          ready();
          const state = data();
          const local = state.notes.find((note) => note.id === cloud.id);
          const owner = local === undefined ? undefined : noteOwner(local);
          if (owner !== undefined && owner !== userId) return false;
          if (
            hasIntent(state.pendingDeletedNoteIntents, cloud.id, userId) ||
            hasIntent(state.pendingUpsertNoteIntents, cloud.id, userId)
          ) {
            return false;
          }
          const merged = mergeCloudNote(state.notes, cloud, { force: applyOptions.force === true, now });
          const notes = stampOwner(merged, cloud.id, userId);
          if (notes === state.notes) return false;
          set({ notes });
          return true;
        },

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
          const deleted = claimAllIntents(state.pendingDeletedNoteIntents, user);
          const upserts = claimAllIntents(state.pendingUpsertNoteIntents, user);
          let notes = state.notes.some((note) => noteOwner(note) === undefined)
            ? state.notes.map((note) =>
                noteOwner(note) === undefined ? { ...note, metadata: { ...note.metadata, syncOwnerUserId: user } } : note,
              )
            : state.notes;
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

        hasAnyPendingDeletedNote: (noteId) => hasAnyIntent(data().pendingDeletedNoteIntents, noteId),
        hasPendingDeletedNote: (noteId, userId) => hasIntent(data().pendingDeletedNoteIntents, noteId, userId),
        hasPendingUpsertNote: (noteId, userId) => hasIntent(data().pendingUpsertNoteIntents, noteId, userId),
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
          const intent = data().pendingDeletedNoteIntents.find(
            (candidate) => candidate.noteId === noteId && candidate.ownerUserId === owner,
          );
          return intent?.expectedCloudUpdatedAt;
        },
      };
    }, persistOptions),
  ) as ScratchpadStore;
  store = created;

  return {
    store: created,
    queue,
    flush: () => queue.flush(),
    retryFailedWrites: () => queue.retryFailedWrites(),
    hydrationFailure: queue.hydrationFailure,
  };
}

const scratchpad = createScratchpadStore({ storage: hostStorage, hostFlush: flushHostStorage });

/** The page's one Notes store, hydrated from the host when this module first loads. */
export const scratchpadStore: ScratchpadStore = scratchpad.store;
export const scratchpadHydrationFailure: Promise<never> = scratchpad.hydrationFailure;
export const flushScratchpadStore = (): Promise<void> => scratchpad.flush();
export const retryScratchpadWrites = (): Promise<void> => scratchpad.retryFailedWrites();

/** What the client needs to wait for this store and make it durable before exit. */
export const scratchpadDurableStore = Object.freeze({
  name: "scratchpad",
  persist: scratchpadStore.persist,
  hydrationFailure: scratchpadHydrationFailure,
  flush: flushScratchpadStore,
  retryFailedWrites: retryScratchpadWrites,
});
