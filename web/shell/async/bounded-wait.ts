// A wait on the outside world that ends at a deadline or when its caller
// gives up, whichever comes first; the awaited work itself is left to finish.

type BoundedOutcome<T> = { kind: "settled"; value: T } | { kind: "timeout" } | { kind: "aborted" };

/** Settles with the promise's value, "timeout" or "aborted"; a rejection passes through. */
export function waitBounded<T>(promise: Promise<T>, milliseconds: number, signal?: AbortSignal): Promise<BoundedOutcome<T>> {
  if (signal?.aborted === true) return Promise.resolve({ kind: "aborted" });
  return new Promise<BoundedOutcome<T>>((resolve, reject) => {
    const finish = (settle: () => void) => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      settle();
    };
    const onAbort = () => finish(() => resolve({ kind: "aborted" }));
    const timer = setTimeout(() => finish(() => resolve({ kind: "timeout" })), milliseconds);
    signal?.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => finish(() => resolve({ kind: "settled", value })),
      (error: unknown) => finish(() => reject(error)),
    );
  });
}

/** `promise`, unless `signal` aborts first: then at once, whatever the promise does later. */
export function waitUnlessAborted<T>(promise: Promise<T>, signal: AbortSignal): Promise<{ kind: "settled"; value: T } | { kind: "aborted" }> {
  if (signal.aborted) return Promise.resolve({ kind: "aborted" });
  return new Promise((resolve, reject) => {
    const onAbort = () => resolve({ kind: "aborted" });
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve({ kind: "settled", value });
      },
      (error: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}
