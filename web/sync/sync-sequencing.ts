// The order of the sync engine's work: its one queue and the shutdown gate,
// the order of account and device intents, and who an operation belongs to.
// None of it talks to the backend itself.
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

interface ShutdownGate {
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

interface SyncIntentController {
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
    other.generation === intent.generation && other.desired === intent.desired && other.expectedUserId === intent.expectedUserId;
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

const OBSOLETE_IDENTITY_MESSAGE = "Sync operation belongs to an obsolete user or device intent";

export function isSameSyncIdentity(a: SyncIdentity | null | undefined, b: SyncIdentity | null | undefined): boolean {
  if (a === null || a === undefined || b === null || b === undefined) return false;
  return a.userId === b.userId && a.deviceId === b.deviceId && a.intentGeneration === b.intentGeneration;
}

export function assertSameSyncIdentity(a: SyncIdentity | null | undefined, b: SyncIdentity | null | undefined): void {
  if (!isSameSyncIdentity(a, b)) throw new Error(OBSOLETE_IDENTITY_MESSAGE);
}

export const channelKeyFor = (userId: string, deviceId: string): string => `${userId}:${deviceId}`;

export function matchesChannelKey(
  key: string | null | undefined,
  userId: string | null | undefined,
  deviceId: string | null | undefined,
): boolean {
  if (key === null || key === undefined || userId === null || userId === undefined) return false;
  if (deviceId === null || deviceId === undefined) return false;
  return key === channelKeyFor(userId, deviceId);
}

export const isItemType = (value: unknown): value is ItemType => value === ITEM_TYPES.SCRATCHPAD_NOTE || value === ITEM_TYPES.AI_PROMPT;
