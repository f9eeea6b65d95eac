// The table calls of sync. The table API leaves the HTTP status on the
// response, not on its error; it is copied onto the thrown error so the retry
// rules can tell a 503 from a 409.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { ItemType } from "../stores/ui-state";
import type { DeleteFilter } from "./sync-deletes";

export const SYNCED_ITEMS_TABLE = "synced_items";
const DEVICES_TABLE = "devices";
export const SYNC_PAGE_SIZE = 1000;

export interface SyncedItemRow {
  id: string;
  user_id: string;
  device_id: string | null;
  type: string;
  content: string;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface SyncedItemWrite {
  id: string;
  user_id: string;
  device_id: string;
  type: ItemType;
  content: string;
}

export interface DeviceRow {
  device_id: string;
  user_id: string;
  name: string;
  platform: string;
  last_sync_at: string;
}

export class SyncBackendError extends Error {
  readonly status: number | undefined;
  readonly code: string | undefined;
  readonly details: unknown;

  constructor(message: string, status: number | undefined, code: string | undefined, details: unknown) {
    super(message);
    this.name = "SyncBackendError";
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

interface TableAnswer<T> {
  data: T | null;
  error: { message?: string; code?: string; details?: unknown } | null;
  status: number;
}

function unwrap<T>(answer: TableAnswer<T>): T | null {
  if (answer.error !== null && answer.error !== undefined) {
    const { message, code, details } = answer.error;
    throw new SyncBackendError(message || `Backend request failed with status ${answer.status}`, answer.status, code || undefined, details);
  }
  return answer.data;
}

/** One page of the user's rows by id, after `afterId` when given. Our own retry policy applies, not the library's. */
export async function readSyncedItemsPage(client: SupabaseClient, userId: string, afterId: string | null): Promise<SyncedItemRow[]> {
  let query = client.from(SYNCED_ITEMS_TABLE).select("*").eq("user_id", userId);
  if (afterId !== null) query = query.gt("id", afterId);
  const answer = await query.order("id", { ascending: true }).limit(SYNC_PAGE_SIZE).retry(false);
  return (unwrap(answer as TableAnswer<SyncedItemRow[]>) ?? []) as SyncedItemRow[];
}

export async function readSyncedItem(client: SupabaseClient, id: string, userId: string): Promise<SyncedItemRow | null> {
  const answer = await client.from(SYNCED_ITEMS_TABLE).select("*").eq("id", id).eq("user_id", userId).maybeSingle().retry(false);
  return (unwrap(answer as TableAnswer<SyncedItemRow>) ?? null) as SyncedItemRow | null;
}

export async function upsertSyncedItems(client: SupabaseClient, rows: SyncedItemWrite[]): Promise<SyncedItemRow[]> {
  const answer = await client.from(SYNCED_ITEMS_TABLE).upsert(rows, { onConflict: "id" }).select("*");
  return (unwrap(answer as TableAnswer<SyncedItemRow[]>) ?? []) as SyncedItemRow[];
}

export async function upsertSyncedItem(client: SupabaseClient, row: SyncedItemWrite): Promise<SyncedItemRow | null> {
  const answer = await client.from(SYNCED_ITEMS_TABLE).upsert(row, { onConflict: "id" }).select("*").maybeSingle();
  return (unwrap(answer as TableAnswer<SyncedItemRow>) ?? null) as SyncedItemRow | null;
}

/** Deletes the row only while the filter holds; answers the rows it deleted (none or one). */
export async function deleteSyncedItemWhere(
  client: SupabaseClient,
  target: { id: string; userId: string; type: ItemType; filter: DeleteFilter },
): Promise<{ id: string; updated_at: string | null }[]> {
  let query = client.from(SYNCED_ITEMS_TABLE).delete().eq("id", target.id).eq("user_id", target.userId).eq("type", target.type);
  query = target.filter.kind === "equals" ? query.eq(target.filter.column, target.filter.value) : query.or(target.filter.expression);
  const answer = await query.select("id, updated_at");
  return (unwrap(answer as TableAnswer<{ id: string; updated_at: string | null }[]>) ?? []) as { id: string; updated_at: string | null }[];
}

export async function upsertDevice(client: SupabaseClient, row: DeviceRow): Promise<void> {
  const answer = await client.from(DEVICES_TABLE).upsert(row, { onConflict: "device_id" });
  unwrap(answer as TableAnswer<unknown>);
}

/** The cloud version of a row: its last write, else its creation. */
export const cloudVersionOf = (row: Pick<SyncedItemRow, "updated_at" | "created_at">): string | null => row.updated_at || row.created_at || null;
