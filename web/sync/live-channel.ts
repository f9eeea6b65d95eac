// The live channel of the user's synced rows: its start with readiness, stop
// and rollback, the initial sync under its lease, and the reconnect loop after
// it is lost. A change report is only a signal (change-signals.ts reconciles it).
import type { RealtimeChannel, RealtimePostgresChangesPayload } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/error-message";
import { captureSyncRealtimeError } from "../shell/error-reporting";
import { logger } from "../shell/logger";
import { applyCloudRow } from "./apply-cloud-row";
import { reconcileRealtimeChange } from "./change-signals";
import { runInitialSync } from "./initial-sync";
import {
  channelState,
  clearChannelState,
  clientOf,
  isAllowed,
  isCurrentIdentity,
  removeChannel,
  requireHost,
  resetChannelState,
  saveStatusQuietly,
  sleep,
  type LiveChannelLifecycle,
  type RealtimeSyncHost,
} from "./live-channel-state";
import {
  classifyChannelStatus,
  createApplyWatermark,
  createRealtimeReadinessGate,
  probeAuthState,
  reconcileOrRecover,
  runReconnectLoop,
  runSubscriptionStart,
  type RealtimeSystemMessage,
} from "./live-channel-steps";
import { assertSameSyncIdentity, channelKeyFor, isItemType, isSameSyncIdentity, matchesChannelKey, type SyncIdentity } from "./sync-sequencing";
import { isTransientSyncError, RECONNECT_DELAYS_MS } from "./sync-retry";
import { SYNCED_ITEMS_TABLE } from "./synced-items-api";

export { applyCloudRow, type ApplyOutcome } from "./apply-cloud-row";
export type { SyncStatusPatch } from "./live-channel-state";

const REALTIME_READY_TIMEOUT_MS = 15000;
const REALTIME_CHANNEL_NAME = "synced_items_changes";

export function configureRealtimeSync(next: RealtimeSyncHost | null): void {
  channelState.host = next;
}

export function isRealtimeActiveFor(identity: SyncIdentity | null | undefined): boolean {
  if (identity === null || identity === undefined || channelState.host === null) return false;
  return (
    channelState.lifecycle === "active" &&
    channelState.channel !== null &&
    isSameSyncIdentity(channelState.leaseIdentity, identity) &&
    isCurrentIdentity(identity) &&
    matchesChannelKey(channelState.key, identity.userId, identity.deviceId)
  );
}

const LEASE_LOST_MESSAGE = "Realtime subscription lease is no longer active";

function assertRealtimeLease(identity: SyncIdentity, generation: number): void {
  assertSameSyncIdentity(identity, requireHost().getCurrentIdentity());
  if (
    channelState.generation !== generation ||
    channelState.lifecycle !== "active" ||
    channelState.channel === null ||
    !isSameSyncIdentity(channelState.leaseIdentity, identity) ||
    !matchesChannelKey(channelState.key, identity.userId, identity.deviceId)
  ) {
    throw new Error(LEASE_LOST_MESSAGE);
  }
}

interface ChangeRecord {
  id?: unknown;
  type?: unknown;
}

