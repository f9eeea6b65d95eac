// The page's sync manager, assembled from the live channel, the table calls,
// the shared sync stores and the host's storage.
import type { SupabaseClient } from "@supabase/supabase-js";
import { flushHostStorage, getAppInfo, getHostStorage } from "../shell/host/host-client";
import { translate } from "../i18n";
import { dialogService } from "../shell/host/dialog-service";
import { logger } from "../shell/diagnostics/logger";
import { applyCloudRow, configureRealtimeSync, isRealtimeActiveFor, startRealtimeWithSnapshot, stopRealtime } from "./live-channel";
import { getSupabaseClient } from "./supabase-client";
import { createSupabaseSyncBackend, type SyncManagerBackend } from "./manager-backend";
import { createSyncManager } from "./sync-manager";
import { createSyncStateStorage } from "./sync-state-storage";
import { getSyncStores } from "./local-stores";

let backendFor: { client: SupabaseClient; backend: SyncManagerBackend } | null = null;

function backend(): SyncManagerBackend | null {
  const client = getSupabaseClient();
  if (client === null) return null;
  if (backendFor?.client !== client) backendFor = { client, backend: createSupabaseSyncBackend(client) };
  return backendFor.backend;
}

export const syncManager = createSyncManager({
  realtime: { startRealtimeWithSnapshot, stopRealtime, isRealtimeActiveFor, applyCloudRow },
  backend,
  stores: getSyncStores,
  flushHostStorage,
  stateStorage: createSyncStateStorage(getHostStorage(), flushHostStorage),
  appInfo: getAppInfo,
  randomId: () => crypto.randomUUID(),
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
});

configureRealtimeSync({
  getCurrentIdentity: syncManager.currentIdentity,
  isSyncIntentEnabled: syncManager.isIntentEnabled,
  queue: syncManager.queue,
  updateStatus: syncManager.updateStatus,
  replayPendingMutations: (identity) => syncManager.replayPendingMutations(identity.userId),
  reportSyncStopped: () => {
    dialogService
      .showError(translate("account.syncStopped.title"), translate("account.syncStopped.message"))
      .catch((error: unknown) => logger.error("[SYNC] Failed to show that sync stopped:", error));
  },
});
