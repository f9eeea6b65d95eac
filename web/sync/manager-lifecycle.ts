// Switching sync on and off: the enable loop (session, device id, device row,
// live channel with its initial sync) with its retries of transient failures,
// disable, and the quiescence at application shutdown.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import type { ManagerState } from "./manager-state";
import type { PendingReplay } from "./pending-replay";
import { enableRetryDelay, isTransientSyncError, replayAfterEnable, retryDelay } from "./sync-retry";
import type { SyncIdentity, SyncIntent } from "./sync-sequencing";

const OBSOLETE_ENABLE = "Sync enable belongs to an obsolete auth intent";

export function createManagerLifecycle(state: ManagerState, retries: { cancel(): void }, replay: PendingReplay) {
  const { deps, intents, status, owner, realtime } = state;

  async function deviceIdFor(userId: string, check: () => void): Promise<string> {
    const stored = await deps.stateStorage.readDeviceIdentity();
    check();
    if (stored.deviceId !== null && stored.deviceId !== "" && stored.userId === userId) return stored.deviceId;
    const deviceId = deps.randomId();
    await deps.stateStorage.writeDeviceIdentity(deviceId, userId);
    check();
    const rotated = stored.deviceId !== null && stored.deviceId !== "";
    logger.info(`[SYNC] ${rotated ? "Rotated" : "Created"} device ID for user ${userId}: ${deviceId}`);
    return deviceId;
  }

  async function registerDevice(identity: SyncIdentity): Promise<void> {
    try {
      state.assertCurrent(identity);
      const backend = deps.backend();
      if (backend === null) return;
      const info = await deps.appInfo();
      state.assertCurrent(identity);
      try {
        await backend.upsertDevice({
          device_id: identity.deviceId,
          user_id: identity.userId,
          name: `${info.deviceName.trim()} (${info.platform})`,
          platform: info.platform,
          last_sync_at: new Date(deps.now()).toISOString(),
        });
      } catch (error) {
        logger.error("[SYNC] Failed to register device:", error);
        throw error;
      }
      state.assertCurrent(identity);
      logger.info("[SYNC] Device registered");
    } catch (error) {
      logger.error("[SYNC] Error registering device:", error);
      throw error;
    }
  }

  async function enableAttempt(intent: SyncIntent, captureStartupFailure: boolean): Promise<void> {
    const check = () => {
      if (!intents.isCurrent(intent) || intent.desired !== "enabled") throw new Error(OBSOLETE_ENABLE);
    };
    check();
    logger.info("[SYNC] Enabling");
    const backend = deps.backend();
    if (backend === null) throw new Error("Supabase not configured");
    const { session, error } = await backend.getSession();
    check();
    if (error) throw error;
    if (session === null) throw new Error("Not authenticated");
    if (session.user.id !== intent.expectedUserId) throw new Error("Authenticated user changed before sync could start");
    const userId = session.user.id;
    const deviceId = await deviceIdFor(userId, check);
    check();
    owner.userId = userId;
    owner.deviceId = deviceId;
    const identity = state.currentIdentity();
    if (identity === null || identity.intentGeneration !== intent.generation) throw new Error("Sync identity changed while enabling");
    const claimed = state.notes().claimPendingNoteIntents(userId);
    if (claimed > 0) logger.info(`[SYNC] Claimed ${claimed} local Note intent(s) for the authenticated user`);
    state.assertCurrent(identity);
    await registerDevice(identity);
    await realtime.startRealtimeWithSnapshot(identity, { captureStartupFailure });
    check();
    state.assertCurrent(identity);
    status.enabled = true;
    status.error = null;
    await state.saveStatus();
    check();
    logger.info("[SYNC] Enabled");
  }

  async function enableLoop(intent: SyncIntent): Promise<void> {
    let attempt = 0;
    let first = true;
    while (intents.isCurrent(intent) && intent.desired === "enabled") {
      try {
        await enableAttempt(intent, first);
        return;
      } catch (error) {
        first = false;
        if (!intents.isCurrent(intent)) {
          logger.debug("[SYNC] Ignoring failure from an obsolete enable intent");
          return;
        }
        status.enabled = false;
        let failure: unknown = error;
        try {
          await state.recordError(error);
        } catch (saveError) {
          failure = saveError;
          status.error = toErrorMessage(saveError);
        }
        if (isTransientSyncError(failure)) {
          attempt += 1;
          const delay = retryDelay(enableRetryDelay(attempt));
          logger.warn(`[SYNC] Initial enable failed; retrying in ${delay}ms (attempt ${attempt})`);
          await deps.sleep(delay);
          continue;
        }
        const disable = intents.claimDisable();
        retries.cancel();
        state.clearSyncUser();
        await realtime.stopRealtime(() => intents.isCurrent(disable));
        throw failure;
      }
    }
  }

  /** Claims the disabled intent: what was queued or running for the old one drops itself. */
  function claimDisabled(): SyncIntent {
    retries.cancel();
    const disable = intents.claimDisable();
    state.clearSyncUser();
    status.enabled = false;
    return disable;
  }

  return {
    async enableSync(userId: string): Promise<void> {
      if (!state.gate.acceptsWork()) {
        logger.debug("[SYNC] Ignoring enable request after application shutdown began");
        return;
      }
      const intent = intents.current();
      const sameUser = intent.desired === "enabled" && intent.expectedUserId === userId;
      if (sameUser && owner.enableInProgress !== null) {
        logger.info("[SYNC] Enable already in progress, waiting");
        await owner.enableInProgress;
        return;
      }
      const identity = state.currentIdentity();
      if (sameUser && status.enabled && identity !== null && realtime.isRealtimeActiveFor(identity)) {
        logger.info("[SYNC] Already enabled and active with the same auth user");
        return;
      }
      const claimed = intents.claimEnable(userId);
      retries.cancel();
      state.clearSyncUser();
      status.enabled = false;
      const tracked = intents.serialize(claimed, () => enableLoop(claimed));
      owner.enableInProgress = tracked;
      const settle = () => {
        if (owner.enableInProgress === tracked) owner.enableInProgress = null;
      };
      tracked.then(settle, settle);
      await replayAfterEnable({
        trackedEnable: tracked,
        shouldRetryPending: () => intents.isCurrent(claimed) && claimed.desired === "enabled",
        retryPending: () => replay.replayPendingMutations(userId),
      });
    },

    async disableSync(): Promise<void> {
      const disable = claimDisabled();
      await intents.serialize(disable, async () => {
        logger.info("[SYNC] Disabling");
        await realtime.stopRealtime(() => intents.isCurrent(disable));
        if (!intents.isCurrent(disable)) return;
        await state.saveStatus();
        logger.info("[SYNC] Disabled");
      });
    },

    async shutdown(): Promise<void> {
      state.gate.beginShutdown();
      const disable = claimDisabled();
      await intents.serialize(disable, async () => {
        logger.info("[SYNC] Quiescing for application shutdown");
        await realtime.stopRealtime(() => intents.isCurrent(disable));
      });
      await state.queue.flush();
      logger.info("[SYNC] Shutdown quiescence complete");
    },
  };
}