async function openRealtimeChannel(identity: SyncIdentity, capture: boolean): Promise<void> {
  const owner = requireHost();
  const client = clientOf();
  if (client === null) throw new Error("Supabase not configured");
  assertSameSyncIdentity(identity, owner.getCurrentIdentity());

  const generation = ++channelState.generation;
  const key = channelKeyFor(identity.userId, identity.deviceId);
  logger.info(`[SYNC] Starting realtime subscription (gen: ${generation}, key: ${key})`);
  channelState.key = key;
  const gate = createRealtimeReadinessGate({ timeoutMs: REALTIME_READY_TIMEOUT_MS });
  const watermark = createApplyWatermark();
  let failed = false;
  let closed = false;
  let startFailure: Promise<void> | null = null;

  const channel: RealtimeChannel = client.channel(REALTIME_CHANNEL_NAME);
  const isLive = () => channelState.generation === generation && !closed && channelState.channel === channel && isCurrentIdentity(identity);

  const runStartFailure = (status: string, error: unknown): Promise<void> => {
    startFailure ??= (async () => {
      closed = true;
      failed = true;
      if (capture) {
        captureSyncRealtimeError(error, {
          source: "sync-manager",
          operation: "realtime-subscription",
          phase: "startup-failed",
          realtimeStatus: status,
          lifecycleState: channelState.lifecycle,
          callbackError: error,
        });
      }
      if (channelState.channel === channel) {
        channelState.generation++;
        clearChannelState();
      }
      if (isCurrentIdentity(identity)) {
        await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after realtime startup failure:");
      }
      try {
        await removeChannel(channel);
      } catch (removal) {
        logger.error("[SYNC] Error unsubscribing failed realtime channel:", removal);
      }
    })();
    return startFailure;
  };

  channel.on("system", {}, (message: RealtimeSystemMessage) => {
    if (!isLive()) return;
    const outcome = gate.handleSystem(message);
    if (outcome === "runtime-failed" && !failed) {
      failed = true;
      void handleRealtimeDisconnect(channel, "POSTGRES_CHANGES_ERROR", message?.message, identity);
    }
  });

  channel.on(
    "postgres_changes",
    { event: "*", schema: "public", table: SYNCED_ITEMS_TABLE, filter: `user_id=eq.${identity.userId}` },
    (change: RealtimePostgresChangesPayload<Record<string, unknown>>) => {
      if (!isLive() || failed) {
        logger.debug(`[SYNC] Ignoring stale callback (gen: ${generation}, current: ${channelState.generation})`);
        return;
      }
      logger.debug("[SYNC] Realtime update:", change.eventType);
      const isDelete = change.eventType === "DELETE";
      const record = (isDelete ? change.old : change.new) as ChangeRecord | undefined;
      const id = record?.id;
      if (typeof id !== "string") {
        logger.warn(
          isDelete ? "[SYNC] Ignoring Realtime delete without a primary key" : "[SYNC] Ignoring Realtime change without a primary key",
        );
        return;
      }
      const expectedType = isItemType(record?.type) ? record.type : null;
      const commitTimestamp = typeof change.commit_timestamp === "string" ? change.commit_timestamp : null;
      void reconcileOrRecover({
        enqueueReconciliation: () =>
          owner.queue.enqueue(async () => {
            if (isLive()) await reconcileRealtimeChange(id, commitTimestamp, watermark, identity, expectedType, isLive);
          }),
        scheduleRecovery: (error) => {
          if (isLive()) void handleRealtimeDisconnect(channel, "ROW_RECONCILIATION_FAILED", error, identity);
        },
      });
    },
  );

  channelState.channel = channel;
  channelState.leaseIdentity = identity;

  channel.subscribe((status: string, error?: Error) => {
    if (!isLive()) return;
    const verdict = classifyChannelStatus(status, gate.isReady(), failed);
    if (verdict === "ignore") return;
    logger.info(`[SYNC] Subscription status: ${status}`);
    if (verdict === "subscribed") gate.markChannelSubscribed();
    if (verdict === "subscribed" || verdict === "pending") return;
    failed = true;
    if (verdict === "runtime-disconnected") {
      void handleRealtimeDisconnect(channel, status, error, identity);
      return;
    }
    const failure = new Error(`Realtime subscription failed: ${status}`);
    gate.fail(failure);
    void runStartFailure(status, failure);
  });

  try {
    await gate.ready;
  } catch (error) {
    await runStartFailure("POSTGRES_CHANGES_NOT_READY", error);
    throw error;
  }
  logger.info("[SYNC] Postgres Changes subscription is ready");
}

async function startRealtime(identity: SyncIdentity, capture = true): Promise<void> {
  for (;;) {
    if (!isAllowed(identity)) throw new Error("Realtime start belongs to an obsolete sync intent");
    if (isRealtimeActiveFor(identity)) {
      logger.info("[SYNC] Realtime already active with same key, skipping");
      return;
    }
    if (channelState.startInProgress !== null) {
      logger.info("[SYNC] Waiting for existing start to complete");
      const pending = channelState.startInProgress;
      try {
        await pending.promise;
      } catch (error) {
        if (isCurrentIdentity(pending.identity)) throw error;
        logger.debug("[SYNC] Ignoring failed Realtime start for an obsolete identity");
      }
      if (isRealtimeActiveFor(identity)) return;
      continue;
    }
    if (channelState.lifecycle === "stopping") {
      logger.info("[SYNC] Waiting for stop to complete before starting");
      await channelState.stopInProgress;
      continue;
    }
    if (channelState.channel !== null || channelState.lifecycle === "active") {
      logger.info("[SYNC] Realtime active with different key, stopping first");
      await stopRealtime(() => isAllowed(identity));
      continue;
    }

    channelState.lifecycle = "starting";
    const promise = (async () => {
      try {
        await openRealtimeChannel(identity, capture);
        const leased =
          channelState.channel !== null &&
          matchesChannelKey(channelState.key, identity.userId, identity.deviceId) &&
          isSameSyncIdentity(channelState.leaseIdentity, identity) &&
          isCurrentIdentity(identity);
        channelState.lifecycle = leased ? "active" : "idle";
      } catch (error) {
        channelState.lifecycle = "idle";
        throw error;
      }
    })();
    const entry = { promise, identity };
    channelState.startInProgress = entry;
    const settle = () => {
      if (channelState.startInProgress === entry) channelState.startInProgress = null;
    };
    promise.then(settle, settle);
    try {
      await promise;
      return;
    } catch (error) {
      if (isCurrentIdentity(identity)) throw error;
      logger.info("[SYNC] Ignoring failed Realtime start for an obsolete identity");
    }
  }
}

