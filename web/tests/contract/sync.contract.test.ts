// Sync's table calls and live channel with the page's backend client against
// the stand-in, with faults injected through its control API.
import { randomUUID } from "node:crypto";
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, inject, it, vi } from "vitest";
import { bindRuntimeHost } from "../../shell/host/host-runtime";
import { serializeNoteForSync } from "../../stores/note-codecs";
import {
  applyCloudRow,
  configureRealtimeSync,
  getRealtimeState,
  isRealtimeActiveFor,
  resetRealtimeSyncForTests,
  settleRealtimeRecovery,
  startRealtimeWithSnapshot,
  stopRealtime,
  type SyncStatusPatch,
} from "../../sync/live-channel";
import { AUTH_STORAGE_KEY, configureAuthStorage, getSupabaseClient, resetSupabaseClientForTests } from "../../sync/supabase-client";
import { createSyncQueue, type SyncIdentity } from "../../sync/sync-sequencing";
import { buildDeleteFilter, reconcileConditionalDelete } from "../../sync/sync-deletes";
import { isTransientSyncError } from "../../sync/sync-retry";
import { runInitialSync } from "../../sync/initial-sync";
import { fetchAllSyncedItems, SyncSessionError } from "../../sync/synced-items";
import {
  cloudVersionOf,
  deleteSyncedItemWhere,
  readSyncedItem,
  readSyncedItemsPage,
  upsertDevice,
  upsertSyncedItem,
  type SyncedItemRow,
} from "../../sync/synced-items-api";
import { FakeHost } from "../support/fake-host";
import { openSyncStores, type SyncStoresFixture } from "../support/sync-stores";
import { controlClient } from "../../../standins/backend/src/control-client.mjs";

const backend = inject("backend");
const control = controlClient(backend);
const storage = new Map<string, string>();
let client: SupabaseClient;
let stores: SyncStoresFixture;
const notes = () => stores.notes.store.getState();

async function signIn(prefix: string): Promise<string> {
  const user = await control.createUser({ email: `${prefix}-${randomUUID().slice(0, 8)}@example.test`, provider: "google" });
  const { token_hash } = await control.mintOtpHash({ userId: user.id, type: "email" });
  const { error } = await client.auth.verifyOtp({ token_hash, type: "email" });
  if (error) throw error;
  return user.id;
}

const notePayload = (id: string, content: string) => JSON.stringify({ id, timestamp: 1000, content, contentType: "text" });
const noApply = () => undefined;
const always = () => undefined;

beforeAll(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  bindRuntimeHost(new FakeHost());
  await resetSupabaseClientForTests();
  configureAuthStorage({
    getItem: (key) => storage.get(key) ?? null,
    setItem: (key, value) => void storage.set(key, value),
    removeItem: (key) => void storage.delete(key),
  });
  client = getSupabaseClient({ url: backend.url, anonKey: backend.anonKey })!;
  expect(client).not.toBeNull();
});

beforeEach(async () => {
  stores = await openSyncStores();
  await control.reset();
});

afterEach(async () => {
  await control.reset();
});

afterAll(async () => {
  await resetSupabaseClientForTests();
});

