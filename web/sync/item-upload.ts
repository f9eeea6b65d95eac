// One item's upload on the sync queue: still wanted, durable on disk, written
// to its row, acknowledged in the store, and the row as written applied back.
import { logger } from "../shell/diagnostics/logger";
import type { Note } from "../stores/note-record";
import { toCloudNote } from "../stores/note-codecs";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import type { ManagerState } from "./manager-state";
import type { MutationGate } from "./mutation-gate";
import { acknowledgePromptUpsert } from "./sync-deletes";
import { acknowledgeNoteUpsert } from "./synced-items";
import type { SyncedItemRow } from "./synced-items-api";
import { toCloudPrompt, type SyncPrompt } from "./synced-payloads";

export type ItemUploads = ReturnType<typeof createItemUploads>;

export function createItemUploads(state: ManagerState, mutations: MutationGate) {
  const { intents, notes, prompts } = state;

  function promptMatches(id: string, serialized: string, userId: string): boolean {
    const prompt = prompts().getPromptById(id, userId);
    return prompt !== undefined && state.ownsPrompt(prompt, userId) && JSON.stringify(toCloudPrompt(prompt)) === serialized;
  }

  async function uploadTask(generation: number, id: string, type: ItemType, payload: unknown): Promise<void> {
    const label = type;
    if (intents.current().generation !== generation) {
      logger.debug(`[SYNC] Skipping obsolete queued ${label}: ${id}`);
      return;
    }
    logger.debug(`[SYNC] Syncing ${label}: ${id}`);
    const serialized = JSON.stringify(payload);
    const backend = state.deps.backend();
    const identity = state.identityFor(generation);
    if (backend === null || identity === null) {
      const error = new Error(`No context for ${label}`);
      logger.error(`[SYNC] ${error.message}`);
      await state.recordError(error);
      throw error;
    }
    const isNote = type === ITEM_TYPES.SCRATCHPAD_NOTE;
    const stillWanted = () =>
      isNote ? notes().isPendingUpsertCurrent(id, serialized, identity.userId) : promptMatches(id, serialized, identity.userId);
    if (!stillWanted()) {
      logger.debug(`[SYNC] Skipping obsolete queued ${isNote ? "Note" : "prompt"} upsert: ${id}`);
      return;
    }
    await (isNote ? state.deps.stores().flushNotes() : state.deps.stores().flushPrompts());
    state.assertCurrent(identity);
    if (!stillWanted()) {
      logger.debug(`[SYNC] Skipping ${isNote ? "Note" : "prompt"} upsert changed during durability wait: ${id}`);
      return;
    }
    let row: SyncedItemRow | null;
    try {
      row = await backend.upsertSyncedItem({ id, user_id: identity.userId, device_id: identity.deviceId, type, content: serialized });
    } catch (error) {
      logger.error(`[SYNC] Failed to sync ${label}:`, error);
      if (state.isCurrentIdentity(identity)) await state.recordError(error);
      throw error;
    }
    if (row === null) throw new Error(`Supabase returned no row after syncing ${label}: ${id}`);
    if (row.type !== type) throw new Error(`Supabase returned a ${row.type} row after syncing ${label}: ${id}`);
    const cloudTimestamp = row.updated_at ?? row.created_at ?? null;
    let acknowledged = true;
    if (isNote) acknowledgeNoteUpsert({ cloudTimestamp, itemId: id, serializedContent: serialized, userId: identity.userId }, notes());
    else {
      acknowledgePromptUpsert({ cloudTimestamp, itemId: id, userId: identity.userId }, prompts());
      // Only a row holding exactly what went up marks the prompt synced; from
      // then on its row's server time is what the cloud's versions are compared with.
      acknowledged = row.content === serialized && cloudTimestamp !== null;
      if (cloudTimestamp !== null && acknowledged) prompts().markPromptSynced(id, serialized, identity.userId, cloudTimestamp);
    }
    if (!state.isCurrentIdentity(identity)) {
      logger.debug(`[SYNC] Recorded durable ${label} acknowledgement for an obsolete identity: ${id}`);
      return;
    }
    if (!isNote && !stillWanted()) {
      logger.debug(`[SYNC] Recorded stale prompt acknowledgement without replacing a newer local prompt: ${id}`);
      return;
    }
    if ((await state.realtime.applyCloudRow(row, identity.userId, { forceNoteApply: true })) === "rejected") {
      throw new Error(`Supabase returned an invalid ${label} row after sync: ${id}`);
    }
    if (!acknowledged) {
      logger.warn(`[SYNC] The cloud row differs from the uploaded prompt; it stays pending: ${id}`);
      return;
    }
    await state.markSynced();
    logger.info(`[SYNC] Synced ${label}: ${id}`);
  }

  async function syncItem(id: string, type: ItemType, payload: unknown): Promise<void> {
    if (!state.gate.acceptsWork()) return;
    if (type === ITEM_TYPES.SCRATCHPAD_NOTE && !mutations.claimNoteIntent(id)) return;
    await mutations.queueMutation((generation) => uploadTask(generation, id, type, payload));
  }

  return {
    syncItem,
    syncScratchpadNote(note: Note): Promise<void> {
      return syncItem(note.id, ITEM_TYPES.SCRATCHPAD_NOTE, toCloudNote(note, { includeTimestamp: true }));
    },
    syncPrompt(prompt: SyncPrompt): Promise<void> {
      const userId = state.owner.userId;
      if (userId === null || !state.ownsPrompt(prompt, userId)) {
        logger.debug(`[SYNC] Skipping prompt owned by another account: ${prompt.id}`);
        return Promise.resolve();
      }
      return syncItem(prompt.id, ITEM_TYPES.AI_PROMPT, toCloudPrompt(prompt));
    },
  };
}
