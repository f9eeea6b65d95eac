// One item's conditional cloud delete on the sync queue: it removes the row
// only while no other device changed it since this one saw it, and otherwise
// brings the newer row back.
import { logger } from "../shell/diagnostics/logger";
import { parseCloudTimestamp } from "../stores/cloud-timestamps";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import { assertSessionOf } from "./manager-backend";
import type { ManagerState } from "./manager-state";
import type { MutationGate } from "./mutation-gate";
import { buildDeleteFilter, reconcileConditionalDelete, type ConditionalDeleteResult } from "./sync-deletes";
import { SyncedNotePayload, SyncedPromptPayload } from "./synced-payloads";
import type { SyncedItemRow } from "./synced-items-api";

function parseRowContent(row: SyncedItemRow, type: ItemType): unknown {
  try {
    return JSON.parse(row.content);
  } catch {
    throw new Error(`Supabase returned invalid JSON for ${type}: ${row.id}`);
  }
}

function logDeleteOutcome(outcome: ConditionalDeleteResult, isNote: boolean, id: string): void {
  if (outcome === "already-absent") {
    logger.debug(
      isNote ? `[SYNC] Note delete was already committed: ${id}` : `[SYNC] Prompt delete was already committed or matched no row: ${id}`,
    );
  } else if (outcome === "newer-row-applied") {
    logger.info(`[SYNC] Preserved a newer cloud ${isNote ? "Note" : "prompt"} after stale delete: ${id}`);
  } else if (outcome === "local-intent-changed") {
    logger.debug(`[SYNC] Preserved a newer local ${isNote ? "Note" : "prompt"} intent after delete: ${id}`);
  }
}

export function createItemDeletes(state: ManagerState, mutations: MutationGate) {
  const { intents, notes, prompts } = state;

  async function deleteTask(generation: number, id: string, type: ItemType): Promise<void> {
    if (intents.current().generation !== generation) {
      logger.debug(`[SYNC] Skipping obsolete queued delete: ${id}`);
      return;
    }
    logger.debug(`[SYNC] Deleting: ${id}`);
    const backend = state.deps.backend();
    const identity = state.identityFor(generation);
    if (backend === null || identity === null) throw new Error("Supabase sync context not available");
    const isNote = type === ITEM_TYPES.SCRATCHPAD_NOTE;
    const noun = isNote ? "Note" : "prompt";
    const userId = identity.userId;
    const pending = () => (isNote ? notes().hasPendingDeletedNote(id, userId) : prompts().hasPendingDeletedPrompt(id, userId));
    if (!pending()) {
      logger.debug(`[SYNC] Skipping obsolete queued ${noun} delete: ${id}`);
      return;
    }
    await (isNote ? state.deps.stores().flushNotes() : state.deps.flushHostStorage());
    state.assertCurrent(identity);
    if (!pending()) {
      logger.debug(`[SYNC] Skipping ${noun} delete changed during durability wait: ${id}`);
      return;
    }
    const fence = isNote ? notes().getPendingDeletedNoteFence(id, userId) : prompts().getPendingDeletedPromptFence(id, userId);
    if (fence === undefined) throw new Error(`No owned pending ${noun} deletion fence: ${id}`);
    const filter = buildDeleteFilter(fence, identity.deviceId);
    let deleted: { id: string; updated_at: string | null }[];
    await assertSessionOf(backend, userId);
    try {
      deleted = await backend.deleteSyncedItem({ id, userId, type, filter });
    } catch (error) {
      logger.error("[SYNC] Failed to delete:", error);
      if (state.isCurrentIdentity(identity)) await state.recordError(error);
      throw error;
    }
    await assertSessionOf(backend, userId);
    if (!state.isCurrentIdentity(identity)) {
      logger.debug(`[SYNC] Ignoring delete acknowledgement for an obsolete identity: ${id}`);
      return;
    }
    const invalidRow = () => new Error(`Supabase returned an invalid ${type} row after delete reconciliation: ${id}`);
    const outcome = await reconcileConditionalDelete(deleted.length, {
      assertCurrent: () => state.assertCurrent(identity),
      clearPendingDelete: () => (isNote ? notes().clearPendingDeletedNote(id, userId) : prompts().clearPendingDeletedPrompt(id, userId)),
      fetchCurrentRow: async () => {
        await assertSessionOf(backend, userId);
        const row = await backend.readSyncedItem(id, userId);
        await assertSessionOf(backend, userId);
        return row;
      },
      validateCurrentRow: (row) => {
        const schema = isNote ? SyncedNotePayload : SyncedPromptPayload;
        if (!schema.safeParse(parseRowContent(row, type)).success) throw invalidRow();
        if (!isNote && fence !== null) {
          const version = parseCloudTimestamp(row.updated_at ?? row.created_at);
          const fenced = parseCloudTimestamp(fence);
          if (version === null || fenced === null || version <= fenced) {
            throw new Error(`Supabase returned a prompt row that is not newer than the delete fence: ${id}`);
          }
        }
      },
      applyCurrentRow: async (row) => {
        if ((await state.realtime.applyCloudRow(row, userId, { forceNoteApply: true })) === "rejected") throw invalidRow();
      },
      getCurrentRowCloudUpdatedAt: (row) => row.updated_at ?? row.created_at,
      expectedCloudUpdatedAt: isNote ? fence : undefined,
      expectedItemType: type,
    });
    logDeleteOutcome(outcome, isNote, id);
    state.assertCurrent(identity);
    await state.markSynced();
    logger.info(`[SYNC] Deleted: ${id}`);
  }

  return {
    async deleteSyncedItem(id: string, type: ItemType): Promise<void> {
      if (!state.gate.acceptsWork()) return;
      if (type === ITEM_TYPES.AI_PROMPT) {
        const userId = state.owner.userId;
        if (userId === null || !prompts().hasPendingDeletedPrompt(id, userId)) return;
      } else if (!mutations.claimNoteIntent(id)) {
        return;
      }
      await mutations.queueMutation((generation) => deleteTask(generation, id, type));
    },
  };
}

export type ItemDeletes = ReturnType<typeof createItemDeletes>;