export async function stopRealtime(shouldStop: () => boolean = () => true): Promise<void> {
  for (;;) {
    if (!shouldStop()) return;
    if (channelState.startInProgress !== null) {
      logger.info("[SYNC] Waiting for start to complete before stopping");
      try {
        await channelState.startInProgress.promise;
      } catch (error) {
        logger.debug(`[SYNC] Realtime start failed while stopping: ${toErrorMessage(error)}`);
      }
      continue;
    }
    if (channelState.stopInProgress !== null) {
      logger.info("[SYNC] Waiting for existing stop to complete");
      await channelState.stopInProgress;
      continue;
    }
    if (!shouldStop()) return;
    if (channelState.lifecycle === "idle" && channelState.channel === null) {
      logger.debug("[SYNC] Already idle, skipping stop");
      return;
    }
    if (channelState.channel === null) {
      channelState.lifecycle = "idle";
      logger.debug("[SYNC] No subscription to stop");
      return;
    }

    channelState.lifecycle = "stopping";
    const channel = channelState.channel;
    const generation = channelState.generation;
    const stop = (async () => {
      if (channelState.channel !== channel || channelState.generation !== generation) return;
      const next = ++channelState.generation;
      clearChannelState();
      logger.info(`[SYNC] Stopping realtime subscription (gen: ${next})`);
      try {
        await removeChannel(channel);
        logger.info(`[SYNC] Subscription unsubscribed (gen: ${next})`);
      } catch (error) {
        logger.error(`[SYNC] Error unsubscribing (gen: ${next}):`, error);
      }
      logger.info("[SYNC] Subscription stopped");
    })().finally(() => {
      channelState.lifecycle = "idle";
      channelState.stopInProgress = null;
    });
    channelState.stopInProgress = stop;
    await stop;
  }
}

export async function startRealtimeWithSnapshot(identity: SyncIdentity, options: { captureStartupFailure?: boolean } = {}): Promise<void> {
  const owner = requireHost();
  let lease: number | null = null;
  const requireLease = (): number => {
    if (lease === null) throw new Error("Realtime subscription lease was not established");
    return lease;
  };
  await runSubscriptionStart({
    async subscribe() {
      assertSameSyncIdentity(identity, owner.getCurrentIdentity());
      await startRealtime(identity, options.captureStartupFailure ?? true);
      assertSameSyncIdentity(identity, owner.getCurrentIdentity());
      lease = channelState.generation;
    },
    verifySubscription() {
      assertRealtimeLease(identity, requireLease());
    },
    async reconcileSnapshot() {
      const generation = requireLease();
      await owner.queue.enqueue(async () => {
        assertRealtimeLease(identity, generation);
        const client = clientOf();
        if (client === null) return;
        try {
          await runInitialSync(
            client,
            identity.userId,
            identity.deviceId,
            (row) => {
              assertRealtimeLease(identity, generation);
              if (applyCloudRow(row, identity.userId, { forceNoteApply: true }) === "rejected") {
                throw new Error(`Supabase returned an invalid ${row.type} row during initial sync: ${row.id}`);
              }
            },
            () => assertRealtimeLease(identity, generation),
          );
        } catch (error) {
          logger.error("[SYNC] Initial sync error:", error);
          if (isCurrentIdentity(identity)) {
            await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after initial sync failure:");
          }
          throw error;
        }
      });
    },
    async rollbackSubscription() {
      if (lease === null || channelState.channel === null) return;
      const channel = channelState.channel;
      const generation = lease;
      await stopRealtime(
        () =>
          channelState.channel === channel &&
          channelState.generation === generation &&
          isSameSyncIdentity(channelState.leaseIdentity, identity) &&
          matchesChannelKey(channelState.key, identity.userId, identity.deviceId),
      );
    },
  });
}

// ---- a lost channel -----------------------------------------------------------------------------------

