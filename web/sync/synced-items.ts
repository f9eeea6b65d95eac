// The merge rule that settles, item by item, which side wins when sync starts,
// the page-wise read of a user's rows, the acknowledgement of a Note's upload,
// and the check that a read ran under the sync user's session.
import type { SupabaseClient } from "@supabase/supabase-js";
import { millisToCloudTimestamp, parseCloudTimestamp } from "../stores/cloud-timestamps";
import { serializeNoteForSync } from "../stores/note-codecs";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import type { SyncNotesStore } from "./local-stores";
import { isItemType } from "./sync-sequencing";
import { cloudVersionOf, type SyncedItemRow } from "./synced-items-api";
import type { SyncCloudPrompt } from "./synced-payloads";

interface SyncLocalNote {
  id: string;
  type: typeof ITEM_TYPES.SCRATCHPAD_NOTE;
  serializedContent: string;
  localTimestamp: number;
  cloudUpdatedAt?: string;
  /** Its pending upsert only moved it in the list. */
  orderOnly?: boolean;
}

/** A prompt's fields the merge rule compares, flattened out of its metadata. */
type SyncLocalPrompt = Omit<SyncCloudPrompt, "cloudCreatedAt"> & {
  type: typeof ITEM_TYPES.AI_PROMPT;
  /** False while a local edit has not reached the cloud. */
  isSynced?: boolean;
  /** Moved in the list since its last upload, its text unchanged. */
  orderUnsynced?: boolean;
};

export type SyncLocalItem = SyncLocalNote | SyncLocalPrompt;
/** "reorder-onto-cloud": the cloud's row is applied under the local order, which then goes up. */
type SyncDecision = "push-local" | "apply-cloud" | "delete-local" | "skip" | "reorder-onto-cloud";

const nanos = (value: unknown): bigint => parseCloudTimestamp(value) ?? 0n;
const cloudNanos = (row: Pick<SyncedItemRow, "updated_at" | "created_at">): bigint => nanos(cloudVersionOf(row));
export const hasText = (value: string | undefined): value is string => typeof value === "string" && value !== "";

/**
 * Whether a local prompt wins over a cloud version of it. Only server times are
 * compared with server times (the device's own clock may be off either way): a
 * prompt not yet acknowledged by the cloud, new or edited here, wins as a
 * Note's pending upsert does; a synced one wins only over an older row.
 */
export function localPromptHoldsOverCloud(local: Pick<SyncLocalPrompt, "cloudUpdatedAt" | "isSynced">, cloudVersion: bigint): boolean {
  if (!hasText(local.cloudUpdatedAt) || local.isSynced === false) return true;
  return nanos(local.cloudUpdatedAt) > cloudVersion;
}

/** A synced item the user only moved: its text is the synced one, its order still to go up. */
function onlyMoved(local: SyncLocalItem, pendingUpsertNoteIds: ReadonlySet<string>): boolean {
  if (!hasText(local.cloudUpdatedAt)) return false;
  if (local.type === ITEM_TYPES.SCRATCHPAD_NOTE) return local.orderOnly === true && pendingUpsertNoteIds.has(local.id);
  return local.orderUnsynced === true && local.isSynced !== false;
}

export function decideSyncAction(
  local: SyncLocalItem | null | undefined,
  cloud: SyncedItemRow | null | undefined,
  pendingUpsertNoteIds: ReadonlySet<string>,
): SyncDecision {
  const row = cloud ?? null;
  // A move never makes the local text win, nor brings back a row deleted elsewhere.
  if (local !== null && local !== undefined && onlyMoved(local, pendingUpsertNoteIds)) {
    if (row === null) return "delete-local";
    if (local.type === ITEM_TYPES.SCRATCHPAD_NOTE && row.content === local.serializedContent) return "apply-cloud";
    return "reorder-onto-cloud";
  }
  if (local?.type === ITEM_TYPES.SCRATCHPAD_NOTE && pendingUpsertNoteIds.has(local.id)) {
    return row !== null && row.content === local.serializedContent ? "apply-cloud" : "push-local";
  }
  if (local === null || local === undefined) return row === null ? "skip" : "apply-cloud";
  if (row === null) {
    if (local.type === ITEM_TYPES.AI_PROMPT) {
      if (!hasText(local.cloudUpdatedAt)) return "push-local";
      return local.isSynced === false ? "push-local" : "delete-local";
    }
    return hasText(local.cloudUpdatedAt) ? "delete-local" : "push-local";
  }
  if (local.type === ITEM_TYPES.AI_PROMPT) return localPromptHoldsOverCloud(local, cloudNanos(row)) ? "push-local" : "apply-cloud";
  if (hasText(local.cloudUpdatedAt)) {
    if (local.serializedContent !== row.content) return "apply-cloud";
    return cloudNanos(row) > nanos(local.cloudUpdatedAt) ? "apply-cloud" : "skip";
  }
  return (millisToCloudTimestamp(local.localTimestamp) ?? 0n) > cloudNanos(row) ? "push-local" : "apply-cloud";
}

