// The bidirectional pass when sync starts: read every row of the user, settle
// each item with the merge rule, apply the cloud's side locally, and push the
// local items the cloud lacks or has older in one batch.
import type { SupabaseClient } from "@supabase/supabase-js";
import { logger } from "../shell/diagnostics/logger";
import { serializeNoteForSync } from "../stores/note-codecs";
import { noteOwner } from "../stores/note-order";
import { ITEM_TYPES } from "../stores/ui-state";
import { getSyncStores } from "./local-stores";
import {
  acknowledgeMatchingNoteRow,
  acknowledgeNoteUpsert,
  assertCloudItemType,
  assertSessionUser,
  decideSyncAction,
  fetchAllSyncedItems,
  hasText,
  type SyncLocalItem,
} from "./synced-items";
import { cloudVersionOf, readSyncedItemsPage, upsertSyncedItems, type SyncedItemRow, type SyncedItemWrite } from "./synced-items-api";
import { toCloudPrompt, type SyncPrompt } from "./synced-payloads";

function promptLocalItem(prompt: SyncPrompt): SyncLocalItem {
  return {
    id: prompt.id,
    type: ITEM_TYPES.AI_PROMPT,
    description: prompt.description,
    content: prompt.content,
    sortOrder: prompt.sortOrder,
    templateId: prompt.metadata?.templateId,
    createdAt: prompt.metadata?.createdAt,
    updatedAt: prompt.metadata?.updatedAt,
    cloudUpdatedAt: prompt.metadata?.cloudUpdatedAt,
    isSynced: prompt.metadata?.isSynced,
    orderUnsynced: prompt.metadata?.orderUnsynced,
  };
}

function lenientTemplateId(row: SyncedItemRow): string | null {
  try {
    const value: unknown = JSON.parse(row.content);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
    const { id, description, content, templateId } = value as Record<string, unknown>;
    if (typeof id !== "string" || typeof description !== "string" || typeof content !== "string") return null;
    return typeof templateId === "string" && templateId !== "" ? templateId : null;
  } catch {
    return null;
  }
}

const sortKey = (row: SyncedItemRow): string => row.updated_at || row.created_at || "";

interface NotePush {
  kind: "note";
  syncId: string;
  id: string;
  serialized: string;
}
interface PromptPush {
  kind: "prompt";
  syncId: string;
  id: string;
  json: string;
}
type Push = NotePush | PromptPush;

type ApplySyncedRow = (row: SyncedItemRow) => Promise<unknown> | unknown;

/** An item only moved here: its cloud row is applied under the local order, which then goes up. */
interface OrderPush {
  kind: "note" | "prompt";
  syncId: string;
  id: string;
}

/** What the merge rule settled for every item: rows to apply, local deletions, and local items to push. */
interface InitialSyncPlan {
  applyList: SyncedItemRow[];
  noteDeletions: string[];
  promptDeletions: string[];
  pushes: Push[];
  orderPushes: OrderPush[];
}

async function readCloudRows(client: SupabaseClient, userId: string, assertCurrent: () => void): Promise<SyncedItemRow[]> {
  let cloudRows: SyncedItemRow[];
  try {
    cloudRows = await fetchAllSyncedItems(async (afterId) => {
      assertCurrent();
      // Without the user's session the library sends the anonymous key, and the
      // access rules answer an empty page: that must not read as "no rows".
      await assertSessionUser(client, userId);
      const page = await readSyncedItemsPage(client, userId, afterId);
      await assertSessionUser(client, userId);
      assertCurrent();
      return page;
    });
  } catch (error) {
    logger.error("[SYNC] Failed to fetch cloud items:", error);
    throw error;
  }
  assertCurrent();
  for (const row of cloudRows) assertCloudItemType(row);
  return cloudRows;
}

/** The user's and unowned Notes, and the prompts the user owns (built-in and unowned ones take no part). */
function collectLocalItems(userId: string): { localItems: SyncLocalItem[]; promptRecords: Map<string, SyncPrompt> } {
  const stores = getSyncStores();
  const localItems: SyncLocalItem[] = [];
  const promptRecords = new Map<string, SyncPrompt>();
  for (const note of stores.notes().getNotesForSync(userId)) {
    localItems.push({
      id: note.id,
      type: ITEM_TYPES.SCRATCHPAD_NOTE,
      serializedContent: serializeNoteForSync(note),
      localTimestamp: note.timestamp,
      cloudUpdatedAt: note.metadata?.cloudUpdatedAt,
      orderOnly: stores.notes().isOrderOnlyUpsert(note.id, userId),
    });
  }
  for (const prompt of stores.prompts().getPrompts(userId)) {
    if (!stores.isPromptOwnedBy(prompt, userId)) continue;
    promptRecords.set(prompt.id, prompt);
    localItems.push(promptLocalItem(prompt));
  }
  return { localItems, promptRecords };
}

