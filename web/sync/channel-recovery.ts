// A lost live channel: it is dropped, the status says so, and the reconnect
// loop starts the channel again (with its initial sync) on fixed delays while
// the user stays signed in and the sync intent stays the same.
import type { RealtimeChannel } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import { clientOf, isAllowed, isCurrentIdentity, removeChannel, requireHost, saveStatusQuietly, sleep } from "./live-channel-host";
import { isRealtimeActiveFor } from "./live-channel-lease";
import { channelState, clearChannelState } from "./live-channel-state";
import { probeAuthState, runReconnectLoop } from "./live-channel-steps";
import { isTransientSyncError, RECONNECT_DELAYS_MS, retryDelay } from "./sync-retry";
import { isSameSyncIdentity, type SyncIdentity } from "./sync-sequencing";

export function createChannelRecovery(restart: (identity: SyncIdentity) => Promise<void>) {
  return async function handleRealtimeDisconnect(
    channel: RealtimeChannel,
    status: string,
    detail: unknown,
    identity: SyncIdentity,
  ): Promise<void> {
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
          sleep(scheduled, attempt) {
            const ms = retryDelay(scheduled);
            logger.info(`[SYNC] Reconnecting realtime subscription in ${ms}ms (attempt ${attempt})`);
            return sleep(ms);
          },
          async attemptReconnect(attempt) {
            try {
              await restart(identity);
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
  };
}

/** Waits for a running recovery, if any; for shutdown and tests. */
export async function settleRealtimeRecovery(): Promise<void> {
  while (channelState.recoveryInProgress !== null) await channelState.recoveryInProgress.promise.catch(() => undefined);
}
