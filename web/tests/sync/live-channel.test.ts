import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { serializeNoteForSync } from "../../stores/note-codecs";
import { createSyncQueue, type SyncIdentity } from "../../sync/sync-sequencing";
import { noteRetryAfter, resetRetryAfterForTests } from "../../sync/sync-retry";
import { SyncBackendError, type SyncedItemRow } from "../../sync/synced-items-api";
import { openSyncStores, type SyncStoresFixture } from "../support/sync-stores";

const backend = vi.hoisted(() => ({
  rows: new Map<string, SyncedItemRow>(),
  pageReads: 0,
  readError: null as Error | null,
  rowReads: [] as string[],
}));

vi.mock("../../sync/synced-items-api", async (original) => {
  const actual = await original<typeof import("../../sync/synced-items-api")>();
  return {
    ...actual,
    readSyncedItemsPage: async (_client: unknown, _userId: string, afterId: string | null) => {
      backend.pageReads++;
      if (backend.readError !== null) throw backend.readError;
      return afterId === null ? [...backend.rows.values()] : [];
    },
    readSyncedItem: async (_client: unknown, id: string) => {
      backend.rowReads.push(id);
      return backend.rows.get(id) ?? null;
    },
    upsertSyncedItems: async () => [],
  };
});

const realtime = await import("../../sync/live-channel");

// Drives the library's callbacks by hand.
class FakeChannel {
  system: ((message: unknown) => void) | null = null;
  change: ((payload: unknown) => void) | null = null;
  status: ((status: string, error?: Error) => void) | null = null;
  filter: unknown = null;
  constructor(readonly name: string) {}
  on(type: string, filter: unknown, callback: (payload: unknown) => void) {
    if (type === "system") this.system = callback;
    else {
      this.filter = filter;
      this.change = callback;
    }
    return this;
  }
  subscribe(callback: (status: string, error?: Error) => void) {
    this.status = callback;
    return this;
  }
  unsubscribe = vi.fn(async () => "ok");
  ready() {
    this.status?.("SUBSCRIBED");
    this.system?.({ extension: "postgres_changes", status: "ok", message: "Subscribed to PostgreSQL" });
  }
}

const U = "00000000-0000-4000-8000-00000000000a";
const identity: SyncIdentity = { userId: U, deviceId: "dev-1", intentGeneration: 3 };
let current: SyncIdentity | null = identity;
let sessionUser: string | null = U;
let channels: FakeChannel[] = [];
const removed: FakeChannel[] = [];
const statuses: import("../../sync/live-channel").SyncStatusPatch[] = [];
const replay = vi.fn(async () => undefined);
const client = {
  channel: (name: string) => {
    const channel = new FakeChannel(name);
    channels.push(channel);
    return channel;
  },
  removeChannel: async (channel: FakeChannel) => {
    removed.push(channel);
    return "ok";
  },
  auth: { getSession: async () => ({ data: { session: sessionUser === null ? null : { user: { id: sessionUser } } }, error: null }) },
} as unknown as SupabaseClient;

let stores: SyncStoresFixture;
const notes = () => stores.notes.store.getState();
const T = (second: number) => `2026-04-01T00:00:${String(second).padStart(2, "0")}.000000+00:00`;
const noteRow = (id: string, content: string, updatedAt: string, payloadId = id): SyncedItemRow => ({
  id,
  user_id: U,
  device_id: "dev-2",
  type: "scratchpad-note",
  content: JSON.stringify({ id: payloadId, timestamp: 1, content, contentType: "text" }),
  created_at: T(0),
  updated_at: updatedAt,
});
const lastChannel = () => channels[channels.length - 1]!;
const flushAsync = () => vi.advanceTimersByTimeAsync(0);

async function startActive() {
  const started = realtime.startRealtimeWithSnapshot(identity, { captureStartupFailure: false });
  await flushAsync();
  lastChannel().ready();
  await started;
}

