// A task that runs once at a time: callers share the run in progress, a run
// that succeeded stays the answer, and one that failed is forgotten so the
// next call starts it again.
interface SingleFlight<T> {
  run(): Promise<T>;
  /** The run in progress or the one that succeeded; null before any, or after a failure. */
  current(): Promise<T> | null;
}

export function singleFlight<T>(start: () => Promise<T>): SingleFlight<T> {
  let running: Promise<T> | null = null;
  return {
    run() {
      if (running !== null) return running;
      const attempt = start();
      running = attempt;
      attempt.catch(() => {
        if (running === attempt) running = null;
      });
      return attempt;
    },
    current: () => running,
  };
}

/**
 * A task callers share while it runs: once it settles, however it ended, the
 * next call starts it again (a dialog shown once for a burst of requests).
 */
export function sharedWhileRunning<T>(start: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    running ??= start().finally(() => {
      running = null;
    });
    return running;
  };
}
