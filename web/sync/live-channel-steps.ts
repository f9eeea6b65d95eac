// The live channel's steps: readiness, status and reconnects, the session
// probe, the subscription start, the per-item watermark and how a signal or a
// remote delete is reconciled. None of it talks to the backend itself.
import { maxCloudTimestamp } from "../stores/cloud-timestamps";
import type { ItemType } from "../stores/ui-state";

// ---- live channel readiness --------------------------------------------------------------

export interface RealtimeSystemMessage {
  extension?: unknown;
  status?: unknown;
  message?: unknown;
}

type SystemOutcome = "ignore" | "postgres-ready" | "runtime-failed" | "startup-failed";

interface RealtimeReadinessGate {
  ready: Promise<void>;
  markChannelSubscribed(): void;
  handleSystem(message: RealtimeSystemMessage | null | undefined): SystemOutcome;
  isReady(): boolean;
  fail(error: unknown): void;
}

const readinessTimeoutMessage = (timeoutMs: number) => `Realtime Postgres Changes was not ready after ${timeoutMs}ms`;

export function createRealtimeReadinessGate({ timeoutMs }: { timeoutMs: number }): RealtimeReadinessGate {
  if (typeof timeoutMs !== "number" || !Number.isFinite(timeoutMs) || timeoutMs <= 0) {
    throw new Error("Realtime readiness timeout must be a positive number");
  }
  let subscribed = false;
  let confirmed = false;
  let settled = false;
  let succeeded = false;
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const ready = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // A failed start nobody awaits any more must not surface as an unhandled rejection.
  ready.catch(() => undefined);
  const timer = setTimeout(() => fail(new Error(readinessTimeoutMessage(timeoutMs))), timeoutMs);

  function fail(error: unknown) {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    reject(error);
  }
  function settleIfBoth() {
    if (settled || !subscribed || !confirmed) return;
    settled = true;
    succeeded = true;
    clearTimeout(timer);
    resolve();
  }
  const isReady = () => subscribed && confirmed && settled && succeeded;

  return {
    ready,
    markChannelSubscribed() {
      if (settled) return;
      subscribed = true;
      settleIfBoth();
    },
    handleSystem(message) {
      if (message?.extension !== "postgres_changes") return "ignore";
      if (message.status === "ok") {
        if (!settled) {
          confirmed = true;
          settleIfBoth();
          return "postgres-ready";
        }
        return isReady() ? "postgres-ready" : "ignore";
      }
      if (message.status === "error" || message.status === "timeout") {
        const wasReady = isReady();
        confirmed = false;
        if (wasReady) return "runtime-failed";
        const detail = typeof message.message === "string" ? `: ${message.message}` : "";
        fail(new Error(`Realtime Postgres Changes subscription failed${detail}`));
        return "startup-failed";
      }
      return "ignore";
    },
    isReady,
    fail,
  };
}

type ChannelStatusClass = "ignore" | "subscribed" | "runtime-disconnected" | "startup-failed" | "pending";

export function classifyChannelStatus(status: string, isReady: boolean, alreadyFailed: boolean): ChannelStatusClass {
  if (alreadyFailed) return "ignore";
  if (status === "SUBSCRIBED") return "subscribed";
  if (status === "CHANNEL_ERROR" || status === "TIMED_OUT" || status === "CLOSED") {
    return isReady ? "runtime-disconnected" : "startup-failed";
  }
  return "pending";
}

// ---- reconnects, auth probe, subscription start ------------------------------------------

interface ReconnectLoopOptions {
  delaysMs: readonly number[];
  isUserAuthenticated(): Promise<boolean> | boolean;
  isReconnectAllowed(): boolean;
  sleep(ms: number, attempt: number): Promise<void>;
  attemptReconnect(attempt: number): Promise<unknown>;
  /** A failure no later attempt can get past (a refused key, a row of another schema): the loop stops on it. */
  isPermanentFailure?(error: unknown): boolean;
}

type ReconnectResult =
  { outcome: "reconnected"; successfulAttempt: number } | { outcome: "aborted" } | { outcome: "failed"; attempt: number; error: unknown };

