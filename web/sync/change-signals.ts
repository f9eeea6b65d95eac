// One change signal of the live channel, reconciled on the sync queue: the row
// is read again and what the backend holds now is applied, or its absence as a
// remote deletion, guarded by the channel's watermark of commit timestamps.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import { parseCloudTimestamp } from "../stores/cloud-timestamps";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import { applyCloudRow } from "./apply-cloud-row";
import { clientOf, requireHost, saveStatusQuietly } from "./live-channel-host";
import { decideRemoteDelete, reconcileRealtimeSignal, type ApplyWatermark } from "./live-channel-steps";
import { getSyncStores } from "./local-stores";
import { isItemType, type SyncIdentity } from "./sync-sequencing";
import { acknowledgeMatchingNoteRow, assertSessionUser } from "./synced-items";
import { readSyncedItem, type SyncedItemRow } from "./synced-items-api";

export async function reconcileRealtimeChange(
  id: string,
  commitTimestamp: string | null,
  watermark: ApplyWatermark,
  identity: SyncIdentity,
  expectedType: ItemType | null,
  isLive: () => boolean,
): Promise<void> {
  try {
    const time = parseCloudTimestamp(commitTimestamp);
    if (time === null) throw new Error(`Realtime event is missing a valid commit timestamp: ${id}`);
    if (!watermark.canApply(id, time)) {
      logger.debug(`[SYNC] Skipping stale Realtime signal: ${id}`);
      return;
    }
    const client = clientOf();
    if (client === null) throw new Error("Supabase not configured");
    await reconcileRealtimeSignal<SyncedItemRow>(
      id,
      {
        assertCurrent() {
          if (!isLive()) throw new Error("Realtime callback belongs to an obsolete sync lease");
        },
        // An anonymous re-read finds no row; that must not pass for a remote deletion.
        async fetchCurrentRow(rowId) {
          await assertSessionUser(client, identity.userId);
          const row = await readSyncedItem(client, rowId, identity.userId);
          await assertSessionUser(client, identity.userId);
          return row;
        },
        getCurrentRowType: (row) => (isItemType(row.type) ? row.type : null),
        applyCurrentRow: (row) => applyIncomingRow(row, commitTimestamp, watermark, identity.userId),
        applyCurrentDeletion: (rowId, type) => applyRemoteDeletion(rowId, commitTimestamp, watermark, identity.userId, type),
      },
      expectedType,
    );
  } catch (error) {
    if (!isLive()) {
      logger.debug(`[SYNC] Ignoring obsolete Realtime reconciliation: ${id}`);
      return;
    }
    logger.error(`[SYNC] Failed to reconcile Realtime signal: ${id}`, error);
    await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after Realtime reconciliation failure:");
    throw error;
  }
}

async function applyIncomingRow(row: SyncedItemRow, commitTimestamp: string | null, watermark: ApplyWatermark, userId: string): Promise<void> {
  try {
    const time = parseCloudTimestamp(commitTimestamp);
    if (time === null) throw new Error(`Realtime ${row.type} event is missing a valid commit timestamp: ${row.id}`);
    if (!watermark.canApply(row.id, time)) {
      logger.debug(`[SYNC] Skipping stale incoming: ${row.id}`);
      return;
    }
    logger.debug(`[SYNC] Processing incoming: ${row.id}`);
    acknowledgeMatchingNoteRow(row, userId, getSyncStores().notes());
    const outcome = applyCloudRow(row, userId, { forceNoteApply: true });
    if (outcome === "rejected") throw new Error(`Supabase returned an invalid ${row.type} row: ${row.id}`);
    // A deferred row leaves the watermark, so a later signal for it still applies.
    if (outcome === "applied" || outcome === "unchanged") watermark.markApplied(row.id, time);
    await requireHost().updateStatus({ lastSyncAt: (requireHost().now ?? Date.now)() });
  } catch (error) {
    logger.error("[SYNC] Failed to process incoming:", error);
    await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after incoming sync failure:");
    throw error;
  }
}

async function applyRemoteDeletion(
  id: string,
  commitTimestamp: string | null,
  watermark: ApplyWatermark,
  userId: string,
  itemType: ItemType | null,
): Promise<void> {
  const time = parseCloudTimestamp(commitTimestamp);
  if (time === null) {
    const message = `Realtime DELETE is missing a valid commit timestamp: ${id}`;
    logger.error(`[SYNC] ${message}`);
    await saveStatusQuietly({ error: message }, "[SYNC] Failed to save status after incoming sync failure:");
    return;
  }
  if (!watermark.canApply(id, time)) {
    logger.debug(`[SYNC] Skipping stale delete: ${id}`);
    return;
  }
  logger.debug(`[SYNC] Processing delete: ${id}`);
  const stores = getSyncStores();
  if (itemType === ITEM_TYPES.SCRATCHPAD_NOTE || itemType === null) {
    const notes = stores.notes();
    const decision = decideRemoteDelete({
      hasPendingDelete: notes.hasPendingDeletedNote(id, userId),
      // A Note only moved here is no edit to keep: the deletion wins.
      hasPendingUpsert: notes.hasPendingUpsertNote(id, userId) && !notes.isOrderOnlyUpsert(id, userId),
    });
    if (decision === "defer-behind-local-upsert") {
      logger.debug(`[SYNC] Deferring delete ${id} behind local Note intent`);
      return;
    }
    if (decision === "preserve-local-delete") {
      watermark.markApplied(id, time);
      logger.debug(`[SYNC] Preserving fenced local delete after uncorrelated Realtime event: ${id}`);
      return;
    }
    if (notes.getNoteById(id, userId) !== undefined) {
      notes.deleteNote(id, { suppressSyncDeletion: true, syncUserId: userId });
      notes.clearPendingDeletedNote(id, userId);
    }
  }
  if (itemType === ITEM_TYPES.AI_PROMPT || itemType === null) {
    const prompts = stores.prompts();
    if (prompts.getPromptById(id, userId) !== undefined) prompts.deletePrompt(id, { suppressSyncDeletion: true, syncUserId: userId });
    prompts.clearPendingDeletedPrompt(id, userId);
  }
  watermark.markApplied(id, time);
  logger.info(`[SYNC] Applied delete: ${id}`);
}
