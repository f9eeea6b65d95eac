// Every Note of the device and the two lists of pending sync intents, kept
// under "scratchpad-store" through the store's own persistence queue. Views,
// clipboard flows and sync change Notes only through these actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { flushHostStorage, hostStorage } from "../shell/host/host-client";
import { STORAGE_KEYS, type TextStorage } from "../shell/storage/storage-keys";
import { noteEdits } from "./note-edits";
import { noteSyncIntents } from "./note-sync-intents";
import type { NotesContext } from "./notes-context";
import type { ScratchpadData, ScratchpadState } from "./notes-state";
import { notesPersistOptions } from "./notes-persistence";
import { noteQueries } from "./notes-queries";
import { validatePersistedScratchpad } from "./persisted-notes";
import { createPersistenceQueue, type PersistenceQueue } from "./persistence-queue";
import { createStoredEnvelopeGuard, type StoredEnvelopeOptions } from "./stored-envelope";

export { persistedScratchpad } from "./notes-persistence";
export type { ScratchpadState } from "./notes-state";

const SCRATCHPAD_STORAGE_KEY = STORAGE_KEYS.NOTES;
export const NOTES_NOT_READY_MESSAGE = "Notes are still loading; try again in a moment.";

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
/** Hears each time the Notes that failed to save reached the file by the retry in the background. */
export const watchScratchpadRecovered = (listener: () => void): (() => void) => scratchpad.queue.watchRecovered(listener);

/** What the client needs to wait for this store and make it durable before exit. */
export const scratchpadDurableStore = Object.freeze({
  name: "scratchpad",
  persist: scratchpadStore.persist,
  hydrationFailure: scratchpadHydrationFailure,
  flush: flushScratchpadStore,
  retryFailedWrites: retryScratchpadWrites,
});
