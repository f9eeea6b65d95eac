// Small pieces the sync engine is assembled from: the work queue, the intent
// order, identities, the live channel's readiness and reconnects, and the
// per-item watermark. None of them talks to the backend itself.
import { maxCloudTimestamp } from "../stores/cloud-timestamps";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";

// ---- queue and shutdown gate ---------------------------------------------------------

export interface SyncQueue {
  enqueue<T>(task: () => Promise<T> | T): Promise<T>;
  enqueueWhenReady<T>(gate: () => Promise<boolean> | boolean, task: () => Promise<T> | T): Promise<T | undefined>;
  flush(): Promise<void>;
}

export function createSyncQueue(): SyncQueue {
  let tail: Promise<unknown> = Promise.resolve();
  const enqueue = <T>(task: () => Promise<T> | T): Promise<T> => {
    const run = tail.then(
      () => task(),
      () => task(),
    ) as Promise<T>;
    // The chain only orders tasks; each caller sees its own task's outcome.
    tail = run.catch(() => undefined);
    return run;
  };
  return {
    enqueue,
    async enqueueWhenReady(gate, task) {
      if (!(await gate())) return undefined;
      return enqueue(task);
    },
    async flush() {
      let seen: Promise<unknown>;
      do {
        seen = tail;
        await seen;
      } while (seen !== tail);
    },
  };
}

export interface ShutdownGate {
  beginShutdown(): void;
  acceptsWork(): boolean;
}

export function createShutdownGate(): ShutdownGate {
  let shuttingDown = false;
  return {
    beginShutdown: () => void (shuttingDown = true),
    acceptsWork: () => !shuttingDown,
  };
}

// ---- intents and identities ---------------------------------------------------------

export interface SyncIntent {
  generation: number;
  desired: "enabled" | "disabled";
  expectedUserId: string | null;
}

export interface SyncIntentController {
  claimEnable(userId: string): SyncIntent;
  claimDisable(): SyncIntent;
  current(): SyncIntent;
  isCurrent(intent: SyncIntent): boolean;
  serialize<T>(intent: SyncIntent, task: () => Promise<T> | T): Promise<T | undefined>;
}

export function createSyncIntentController(): SyncIntentController {
  let intent: SyncIntent = { generation: 0, desired: "disabled", expectedUserId: null };
  let chain: Promise<unknown> = Promise.resolve();
  const isCurrent = (other: SyncIntent) =>
    other.generation === intent.generation &&
    other.desired === intent.desired &&
    other.expectedUserId === intent.expectedUserId;
  return {
    claimEnable(userId) {
      intent = { generation: intent.generation + 1, desired: "enabled", expectedUserId: userId };
      return intent;
    },
    claimDisable() {
      intent = { generation: intent.generation + 1, desired: "disabled", expectedUserId: null };
      return intent;
    },
    current: () => intent,
    isCurrent,
    serialize(claimed, task) {
      const step = () => (isCurrent(claimed) ? task() : undefined);
      const run = chain.then(step, step) as Promise<Awaited<ReturnType<typeof task>> | undefined>;
      chain = run.catch(() => undefined);
      return run;
    },
  };
}

export interface SyncIdentity {
  userId: string;
  deviceId: string;
  intentGeneration: number;
}

export const OBSOLETE_IDENTITY_MESSAGE = "Sync operation belongs to an obsolete user or device intent";

export function isSameSyncIdentity(a: SyncIdentity | null | undefined, b: SyncIdentity | null | undefined): boolean {
  if (a === null || a === undefined || b === null || b === undefined) return false;
  return a.userId === b.userId && a.deviceId === b.deviceId && a.intentGeneration === b.intentGeneration;
}

export function assertSameSyncIdentity(a: SyncIdentity | null | undefined, b: SyncIdentity | null | undefined): void {
  if (!isSameSyncIdentity(a, b)) throw new Error(OBSOLETE_IDENTITY_MESSAGE);
}

export const channelKeyFor = (userId: string, deviceId: string): string => `${userId}:${deviceId}`;

export function matchesChannelKey(key: string | null | undefined, userId: string | null | undefined, deviceId: string | null | undefined): boolean {
  if (key === null || key === undefined || userId === null || userId === undefined) return false;
  if (deviceId === null || deviceId === undefined) return false;
  return key === channelKeyFor(userId, deviceId);
}

export const isItemType = (value: unknown): value is ItemType =>
  value === ITEM_TYPES.SCRATCHPAD_NOTE || value === ITEM_TYPES.AI_PROMPT;

// ---- live channel readiness --------------------------------------------------------------

export interface RealtimeSystemMessage {
  extension?: unknown;
  status?: unknown;
  message?: unknown;
}

export type SystemOutcome = "ignore" | "postgres-ready" | "runtime-failed" | "startup-failed";

export interface RealtimeReadinessGate {
  ready: Promise<void>;
  markChannelSubscribed(): void;
  handleSystem(message: RealtimeSystemMessage | null | undefined): SystemOutcome;
  isReady(): boolean;
  fail(error: unknown): void;
}

export const readinessTimeoutMessage = (timeoutMs: number) => `Realtime Postgres Changes was not ready after ${timeoutMs}ms`;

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

export type ChannelStatusClass = "ignore" | "subscribed" | "runtime-disconnected" | "startup-failed" | "pending";

export function classifyChannelStatus(status: string, isReady: boolean, alreadyFailed: boolean): ChannelStatusClass {
  if (alreadyFailed) return "ignore";
  if (status === "SUBSCRIBED") return "subscribed";
  if (status === "CHANNEL_ERROR" || status === "TIMED_OUT" || status === "CLOSED") {
    return isReady ? "runtime-disconnected" : "startup-failed";
  }
  return "pending";
}

// ---- reconnects, auth probe, subscription start ------------------------------------------

export interface ReconnectLoopOptions {
  delaysMs: readonly number[];
  isUserAuthenticated(): Promise<boolean> | boolean;
  isReconnectAllowed(): boolean;
  sleep(ms: number, attempt: number): Promise<void>;
  attemptReconnect(attempt: number): Promise<unknown>;
}

export type ReconnectResult = { outcome: "reconnected"; successfulAttempt: number } | { outcome: "aborted" };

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
    } catch {
      continue;
    }
    return options.isReconnectAllowed() ? { outcome: "reconnected", successfulAttempt: failures + 1 } : { outcome: "aborted" };
  }
}

export type AuthProbe = "authenticated" | "signed-out" | "indeterminate";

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

export interface SubscriptionStartSteps {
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

export interface SignalOperations<Row> {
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

export type RemoteDeleteDecision = "defer-behind-local-upsert" | "preserve-local-delete" | "apply-remote-delete";

export function decideRemoteDelete({ hasPendingDelete, hasPendingUpsert }: { hasPendingDelete: boolean; hasPendingUpsert: boolean }): RemoteDeleteDecision {
  if (hasPendingUpsert) return "defer-behind-local-upsert";
  if (hasPendingDelete) return "preserve-local-delete";
  return "apply-remote-delete";
}
