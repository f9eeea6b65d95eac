// What the sync manager's parts share: the intent controller, the one queue
// and its shutdown gate, whom sync runs for, the enable in progress and the
// status record with its save.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import type { ApplyOutcome } from "./apply-cloud-row";
import type { SyncStores } from "./local-stores";
import type { SyncManagerBackend } from "./manager-backend";
import {
  assertSameSyncIdentity,
  createShutdownGate,
  createSyncIntentController,
  createSyncQueue,
  isSameSyncIdentity,
  type SyncIdentity,
} from "./sync-sequencing";
import type { SyncStateStorage, SyncStatus } from "./sync-state-storage";
import type { SyncPrompt } from "./synced-payloads";
import type { SyncedItemRow } from "./synced-items-api";

/** The live channel's side, as the manager drives it. */
interface SyncRealtime {
  startRealtimeWithSnapshot(identity: SyncIdentity, options: { captureStartupFailure: boolean }): Promise<void>;
  stopRealtime(shouldStop: () => boolean): Promise<void>;
  isRealtimeActiveFor(identity: SyncIdentity): boolean;
  applyCloudRow(row: SyncedItemRow, userId: string, options: { forceNoteApply: boolean }): ApplyOutcome | Promise<ApplyOutcome>;
}

export interface SyncManagerDeps {
  realtime: SyncRealtime;
  backend(): SyncManagerBackend | null;
  stores(): SyncStores;
  flushHostStorage(): Promise<unknown>;
  stateStorage: SyncStateStorage;
  appInfo(): Promise<{ platform: string; deviceName: string }>;
  randomId(): string;
  now(): number;
  sleep(ms: number): Promise<void>;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export type ManagerState = ReturnType<typeof createManagerState>;

export function createManagerState(deps: SyncManagerDeps) {
  const intents = createSyncIntentController();
  const status: SyncStatus = { enabled: false, lastSyncAt: null, error: null };
  // Whom sync runs for: both none while disabled or while an enable is in progress.
  const owner: { userId: string | null; deviceId: string | null; enableInProgress: Promise<unknown> | null } = {
    userId: null,
    deviceId: null,
    enableInProgress: null,
  };

  const currentIdentity = (): SyncIdentity | null =>
    owner.userId === null || owner.deviceId === null
      ? null
      : { userId: owner.userId, deviceId: owner.deviceId, intentGeneration: intents.current().generation };
  const saveStatus = () => deps.stateStorage.writeStatus({ lastSyncAt: status.lastSyncAt, error: status.error });

  return {
    deps,
    realtime: deps.realtime,
    intents,
    queue: createSyncQueue(),
    gate: createShutdownGate(),
    status,
    owner,
    notes: () => deps.stores().notes(),
    prompts: () => deps.stores().prompts(),
    ownsPrompt: (prompt: SyncPrompt, userId: string) => deps.stores().isPromptOwnedBy(prompt, userId),
    currentIdentity,
    isCurrentIdentity: (identity: SyncIdentity | null) => identity !== null && isSameSyncIdentity(identity, currentIdentity()),
    assertCurrent: (identity: SyncIdentity) => assertSameSyncIdentity(identity, currentIdentity()),
    /** The current identity while it still belongs to this intent generation. */
    identityFor(generation: number): SyncIdentity | null {
      const identity = currentIdentity();
      return identity !== null && identity.intentGeneration === generation ? identity : null;
    },
    clearSyncUser(): void {
      owner.userId = null;
      owner.deviceId = null;
    },
    saveStatus,
    recordError(error: unknown) {
      status.error = toErrorMessage(error);
      return saveStatus();
    },
    markSynced() {
      status.lastSyncAt = deps.now();
      status.error = null;
      return saveStatus();
    },
  };
}