async function handleRealtimeDisconnect(channel: RealtimeChannel, status: string, detail: unknown, identity: SyncIdentity): Promise<void> {
  const owner = requireHost();
  const error = new Error(`Realtime subscription failed: ${status}`);
  if (detail !== undefined && detail !== null) logger.debug(`[SYNC] Realtime failure detail: ${toErrorMessage(detail)}`);
  if (channel === channelState.channel) {
    channelState.generation++;
    channelState.lifecycle = "idle";
    clearChannelState();
    if (isCurrentIdentity(identity)) {
      await saveStatusQuietly({ enabled: false, error: error.message }, "[SYNC] Failed to save status after realtime disconnect:");
    }
  }
  try {
    await removeChannel(channel);
  } catch (removal) {
    logger.error("[SYNC] Failed to unsubscribe disconnected realtime channel:", removal);
  }
  if (!isAllowed(identity)) {
    logger.info("[SYNC] Ignoring disconnect for an obsolete sync identity");
    return;
  }
  while (channelState.recoveryInProgress !== null && isSameSyncIdentity(channelState.recoveryInProgress.identity, identity)) {
    logger.info("[SYNC] Waiting for the current Realtime recovery before handling the new channel failure");
    await channelState.recoveryInProgress.promise.catch(() => undefined);
    if (!isAllowed(identity) || isRealtimeActiveFor(identity)) return;
  }

  const promise = (async () => {
    try {
      // A status that cannot be saved must not cost the user the live channel.
      await saveStatusQuietly({ enabled: false, error: error.message }, "[SYNC] Failed to save status before realtime recovery:");
      const result = await runReconnectLoop({
        delaysMs: RECONNECT_DELAYS_MS,
        async isUserAuthenticated() {
          const client = clientOf();
          if (client === null) return false;
          const probe = await probeAuthState(identity.userId, () => client.auth.getSession());
          if (probe === "indeterminate") {
            logger.warn("[SYNC] Auth probe was indeterminate during network recovery; retaining reconnect intent");
            return true;
          }
          return probe === "authenticated";
        },
        isReconnectAllowed: () => isAllowed(identity),
        sleep(ms, attempt) {
          logger.info(`[SYNC] Reconnecting realtime subscription in ${ms}ms (attempt ${attempt})`);
          return sleep(ms);
        },
        async attemptReconnect(attempt) {
          try {
            await startRealtimeWithSnapshot(identity, { captureStartupFailure: false });
          } catch (failure) {
            logger.warn(`[SYNC] Realtime reconnect attempt ${attempt} failed:`, failure);
            throw failure;
          }
        },
        isPermanentFailure: (failure) => !isTransientSyncError(failure),
      });
      if (!isAllowed(identity)) {
        logger.info("[SYNC] Ignoring reconnect result for an obsolete sync identity");
        return;
      }
      if (result.outcome === "failed") {
        logger.error(`[SYNC] Realtime reconnect stopped after a permanent failure (attempt ${result.attempt}):`, result.error);
        await saveStatusQuietly(
          { enabled: false, error: toErrorMessage(result.error) },
          "[SYNC] Failed to save status after a permanent reconnect failure:",
        );
        owner.reportSyncStopped?.(result.error);
        return;
      }
      if (result.outcome === "aborted") {
        logger.info("[SYNC] Realtime reconnect aborted because user is no longer authenticated");
        await owner.updateStatus({ enabled: false, error: null });
        return;
      }
      if (!isRealtimeActiveFor(identity)) throw new Error("Realtime disconnected before recovery could be finalized");
      await owner.updateStatus({ enabled: true, error: null });
      if (isCurrentIdentity(identity)) await owner.replayPendingMutations(identity);
      logger.info(`[SYNC] Realtime subscription reconnected (attempt ${result.successfulAttempt})`);
    } catch (failure) {
      logger.error("[SYNC] Realtime recovery handoff failed:", failure);
      if (isCurrentIdentity(identity)) {
        await saveStatusQuietly(
          { enabled: false, error: toErrorMessage(failure) },
          "[SYNC] Failed to save status after recovery handoff failure:",
        );
      }
    }
  })();
  const entry = { promise, identity };
  channelState.recoveryInProgress = entry;
  try {
    await promise;
  } finally {
    if (channelState.recoveryInProgress === entry) channelState.recoveryInProgress = null;
  }
}

/** Channel state for the manager's own checks and for tests. */
export function getRealtimeState(): { lifecycle: LiveChannelLifecycle; generation: number; channelKey: string | null; hasChannel: boolean } {
  const { lifecycle, generation, key, channel } = channelState;
  return { lifecycle, generation, channelKey: key, hasChannel: channel !== null };
}

/** Waits for a running recovery, if any; for shutdown and tests. */
export async function settleRealtimeRecovery(): Promise<void> {
  while (channelState.recoveryInProgress !== null) await channelState.recoveryInProgress.promise.catch(() => undefined);
}

export function resetRealtimeSyncForTests(): void {
  resetChannelState();
}
