// Which sync failures are worth another try, and the fixed delays of those tries.
import { isSameSyncIdentity, type SyncIdentity } from "./sync-sequencing";

// A lost channel is tried again soon, then ever less often: every attempt reads the whole cloud state.
export const RECONNECT_DELAYS_MS: readonly number[] = Object.freeze([1000, 5000, 15000, 30000, 60000, 120000, 300000]);
const ENABLE_RETRY_DELAYS_MS: readonly number[] = Object.freeze([1000, 3000, 5000]);
const MUTATION_RETRY_DELAYS_MS: readonly number[] = Object.freeze([1000, 3000, 10000]);

const TRANSIENT_CODE = /^(ECONN|ENET|ETIMEDOUT|EAI_AGAIN)/i;
const TRANSIENT_MESSAGE =
  /failed to fetch|fetch failed|network (request )?failed|load failed|connection (refused|reset)|timeout|time out|timedout|timed out|realtime subscription failed|realtime postgres changes/i;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

export function isTransientSyncError(error: unknown): boolean {
  if (typeof error === "object" && error !== null) {
    const { status, code, transient } = error as { status?: unknown; code?: unknown; transient?: unknown };
    // Set by checks of our own that know a retry will see a better state (a session being restored).
    if (transient === true) return true;
    if (typeof status === "number" && (status === 0 || status >= 500)) return true;
    if (typeof code === "string" && TRANSIENT_CODE.test(code)) return true;
  }
  return TRANSIENT_MESSAGE.test(messageOf(error));
}

export function enableRetryDelay(attempt: number): number {
  if (!Number.isInteger(attempt) || attempt < 1) throw new Error("Initial sync retry attempt must be a positive integer");
  return ENABLE_RETRY_DELAYS_MS[Math.min(attempt - 1, ENABLE_RETRY_DELAYS_MS.length - 1)]!;
}

interface RetrySchedulerOptions {
  isCurrent(identity: SyncIdentity): boolean;
  /** Answers true while work is still pending. */
  retry(identity: SyncIdentity): Promise<boolean>;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  onError(error: unknown): void;
}

interface RetryScheduler {
  schedule(identity: SyncIdentity): void;
  cancel(): void;
}

export function createRetryScheduler(options: RetrySchedulerOptions): RetryScheduler {
  let scheduled: { identity: SyncIdentity; handle: unknown; token: object } | null = null;
  let running: SyncIdentity | null = null;

  function arm(identity: SyncIdentity, attempt: number) {
    if (attempt >= MUTATION_RETRY_DELAYS_MS.length || !options.isCurrent(identity)) return;
    const token = {};
    const handle = options.setTimer(() => void fire(identity, attempt, token), MUTATION_RETRY_DELAYS_MS[attempt]!);
    scheduled = { identity, handle, token };
  }

  async function fire(identity: SyncIdentity, attempt: number, token: object) {
    if (scheduled?.token !== token) return;
    scheduled = null;
    if (!options.isCurrent(identity)) return;
    running = identity;
    let stillPending = false;
    try {
      stillPending = await options.retry(identity);
    } catch (error) {
      options.onError(error);
    } finally {
      running = null;
    }
    if (stillPending && options.isCurrent(identity) && scheduled === null) arm(identity, attempt + 1);
  }

  function cancel() {
    if (scheduled !== null) options.clearTimer(scheduled.handle);
    scheduled = null;
  }

  return {
    schedule(identity) {
      if (!options.isCurrent(identity)) return;
      if (isSameSyncIdentity(running, identity) || isSameSyncIdentity(scheduled?.identity, identity)) return;
      cancel();
      arm(identity, 0);
    },
    cancel,
  };
}

export async function replayAfterEnable(options: {
  trackedEnable: Promise<unknown>;
  shouldRetryPending(): boolean;
  retryPending(): Promise<unknown>;
}): Promise<void> {
  await options.trackedEnable;
  if (options.shouldRetryPending()) await options.retryPending();
}
