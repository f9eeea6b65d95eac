// Writes that reach storage one after another, each remembered by key when it
// fails until it lands on a retry or a newer write of its key replaces it. One
// chain for all keys keeps the order of the writes across keys; one chain a key
// keeps it within each key and lets keys run side by side.

interface KeyedWriteChainOptions {
  order: "all-keys" | "per-key";
  /** After any write fails. */
  onFailed?: () => void;
  /** After a write lands and no failure is left. */
  onAllLanded?: () => void;
}

interface KeyedWriteChain {
  /** Queues `write` for `key`; it rejects with the write's own error. */
  write(key: string, write: () => Promise<void>): Promise<void>;
  /** The failures remembered now, to retry later just these. */
  failures(): readonly RememberedFailure[];
  /** Runs each failure again (all remembered now by default), unless a newer write of its key came first. */
  retryFailed(failures?: readonly RememberedFailure[]): Promise<void>[];
  /** The first remembered failure's error, in the order the keys first failed. */
  firstFailure(): { error: unknown } | undefined;
  hasFailures(): boolean;
  /** Whether a write of `key` is queued or running. */
  isBusy(key: string): boolean;
  /** Counts the writes queued so far: unchanged across a wait, nothing was queued meanwhile. */
  generation(): number;
  /** Waits for the writes queued so far. */
  idle(): Promise<void>;
  /** Waits until no write is queued or running. */
  settled(): Promise<void>;
}

interface FailedWrite {
  version: number;
  write: () => Promise<void>;
  error: unknown;
}

interface RememberedFailure {
  readonly key: string;
  readonly failed: FailedWrite;
}

const ALL_KEYS = "";

export function createKeyedWriteChain(options: KeyedWriteChainOptions): KeyedWriteChain {
  const tails = new Map<string, Promise<void>>();
  const latest = new Map<string, number>();
  const failed = new Map<string, FailedWrite>();
  let counter = 0;
  const laneOf = (key: string) => (options.order === "per-key" ? key : ALL_KEYS);

  const enqueue = (key: string, write: () => Promise<void>, retryOf?: number): Promise<void> => {
    const isRetry = retryOf !== undefined;
    if (isRetry && failed.get(key)?.version !== retryOf) return Promise.resolve();
    const version = ++counter;
    latest.set(key, version);
    if (!isRetry) failed.delete(key);
    const isLatest = () => latest.get(key) === version;

    const lane = laneOf(key);
    const run = (tails.get(lane) ?? Promise.resolve()).then(async () => {
      if (isRetry && !isLatest()) return;
      try {
        await write();
      } catch (error) {
        if (isLatest()) failed.set(key, { version, write, error });
        options.onFailed?.();
        throw error;
      }
      if (isLatest()) failed.delete(key);
      if (failed.size === 0) options.onAllLanded?.();
    });
    const tail = run.catch(() => undefined);
    tails.set(lane, tail);
    void tail.then(() => {
      if (tails.get(lane) === tail) tails.delete(lane);
    });
    return run;
  };

  const idle = async (): Promise<void> => {
    await Promise.all(tails.values());
  };

  return {
    write: (key, write) => enqueue(key, write),
    failures: () => [...failed].map(([key, write]) => ({ key, failed: write })),
    retryFailed(failures) {
      const chosen = failures ?? [...failed].map(([key, write]) => ({ key, failed: write }));
      return chosen.map(({ key, failed: write }) => enqueue(key, write.write, write.version));
    },
    firstFailure() {
      const first = failed.values().next();
      return first.done === true ? undefined : { error: first.value.error };
    },
    hasFailures: () => failed.size > 0,
    isBusy: (key) => tails.has(laneOf(key)),
    generation: () => counter,
    idle,
    async settled() {
      for (;;) {
        const seen = counter;
        await idle();
        if (counter === seen) return;
      }
    },
  };
}