function planInitialSync(cloudRows: SyncedItemRow[], userId: string): InitialSyncPlan {
  const stores = getSyncStores();
  const { localItems, promptRecords } = collectLocalItems(userId);
  const deletedNoteIds = new Set(stores.notes().getPendingDeletedNoteIds(userId));
  const deletedPromptIds = new Set(stores.prompts().getPendingDeletedPromptIds(userId));
  const pendingUpserts = new Set(stores.notes().getPendingUpsertNoteIds(userId));
  const rows = cloudRows.filter((row) =>
    row.type === ITEM_TYPES.SCRATCHPAD_NOTE ? !deletedNoteIds.has(row.id) : !deletedPromptIds.has(row.id),
  );
  if (rows.length !== cloudRows.length) {
    logger.info(`[SYNC] Skipped ${cloudRows.length - rows.length} cloud item(s) with pending local deletion`);
  }

  const byId = new Map<string, SyncedItemRow>();
  const byTemplate = new Map<string, SyncedItemRow>();
  for (const row of rows) {
    byId.set(row.id, row);
    if (row.type !== ITEM_TYPES.AI_PROMPT) continue;
    const templateId = lenientTemplateId(row);
    if (templateId !== null) byTemplate.set(templateId, row);
  }

  const matched = new Set<SyncedItemRow>();
  const plan: InitialSyncPlan = { applyList: [], noteDeletions: [], promptDeletions: [], pushes: [], orderPushes: [] };
  for (const local of localItems) {
    let row = byId.get(local.id) ?? null;
    if (row !== null) assertCloudItemType(row, local.type);
    else if (local.type === ITEM_TYPES.AI_PROMPT && hasText(local.templateId)) row = byTemplate.get(local.templateId) ?? null;
    if (row !== null) matched.add(row);
    const decision = decideSyncAction(local, row, pendingUpserts);
    if (decision === "apply-cloud" && row !== null) plan.applyList.push(row);
    else if (decision === "reorder-onto-cloud" && row !== null) {
      plan.applyList.push(row);
      plan.orderPushes.push({ kind: local.type === ITEM_TYPES.SCRATCHPAD_NOTE ? "note" : "prompt", syncId: row.id, id: local.id });
    } else if (decision === "delete-local") {
      (local.type === ITEM_TYPES.SCRATCHPAD_NOTE ? plan.noteDeletions : plan.promptDeletions).push(local.id);
    } else if (decision === "push-local") {
      const syncId = row?.id ?? local.id;
      if (local.type === ITEM_TYPES.SCRATCHPAD_NOTE) {
        plan.pushes.push({ kind: "note", syncId, id: local.id, serialized: local.serializedContent });
      } else {
        const json = JSON.stringify(toCloudPrompt(promptRecords.get(local.id)!, syncId));
        plan.pushes.push({ kind: "prompt", syncId, id: local.id, json });
      }
    }
  }
  for (const row of rows) if (!matched.has(row)) plan.applyList.push(row);
  plan.applyList.sort((a, b) => (sortKey(a) < sortKey(b) ? -1 : sortKey(a) > sortKey(b) ? 1 : 0));
  return plan;
}

async function applyCloudSide(plan: InitialSyncPlan, userId: string, applyRow: ApplySyncedRow, assertCurrent: () => void): Promise<void> {
  const stores = getSyncStores();
  const notes = () => stores.notes();
  for (const row of plan.applyList) {
    assertCurrent();
    try {
      acknowledgeMatchingNoteRow(row, userId, notes());
      await applyRow(row);
    } catch (error) {
      logger.error(`[SYNC] Error applying cloud item ${row.id}:`, error);
      throw error;
    }
  }
  logger.info(`[SYNC] Applied ${plan.applyList.length} cloud items locally`);

  let deletedNotes = 0;
  for (const id of plan.noteDeletions) {
    assertCurrent();
    if (new Set(notes().getPendingUpsertNoteIds(userId)).has(id) && !notes().isOrderOnlyUpsert(id, userId)) {
      logger.info(`[SYNC] Preserved locally edited Note during snapshot deletion: ${id}`);
      continue;
    }
    notes().deleteNote(id, { suppressSyncDeletion: true, syncUserId: userId });
    notes().clearPendingDeletedNote(id, userId);
    deletedNotes++;
  }
  if (deletedNotes > 0) logger.info(`[SYNC] Applied ${deletedNotes} cloud Note deletion(s) locally`);

  for (const id of plan.promptDeletions) {
    assertCurrent();
    if (stores.prompts().deletePrompt(id, { suppressSyncDeletion: true, syncUserId: userId })) {
      logger.info(`[SYNC] Applied cloud prompt deletion locally: ${id}`);
    }
  }
}

export async function runInitialSync(
  client: SupabaseClient,
  userId: string,
  deviceId: string,
  applyRow: ApplySyncedRow,
  assertCurrent: () => void,
): Promise<void> {
  logger.info("[SYNC] Starting bidirectional initial sync");
  assertCurrent();
  const plan = planInitialSync(await readCloudRows(client, userId, assertCurrent), userId);
  await applyCloudSide(plan, userId, applyRow, assertCurrent);
  const pushes = [...plan.pushes, ...orderPushesAfterApply(plan.orderPushes, userId)];
  if (pushes.length > 0) await pushLocalItems(client, userId, deviceId, pushes, applyRow, assertCurrent);
  logger.info("[SYNC] Bidirectional initial sync complete");
}

