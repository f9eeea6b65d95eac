// The live channel of the user's synced rows: its start with readiness, stop
// and rollback, and the initial sync under its lease. A change report is only
// a signal (change-signals.ts reconciles it); a lost channel is reconnected by
// channel-recovery.ts.
import type { RealtimeChannel, RealtimePostgresChangesPayload } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { captureSyncRealtimeError } from "../shell/diagnostics/error-reporting";
import { logger } from "../shell/diagnostics/logger";
import { applyCloudRow } from "./apply-cloud-row";
import { reconcileRealtimeChange } from "./change-signals";
import { createChannelRecovery } from "./channel-recovery";
import { runInitialSync } from "./initial-sync";
import { clientOf, isAllowed, isCurrentIdentity, removeChannel, requireHost, saveStatusQuietly } from "./live-channel-host";
import { assertRealtimeLease, isRealtimeActiveFor } from "./live-channel-lease";
import { channelState, clearChannelState, resetChannelState, type LiveChannelLifecycle, type RealtimeSyncHost } from "./live-channel-state";
import {
  classifyChannelStatus,
  createApplyWatermark,
  createRealtimeReadinessGate,
  reconcileOrRecover,
  runSubscriptionStart,
  type RealtimeSystemMessage,
} from "./live-channel-steps";
import { assertSameSyncIdentity, channelKeyFor, isItemType, isSameSyncIdentity, matchesChannelKey, type SyncIdentity } from "./sync-sequencing";
import { SYNCED_ITEMS_TABLE } from "./synced-items-api";

export { applyCloudRow, type ApplyOutcome } from "./apply-cloud-row";
export { isRealtimeActiveFor } from "./live-channel-lease";
export type { SyncStatusPatch } from "./live-channel-state";
export { settleRealtimeRecovery } from "./channel-recovery";

const REALTIME_READY_TIMEOUT_MS = 15000;
const REALTIME_CHANNEL_NAME = "synced_items_changes";

// A lost channel is reconnected by starting it again, with its initial sync.
const handleRealtimeDisconnect = createChannelRecovery((identity) => startRealtimeWithSnapshot(identity, { captureStartupFailure: false }));

export function configureRealtimeSync(next: RealtimeSyncHost | null): void {
  channelState.host = next;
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

/** Channel state for the manager's own checks and for tests. */
export function getRealtimeState(): { lifecycle: LiveChannelLifecycle; generation: number; channelKey: string | null; hasChannel: boolean } {
  const { lifecycle, generation, key, channel } = channelState;
  return { lifecycle, generation, channelKey: key, hasChannel: channel !== null };
}

export function resetRealtimeSyncForTests(): void {
  resetChannelState();
}
