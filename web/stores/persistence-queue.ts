// One chain per store: its writes reach the host one at a time, in the order
// they were asked for; a failed write is reported by every flush and stays
// available for a retry until it, or a later write of its key, lands.
import type { TextStorage } from "../shell/storage-keys";

type Operation = () => Promise<void>;

interface FailedWrite {
  version: number;
  operation: Operation;
  error: unknown;
}

export interface PersistenceQueue {
  /** Rejected once with the first read error or failHydration's error; never resolved. */
  hydrationFailure: Promise<never>;
  failHydration(error: unknown): void;
  storage: TextStorage;
  flush(): Promise<void>;
  retryFailedWrites(): Promise<void>;
}

/** A failed write (a full disk, a read-only folder) is tried again this often until it lands. */
const FAILED_WRITE_RETRY_MS = 5000;

export function createPersistenceQueue(
  storage: TextStorage,
  hostFlush: () => Promise<void>,
  retryDelayMs: number = FAILED_WRITE_RETRY_MS,
): PersistenceQueue {
  let chain: Promise<void> = Promise.resolve();
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let counter = 0;
  const latest = new Map<string, number>();
  const failed = new Map<string, FailedWrite>();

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

  const enqueue = (key: string, operation: Operation, retryVersion?: number): Promise<void> => {
    const isRetry = retryVersion !== undefined;
    if (isRetry && failed.get(key)?.version !== retryVersion) return Promise.resolve();
    const version = ++counter;
    latest.set(key, version);
    if (!isRetry) failed.delete(key);
    const isLatest = () => latest.get(key) === version;

    const run = chain.then(async () => {
      if (isRetry && !isLatest()) return;
      try {
        await operation();
      } catch (error) {
        if (isLatest()) failed.set(key, { version, operation, error });
        scheduleRetry();
        throw error;
      }
      if (isLatest()) failed.delete(key);
      if (failed.size === 0) cancelRetry();
    });
    chain = run.catch(() => undefined);
    return run;
  };

  // Resolves only once every owed write has landed; a retry in the
  // background never makes a later flush report success early.
  const flush = async (): Promise<void> => {
    for (;;) {
      const end = chain;
      await end;
      const owed = failed.values().next();
      if (owed.done !== true) throw owed.value.error;
      await hostFlush();
      if (chain === end) return;
    }
  };

  const retryFailedWrites = async (): Promise<void> => {
    const retries = [...failed].map(([key, write]) => enqueue(key, write.operation, write.version).catch(() => undefined));
    await Promise.all(retries);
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
      if (failed.size === 0) return;
      void retryFailedWrites()
        .catch(() => undefined)
        .finally(() => {
          if (failed.size > 0) scheduleRetry();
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
      setItem: (key, value) => enqueue(key, () => storage.setItem(key, value)),
      removeItem: (key) => enqueue(key, () => storage.removeItem(key)),
    },
    flush,
    retryFailedWrites,
  };
}