export async function runReconnectLoop(options: ReconnectLoopOptions): Promise<ReconnectResult> {
  const { delaysMs } = options;
  if (delaysMs.length === 0) throw new Error("Reconnect delays must not be empty");
  const mayContinue = async () => options.isReconnectAllowed() && (await options.isUserAuthenticated());
  for (let failures = 0; ; failures++) {
    if (!(await mayContinue())) return { outcome: "aborted" };
    await options.sleep(delaysMs[Math.min(failures, delaysMs.length - 1)]!, failures + 1);
    if (!(await mayContinue())) return { outcome: "aborted" };
    try {
      await options.attemptReconnect(failures + 1);
    } catch (error) {
      if (options.isReconnectAllowed() && options.isPermanentFailure?.(error) === true) {
        return { outcome: "failed", attempt: failures + 1, error };
      }
      continue;
    }
    return options.isReconnectAllowed() ? { outcome: "reconnected", successfulAttempt: failures + 1 } : { outcome: "aborted" };
  }
}

type AuthProbe = "authenticated" | "signed-out" | "indeterminate";

export interface SessionAnswer {
  data: { session: { user?: { id?: string } | null } | null } | null;
  error: unknown;
}

export async function probeAuthState(userId: string, getSession: () => Promise<SessionAnswer>): Promise<AuthProbe> {
  try {
    const { data, error } = await getSession();
    if (error !== null && error !== undefined) return "indeterminate";
    return data?.session?.user?.id === userId ? "authenticated" : "signed-out";
  } catch {
    return "indeterminate";
  }
}

interface SubscriptionStartSteps {
  subscribe(): Promise<unknown>;
  verifySubscription(): Promise<unknown> | unknown;
  reconcileSnapshot(): Promise<unknown>;
  rollbackSubscription(): Promise<unknown>;
}

export async function runSubscriptionStart(steps: SubscriptionStartSteps): Promise<void> {
  await steps.subscribe();
  try {
    await steps.verifySubscription();
    await steps.reconcileSnapshot();
    await steps.verifySubscription();
  } catch (error) {
    await steps.rollbackSubscription();
    throw error;
  }
}

// ---- watermark and change signals --------------------------------------------------------

export interface ApplyWatermark {
  canApply(id: string, timestamp: bigint): boolean;
  markApplied(id: string, timestamp: bigint): void;
}

export function createApplyWatermark(): ApplyWatermark {
  const newest = new Map<string, bigint>();
  return {
    canApply(id, timestamp) {
      const seen = newest.get(id);
      return seen === undefined || timestamp >= seen;
    },
    markApplied(id, timestamp) {
      const next = maxCloudTimestamp(newest.get(id), timestamp);
      if (next !== null) newest.set(id, next);
    },
  };
}

interface SignalOperations<Row> {
  assertCurrent(): void;
  fetchCurrentRow(id: string): Promise<Row | null>;
  getCurrentRowType(row: Row): ItemType | null;
  applyCurrentRow(row: Row): Promise<unknown> | unknown;
  applyCurrentDeletion(id: string, itemType: ItemType | null): Promise<unknown> | unknown;
}

export async function reconcileRealtimeSignal<Row>(
  id: string,
  operations: SignalOperations<Row>,
  expectedType: ItemType | null,
): Promise<"current-row-applied" | "current-deletion-applied"> {
  operations.assertCurrent();
  const row = await operations.fetchCurrentRow(id);
  operations.assertCurrent();
  if (row !== null && row !== undefined) {
    const rowType = operations.getCurrentRowType(row);
    if (expectedType !== null && rowType !== expectedType) {
      throw new Error(`Realtime row ${id} changed type from ${expectedType} to ${rowType ?? "unknown"}`);
    }
    await operations.applyCurrentRow(row);
    return "current-row-applied";
  }
  await operations.applyCurrentDeletion(id, expectedType);
  return "current-deletion-applied";
}

export async function reconcileOrRecover(options: {
  enqueueReconciliation(): Promise<unknown>;
  scheduleRecovery(error: unknown): unknown;
}): Promise<"reconciled" | "recovery-scheduled"> {
  try {
    await options.enqueueReconciliation();
    return "reconciled";
  } catch (error) {
    options.scheduleRecovery(error);
    return "recovery-scheduled";
  }
}

type RemoteDeleteDecision = "defer-behind-local-upsert" | "preserve-local-delete" | "apply-remote-delete";

export function decideRemoteDelete({
  hasPendingDelete,
  hasPendingUpsert,
}: {
  hasPendingDelete: boolean;
  hasPendingUpsert: boolean;
}): RemoteDeleteDecision {
  if (hasPendingUpsert) return "defer-behind-local-upsert";
  if (hasPendingDelete) return "preserve-local-delete";
  return "apply-remote-delete";
}
