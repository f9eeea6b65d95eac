// One chain per store (shell/storage/keyed-write-chain.ts): its writes reach the host
// one at a time, in the order they were asked for; a failed write is reported
// by every flush and stays available for a retry until it, or a later write of
// its key, lands.
import { createKeyedWriteChain } from "../shell/storage/keyed-write-chain";
import type { TextStorage } from "../shell/storage/storage-keys";

export interface PersistenceQueue {
  /** Rejected once with the first read error or failHydration's error; never resolved. */
  hydrationFailure: Promise<never>;
  failHydration(error: unknown): void;
  storage: TextStorage;
  flush(): Promise<void>;
  retryFailedWrites(): Promise<void>;
  /** Hears each time the retry in the background has brought every failed write to the file; answers the unsubscribe. */
  watchRecovered(listener: () => void): () => void;
}

/** A failed write (a full disk, a read-only folder) is tried again this often until it lands. */
const FAILED_WRITE_RETRY_MS = 5000;

export function createPersistenceQueue(
  storage: TextStorage,
  hostFlush: () => Promise<void>,
  retryDelayMs: number = FAILED_WRITE_RETRY_MS,
): PersistenceQueue {
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  const recoveredListeners = new Set<() => void>();
  const writes = createKeyedWriteChain({ order: "all-keys", onFailed: () => scheduleRetry(), onAllLanded: () => cancelRetry() });

  let rejectHydration: (error: unknown) => void = () => undefined;
  let hydrationFailed = false;
  const hydrationFailure = new Promise<never>((_, reject) => {
    rejectHydration = reject;
  });
  // Waiters attach their own handlers; an unobserved failure is not a crash.
  hydrationFailure.catch(() => undefined);

  const failHydration = (error: unknown): void => {
    if (hydrationFailed) return;
    hydrationFailed = true;
    rejectHydration(error);
  };

  // Resolves only once every owed write has landed; a retry in the
  // background never makes a later flush report success early.
  const flush = async (): Promise<void> => {
    for (;;) {
      const seen = writes.generation();
      await writes.idle();
      const owed = writes.firstFailure();
      if (owed !== undefined) throw owed.error;
      await hostFlush();
      if (writes.generation() === seen) return;
    }
  };

  const retryFailedWrites = async (): Promise<void> => {
    await Promise.all(writes.retryFailed().map((retry) => retry.catch(() => undefined)));
    await flush();
  };

  // What is still only in memory is written once the disk takes it again,
  // without waiting for the user's next change.
  function cancelRetry(): void {
    if (retryTimer === null) return;
    clearTimeout(retryTimer);
    retryTimer = null;
  }

  function scheduleRetry(): void {
    if (retryTimer !== null || retryDelayMs <= 0) return;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      if (!writes.hasFailures()) return;
      void retryFailedWrites()
        .then(() => {
          for (const listener of [...recoveredListeners]) listener();
        })
        .catch(() => undefined)
        .finally(() => {
          if (writes.hasFailures()) scheduleRetry();
        });
    }, retryDelayMs);
  }

  return {
    hydrationFailure,
    failHydration,
    storage: {
      async getItem(key) {
        try {
          return await storage.getItem(key);
        } catch (error) {
          failHydration(error);
          throw error;
        }
      },
      setItem: (key, value) => writes.write(key, () => storage.setItem(key, value)),
      removeItem: (key) => writes.write(key, () => storage.removeItem(key)),
    },
    flush,
    retryFailedWrites,
    watchRecovered(listener) {
      recoveredListeners.add(listener);
      return () => recoveredListeners.delete(listener);
    },
  };
}
