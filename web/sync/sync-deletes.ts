// Conditional cloud deletes: the filter that keeps a delete from removing a row
// another device changed, and what to do when it removed nothing.
import { parseCloudTimestamp } from "../stores/cloud-timestamps";

export type DeleteFilter = { kind: "equals"; column: "device_id"; value: string } | { kind: "or"; expression: string };

function assertPostgrestSafe(value: string | null | undefined, what: string): asserts value is string {
  if (typeof value !== "string" || value === "" || /[(),]/.test(value)) {
    throw new Error(`${what} is not safe for a PostgREST filter`);
  }
}

export function buildDeleteFilter(fence: string | null | undefined, deviceId: string): DeleteFilter {
  assertPostgrestSafe(deviceId, "Device ID");
  if (fence === null || fence === undefined) return { kind: "equals", column: "device_id", value: deviceId };
  assertPostgrestSafe(fence, "Cloud timestamp");
  return { kind: "or", expression: `updated_at.eq.${fence},device_id.eq.${deviceId}` };
}

export function countDeletedRows(n: unknown): "deleted" | "already-absent" {
  if (n === 0) return "already-absent";
  if (n === 1) return "deleted";
  throw new Error(`Unexpected synced item delete row count: ${String(n)}`);
}

export interface ConditionalDeleteOperations<Row extends { type?: unknown }> {
  assertCurrent(): void;
  clearPendingDelete(): boolean;
  fetchCurrentRow(): Promise<Row | null>;
  validateCurrentRow(row: Row): void;
  applyCurrentRow(row: Row): Promise<unknown> | unknown;
  getCurrentRowCloudUpdatedAt(row: Row): string | null | undefined;
  expectedCloudUpdatedAt: string | null | undefined;
  expectedItemType: string;
}

export type ConditionalDeleteResult = "deleted" | "already-absent" | "newer-row-applied" | "local-intent-changed";

export async function reconcileConditionalDelete<Row extends { type?: unknown }>(
  deletedRows: number,
  operations: ConditionalDeleteOperations<Row>,
): Promise<ConditionalDeleteResult> {
  const counted = countDeletedRows(deletedRows);
  operations.assertCurrent();
  if (counted === "deleted") return operations.clearPendingDelete() ? "deleted" : "local-intent-changed";

  const row = await operations.fetchCurrentRow();
  operations.assertCurrent();
  if (row !== null && row !== undefined) {
    if (row.type !== operations.expectedItemType) {
      throw new Error(`Supabase returned a cloud row with type ${String(row.type)} instead of ${operations.expectedItemType}`);
    }
    operations.validateCurrentRow(row);
    const fence = operations.expectedCloudUpdatedAt;
    if (fence !== null && fence !== undefined) {
      const fenceTime = parseCloudTimestamp(fence);
      const rowTime = parseCloudTimestamp(operations.getCurrentRowCloudUpdatedAt(row));
      if (fenceTime === null || rowTime === null || rowTime <= fenceTime) {
        throw new Error("Supabase returned a cloud row that is not newer than the delete fence");
      }
    }
  }
  if (!operations.clearPendingDelete()) return "local-intent-changed";
  if (row !== null && row !== undefined) {
    await operations.applyCurrentRow(row);
    return "newer-row-applied";
  }
  return "already-absent";
}

interface PromptFenceStore {
  hasPendingDeletedPrompt(id: string, ownerId: string): boolean;
  advancePendingDeletedPromptFence(id: string, fence: string, ownerId: string): boolean;
}

export function acknowledgePromptUpsert(
  { cloudTimestamp, itemId, userId }: { cloudTimestamp: string | null | undefined; itemId: string; userId: string },
  prompts: PromptFenceStore,
): "no-pending-delete" | "delete-fence-advanced" {
  if (!prompts.hasPendingDeletedPrompt(itemId, userId)) return "no-pending-delete";
  if (cloudTimestamp === null || cloudTimestamp === undefined || cloudTimestamp === "") {
    throw new Error(`Supabase returned no timestamp for an in-flight deleted prompt: ${itemId}`);
  }
  if (!prompts.advancePendingDeletedPromptFence(itemId, cloudTimestamp, userId)) {
    throw new Error(`Pending prompt deletion changed before its upsert acknowledgement: ${itemId}`);
  }
  return "delete-fence-advanced";
}
