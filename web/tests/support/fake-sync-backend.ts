// An in-memory synced_items and devices table with the backend's conditional delete.
import type { DeleteFilter } from "../../sync/sync-deletes";
import type { SessionAnswer, SyncManagerBackend } from "../../sync/manager-backend";
import { SyncBackendError, type DeviceRow, type SyncedItemRow, type SyncedItemWrite } from "../../sync/synced-items-api";

function deleteFilterHolds(filter: DeleteFilter, row: { device_id?: string | null; updated_at?: string | null }): boolean {
  if (filter.kind === "equals") return row.device_id === filter.value;
  // Terms are "column.eq.value"; timestamps hold dots, so the value is the rest.
  return filter.expression.split(",").some((term) => {
    const column = term.slice(0, term.indexOf("."));
    return (row as Record<string, unknown>)[column] === term.slice(column.length + ".eq.".length);
  });
}

export class FakeSyncBackend implements SyncManagerBackend {
  session: SessionAnswer["session"] = null;
  readonly rows = new Map<string, SyncedItemRow>();
  readonly devices: unknown[] = [];
  readonly upserts: SyncedItemRow[] = [];
  readonly log: string[] = [];
  upsertAttempts = 0;
  /** Answers the HTTP status an upsert fails with, if any. */
  failUpserts: (() => number | undefined) | null = null;
  #clock = Date.UTC(2026, 0, 1);

  #stamp(): string {
    this.#clock += 1000;
    return new Date(this.#clock).toISOString();
  }

  writeAs(deviceId: string, id: string, userId: string, type: string, payload: unknown): SyncedItemRow {
    const stamp = this.#stamp();
    const row: SyncedItemRow = {
      id,
      user_id: userId,
      device_id: deviceId,
      type,
      content: JSON.stringify(payload),
      created_at: this.rows.get(id)?.created_at ?? stamp,
      updated_at: stamp,
    };
    this.rows.set(id, row);
    return row;
  }

  async getSession() {
    return { session: this.session, error: null };
  }

  async upsertDevice(row: DeviceRow) {
    this.devices.push(row);
  }

  async upsertSyncedItem(row: SyncedItemWrite) {
    this.upsertAttempts += 1;
    const status = this.failUpserts?.();
    if (status !== undefined) throw new SyncBackendError("Service Unavailable", status, undefined, null);
    const written = this.writeAs(row.device_id, row.id, row.user_id, row.type, JSON.parse(row.content));
    this.upserts.push(written);
    this.log.push(`upsert ${row.id}`);
    return { ...written };
  }

  async deleteSyncedItem({ id, userId, type, filter }: { id: string; userId: string; type: string; filter: DeleteFilter }) {
    this.log.push(`delete ${id}`);
    const row = this.rows.get(id);
    // Without the user's session the access rules match no row.
    if (this.session?.user.id !== userId) return [];
    if (row === undefined || row.user_id !== userId || row.type !== type || !deleteFilterHolds(filter, row)) return [];
    this.rows.delete(id);
    return [{ id: row.id, updated_at: row.updated_at ?? null }];
  }

  async readSyncedItem(id: string, userId: string) {
    if (this.session?.user.id !== userId) return null;
    const row = this.rows.get(id);
    return row !== undefined && row.user_id === userId ? { ...row } : null;
  }
}
