// How the prompt store reaches its file: one write at a time on one chain,
// under a cross-document lock where the platform has Web Locks, each seeding
// or ownership claim merged with what is stored, nothing written before the
// stored state was loaded, and a failed write owed until it lands.
import type { PersistOptions, PersistStorage } from "zustand/middleware";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { createKeyedWriteChain } from "../shell/storage/keyed-write-chain";
import { logger } from "../shell/diagnostics/logger";
import { PERSISTED_STORE_VERSION } from "../shell/storage/storage-keys";
import { createPersistenceQueue, type PersistenceQueue } from "../stores/persistence-queue";
import { createStoredEnvelopeGuard } from "../stores/stored-envelope";
import { validatePersistedPrompts } from "./prompt-record";
import type { WriteFlags } from "./prompts-context";
import { mergeClaimedOwnership, mergeSeededDefaults, mergeStoredPrompts, persistedPrompts } from "./prompts-persistence";
import type { PersistedPromptsData, PromptsState, PromptsStoreOptions, WriteLocks } from "./prompts-state";

const promptsWriteLockName = (key: string): string => `quillory:${key}:write`;

const defaultLocks = (): WriteLocks | null => {
  const locks = (globalThis.navigator as { locks?: WriteLocks | null } | undefined)?.locks;
  return locks !== undefined && locks !== null && typeof locks.request === "function" ? locks : null;
};

interface PromptWrites {
  queue: PersistenceQueue;
  persistOptions: PersistOptions<PromptsState, PersistedPromptsData>;
  /** Runs `set` with the flags marking the write it causes at once, and no later one. */
  withFlags(flags: WriteFlags, set: () => void): void;
  flush(): Promise<void>;
  retryWrites(): Promise<void>;
  hydrationFailure: Promise<never>;
  lastFlushFailed(): boolean;
}

export function createPromptWrites(options: PromptsStoreOptions, name: string, hydrated: () => boolean): PromptWrites {
  const locks = options.locks === undefined ? defaultLocks() : options.locks;
  const lockName = promptsWriteLockName(name);
  const envelopes = createStoredEnvelopeGuard({ ...options.unreadable, checkState: validatePersistedPrompts });
  const queue = createPersistenceQueue(envelopes.guard(options.storage), async () => {
    await options.hostFlush();
  });

  const writes = createKeyedWriteChain({ order: "all-keys" });
  let lastFlushFailed = false;
  let mergeSeededOnNextWrite = false;
  let claimOwnerForNextWrite: string | null = null;

  const underLock = (run: () => Promise<void>): Promise<void> => (locks === null ? run() : locks.request(lockName, { mode: "exclusive" }, run));

  // Per key, the text of the last write that failed, until a write of the key lands.
  const owedText = new Map<string, string | null>();
  const landOrOwe = async (key: string, text: string | null, write: () => Promise<void>): Promise<void> => {
    try {
      await write();
    } catch (error) {
      owedText.set(key, text);
      throw error;
    }
    owedText.delete(key);
  };

  const queueWrite = (key: string, value: string | null): Promise<void> => {
    const seeded = mergeSeededOnNextWrite;
    const claimOwner = claimOwnerForNextWrite;
    mergeSeededOnNextWrite = false;
    claimOwnerForNextWrite = null;
    const write = async () => {
      if (value === null) {
        await landOrOwe(key, null, () => queue.storage.removeItem(key));
        return;
      }
      let text = value;
      if (seeded || claimOwner !== null) {
        // A write of this page that has not landed is what this page holds
        // stored: merging onto the file instead would drop that change.
        const owed = owedText.get(key);
        let stored: string | null;
        if (owed !== undefined) {
          stored = owed;
        } else {
          // Read straight from storage: the queue counts its read errors as
          // hydration failures, and this store hydrated long before. An
          // unreadable stored value merges as nothing; the guard keeps it aside.
          const raw = await options.storage.getItem(key);
          stored = envelopes.read(key, raw) === null ? null : raw;
        }
        text = seeded ? mergeSeededDefaults(stored, value) : mergeClaimedOwnership(stored, value, claimOwner as string);
      }
      await landOrOwe(key, text, () => queue.storage.setItem(key, text));
    };
    return writes.write(key, () => underLock(write));
  };

  // The queue fails while any of its writes is owed: that is this store's failure too.
  const flushQueue = () => queue.flush();

  const retryWrites = async (): Promise<void> => {
    try {
      await writes.settled();
      const remembered = writes.failures();
      try {
        await flushQueue();
      } catch {
        if (remembered.length === 0) await queue.retryFailedWrites();
      }
      for (const retry of writes.retryFailed(remembered)) void retry.catch(() => undefined);
      await writes.settled();
      const still = writes.firstFailure();
      if (still !== undefined) throw still.error;
      await flushQueue();
      lastFlushFailed = false;
    } catch (error) {
      lastFlushFailed = true;
      throw error;
    }
  };

  const flush = async (): Promise<void> => {
    if (lastFlushFailed) await retryWrites();
    await writes.settled();
    const failure = writes.firstFailure();
    let queueError: { error: unknown } | null = null;
    try {
      await flushQueue();
    } catch (error) {
      queueError = { error };
    }
    if (failure !== undefined) {
      lastFlushFailed = true;
      throw failure.error;
    }
    if (queueError !== null) {
      lastFlushFailed = true;
      throw queueError.error;
    }
    lastFlushFailed = false;
  };

  const storage: PersistStorage<PersistedPromptsData> = {
    async getItem(key) {
      return envelopes.read<PersistedPromptsData>(key, await queue.storage.getItem(key));
    },
    setItem(key, value) {
      // Nothing is written before the stored state was loaded and checked.
      if (!hydrated()) return;
      // A failed write is remembered and reported by the next flush.
      void queueWrite(key, JSON.stringify(value)).catch(() => undefined);
    },
    removeItem(key) {
      if (!hydrated()) return;
      void queueWrite(key, null).catch(() => undefined);
    },
  };

  let rejectHydration: (error: unknown) => void = () => undefined;
  const hydrationFailure = new Promise<never>((_, reject) => {
    rejectHydration = reject;
  });
  hydrationFailure.catch(() => undefined);
  queue.hydrationFailure.catch((error: unknown) => rejectHydration(error));

  const persistOptions: PersistOptions<PromptsState, PersistedPromptsData> = {
    name,
    version: PERSISTED_STORE_VERSION,
    storage,
    partialize: persistedPrompts,
    merge: mergeStoredPrompts,
    onRehydrateStorage: () => {
      logger.debug("[PROMPTS_STORE] onRehydrateStorage callback called");
      return (_state, error) => {
        if (error !== undefined) {
          queue.failHydration(error);
          rejectHydration(error);
          logger.error(`[PROMPTS_STORE] Prompts store hydration failed: ${toErrorMessage(error)}`);
          return;
        }
        logger.debug(`[PROMPTS_STORE] Prompts store hydration complete. Storage key: ${name}`);
      };
    },
  };

  return {
    queue,
    persistOptions,
    withFlags(flags, set) {
      mergeSeededOnNextWrite = flags.seeded === true;
      claimOwnerForNextWrite = flags.claimOwner ?? null;
      try {
        set();
      } finally {
        mergeSeededOnNextWrite = false;
        claimOwnerForNextWrite = null;
      }
    },
    flush,
    retryWrites,
    hydrationFailure,
    lastFlushFailed: () => lastFlushFailed,
  };
}