describe("synced items against the stand-in", () => {
  it("exactly 1000 rows are read in two pages, the second one empty", async () => {
    const userId = await signIn("paging");
    const rows = Array.from({ length: 1000 }, (_, i) => {
      const id = `${userId}-${String(i).padStart(4, "0")}`;
      return { id, type: "scratchpad-note", content: notePayload(id, `note ${i}`) };
    });
    await control.writeRows({ userId, rows });
    await control.clearRequests();
    const pages: number[] = [];
    const all = await fetchAllSyncedItems(async (afterId) => {
      const page = await readSyncedItemsPage(client, userId, afterId);
      pages.push(page.length);
      return page;
    });
    expect(all.map((row) => row.id)).toEqual(rows.map((row) => row.id));
    expect(pages).toEqual([1000, 0]);
    const reads = (await control.requests()).filter((r) => r.method === "GET" && r.path.startsWith("/rest/v1/synced_items"));
    expect(reads).toHaveLength(2);
  });

  it("a 503 from the table API is a transient failure, and the next run succeeds", async () => {
    const userId = await signIn("unavailable");
    await control.writeRows({ userId, rows: [{ id: `${userId}-a`, type: "scratchpad-note", content: notePayload(`${userId}-a`, "a") }] });
    await control.injectFault({ method: "GET", path: "/rest/v1/synced_items", status: 503, body: { message: "Service Unavailable" } });
    const failure = await runInitialSync(client, userId, "dev-a", noApply, always).catch((error: unknown) => error);
    expect(failure).toMatchObject({ status: 503 });
    expect(isTransientSyncError(failure)).toBe(true);
    const applied: string[] = [];
    await runInitialSync(client, userId, "dev-a", (row) => void applied.push(row.id), always);
    expect(applied).toEqual([`${userId}-a`]);
  });

  it("a read without the user's session deletes nothing: the run stops as a transient error", async () => {
    const userId = await signIn("anon-fallback");
    const id = `${userId}-kept`;
    const [row] = (await control.writeRows({
      userId,
      rows: [{ id, type: "scratchpad-note", content: notePayload(id, "kept") }],
    })) as SyncedItemRow[];
    expect(applyCloudRow(row!, userId, { forceNoteApply: true })).toBe("applied");

    // The session is gone from the store (a global sign-out elsewhere revoked it).
    const session = storage.get(AUTH_STORAGE_KEY)!;
    storage.delete(AUTH_STORAGE_KEY);
    // What the hazard looks like: the anonymous key reads an empty list, with status 200.
    expect(await readSyncedItemsPage(client, userId, null)).toEqual([]);

    const failure = await runInitialSync(client, userId, "dev-a", (r) => void applyCloudRow(r, userId), always).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(SyncSessionError);
    expect(isTransientSyncError(failure)).toBe(true);
    expect(notes().getNoteById(id, userId)?.content).toBe("kept");

    storage.set(AUTH_STORAGE_KEY, session);
    await runInitialSync(client, userId, "dev-a", (r) => void applyCloudRow(r, userId, { forceNoteApply: true }), always);
    expect(notes().getNoteById(id, userId)?.content).toBe("kept");
  });

  it("a stale delete removes nothing and the newer row comes back; a current one deletes", async () => {
    const userId = await signIn("stale-delete");
    const device = "dev-a";
    const note = notes().addNote("mine", "text", { syncOwnerUserId: userId }, { id: `${userId}-n1` })!;
    const written = (await upsertSyncedItem(client, {
      id: note.id,
      user_id: userId,
      device_id: device,
      type: "scratchpad-note",
      content: serializeNoteForSync(note),
    }))!;
    notes().clearPendingUpsertNote(note.id, serializeNoteForSync(note), userId, cloudVersionOf(written));
    // Another device changes the row; this device has not seen it and deletes the Note.
    await control.writeRows({
      userId,
      deviceId: "dev-b",
      rows: [{ id: note.id, type: "scratchpad-note", content: notePayload(note.id, "theirs") }],
    });
    notes().deleteNote(note.id, { syncUserId: userId });
    const fence = notes().getPendingDeletedNoteFence(note.id, userId);
    expect(fence).toBe(cloudVersionOf(written));

    const target = { id: note.id, userId, type: "scratchpad-note" as const, filter: buildDeleteFilter(fence, device) };
    const deleted = await deleteSyncedItemWhere(client, target);
    expect(deleted).toEqual([]);
    const outcome = await reconcileConditionalDelete<SyncedItemRow>(deleted.length, {
      assertCurrent: always,
      clearPendingDelete: () => notes().clearPendingDeletedNote(note.id, userId),
      fetchCurrentRow: () => readSyncedItem(client, note.id, userId),
      validateCurrentRow: () => undefined,
      applyCurrentRow: (row) => applyCloudRow(row, userId, { forceNoteApply: true }),
      getCurrentRowCloudUpdatedAt: cloudVersionOf,
      expectedCloudUpdatedAt: fence,
      expectedItemType: "scratchpad-note",
    });
    expect(outcome).toBe("newer-row-applied");
    expect(notes().getNoteById(note.id, userId)?.content).toBe("theirs");
    expect(await control.readRows({ userId })).toHaveLength(1);

    // Deleting again, now fenced at the row this device has seen, removes it.
    notes().deleteNote(note.id, { syncUserId: userId });
    const current = notes().getPendingDeletedNoteFence(note.id, userId);
    const gone = await deleteSyncedItemWhere(client, { ...target, filter: buildDeleteFilter(current, device) });
    expect(gone.map((row) => row.id)).toEqual([note.id]);
    expect(await control.readRows({ userId })).toEqual([]);
  });
});

