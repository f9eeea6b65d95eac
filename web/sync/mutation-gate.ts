// The way onto the sync queue for uploads and deletes: refused after shutdown,
// held behind an enable in progress, dropped while sync is off; a transient
// failure schedules the bounded retry of what is still pending.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import type { ManagerState } from "./manager-state";
import { isTransientSyncError } from "./sync-retry";
import type { SyncIdentity } from "./sync-sequencing";

export type MutationGate = ReturnType<typeof createMutationGate>;

export function createMutationGate(state: ManagerState, retries: { schedule(identity: SyncIdentity): void }) {
  const { gate, intents, status } = state;

  async function readyForMutation(): Promise<boolean> {
    if (!gate.acceptsWork()) return false;
    const enabling = state.owner.enableInProgress;
    if (enabling !== null) {
      try {
        await enabling;
      } catch (error) {
        logger.debug(`[SYNC] Skipping queued mutation because sync enable failed: ${toErrorMessage(error)}`);
        return false;
      }
    }
    if (!gate.acceptsWork()) return false;
    if (!status.enabled) {
      logger.debug("[SYNC] Skipping mutation because sync is not enabled");
      return false;
    }
    return true;
  }

  return {
    /** Answers false when the Note's pending intent belongs to another account. */
    claimNoteIntent(id: string): boolean {
      const intent = intents.current();
      if (intent.desired !== "enabled" || intent.expectedUserId === null) return true;
      if (state.notes().claimPendingNoteIntent(id, intent.expectedUserId) !== "owned-by-another-user") return true;
      logger.warn(`[SYNC] Refusing to replay another user's pending Note intent: ${id}`);
      return false;
    },

    async queueMutation(task: (generation: number) => Promise<void>): Promise<void> {
      const generation = intents.current().generation;
      const calledFor = state.currentIdentity();
      try {
        await state.queue.enqueueWhenReady(readyForMutation, () => task(generation));
      } catch (error) {
        if (isTransientSyncError(error) && calledFor !== null && status.enabled && state.isCurrentIdentity(calledFor)) {
          logger.info(`[SYNC] Scheduling bounded pending mutation retry for ${calledFor.userId}`);
          retries.schedule(calledFor);
        }
        throw error;
      }
    },
  };
}
