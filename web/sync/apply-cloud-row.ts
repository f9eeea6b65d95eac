// Applying one cloud row to the local stores, for the initial sync, a change
// signal, and the row written back after an upload or a delete. A row behind a
// local intent waits; one that fails its schema is refused.
import { logger } from "../shell/diagnostics/logger";
import { parseCloudTimestamp } from "../stores/cloud-timestamps";
import { toCloudNoteMetadata } from "../stores/note-codecs";
import type { NoteMetadata } from "../stores/note-record";
import { ITEM_TYPES } from "../stores/ui-state";
import { getSyncStores } from "./local-stores";
import { localPromptHoldsOverCloud } from "./synced-items";
import { cloudVersionOf, type SyncedItemRow } from "./synced-items-api";
import { SyncedNotePayload, SyncedPromptPayload } from "./synced-payloads";

export type ApplyOutcome = "applied" | "unchanged" | "deferred" | "rejected";
const schemaMessage = (error: { issues: { message: string }[] }): string => error.issues.map((issue) => issue.message).join("; ");

export function applyCloudRow(row: SyncedItemRow, userId: string, options: { forceNoteApply?: boolean } = {}): ApplyOutcome {
  const payload: unknown = JSON.parse(row.content);
  const cloudCreatedAt = row.created_at || undefined;
  const cloudVersion = cloudVersionOf(row) ?? undefined;
  const stores = getSyncStores();

  if (row.type === ITEM_TYPES.SCRATCHPAD_NOTE) {
    const parsed = SyncedNotePayload.safeParse(payload);
    if (!parsed.success) {
      logger.warn(`[SYNC] Invalid scratchpad note schema: ${schemaMessage(parsed.error)}`);
      return "rejected";
    }
    const note = parsed.data;
    if (note.id !== row.id) {
      logger.warn(`[SYNC] Rejecting scratchpad note row ${row.id} with mismatched payload id ${note.id}`);
      return "rejected";
    }
    const notes = stores.notes();
    const edited = notes.hasPendingUpsertNote(note.id, userId) && !notes.isOrderOnlyUpsert(note.id, userId);
    if (notes.hasPendingDeletedNote(note.id, userId) || edited) {
      logger.debug(`[SYNC] Deferring scratchpad note ${note.id} behind local intent`);
      return "deferred";
    }
    const applied = notes.applyCloudNote(
      {
        id: note.id,
        timestamp: note.timestamp ?? 0,
        content: note.content,
        contentType: note.contentType,
        metadata: toCloudNoteMetadata(note.metadata as NoteMetadata | undefined),
        sortOrder: note.sortOrder,
        cloudUpdatedAt: cloudVersion,
      },
      userId,
      { force: options.forceNoteApply === true },
    );
    if (applied) {
      logger.info(`[SYNC] Applied scratchpad note: ${note.id}`);
      return "applied";
    }
    logger.debug(`[SYNC] Skipping scratchpad note ${note.id} - no changes`);
    return "unchanged";
  }

  if (row.type === ITEM_TYPES.AI_PROMPT) {
    const parsed = SyncedPromptPayload.safeParse(payload);
    if (!parsed.success) {
      logger.warn(`[SYNC] Invalid prompt schema: ${schemaMessage(parsed.error)}`);
      return "rejected";
    }
    const prompt = parsed.data;
    if (prompt.id !== row.id) {
      logger.warn(`[SYNC] Rejecting AI prompt row ${row.id} with mismatched payload id ${prompt.id}`);
      return "rejected";
    }
    const prompts = stores.prompts();
    if (prompts.hasPendingDeletedPrompt(prompt.id, userId)) {
      logger.debug(`[SYNC] Deferring prompt ${prompt.id} behind local deletion`);
      return "deferred";
    }
    const local = prompts.getPromptById(prompt.id, userId)?.metadata;
    const cloudTime = parseCloudTimestamp(cloudVersion);
    if (local !== undefined && cloudTime !== null && localPromptHoldsOverCloud(local, cloudTime)) {
      logger.debug(`[SYNC] Deferring older cloud prompt behind a newer local revision: ${prompt.id}`);
      return "deferred";
    }
    const applied = prompts.applyCloudPrompt(
      {
        id: prompt.id,
        description: prompt.description,
        content: prompt.content,
        sortOrder: prompt.sortOrder,
        templateId: prompt.templateId,
        createdAt: prompt.createdAt,
        updatedAt: prompt.updatedAt,
        cloudCreatedAt,
        cloudUpdatedAt: cloudVersion,
      },
      userId,
    );
    if (!applied) return "deferred";
    logger.info(`[SYNC] Applied prompt: ${prompt.id}`);
    return "applied";
  }
  return "rejected";
}