/** The moved items as they stand once their rows are applied: the cloud's text under the local order. */
function orderPushesAfterApply(orderPushes: OrderPush[], userId: string): Push[] {
  const stores = getSyncStores();
  const pushes: Push[] = [];
  for (const { kind, syncId, id } of orderPushes) {
    if (kind === "note") {
      const note = stores.notes().getNoteById(id, userId);
      if (note !== undefined && stores.notes().isOrderOnlyUpsert(id, userId)) {
        pushes.push({ kind, syncId, id, serialized: serializeNoteForSync(note) });
      }
      continue;
    }
    // Matched by template, the prompt now goes by the row's id.
    const prompt = stores.prompts().getPromptById(syncId, userId) ?? stores.prompts().getPromptById(id, userId);
    if (prompt !== undefined && prompt.metadata?.orderUnsynced === true && stores.isPromptOwnedBy(prompt, userId)) {
      pushes.push({ kind, syncId, id: prompt.id, json: JSON.stringify(toCloudPrompt(prompt, syncId)) });
    }
  }
  return pushes;
}

function promptStillPushable(push: PromptPush, userId: string): boolean {
  const stores = getSyncStores();
  const prompt = stores.prompts().getPromptById(push.id, userId);
  if (prompt === undefined || !stores.isPromptOwnedBy(prompt, userId)) return false;
  return JSON.stringify(toCloudPrompt(prompt, push.syncId)) === push.json;
}

async function pushLocalItems(
  client: SupabaseClient,
  userId: string,
  deviceId: string,
  pushes: Push[],
  applyRow: ApplySyncedRow,
  assertCurrent: () => void,
): Promise<void> {
  const stores = getSyncStores();
  const notes = () => stores.notes();

  // Notes are durable on disk before the cloud is told about them.
  await stores.flushNotes();
  assertCurrent();
  const notePushes: NotePush[] = [];
  for (const push of pushes) {
    if (push.kind !== "note") continue;
    const note = notes().getNoteById(push.id, userId);
    if (note === undefined) continue;
    const serialized = serializeNoteForSync(note);
    const current = notes().isPendingUpsertCurrent(push.id, serialized, userId);
    const untouched =
      !notes().hasPendingDeletedNote(push.id, userId) &&
      !notes().hasPendingUpsertNote(push.id, userId) &&
      noteOwner(note) === userId &&
      serialized === push.serialized;
    if (current || untouched) notePushes.push({ ...push, serialized });
  }
  const promptCandidates = pushes.filter((push): push is PromptPush => push.kind === "prompt");
  const promptPushes = promptCandidates.filter((push) => promptStillPushable(push, userId));
  if (promptPushes.length !== promptCandidates.length) {
    logger.info(`[SYNC] Skipped ${promptCandidates.length - promptPushes.length} stale local prompt push(es) after revalidation`);
  }

  const kept: Push[] = [...promptPushes, ...notePushes];
  if (kept.length === 0) {
    logger.info("[SYNC] Skipped stale local Note push(es) after persistence revalidation");
    return;
  }

  const writes: SyncedItemWrite[] = kept.map((push) => ({
    id: push.syncId,
    user_id: userId,
    device_id: deviceId,
    type: push.kind === "note" ? ITEM_TYPES.SCRATCHPAD_NOTE : ITEM_TYPES.AI_PROMPT,
    content: push.kind === "note" ? push.serialized : push.json,
  }));
  let written: SyncedItemRow[];
  try {
    written = await upsertSyncedItems(client, writes);
  } catch (error) {
    logger.error("[SYNC] Failed to push local items:", error);
    throw error;
  }

  const bySyncId = new Map(kept.map((push) => [push.syncId, push]));
  for (const row of written) {
    const push = bySyncId.get(row.id);
    if (push === undefined) continue;
    assertCloudItemType(row, push.kind === "note" ? ITEM_TYPES.SCRATCHPAD_NOTE : ITEM_TYPES.AI_PROMPT);
    if (push.kind === "note") {
      acknowledgeNoteUpsert({ cloudTimestamp: cloudVersionOf(row), itemId: push.id, serializedContent: push.serialized, userId }, notes());
    } else if (row.content === push.json) {
      stores.prompts().markPromptSynced(push.id, push.json, userId, cloudVersionOf(row) ?? "", push.syncId);
    }
  }

  assertCurrent();
  for (const row of written) {
    assertCurrent();
    const push = bySyncId.get(row.id);
    if (push?.kind === "prompt" && !promptStillPushable(push, userId)) {
      logger.info(`[SYNC] Skipped stale prompt acknowledgement after local revalidation: ${row.id}`);
      continue;
    }
    try {
      await applyRow(row);
    } catch (error) {
      logger.error(`[SYNC] Error applying pushed item ${row.id}:`, error);
      throw error;
    }
  }
  logger.info(`[SYNC] Pushed ${written.length} local items to cloud`);
}
