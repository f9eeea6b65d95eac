import { afterEach, describe, expect, it, vi } from "vitest";
import type { SyncIdentity } from "../../sync/sync-sequencing";
import {
  acknowledgePromptUpsert,
  buildDeleteFilter,
  countDeletedRows,
  reconcileConditionalDelete,
  type ConditionalDeleteOperations,
} from "../../sync/sync-deletes";
import {
  createRetryScheduler,
  enableRetryDelay,
  isTransientSyncError,
  MAX_RETRY_AFTER_MS,
  noteRetryAfter,
  parseRetryAfter,
  replayAfterEnable,
  resetRetryAfterForTests,
  retryDelay,
} from "../../sync/sync-retry";
import { SyncBackendError } from "../../sync/synced-items-api";
import { SyncSessionError } from "../../sync/synced-items";

afterEach(() => void vi.useRealTimers());

const NOW = Date.UTC(2026, 3, 1, 12, 0, 0);

describe("isTransientSyncError", () => {
  it.each([
    ["a 503 from the table API", new SyncBackendError("Service Unavailable", 503, undefined, null), true],
    ["status 0 (no answer)", { status: 0, message: "FetchError" }, true],
    ["a 409 conflict", new SyncBackendError("duplicate key", 409, "23505", null), false],
    ["a 429 (too many requests)", new SyncBackendError("Too Many Requests", 429, undefined, null), true],
    ["a 408 (request timeout)", new SyncBackendError("Request Timeout", 408, undefined, null), true],
    ["the auth API's 429", Object.assign(new Error("Request rate limit reached"), { name: "AuthApiError", status: 429 }), true],
    ["a 401", new SyncBackendError("Invalid API key", 401, undefined, null), false],
    ["a 403", new SyncBackendError("permission denied", 403, "42501", null), false],
    ["Failed to fetch", new TypeError("Failed to fetch"), true],
    ["Load failed", new TypeError("Load failed"), true],
    ["ECONNRESET", Object.assign(new Error("socket hang up"), { code: "ECONNRESET" }), true],
    ["the readiness time-out", new Error("Realtime Postgres Changes was not ready after 15000ms"), true],
    ["a lost channel", new Error("Realtime subscription failed: CLOSED"), true],
    ["a schema error", new Error("Supabase returned an invalid scratchpad-note row: n1"), false],
    ["an obsolete intent", new Error("Sync enable belongs to an obsolete auth intent"), false],
    ["a session that is not the sync user's", new SyncSessionError("u1"), true],
    ["a plain text", "network request failed", true],
  ])("%s → %s", (_name, error, expected) => {
    expect(isTransientSyncError(error)).toBe(expected);
  });

  it.each([
    ["delta-seconds", "120", 120_000],
    ["an HTTP date", new Date(NOW + 30_000).toUTCString(), 30_000],
    ["a date already past", new Date(NOW - 5_000).toUTCString(), 0],
    ["no header", null, null],
    ["garbage", "soon", null],
  ])("Retry-After as %s", (_name, value, expected) => {
    expect(parseRetryAfter(value, NOW)).toBe(expected);
  });

  it("a retry waits out Retry-After, up to its bound, and only after an answer that asks for a back-off", () => {
    resetRetryAfterForTests();
    const answer = (status: number, retryAfter: string) => ({ status, headers: new Headers({ "Retry-After": retryAfter }) });
    noteRetryAfter(answer(200, "60"), NOW);
    expect(retryDelay(1000, NOW)).toBe(1000);
    noteRetryAfter(answer(429, "60"), NOW);
    expect([retryDelay(1000, NOW), retryDelay(90_000, NOW), retryDelay(1000, NOW + 60_000)]).toEqual([60_000, 90_000, 1000]);
    noteRetryAfter(answer(503, "86400"), NOW);
    expect(retryDelay(1000, NOW)).toBe(MAX_RETRY_AFTER_MS);
    resetRetryAfterForTests();
  });

  it("enable retries wait 1000, 3000, 5000, then 5000", () => {
    expect([1, 2, 3, 7].map(enableRetryDelay)).toEqual([1000, 3000, 5000, 5000]);
    expect(() => enableRetryDelay(0)).toThrow("Initial sync retry attempt must be a positive integer");
  });
});