export function assertCloudItemType(
  row: Pick<SyncedItemRow, "id" | "type">,
  expected?: ItemType | null,
): asserts row is SyncedItemRow & { type: ItemType } {
  if (!isItemType(row.type)) throw new Error(`Cloud item ${row.id} has unsupported type ${String(row.type)}`);
  if (expected !== undefined && expected !== null && row.type !== expected) {
    throw new Error(`Cloud item ${row.id} changed type from ${expected} to ${row.type}`);
  }
}

export async function fetchAllSyncedItems(readPage: (afterId: string | null) => Promise<SyncedItemRow[]>): Promise<SyncedItemRow[]> {
  const rows: SyncedItemRow[] = [];
  let lastId: string | null = null;
  for (;;) {
    const page = await readPage(lastId);
    if (page.length === 0) return rows;
    const pageLast: unknown = page[page.length - 1]?.id;
    if (typeof pageLast !== "string" || pageLast === "" || pageLast === lastId) {
      throw new Error("Synced item pagination did not advance");
    }
    rows.push(...page);
    lastId = pageLast;
  }
}

type NoteAcknowledgement = "delete-fence-advanced" | "upsert-cleared" | "local-intent-changed";

export function acknowledgeNoteUpsert(
  ack: { cloudTimestamp: string | null | undefined; itemId: string; serializedContent: string; userId: string },
  notes: SyncNotesStore,
): NoteAcknowledgement {
  const { cloudTimestamp, itemId, serializedContent, userId } = ack;
  const hasTimestamp = typeof cloudTimestamp === "string" && cloudTimestamp !== "";
  if (notes.hasPendingDeletedNote(itemId, userId)) {
    if (!hasTimestamp) throw new Error(`Supabase returned no timestamp for an in-flight deleted Note: ${itemId}`);
    if (!notes.advancePendingDeletedNoteFence(itemId, cloudTimestamp, userId)) {
      throw new Error(`Pending Note deletion changed before its upsert acknowledgement: ${itemId}`);
    }
    return "delete-fence-advanced";
  }
  if (!hasTimestamp) throw new Error(`Supabase returned no timestamp for an acknowledged Note upsert: ${itemId}`);
  return notes.clearPendingUpsertNote(itemId, serializedContent, userId, cloudTimestamp) ? "upsert-cleared" : "local-intent-changed";
}

export function acknowledgeMatchingNoteRow(row: SyncedItemRow, userId: string, notes: SyncNotesStore): boolean {
  if (row.type !== ITEM_TYPES.SCRATCHPAD_NOTE) return false;
  const note = notes.getNoteById(row.id, userId);
  if (note === undefined) return false;
  const serialized = serializeNoteForSync(note);
  if (serialized !== row.content) return false;
  return notes.clearPendingUpsertNote(row.id, serialized, userId, cloudVersionOf(row) ?? "");
}

/**
 * A call that went out without the sync user's session goes as the anonymous
 * key: the access rules then read nothing and delete nothing, which must not
 * pass for an empty table or a row already gone.
 */
export class SyncSessionError extends Error {
  readonly transient = true;
  constructor(userId: string, call: "read" | "delete" = "read") {
    super(`The signed-in session no longer belongs to sync user ${userId}; the cloud ${call} was not trusted`);
    this.name = "SyncSessionError";
  }
}

/** Throws unless the session's user (none when the answer failed) is the sync user. */
export async function assertSessionBelongsTo(
  userId: string,
  call: "read" | "delete",
  sessionUser: () => Promise<string | undefined>,
): Promise<void> {
  let user: string | undefined;
  try {
    user = await sessionUser();
  } catch {
    user = undefined;
  }
  if (user !== userId) throw new SyncSessionError(userId, call);
}

export const assertSessionUser = (client: SupabaseClient, userId: string): Promise<void> =>
  assertSessionBelongsTo(userId, "read", async () => {
    const { data, error } = await client.auth.getSession();
    return error ? undefined : data.session?.user?.id;
  });
