// The page's one cloud sync engine, put together from its parts: the shared
// state, the way onto the queue, uploads, conditional deletes, the replay of
// pending work with its bounded retries, and enable, disable and shutdown.
// Every piece of work is bound to a sync identity and drops itself as soon as
// that identity is no longer current.
import { logger } from "../shell/diagnostics/logger";
import { createItemDeletes } from "./item-delete";
import { createItemUploads } from "./item-upload";
import { createManagerLifecycle } from "./manager-lifecycle";
import { createManagerState, type SyncManagerDeps } from "./manager-state";
import { createMutationGate } from "./mutation-gate";
import { createPendingReplay, type PendingReplay } from "./pending-replay";
import { createRetryScheduler } from "./sync-retry";
import type { SyncStatus } from "./sync-state-storage";

export type SyncManager = ReturnType<typeof createSyncManager>;

export function createSyncManager(deps: SyncManagerDeps) {
  const state = createManagerState(deps);
  const { status } = state;
  // The retries replay what is pending, and the replay queues uploads and deletes whose failures schedule retries.
  let replay: PendingReplay | null = null;
  const retries = createRetryScheduler({
    setTimer: deps.setTimer,
    clearTimer: deps.clearTimer,
    isCurrent: (identity) => state.gate.acceptsWork() && status.enabled && state.isCurrentIdentity(identity),
    retry: async (identity) => {
      await replay!.replayPendingMutations(identity.userId);
      return replay!.hasPendingWork(identity.userId);
    },
    onError: (error) => logger.error("[SYNC] Pending mutation retry failed:", error),
  });
  const mutations = createMutationGate(state, retries);
  const uploads = createItemUploads(state, mutations);
  const deletes = createItemDeletes(state, mutations);
  replay = createPendingReplay(state, uploads, deletes);
  const lifecycle = createManagerLifecycle(state, retries, replay);

  return Object.freeze({
    initialize(): void {
      logger.info("[SYNC] Initializing");
      logger.info("[SYNC] Initialized");
    },
    ...lifecycle,
    ...uploads,
    ...deletes,
    getStatus: (): SyncStatus => ({ ...status }),

    // What the live channel reads and updates of the manager's state.
    currentIdentity: state.currentIdentity,
    isIntentEnabled: () => state.intents.current().desired === "enabled",
    queue: state.queue,
    setStatus(patch: Partial<SyncStatus>): void {
      Object.assign(status, patch);
    },
    /** Changes the status and saves it; rejects when the save fails. */
    async updateStatus(patch: Partial<SyncStatus>): Promise<void> {
      Object.assign(status, patch);
      await state.saveStatus();
    },
    saveStatus: state.saveStatus,
    recordError: state.recordError,
    markSynced: state.markSynced,
    replayPendingMutations: replay.replayPendingMutations,
  });
}