describe("mutation retry scheduler", () => {
  const identity: SyncIdentity = { userId: "u1", deviceId: "d1", intentGeneration: 1 };

  it("retries at most three times, at 1000, 3000 and 10000 ms, with one timer armed", async () => {
    vi.useFakeTimers();
    const firedAt: number[] = [];
    const start = Date.now();
    const retry = vi.fn(async () => {
      firedAt.push(Date.now() - start);
      return true;
    });
    const scheduler = createRetryScheduler({
      isCurrent: () => true,
      retry,
      setTimer: (callback, ms) => setTimeout(callback, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      onError: () => undefined,
    });
    scheduler.schedule(identity);
    scheduler.schedule({ ...identity });
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(firedAt).toEqual([1000, 4000, 14000]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops when the work is done or the identity is no longer current; cancel disarms", async () => {
    vi.useFakeTimers();
    let current = true;
    const retry = vi.fn(async () => false);
    const scheduler = createRetryScheduler({
      isCurrent: () => current,
      retry,
      setTimer: (callback, ms) => setTimeout(callback, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      onError: () => undefined,
    });
    scheduler.schedule(identity);
    await vi.advanceTimersByTimeAsync(20000);
    expect(retry).toHaveBeenCalledTimes(1);
    scheduler.schedule(identity);
    scheduler.cancel();
    await vi.advanceTimersByTimeAsync(20000);
    expect(retry).toHaveBeenCalledTimes(1);
    scheduler.schedule(identity);
    current = false;
    await vi.advanceTimersByTimeAsync(20000);
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("replays after an enable only while still wanted; an enable failure propagates", async () => {
    const retryPending = vi.fn(async () => undefined);
    await replayAfterEnable({ trackedEnable: Promise.resolve(), shouldRetryPending: () => false, retryPending });
    expect(retryPending).not.toHaveBeenCalled();
    await replayAfterEnable({ trackedEnable: Promise.resolve(), shouldRetryPending: () => true, retryPending });
    expect(retryPending).toHaveBeenCalledTimes(1);
    await expect(
      replayAfterEnable({ trackedEnable: Promise.reject(new Error("enable")), shouldRetryPending: () => true, retryPending }),
    ).rejects.toThrow("enable");
  });
});

describe("conditional deletes", () => {
  it("builds the fenced and the device-only filters", () => {
    expect(buildDeleteFilter(null, "dev-1")).toEqual({ kind: "equals", column: "device_id", value: "dev-1" });
    expect(buildDeleteFilter("2026-01-01T00:00:00.123456+00:00", "dev-1")).toEqual({
      kind: "or",
      expression: "updated_at.eq.2026-01-01T00:00:00.123456+00:00,device_id.eq.dev-1",
    });
  });

  it.each([
    ["an empty device id", null, "", "Device ID is not safe for a PostgREST filter"],
    ["a comma in the device id", null, "d,1", "Device ID is not safe for a PostgREST filter"],
    ["a parenthesis in the device id", "2026-01-01", "d)", "Device ID is not safe for a PostgREST filter"],
    ["an empty fence", "", "dev-1", "Cloud timestamp is not safe for a PostgREST filter"],
    ["a comma in the fence", "2026,device_id.neq.x", "dev-1", "Cloud timestamp is not safe for a PostgREST filter"],
    ["a parenthesis in the fence", "or(id.neq.x)", "dev-1", "Cloud timestamp is not safe for a PostgREST filter"],
  ])("refuses %s", (_name, fence, device, message) => {
    expect(() => buildDeleteFilter(fence, device)).toThrow(message);
  });

  it("counts only 0 or 1 deleted rows", () => {
    expect(countDeletedRows(0)).toBe("already-absent");
    expect(countDeletedRows(1)).toBe("deleted");
    for (const n of [2, -1, 0.5, Number.NaN]) expect(() => countDeletedRows(n)).toThrow("Unexpected synced item delete row count");
  });

  type Row = { id: string; type: string; updated_at: string };
  const fence = "2026-01-01T00:00:00.000001+00:00";
  const ops = (row: Row | null, cleared = true): ConditionalDeleteOperations<Row> & { applied: Row[] } => {
    const applied: Row[] = [];
    return {
      applied,
      assertCurrent: () => undefined,
      clearPendingDelete: () => cleared,
      fetchCurrentRow: async () => row,
      validateCurrentRow: () => undefined,
      applyCurrentRow: (r) => void applied.push(r),
      getCurrentRowCloudUpdatedAt: (r) => r.updated_at,
      expectedCloudUpdatedAt: fence,
      expectedItemType: "scratchpad-note",
    };
  };
  const newer: Row = { id: "n1", type: "scratchpad-note", updated_at: "2026-01-01T00:00:00.000002+00:00" };

  it.each([
    ["a deleted row", 1, null, true, "deleted"],
    ["a deleted row whose local intent changed", 1, null, false, "local-intent-changed"],
    ["a row already gone", 0, null, true, "already-absent"],
    ["a newer row kept by the fence", 0, newer, true, "newer-row-applied"],
    ["a newer row while the local intent changed", 0, newer, false, "local-intent-changed"],
  ] as const)("%s → %s", async (_name, count, row, cleared, expected) => {
    const operations = ops(row, cleared);
    await expect(reconcileConditionalDelete(count, operations)).resolves.toBe(expected);
    expect(operations.applied).toEqual(expected === "newer-row-applied" ? [newer] : []);
  });

  it("refuses a surviving row that is not newer than the fence, or of another type", async () => {
    await expect(reconcileConditionalDelete(0, ops({ ...newer, updated_at: fence }))).rejects.toThrow(
      "Supabase returned a cloud row that is not newer than the delete fence",
    );
    await expect(reconcileConditionalDelete(0, ops({ ...newer, type: "ai-prompt" }))).rejects.toThrow(
      "Supabase returned a cloud row with type ai-prompt instead of scratchpad-note",
    );
  });

  it("a prompt upsert acknowledgement advances a pending deletion's fence", () => {
    const store = { hasPendingDeletedPrompt: vi.fn(() => true), advancePendingDeletedPromptFence: vi.fn(() => true) };
    expect(acknowledgePromptUpsert({ cloudTimestamp: fence, itemId: "p1", userId: "u1" }, store)).toBe("delete-fence-advanced");
    expect(() => acknowledgePromptUpsert({ cloudTimestamp: null, itemId: "p1", userId: "u1" }, store)).toThrow(
      "Supabase returned no timestamp for an in-flight deleted prompt: p1",
    );
    store.hasPendingDeletedPrompt.mockReturnValue(false);
    expect(acknowledgePromptUpsert({ cloudTimestamp: fence, itemId: "p1", userId: "u1" }, store)).toBe("no-pending-delete");
  });
});