function emit(channel: FakeChannel, eventType: string, id: string, commit: string | null, type = "scratchpad-note") {
  const record = { id, type };
  channel.change?.({
    eventType,
    new: eventType === "DELETE" ? {} : record,
    old: eventType === "DELETE" ? record : {},
    ...(commit === null ? {} : { commit_timestamp: commit }),
  });
}

beforeEach(async () => {
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  vi.useFakeTimers();
  resetRetryAfterForTests();
  stores = await openSyncStores();
  backend.rows.clear();
  backend.pageReads = 0;
  backend.readError = null;
  backend.rowReads = [];
  current = identity;
  sessionUser = U;
  channels = [];
  removed.length = 0;
  statuses.length = 0;
  replay.mockClear();
  realtime.resetRealtimeSyncForTests();
  realtime.configureRealtimeSync({
    getCurrentIdentity: () => current,
    isSyncIntentEnabled: () => current !== null,
    queue: createSyncQueue(),
    updateStatus: async (patch) => void statuses.push(patch),
    replayPendingMutations: replay,
    getClient: () => client,
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("applyCloudRow", () => {
  const promptRow = (id: string, content: string, updatedAt: string): SyncedItemRow => ({
    ...noteRow(id, "", updatedAt),
    type: "ai-prompt",
    content: JSON.stringify({ id, description: "Tidy", content }),
  });

  it("applies a prompt, and defers it behind a local deletion or a newer local revision", () => {
    expect(realtime.applyCloudRow(promptRow("p1", "cloud text", T(5)), U)).toBe("applied");
    expect(stores.prompts.store.getState().getPromptById("p1", U)?.content).toBe("cloud text");

    stores.prompts.store.getState().addPrompt("Newer", "local", "p2", { updatedAt: T(9), syncOwnerUserId: U });
    expect(realtime.applyCloudRow(promptRow("p2", "older cloud", T(5)), U)).toBe("deferred");

    stores.prompts.store.getState().deletePrompt("p1", { syncUserId: U });
    expect(realtime.applyCloudRow(promptRow("p1", "again", T(6)), U)).toBe("deferred");
  });

  it("applies another device's edit of a synced prompt whose own times run ahead of the server's", () => {
    const ahead = (id: string, content: string, updatedAt: string) => ({
      ...promptRow(id, content, updatedAt),
      content: JSON.stringify({ id, description: "Tidy", content, updatedAt: "2026-04-01T00:09:00.000Z" }),
    });
    expect(realtime.applyCloudRow(ahead("p3", "mine", T(5)), U)).toBe("applied");
    expect(realtime.applyCloudRow(promptRow("p3", "theirs", T(6)), U)).toBe("applied");
    expect(stores.prompts.store.getState().getPromptById("p3", U)?.content).toBe("theirs");
  });

  it("drops the local-only image data from a Note and rejects other types", () => {
    const row = {
      ...noteRow("n1", "x", T(2)),
      content: JSON.stringify({ id: "n1", content: "x", contentType: "text", metadata: { originalImageData: "data:" } }),
    };
    expect(realtime.applyCloudRow(row, U)).toBe("applied");
    expect(notes().getNoteById("n1", U)?.metadata).not.toHaveProperty("originalImageData");
    expect(realtime.applyCloudRow({ ...row, type: "calendar" }, U)).toBe("rejected");
    expect(() => realtime.applyCloudRow({ ...row, content: "{not json" }, U)).toThrow();
  });
});

describe("starting the live channel", () => {
  it("subscribes to the user's rows and runs the initial sync once both readiness marks arrived", async () => {
    await startActive();
    expect(lastChannel().name).toBe("synced_items_changes");
    expect(lastChannel().filter).toEqual({ event: "*", schema: "public", table: "synced_items", filter: `user_id=eq.${U}` });
    expect(backend.pageReads).toBe(1);
    expect(realtime.isRealtimeActiveFor(identity)).toBe(true);
  });

  it("without the system ok within 15000 ms the start fails with the timeout text and the channel is removed", async () => {
    const started = realtime.startRealtimeWithSnapshot(identity, { captureStartupFailure: false });
    const failure = expect(started).rejects.toThrow("Realtime Postgres Changes was not ready after 15000ms");
    await flushAsync();
    lastChannel().status?.("SUBSCRIBED");
    await vi.advanceTimersByTimeAsync(15000);
    await failure;
    expect(removed).toEqual([lastChannel()]);
    expect(statuses.at(-1)).toEqual({ error: "Realtime Postgres Changes was not ready after 15000ms" });
    expect(realtime.getRealtimeState()).toMatchObject({ lifecycle: "idle", hasChannel: false });
    expect(backend.pageReads).toBe(0);
  });
});

describe("a lost channel", () => {
  it("is removed from the client, then reconnects after 1000, 5000, 15000, 30000 ms with a full initial sync", async () => {
    await startActive();
    const first = lastChannel();
    first.status?.("CLOSED");
    await flushAsync();
    expect(removed).toContain(first);
    expect(statuses).toContainEqual({ enabled: false, error: "Realtime subscription failed: CLOSED" });

    const opened: number[] = [];
    let elapsed = 0;
    for (const wait of [1000, 5000, 15000, 30000]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      const before = channels.length;
      await vi.advanceTimersByTimeAsync(1);
      elapsed += wait;
      expect(channels.length).toBe(before + 1);
      opened.push(elapsed);
      if (opened.length < 4) lastChannel().status?.("CHANNEL_ERROR");
      else lastChannel().ready();
      await flushAsync();
    }
    await realtime.settleRealtimeRecovery();
    expect(opened).toEqual([1000, 6000, 21000, 51000]);
    expect(backend.pageReads).toBe(2);
    expect(statuses.at(-1)).toEqual({ enabled: true, error: null });
    expect(replay).toHaveBeenCalledWith(identity);
    expect(realtime.isRealtimeActiveFor(identity)).toBe(true);
  });

  it("a status that cannot be saved is logged and the channel still reconnects", async () => {
    await startActive();
    const refused = vi.fn(async () => {
      throw new Error("storage refused");
    });
    realtime.configureRealtimeSync({
      getCurrentIdentity: () => current,
      isSyncIntentEnabled: () => current !== null,
      queue: createSyncQueue(),
      updateStatus: refused,
      replayPendingMutations: replay,
      getClient: () => client,
    });
    lastChannel().status?.("CLOSED");
    await vi.advanceTimersByTimeAsync(1000);
    expect(channels).toHaveLength(2);
    lastChannel().ready();
    await flushAsync();
    await realtime.settleRealtimeRecovery();
    expect(realtime.isRealtimeActiveFor(identity)).toBe(true);
    expect(vi.mocked(console.error).mock.calls.flat().join(" ")).toContain("Failed to save status before realtime recovery");
  });

  it("a signed-out probe ends the reconnect loop with no error", async () => {
    await startActive();
    sessionUser = null;
    lastChannel().status?.("TIMED_OUT");
    await vi.advanceTimersByTimeAsync(60000);
    await realtime.settleRealtimeRecovery();
    expect(channels).toHaveLength(1);
    expect(statuses.at(-1)).toEqual({ enabled: false, error: null });
  });

  it("stops at a failure no retry gets past, keeps it in the status and tells the user", async () => {
    const stopped = vi.fn();
    realtime.configureRealtimeSync({
      getCurrentIdentity: () => current,
      isSyncIntentEnabled: () => current !== null,
      queue: createSyncQueue(),
      updateStatus: async (patch) => void statuses.push(patch),
      replayPendingMutations: replay,
      reportSyncStopped: stopped,
      getClient: () => client,
    });
    await startActive();
    backend.readError = Object.assign(new Error("Invalid API key"), { status: 401 });
    lastChannel().status?.("CLOSED");
    await vi.advanceTimersByTimeAsync(1000);
    lastChannel().ready();
    await flushAsync();
    await vi.advanceTimersByTimeAsync(600_000);
    await realtime.settleRealtimeRecovery();
    expect(channels).toHaveLength(2);
    expect(statuses.at(-1)).toEqual({ enabled: false, error: "Invalid API key" });
    expect(stopped).toHaveBeenCalledWith(backend.readError);
  });

  it.each([
    { status: 429, retryAfter: "40", firstWaitMs: 40_000 },
    { status: 408, retryAfter: null, firstWaitMs: 1000 },
  ])(
    "a $status while reconnecting is retried, first after $firstWaitMs ms, until the channel is back",
    async ({ status, retryAfter, firstWaitMs }) => {
      const stopped = vi.fn();
      realtime.configureRealtimeSync({
        getCurrentIdentity: () => current,
        isSyncIntentEnabled: () => current !== null,
        queue: createSyncQueue(),
        updateStatus: async (patch) => void statuses.push(patch),
        replayPendingMutations: replay,
        reportSyncStopped: stopped,
        getClient: () => client,
      });
      await startActive();
      backend.readError = new SyncBackendError("Too many requests", status, undefined, null);
      // What the client's fetch hears from the backend's answer.
      noteRetryAfter({ status, headers: new Headers(retryAfter === null ? {} : { "Retry-After": retryAfter }) });
      lastChannel().status?.("CLOSED");
      await vi.advanceTimersByTimeAsync(firstWaitMs - 1);
      expect(channels).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(channels).toHaveLength(2);
      lastChannel().ready();
      await flushAsync();
      backend.readError = null;
      await vi.advanceTimersByTimeAsync(5000);
      lastChannel().ready();
      await flushAsync();
      await realtime.settleRealtimeRecovery();
      expect(channels).toHaveLength(3);
      expect(stopped).not.toHaveBeenCalled();
      expect(statuses.at(-1)).toEqual({ enabled: true, error: null });
    },
  );

  it("a system error after readiness is a disconnect", async () => {
    await startActive();
    lastChannel().system?.({ extension: "postgres_changes", status: "error", message: "slot lost" });
    await flushAsync();
    expect(statuses).toContainEqual({ enabled: false, error: "Realtime subscription failed: POSTGRES_CHANGES_ERROR" });
    current = null;
    await vi.advanceTimersByTimeAsync(2000);
    await realtime.settleRealtimeRecovery();
    expect(channels).toHaveLength(1);
  });
});

describe("change signals", () => {
  it("skips an older signal, applies an equal one again", async () => {
    await startActive();
    const channel = lastChannel();
    backend.rows.set("n1", noteRow("n1", "v2", T(2)));
    emit(channel, "UPDATE", "n1", T(2));
    await flushAsync();
    expect(notes().getNoteById("n1", U)?.content).toBe("v2");
    emit(channel, "UPDATE", "n1", T(1));
    await flushAsync();
    expect(backend.rowReads).toEqual(["n1"]);
    emit(channel, "UPDATE", "n1", T(2));
    await flushAsync();
    expect(backend.rowReads).toEqual(["n1", "n1"]);
  });

  it("a signal for a row that is gone deletes the Note of the reported type", async () => {
    notes().applyCloudNote({ id: "n1", timestamp: 1, content: "here", contentType: "text", cloudUpdatedAt: T(1) }, U);
    backend.rows.set("n1", noteRow("n1", "here", T(1)));
    await startActive();
    expect(notes().getNoteById("n1", U)?.content).toBe("here");
    backend.rows.clear();
    emit(lastChannel(), "DELETE", "n1", T(3));
    await flushAsync();
    expect(notes().getNoteById("n1", U)).toBeUndefined();
    expect(notes().hasPendingDeletedNote("n1", U)).toBe(false);
  });

  it("a row for a Note with another pending upsert is deferred and leaves the watermark", async () => {
    notes().addNote("mine", "text", { syncOwnerUserId: U }, { id: "n1" });
    backend.rows.set("n1", noteRow("n1", "theirs", T(5)));
    await startActive();
    // The start's own initial sync pushes (row 2); put the local edit back as pending.
    notes().updateNote("n1", "mine again", U);
    emit(lastChannel(), "UPDATE", "n1", T(5));
    await flushAsync();
    expect(notes().getNoteById("n1", U)?.content).toBe("mine again");

    // Exactly the local text in the row: acknowledged, applied, and the older signal still counts.
    const local = notes().getNoteById("n1", U)!;
    backend.rows.set("n1", { ...noteRow("n1", "x", T(6)), content: serializeNoteForSync(local) });
    emit(lastChannel(), "UPDATE", "n1", T(4));
    await flushAsync();
    expect(notes().hasPendingUpsertNote("n1", U)).toBe(false);
    expect(notes().getNoteById("n1", U)?.metadata?.cloudUpdatedAt).toBe(T(6));
  });

  it("a Note only moved here takes another device's edit under the local order, and its deletion", async () => {
    for (const id of ["n1", "n2"]) {
      notes().applyCloudNote({ id, timestamp: 1, content: id, contentType: "text", cloudUpdatedAt: T(1) }, U);
      backend.rows.set(id, noteRow(id, id, T(1)));
    }
    await startActive();
    notes().reorderNotes(["n2", "n1"], U);
    backend.rows.set("n1", noteRow("n1", "theirs", T(5)));
    emit(lastChannel(), "UPDATE", "n1", T(5));
    await flushAsync();
    expect(notes().getNoteById("n1", U)).toMatchObject({ content: "theirs", sortOrder: 1 });
    expect(notes().isOrderOnlyUpsert("n1", U)).toBe(true);

    backend.rows.delete("n2");
    emit(lastChannel(), "DELETE", "n2", T(6));
    await flushAsync();
    expect(notes().getNoteById("n2", U)).toBeUndefined();
    expect(notes().getPendingUpsertNoteIds(U)).toEqual(["n1"]);
  });

  it("a DELETE without a commit time records the error and deletes nothing", async () => {
    notes().applyCloudNote({ id: "n1", timestamp: 1, content: "here", contentType: "text", cloudUpdatedAt: T(1) }, U);
    backend.rows.set("n1", noteRow("n1", "here", T(1)));
    await startActive();
    expect(notes().getNoteById("n1", U)?.content).toBe("here");
    emit(lastChannel(), "DELETE", "n1", null);
    await flushAsync();
    expect(notes().getNoteById("n1", U)?.content).toBe("here");
    expect(statuses).toContainEqual({ error: "Realtime event is missing a valid commit timestamp: n1" });
  });

  it("a signal re-read without the user's session deletes nothing and leads to a reconnect", async () => {
    notes().applyCloudNote({ id: "n1", timestamp: 1, content: "here", contentType: "text", cloudUpdatedAt: T(1) }, U);
    backend.rows.set("n1", noteRow("n1", "here", T(1)));
    await startActive();
    sessionUser = null;
    backend.rows.clear();
    emit(lastChannel(), "UPDATE", "n1", T(3));
    await flushAsync();
    expect(notes().getNoteById("n1", U)?.content).toBe("here");
    expect(statuses).toContainEqual({ enabled: false, error: "Realtime subscription failed: ROW_RECONCILIATION_FAILED" });
  });

  it("a row whose payload id differs fails and leads to a reconnect", async () => {
    await startActive();
    backend.rows.set("n1", noteRow("n1", "x", T(2), "someone-else"));
    emit(lastChannel(), "INSERT", "n1", T(2));
    await flushAsync();
    expect(statuses).toContainEqual({ error: "Supabase returned an invalid scratchpad-note row: n1" });
    expect(statuses).toContainEqual({ enabled: false, error: "Realtime subscription failed: ROW_RECONCILIATION_FAILED" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(channels).toHaveLength(2);
  });

  it("callbacks of a stopped channel are ignored", async () => {
    await startActive();
    const old = lastChannel();
    await realtime.stopRealtime(() => true);
    expect(removed).toEqual([old]);
    backend.rows.set("n1", noteRow("n1", "late", T(2)));
    emit(old, "INSERT", "n1", T(2));
    old.status?.("CLOSED");
    await flushAsync();
    expect(backend.rowReads).toEqual([]);
    expect(notes().getNoteById("n1", U)).toBeUndefined();
    expect(statuses).toEqual([]);
  });
});
