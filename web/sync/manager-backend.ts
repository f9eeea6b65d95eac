// The backend calls the sync manager makes, behind one small interface so a
// test can stand a fake table in for the hosted one.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { ItemType } from "../stores/ui-state";
import type { DeleteFilter } from "./sync-deletes";
import { assertSessionBelongsTo } from "./synced-items";
import {
  deleteSyncedItemWhere,
  readSyncedItem,
  upsertDevice,
  upsertSyncedItem,
  type DeviceRow,
  type SyncedItemRow,
  type SyncedItemWrite,
} from "./synced-items-api";

export interface SessionAnswer {
  session: { user: { id: string } } | null;
  error: unknown;
}

/** The backend operations the manager needs; a failed call throws with its HTTP status. */
export interface SyncManagerBackend {
  getSession(): Promise<SessionAnswer>;
  upsertDevice(row: DeviceRow): Promise<void>;
  upsertSyncedItem(row: SyncedItemWrite): Promise<SyncedItemRow | null>;
  deleteSyncedItem(target: {
    id: string;
    userId: string;
    type: ItemType;
    filter: DeleteFilter;
  }): Promise<{ id: string; updated_at: string | null }[]>;
  readSyncedItem(id: string, userId: string): Promise<SyncedItemRow | null>;
}

export const assertSessionOf = (backend: SyncManagerBackend, userId: string): Promise<void> =>
  assertSessionBelongsTo(userId, "delete", async () => {
    const { session, error } = await backend.getSession();
    return error ? undefined : session?.user.id;
  });

export function createSupabaseSyncBackend(client: SupabaseClient): SyncManagerBackend {
  return {
    getSession: async () => {
      const { data, error } = await client.auth.getSession();
      return { session: data.session, error };
    },
    upsertDevice: (row) => upsertDevice(client, row),
    upsertSyncedItem: (row) => upsertSyncedItem(client, row),
    deleteSyncedItem: (target) => deleteSyncedItemWhere(client, target),
    readSyncedItem: (id, userId) => readSyncedItem(client, id, userId),
  };
}
