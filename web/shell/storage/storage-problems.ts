// What the page found in the store file and could not read. The storage keeps
// the unreadable data as it was; start-up tells the user from this list.
import { hostErrorKind } from "../host/host-error";
import { hostLog, isDesktopHost } from "../host-bindings";

/** Why a stored value could not be read; the user is told this, never the value. */
export type UnreadableReason = "not-text" | "not-json" | "not-envelope" | "other-version" | "fails-checks";

export type StorageProblem =
  /**
   * A key whose value this version cannot read: read as absent, kept under
   * `asideKey` before the key is ever written. `detail` is for the log.
   */
  | { kind: "unreadable-value"; key: string; asideKey: string; detail: string; reason?: UnreadableReason }
  /** The whole file could not be read (`tooLarge`: it is past the bound the host keeps): the page works in memory and never writes it. */
  | { kind: "unreadable-file"; detail: string; tooLarge?: boolean };

const problems: StorageProblem[] = [];
const listeners = new Set<(problem: StorageProblem) => void>();

export function recordStorageProblem(problem: StorageProblem): void {
  problems.push(problem);
  for (const listener of listeners) listener(problem);
}

/**
 * Hands `show` what was found so far at once, then each later finding (a key
 * first read after start-up), a burst together. Answers the unsubscribe.
 */
export function watchStorageProblems(show: (found: readonly StorageProblem[]) => void): () => void {
  if (problems.length > 0) show([...problems]);
  let burst: StorageProblem[] = [];
  const listener = (problem: StorageProblem) => {
    burst.push(problem);
    if (burst.length > 1) return;
    queueMicrotask(() => {
      const found = burst;
      burst = [];
      if (listeners.has(listener)) show(found);
    });
  };
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function storageProblems(): readonly StorageProblem[] {
  return [...problems];
}

/** The dated key an unreadable value is kept under, e.g. "scratchpad-store.unreadable-2025-01-31T08:00:00.000Z". */
export function unreadableAsideKey(key: string, at: Date): string {
  return `${key}.unreadable-${at.toISOString()}`;
}

/** How a stored value that should be text reads in a message. */
export function describeStoredType(value: unknown): string {
  if (Array.isArray(value)) return "a JSON array";
  if (value === null) return "JSON null";
  return `a JSON ${typeof value}`;
}

/** A store file the host could not read or parse (or past its bound), as the host tells it. */
export function isUnreadableStoreFileError(error: unknown): boolean {
  const kind = hostErrorKind(error);
  return kind === "unreadable" || kind === "too-large";
}

/** Error lines about unreadable data go to the host's log as well: they are what a support request needs. */
export function logStorageError(message: string): void {
  console.error(message);
  if (isDesktopHost()) void hostLog.error(message).catch(() => undefined);
}
