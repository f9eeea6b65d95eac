// Which sync failures are worth another try, and the fixed delays of those tries.
import { isSameSyncIdentity, type SyncIdentity } from "./sync-sequencing";

// A lost channel is tried again soon, then ever less often: every attempt reads the whole cloud state.
export const RECONNECT_DELAYS_MS: readonly number[] = Object.freeze([1000, 5000, 15000, 30000, 60000, 120000, 300000]);
const ENABLE_RETRY_DELAYS_MS: readonly number[] = Object.freeze([1000, 3000, 5000]);
const MUTATION_RETRY_DELAYS_MS: readonly number[] = Object.freeze([1000, 3000, 10000]);
// A server shedding load says how long to stay away; past this bound we come back anyway.
export const MAX_RETRY_AFTER_MS = 300000;
// Timed out and too many requests: the server will answer again later.
const TRANSIENT_STATUSES: ReadonlySet<number> = new Set([0, 408, 429]);
// The HTTP statuses whose Retry-After asks the client to back off.
const BACK_OFF_STATUSES: ReadonlySet<number> = new Set([408, 429, 503]);

let retryAfterUntil = 0;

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
    if (typeof status === "number" && (TRANSIENT_STATUSES.has(status) || status >= 500)) return true;
    if (typeof code === "string" && TRANSIENT_CODE.test(code)) return true;
  }
  return TRANSIENT_MESSAGE.test(messageOf(error));
}

/** A Retry-After value (delta-seconds or an HTTP date) in milliseconds from `now`; null when absent or unreadable. */
export function parseRetryAfter(value: string | null, now: number): number | null {
  const text = value?.trim() ?? "";
  if (text === "") return null;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const at = Date.parse(text);
  return Number.isNaN(at) ? null : Math.max(0, at - now);
}

/** Remembers the backend's Retry-After from any answer that asks for a back-off. */
export function noteRetryAfter(response: { status: number; headers: { get(name: string): string | null } }, now = Date.now()): void {
  if (!BACK_OFF_STATUSES.has(response.status)) return;
  const wait = parseRetryAfter(response.headers.get("Retry-After"), now);
  if (wait !== null) retryAfterUntil = Math.max(retryAfterUntil, now + Math.min(wait, MAX_RETRY_AFTER_MS));
}

/** A retry's delay: its own, or longer while the backend asked to wait (bounded by `MAX_RETRY_AFTER_MS`). */
export function retryDelay(scheduledMs: number, now = Date.now()): number {
  return Math.max(scheduledMs, Math.min(retryAfterUntil - now, MAX_RETRY_AFTER_MS));
}

/** Forgets a remembered Retry-After; for tests. */
export function resetRetryAfterForTests(): void {
  retryAfterUntil = 0;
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
