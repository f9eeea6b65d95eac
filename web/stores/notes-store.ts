// Every Note of the device and the two lists of pending sync intents, kept
// under "scratchpad-store" through the store's own persistence queue. Views,
// clipboard flows and sync change Notes only through these actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { flushHostStorage, hostStorage } from "../shell/host-client";
import { STORAGE_KEYS, type TextStorage } from "../shell/storage-keys";
import type { IntentClaim } from "./note-intents";
import type { CloudNote, Note, NoteContentType, NoteMetadata, PendingNoteIntent } from "./note-record";
import { noteEdits } from "./note-edits";
import { noteSyncIntents } from "./note-sync-intents";
import type { NotesContext } from "./notes-context";
import { notesPersistOptions } from "./notes-persistence";
import { noteQueries } from "./notes-queries";
import { validatePersistedScratchpad } from "./persisted-notes";
import { createPersistenceQueue, type PersistenceQueue } from "./persistence-queue";
import { createStoredEnvelopeGuard, type StoredEnvelopeOptions } from "./stored-envelope";

export { persistedScratchpad } from "./notes-persistence";

const SCRATCHPAD_STORAGE_KEY = STORAGE_KEYS.NOTES;
export const NOTES_NOT_READY_MESSAGE = "Notes are still loading; try again in a moment.";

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

type ScratchpadStore = StoreApi<ScratchpadState> & {
  persist: {
    hasHydrated(): boolean;
    onFinishHydration(listener: (state: ScratchpadState) => void): () => void;
  };
};

interface ScratchpadStoreOptions {
  storage: TextStorage;
  hostFlush: () => Promise<unknown>;
  now?: () => number;
  randomId?: () => string;
  name?: string;
  /** Where unreadable stored Notes are reported; the page's storage problems by default. */
  unreadable?: Omit<StoredEnvelopeOptions, "checkState">;
}

export interface ScratchpadStoreHandle {
  store: ScratchpadStore;
  queue: PersistenceQueue;
  flush(): Promise<void>;
  retryFailedWrites(): Promise<void>;
  hydrationFailure: Promise<never>;
}

export function createScratchpadStore(options: ScratchpadStoreOptions): ScratchpadStoreHandle {
  const name = options.name ?? SCRATCHPAD_STORAGE_KEY;
  const now = options.now ?? Date.now;
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const envelopes = createStoredEnvelopeGuard({ ...options.unreadable, checkState: validatePersistedScratchpad });
  const queue = createPersistenceQueue(envelopes.guard(options.storage), async () => {
    await options.hostFlush();
  });
  let store: ScratchpadStore | null = null;
  const hydrated = () => store?.persist.hasHydrated() === true;

  const created = createStore<ScratchpadState>()(
    persist(
      (set, get) => {
        const data = (): ScratchpadData => get();
        const context: NotesContext = {
          data,
          set,
          commit(next) {
            const current = data();
            const changed = (Object.keys(next) as (keyof ScratchpadData)[]).some((key) => next[key] !== current[key]);
            if (changed) set(next);
          },
          ready() {
            if (!hydrated()) throw new Error(NOTES_NOT_READY_MESSAGE);
          },
          now,
          randomId,
        };
        const queries = noteQueries(context);
        return {
          notes: [],
          pendingDeletedNoteIntents: [],
          pendingUpsertNoteIntents: [],
          ...noteEdits(context, queries),
          ...noteSyncIntents(context),
          ...queries,
        };
      },
      notesPersistOptions(name, queue, hydrated, envelopes),
    ),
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
const scratchpadHydrationFailure: Promise<never> = scratchpad.hydrationFailure;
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
