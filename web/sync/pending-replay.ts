// The replay of what is still pending for a user after an enable, a reconnect
// or a bounded retry: deletions first, then Note upserts, then unsynced prompts.
import { logger } from "../shell/diagnostics/logger";
import { ITEM_TYPES } from "../stores/ui-state";
import type { ItemDeletes } from "./item-delete";
import type { ItemUploads } from "./item-upload";
import type { ManagerState } from "./manager-state";
import type { SyncPrompt } from "./synced-payloads";

// The prompt store keeps the synced mark beside the fields sync reads; a moved prompt still owes its order.
const isPromptSynced = (prompt: SyncPrompt): boolean =>
  prompt.metadata?.isSynced === true && Boolean(prompt.metadata.cloudUpdatedAt) && prompt.metadata.orderUnsynced !== true;

async function attempt(work: () => Promise<void>, failure: string): Promise<void> {
  try {
    await work();
  } catch (error) {
    logger.error(failure, error);
  }
}

export function createPendingReplay(state: ManagerState, uploads: ItemUploads, deletes: ItemDeletes) {
  const { notes, prompts } = state;

  function unsyncedPrompts(userId: string): SyncPrompt[] {
    return prompts()
      .getPrompts(userId)
      .filter((prompt) => state.ownsPrompt(prompt, userId) && !isPromptSynced(prompt));
  }

  return {
    hasPendingWork(userId: string): boolean {
      return (
        notes().getPendingDeletedNoteIds(userId).length > 0 ||
        notes().getPendingUpsertNoteIds(userId).length > 0 ||
        prompts().getPendingDeletedPromptIds(userId).length > 0 ||
        unsyncedPrompts(userId).length > 0
      );
    },

    async replayPendingMutations(userId: string): Promise<void> {
      const noteDeletions = notes().getPendingDeletedNoteIds(userId);
      const promptDeletions = prompts().getPendingDeletedPromptIds(userId);
      if (noteDeletions.length + promptDeletions.length > 0) {
        logger.info(`[SYNC] Retrying ${noteDeletions.length} pending Note deletion(s) and ${promptDeletions.length} pending prompt deletion(s)`);
      }
      for (const id of noteDeletions) {
        await attempt(() => deletes.deleteSyncedItem(id, ITEM_TYPES.SCRATCHPAD_NOTE), `[SYNC] Failed to retry Note deletion: ${id}`);
      }
      for (const id of promptDeletions) {
        await attempt(() => deletes.deleteSyncedItem(id, ITEM_TYPES.AI_PROMPT), `[SYNC] Failed to retry prompt deletion: ${id}`);
      }
      const upserts = notes().getPendingUpsertNoteIds(userId);
      if (upserts.length > 0) logger.info(`[SYNC] Retrying ${upserts.length} pending scratchpad Note upsert(s)`);
      for (const id of upserts) {
        const note = notes().getNoteById(id, userId);
        if (note === undefined) {
          logger.error(`[SYNC] Pending scratchpad Note upsert has no local Note: ${id}`);
          continue;
        }
        await attempt(() => uploads.syncScratchpadNote(note), `[SYNC] Failed to retry scratchpad Note upsert: ${id}`);
      }
      const unsynced = unsyncedPrompts(userId);
      if (unsynced.length > 0) logger.info(`[SYNC] Retrying ${unsynced.length} pending prompt upsert(s)`);
      for (const prompt of unsynced) {
        await attempt(() => uploads.syncPrompt(prompt), `[SYNC] Failed to retry prompt upsert: ${prompt.id}`);
      }
    },
  };
}

export type PendingReplay = ReturnType<typeof createPendingReplay>;