describe("device registration against the stand-in", () => {
  it("upserts one devices row per device id, refreshed at each registration", async () => {
    const userId = await signIn("device");
    const row = { device_id: randomUUID(), user_id: userId, name: "desk (linux)", platform: "linux", last_sync_at: new Date().toISOString() };
    await upsertDevice(client, row);
    await upsertDevice(client, { ...row, name: "renamed (linux)" });
    const devices = (await control.readRows({ userId, table: "devices" })) as { device_id: string; name: string; platform: string }[];
    expect(devices.map(({ device_id, name, platform }) => ({ device_id, name, platform }))).toEqual([
      { device_id: row.device_id, name: "renamed (linux)", platform: "linux" },
    ]);
  });
});

describe("the live channel against the stand-in", () => {
  let identity: SyncIdentity;
  let current: SyncIdentity | null;
  const statuses: SyncStatusPatch[] = [];

  async function openLive(prefix: string) {
    const userId = await signIn(prefix);
    identity = { userId, deviceId: `dev-${randomUUID().slice(0, 8)}`, intentGeneration: 1 };
    current = identity;
    statuses.length = 0;
    resetRealtimeSyncForTests();
    configureRealtimeSync({
      getCurrentIdentity: () => current,
      isSyncIntentEnabled: () => current !== null,
      queue: createSyncQueue(),
      updateStatus: async (patch) => void statuses.push(patch),
      replayPendingMutations: async () => undefined,
      getClient: () => client,
    });
    return userId;
  }

  afterEach(async () => {
    current = null;
    await settleRealtimeRecovery();
    await stopRealtime(() => true);
    await client.removeAllChannels();
  });

  it("a withheld system message fails the start with the 15 s text and removes the channel", async () => {
    const userId = await openLive("withheld");
    await control.configureRealtime({ systemMessage: "withhold" });
    const started = Date.now();
    await expect(startRealtimeWithSnapshot(identity, { captureStartupFailure: false })).rejects.toThrow(
      "Realtime Postgres Changes was not ready after 15000ms",
    );
    expect(Date.now() - started).toBeGreaterThanOrEqual(15000);
    expect(client.getChannels()).toEqual([]);
    expect(getRealtimeState()).toMatchObject({ lifecycle: "idle", hasChannel: false });
    await vi.waitFor(async () => {
      const channels = (await control.realtimeChannels()) as { userId: string }[];
      expect(channels.filter((channel) => channel.userId === userId)).toEqual([]);
    });
  }, 25000);

  it("a failing changes service before readiness fails the start with its message, as a transient error", async () => {
    await openLive("system-error");
    await control.configureRealtime({ systemMessage: "error" });
    const failure = await startRealtimeWithSnapshot(identity, { captureStartupFailure: false }).catch((e: unknown) => e);
    expect(String(failure)).toContain("Realtime Postgres Changes subscription failed");
    expect(isTransientSyncError(failure)).toBe(true);
    expect(client.getChannels()).toEqual([]);
    expect(statuses.at(-1)?.error).toContain("Realtime Postgres Changes subscription failed");
  });

  it("another device's writes and deletes reach the Notes; a closed socket reconnects with an initial sync", async () => {
    const userId = await openLive("live");
    const id = `${userId}-live`;
    await startRealtimeWithSnapshot(identity, { captureStartupFailure: false });
    expect(isRealtimeActiveFor(identity)).toBe(true);

    await control.writeRows({ userId, rows: [{ id, type: "scratchpad-note", content: notePayload(id, "from b") }] });
    await vi.waitFor(() => expect(notes().getNoteById(id, userId)?.content).toBe("from b"), { timeout: 5000 });
    await control.writeRows({ userId, rows: [{ id, type: "scratchpad-note", content: notePayload(id, "edited on b") }] });
    await vi.waitFor(() => expect(notes().getNoteById(id, userId)?.content).toBe("edited on b"), { timeout: 5000 });
    await control.deleteRows({ userId, ids: [id] });
    await vi.waitFor(() => expect(notes().getNoteById(id, userId)).toBeUndefined(), { timeout: 5000 });

    // While the channel is down another device writes; the reconnect's initial sync brings it in.
    await control.closeRealtimeSockets();
    await vi.waitFor(() => expect(statuses).toContainEqual(expect.objectContaining({ enabled: false })), { timeout: 5000 });
    await control.writeRows({ userId, rows: [{ id: `${id}-2`, type: "scratchpad-note", content: notePayload(`${id}-2`, "while away") }] });
    await vi.waitFor(() => expect(statuses.at(-1)).toEqual({ enabled: true, error: null }), { timeout: 10000 });
    expect(notes().getNoteById(`${id}-2`, userId)?.content).toBe("while away");
    expect(client.getChannels()).toHaveLength(1);
  }, 25000);
});
