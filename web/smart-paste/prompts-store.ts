// Every Smart Paste prompt of the device, the deletions that still have to
// reach the cloud, and the once-per-installation seeding of the built-ins,
// kept under "prompts-store-v4", put together from its reads
// (prompts-queries.ts), its changes (prompts-edits.ts), its stored form
// (prompts-persistence.ts) and its writes (prompts-writes.ts).
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { buildEnv } from "../shell/environment/build-env";
import { flushHostStorage, hostStorage } from "../shell/host/host-client";
import type { PersistenceQueue } from "../stores/persistence-queue";
import { STORAGE_KEYS } from "../shell/storage/storage-keys";
import { createBuiltInPrompts } from "./prompt-record";
import type { PromptsContext } from "./prompts-context";
import { promptEdits } from "./prompts-edits";
import { promptQueries } from "./prompts-queries";
import type { PromptsState, PromptsStoreOptions } from "./prompts-state";
import { createPromptWrites } from "./prompts-writes";

export { mergeClaimedOwnership } from "./prompts-persistence";
export type { WriteLocks } from "./prompts-state";

const PROMPTS_STORAGE_KEY = STORAGE_KEYS.PROMPTS;
const DEV_PROMPTS_STORAGE_KEY = `dev-${STORAGE_KEYS.PROMPTS}`;

export type PromptsStore = StoreApi<PromptsState> & {
  persist: {
    hasHydrated(): boolean;
    onFinishHydration(listener: (state: PromptsState) => void): () => void;
  };
};

export interface PromptsStoreHandle {
  store: PromptsStore;
  queue: PersistenceQueue;
  flush(): Promise<void>;
  retryWrites(): Promise<void>;
  hydrationFailure: Promise<never>;
  lastFlushFailed(): boolean;
}

export function createPromptsStore(options: PromptsStoreOptions): PromptsStoreHandle {
  const name = options.name ?? PROMPTS_STORAGE_KEY;
  const now = options.now ?? Date.now;
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const builtIns = () => createBuiltInPrompts(options.language?.(), now, randomId);
  let store: PromptsStore | null = null;
  const writes = createPromptWrites(options, name, () => store?.persist.hasHydrated() === true);

  const created = createStore<PromptsState>()(
    persist((set, get) => {
      const context: PromptsContext = {
        data: () => get(),
        set,
        setWith: (flags, next) => writes.withFlags(flags, () => set(next)),
        now,
        randomId,
        builtIns,
      };
      const { queries, isPendingFor } = promptQueries(context);
      return {
        prompts: [],
        pendingDeletedPromptIds: [],
        pendingPromptDeletionOwners: {},
        pendingPromptDeletionFences: {},
        defaultsInitialized: false,
        ...promptEdits(context, isPendingFor),
        ...queries,
      };
    }, writes.persistOptions),
  ) as PromptsStore;
  store = created;

  return {
    store: created,
    queue: writes.queue,
    flush: writes.flush,
    retryWrites: writes.retryWrites,
    hydrationFailure: writes.hydrationFailure,
    lastFlushFailed: writes.lastFlushFailed,
  };
}

const promptsHandle = createPromptsStore({
  storage: hostStorage,
  hostFlush: flushHostStorage,
  name: buildEnv.DEV ? DEV_PROMPTS_STORAGE_KEY : PROMPTS_STORAGE_KEY,
});

/** The page's one prompts store, hydrated from the host when this module first loads. */
export const promptsStore: PromptsStore = promptsHandle.store;
const promptsHydrationFailure: Promise<never> = promptsHandle.hydrationFailure;
export const flushPromptsStore = (): Promise<void> => promptsHandle.flush();
const retryPromptsStoreWrites = (): Promise<void> => promptsHandle.retryWrites();

/** What the start-up and shutdown need to wait for this store and make it durable. */
export const promptsDurableStore = Object.freeze({
  name: "prompts",
  persist: promptsStore.persist,
  hydrationFailure: promptsHydrationFailure,
  flush: flushPromptsStore,
  retryFailedWrites: retryPromptsStoreWrites,
});
