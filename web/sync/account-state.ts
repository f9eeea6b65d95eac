// Who is signed in, the account generation, account leases and the one
// first-in-first-out lane for account-sensitive writes. Work that started for
// one account uses a lease to refuse to finish for another.
import { waitUnlessAborted } from "../shell/async/bounded-wait";

export interface AccountUser {
  id: string;
  email: string | null;
  created_at?: string | null;
}

export interface CachedAuthState {
  isAuthenticated: boolean;
  email: string | null;
  userId: string | null;
  generation: number;
  memberSince: string | null;
}

const LEASE_ACTIVE = Symbol.for("quillory.auth.execution-boundary.lease-active");

export interface AccountLease {
  readonly userId: string | null;
  readonly isStrictlyCurrent: boolean;
  readonly isCurrent: boolean;
  [LEASE_ACTIVE]?: number;
}

let currentUser: AccountUser | null = null;
// undefined until the first authentication event arrives.
let announcedUserId: string | null | undefined;
let generation = 0;

const currentUserId = (): string | null => currentUser?.id ?? null;

export function getCachedAuthState(): CachedAuthState {
  return {
    isAuthenticated: currentUser !== null,
    email: currentUser?.email ?? null,
    userId: currentUserId(),
    generation,
    memberSince: currentUser?.created_at ?? null,
  };
}

export function getAccountGeneration(): number {
  return generation;
}

export function captureAccountLease(): AccountLease {
  const userId = announcedUserId === undefined ? currentUserId() : announcedUserId;
  const captured = generation;
  const lease: AccountLease = {
    userId,
    get isStrictlyCurrent() {
      return userId === currentUserId() && captured === generation;
    },
    get isCurrent() {
      return lease.isStrictlyCurrent || (lease[LEASE_ACTIVE] ?? 0) > 0;
    },
  };
  return lease;
}

/** An authentication event arrived: a change of user moves the generation at once. */
export function announceAuthEvent(userId: string | null): number {
  const previous = announcedUserId === undefined ? currentUserId() : announcedUserId;
  if (previous !== userId) generation += 1;
  announcedUserId = userId;
  return generation;
}

/** An event's work is current while neither the generation nor the announced user moved on. */
export function isAuthEventCurrent(eventGeneration: number, eventUserId: string | null): boolean {
  return eventGeneration === generation && announcedUserId === eventUserId;
}

/** Adopting a session (or its absence) changes neither the generation nor the announced user. */
export function adoptAccountUser(user: AccountUser | null): void {
  currentUser = user;
}

/** A local sign-out or shutdown. */
export function clearAccount(): void {
  if (currentUser !== null) generation += 1;
  currentUser = null;
  announcedUserId = null;
}

let tail: Promise<void> = Promise.resolve();

/**
 * `signal`: a cancel while the task still waits for its turn ends the wait at
 * once (the call rejects with the signal's reason) and the task never runs;
 * its place in the lane is kept until the work before it ends.
 */
export async function runInExecutionBoundary<T>(
  task: () => Promise<T> | T,
  options: { accountLease?: AccountLease; signal?: AbortSignal } = {},
): Promise<T> {
  const previous = tail;
  let release: () => void = () => undefined;
  tail = new Promise<void>((resolve) => {
    release = resolve;
  });
  if (options.signal === undefined) await previous;
  else if ((await waitUnlessAborted(previous, options.signal)).kind === "aborted") {
    void previous.then(release);
    throw options.signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
  }
  const lease = options.accountLease;
  const raised = lease !== undefined && lease.isCurrent;
  if (raised) lease[LEASE_ACTIVE] = (lease[LEASE_ACTIVE] ?? 0) + 1;
  try {
    return await task();
  } finally {
    if (raised) {
      const left = (lease[LEASE_ACTIVE] ?? 1) - 1;
      if (left === 0) delete lease[LEASE_ACTIVE];
      else lease[LEASE_ACTIVE] = left;
    }
    release();
  }
}

/** Back to a signed-out page with an idle lane; for tests. */
export function resetAccountStateForTests(): void {
  currentUser = null;
  announcedUserId = undefined;
  generation = 0;
  tail = Promise.resolve();
}
