// An in-memory synced_items and devices table with the backend's conditional delete.
import type { DeleteFilter } from "../../sync/sync-deletes";
import type { SessionAnswer, SyncedItemRow, SyncManagerBackend } from "../../sync/sync-manager";

export function deleteFilterHolds(filter: DeleteFilter, row: { device_id?: string | null; updated_at?: string | null }): boolean {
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
  failUpserts: (() => unknown) | null = null;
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

  async upsertDevice(row: never) {
    this.devices.push(row);
    return { error: null };
  }

  async upsertSyncedItem(row: Omit<SyncedItemRow, "created_at" | "updated_at">) {
    this.upsertAttempts += 1;
    const failure = this.failUpserts?.();
    if (failure !== undefined) return { data: null, error: failure };
    const written = this.writeAs(row.device_id ?? "", row.id, row.user_id, row.type, JSON.parse(row.content));
    this.upserts.push(written);
    this.log.push(`upsert ${row.id}`);
    return { data: { ...written }, error: null };
  }

  async deleteSyncedItem(match: { id: string; userId: string; type: string }, filter: DeleteFilter) {
    this.log.push(`delete ${match.id}`);
    const row = this.rows.get(match.id);
    if (row === undefined || row.user_id !== match.userId || row.type !== match.type || !deleteFilterHolds(filter, row)) {
      return { data: [], error: null };
    }
    this.rows.delete(match.id);
    return { data: [{ id: row.id, updated_at: row.updated_at ?? null }], error: null };
  }

  async selectSyncedItem(id: string, userId: string) {
    const row = this.rows.get(id);
    return { data: row !== undefined && row.user_id === userId ? { ...row } : null, error: null };
  }
}
