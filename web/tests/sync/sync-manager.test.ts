import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScratchpadStore, type ScratchpadStoreHandle } from "../../stores/notes-store";
import { logger } from "../../shell/diagnostics/logger";

vi.mock("../../shell/diagnostics/logger", () => ({
  logger: Object.fromEntries(["trace", "debug", "info", "warn", "error"].map((level) => [level, vi.fn()])),
}));
import type { SyncManager } from "../../sync/sync-manager";
import type { SyncIdentity } from "../../sync/sync-sequencing";
import { FakeSyncBackend } from "../support/fake-sync-backend";
import { MemoryStorage } from "../support/memory-storage";

const { createSyncManager } = await import("../../sync/sync-manager");
const { createSyncStateStorage, SYNC_STORAGE_KEYS } = await import("../../sync/sync-state-storage");

const U = "user-1";
// A small prompt store; the Notes store is the real one.
type TestPrompt = { id: string; description: string; content: string; metadata?: { syncOwnerUserId?: string } };
const promptList: TestPrompt[] = [];
const pendingPromptDeletions = new Set<string>();
const prompts = {
  getPrompts: () => promptList,
  getPromptById: (id: string) => promptList.find((prompt) => prompt.id === id),
  getPendingDeletedPromptIds: () => [...pendingPromptDeletions],
  hasPendingDeletedPrompt: (id: string) => pendingPromptDeletions.has(id),
  getPendingDeletedPromptFence: (id: string) => (pendingPromptDeletions.has(id) ? null : undefined),
  advancePendingDeletedPromptFence: () => true,
  clearPendingDeletedPrompt: (id: string) => pendingPromptDeletions.delete(id),
  deletePrompt: () => false,
  applyCloudPrompt: () => false,
  markPromptSynced: () => true,
};
const V = "user-2";

interface Rig {
  manager: SyncManager;
  backend: FakeSyncBackend;
  notes: ScratchpadStoreHandle;
  storage: MemoryStorage;
  flushes: string[];
  sleeps: number[];
  realtime: {
    startRealtimeWithSnapshot: ReturnType<typeof vi.fn>;
    stopRealtime: ReturnType<typeof vi.fn>;
    isRealtimeActiveFor: (identity: SyncIdentity) => boolean;
    applyCloudRow: ReturnType<typeof vi.fn>;
  };
}

async function rig(): Promise<Rig> {
  const storage = new MemoryStorage();
  const notes = createScratchpadStore({ storage: new MemoryStorage(), hostFlush: async () => undefined });
  await vi.waitFor(() => expect(notes.store.persist.hasHydrated()).toBe(true));
  const backend = new FakeSyncBackend();
  const flushes: string[] = [];
  const sleeps: number[] = [];
  let active: SyncIdentity | null = null;
  let ids = 0;
  const realtime = {
    startRealtimeWithSnapshot: vi.fn(async (identity: SyncIdentity) => {
      active = identity;
    }),
    stopRealtime: vi.fn(async (shouldStop: () => boolean) => {
      if (shouldStop()) active = null;
    }),
    isRealtimeActiveFor: (identity: SyncIdentity) => JSON.stringify(identity) === JSON.stringify(active),
    applyCloudRow: vi.fn(async () => "applied" as const),
  };
  const manager = createSyncManager({
    realtime,
    backend: () => backend,
    stores: () => ({
      notes: () => notes.store.getState(),
      flushNotes: () => notes.flush(),
      prompts: () => prompts,
      flushPrompts: async () => undefined,
      isPromptOwnedBy: (prompt: TestPrompt, userId: string) => prompt.metadata?.syncOwnerUserId === userId,
    }),
    flushHostStorage: async () => undefined,
    stateStorage: createSyncStateStorage(storage, async () => void flushes.push([...storage.values.keys()].join(","))),
    appInfo: async () => ({ platform: "linux", deviceName: " desk \n" }),
    randomId: () => `device-${++ids}`,
    now: () => 1_700_000_000_000,
    sleep: (ms) => {
      sleeps.push(ms);
      return new Promise((resolve) => setTimeout(resolve, ms));
    },
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
  backend.session = { user: { id: U } };
  return { manager, backend, notes, storage, flushes, sleeps, realtime };
}

let r: Rig;
beforeEach(async () => {
  promptList.length = 0;
  pendingPromptDeletions.clear();
  r = await rig();
});
afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

describe("enabling", () => {
  it("makes a device id per user, flushes it, and registers the device", async () => {
    const info = vi.mocked(logger.info);
    await r.manager.enableSync(U);
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.DEVICE_ID)).toBe("device-1");
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.DEVICE_USER_ID)).toBe(U);
    expect(r.flushes[0]).toContain(SYNC_STORAGE_KEYS.DEVICE_USER_ID);
    expect(r.backend.devices).toEqual([
      { device_id: "device-1", user_id: U, name: "desk (linux)", platform: "linux", last_sync_at: "2023-11-14T22:13:20.000Z" },
    ]);
    expect(r.manager.getStatus()).toEqual({ enabled: true, lastSyncAt: null, error: null });
    expect(info).toHaveBeenCalledWith(`[SYNC] Created device ID for user ${U}: device-1`);

    // The same user keeps the id; another user gets a new one.
    await r.manager.disableSync();
    await r.manager.enableSync(U);
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.DEVICE_ID)).toBe("device-1");
    r.backend.session = { user: { id: V } };
    await r.manager.enableSync(V);
    expect(info).toHaveBeenCalledWith(`[SYNC] Rotated device ID for user ${V}: device-2`);
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.DEVICE_USER_ID)).toBe(V);
  });

  it("keeps a stored device record of another form aside before replacing it", async () => {
    const { storageProblems } = await import("../../shell/storage/storage-problems");
    const before = storageProblems().length;
    r.storage.values.set(SYNC_STORAGE_KEYS.DEVICE_ID, "");
    r.storage.values.set(SYNC_STORAGE_KEYS.DEVICE_USER_ID, U);
    r.storage.values.set(SYNC_STORAGE_KEYS.LAST_SYNC_AT, "yesterday");
    await r.manager.enableSync(U);
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.DEVICE_ID)).toBe("device-1");
    const aside = (key: string) => [...r.storage.values].filter(([stored]) => stored.startsWith(`${key}.unreadable-`)).map(([, value]) => value);
    expect(aside(SYNC_STORAGE_KEYS.DEVICE_ID)).toEqual([""]);
    expect(aside(SYNC_STORAGE_KEYS.LAST_SYNC_AT)).toEqual(["yesterday"]);
    expect(aside(SYNC_STORAGE_KEYS.DEVICE_USER_ID)).toEqual([]);
    expect(storageProblems().slice(before)).toEqual([
      expect.objectContaining({
        kind: "unreadable-value",
        key: SYNC_STORAGE_KEYS.DEVICE_ID,
        detail: `${SYNC_STORAGE_KEYS.DEVICE_ID} holds text that is not a device id`,
      }),
      expect.objectContaining({
        kind: "unreadable-value",
        key: SYNC_STORAGE_KEYS.LAST_SYNC_AT,
        detail: `${SYNC_STORAGE_KEYS.LAST_SYNC_AT} holds text that is not JSON`,
      }),
    ]);
  });

  it("shares one attempt between two requests for the same user, and skips when already active", async () => {
    await Promise.all([r.manager.enableSync(U), r.manager.enableSync(U)]);
    await r.manager.enableSync(U);
    expect(r.realtime.startRealtimeWithSnapshot).toHaveBeenCalledTimes(1);
  });

  it("refuses a session of another user, and no session, without retrying", async () => {
    r.backend.session = { user: { id: V } };
    await expect(r.manager.enableSync(U)).rejects.toThrow("Authenticated user changed before sync could start");
    r.backend.session = null;
    await expect(r.manager.enableSync(U)).rejects.toThrow("Not authenticated");
    expect(r.manager.getStatus()).toMatchObject({ enabled: false, error: "Not authenticated" });
    expect(r.sleeps).toEqual([]);
    expect(r.realtime.stopRealtime).toHaveBeenCalled();
  });

  it("retries a transient initial-sync failure at 1000, 3000, 5000, 5000 ms until it succeeds", async () => {
    vi.useFakeTimers();
    let failures = 4;
    r.realtime.startRealtimeWithSnapshot.mockImplementation(async () => {
      if (failures-- > 0) throw new Error("Failed to fetch");
    });
    const enabled = r.manager.enableSync(U);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.manager.getStatus()).toMatchObject({ enabled: false, error: "Failed to fetch" });
    expect(JSON.parse(r.storage.values.get(SYNC_STORAGE_KEYS.ERROR)!)).toBe("Failed to fetch");
    await vi.advanceTimersByTimeAsync(14_000);
    await enabled;
    expect(r.sleeps).toEqual([1000, 3000, 5000, 5000]);
    expect(r.manager.getStatus()).toMatchObject({ enabled: true, error: null });
  });

  it("stops retrying once the user signs out", async () => {
    vi.useFakeTimers();
    r.realtime.startRealtimeWithSnapshot.mockRejectedValue(new Error("Failed to fetch"));
    const enabled = r.manager.enableSync(U);
    await vi.advanceTimersByTimeAsync(0);
    // The disable waits behind the sleeping enable; the loop then sees it and ends.
    const disabled = r.manager.disableSync();
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(enabled).resolves.toBeUndefined();
    await disabled;
    expect(r.realtime.startRealtimeWithSnapshot).toHaveBeenCalledTimes(1);
  });

  it("keeps lastSyncAt and the error across disableSync; after shutdown nothing is accepted", async () => {
    await r.manager.enableSync(U);
    const note = r.notes.store.getState().addNote("hello", "text", { syncOwnerUserId: U })!;
    await r.manager.syncScratchpadNote(note);
    r.manager.setStatus({ error: "boom" });
    await r.manager.disableSync();
    expect(r.manager.getStatus()).toEqual({ enabled: false, lastSyncAt: 1_700_000_000_000, error: "boom" });
    expect(r.storage.values.get(SYNC_STORAGE_KEYS.LAST_SYNC_AT)).toBe("1700000000000");

    await r.manager.shutdown();
    await r.manager.enableSync(U);
    expect(r.manager.getStatus().enabled).toBe(false);
    expect(r.realtime.startRealtimeWithSnapshot).toHaveBeenCalledTimes(1);
  });
});

describe("uploads", () => {
  it("skips the first of two quick edits and uploads the latest text once", async () => {
    await r.manager.enableSync(U);
    const s = r.notes.store.getState();
    const note = s.addNote("one", "text", { syncOwnerUserId: U })!;
    s.updateNote(note.id, "two", U);
    const first = r.manager.syncScratchpadNote(note);
    s.updateNote(note.id, "three", U);
    const latest = r.notes.store.getState().getNoteById(note.id)!;
    await Promise.all([first, r.manager.syncScratchpadNote(latest)]);
    expect(r.backend.upserts.map((row) => JSON.parse(row.content).content)).toEqual(["three"]);
    expect(r.notes.store.getState().hasPendingUpsertNote(note.id, U)).toBe(false);
    expect(r.realtime.applyCloudRow).toHaveBeenCalledWith(expect.objectContaining({ id: note.id }), U, { forceNoteApply: true });
  });

  it("drops a mutation while sync is off; it stays pending and is replayed at the next enable", async () => {
    const s = r.notes.store.getState();
    const note = s.addNote("offline", "text", { syncOwnerUserId: U })!;
    s.updateNote(note.id, "offline edit", U);
    await r.manager.syncScratchpadNote(r.notes.store.getState().getNoteById(note.id)!);
    expect(r.backend.upserts).toEqual([]);
    await r.manager.enableSync(U);
    expect(r.backend.upserts.map((row) => row.id)).toEqual([note.id]);
  });

  it("retries a transient upload failure after 1000, 3000 and 10000 ms, then leaves the work pending", async () => {
    await r.manager.enableSync(U);
    vi.useFakeTimers();
    const s = r.notes.store.getState();
    const note = s.addNote("x", "text", { syncOwnerUserId: U })!;
    s.updateNote(note.id, "y", U);
    r.backend.failUpserts = () => 503;
    await expect(r.manager.syncScratchpadNote(r.notes.store.getState().getNoteById(note.id)!)).rejects.toMatchObject({ status: 503 });
    expect(r.backend.upsertAttempts).toBe(1);
    for (const [ms, attempts] of [
      [1000, 2],
      [3000, 3],
      [10_000, 4],
    ] as const) {
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(r.backend.upsertAttempts).toBe(attempts - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(r.backend.upsertAttempts).toBe(attempts);
    }
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.backend.upsertAttempts).toBe(4);
    expect(r.notes.store.getState().hasPendingUpsertNote(note.id, U)).toBe(true);
    expect(r.manager.getStatus().error).toBe("Service Unavailable");
  });
});

describe("prompts", () => {
  it("uploads the user's own prompts only, and deletes only what the user deleted", async () => {
    const mine = { id: "p-mine", description: "Mine", content: "c", metadata: { syncOwnerUserId: U } };
    const nobodys = { id: "p-nobody", description: "Nobody's", content: "c" };
    promptList.push(mine, nobodys);
    // Enabling replays the unsynced prompts it owns.
    await r.manager.enableSync(U);
    expect(r.backend.upserts.map((row) => [row.id, row.type, JSON.parse(row.content)])).toEqual([
      ["p-mine", "ai-prompt", { id: "p-mine", description: "Mine", content: "c" }],
    ]);
    await r.manager.syncPrompt(nobodys);
    expect(r.backend.upsertAttempts).toBe(1);

    await r.manager.deleteSyncedItem("p-mine", "ai-prompt");
    expect(r.backend.rows.has("p-mine")).toBe(true);
    promptList.splice(0, 1);
    pendingPromptDeletions.add("p-mine");
    await r.manager.deleteSyncedItem("p-mine", "ai-prompt");
    expect(r.backend.rows.has("p-mine")).toBe(false);
    expect(pendingPromptDeletions.size).toBe(0);
  });
});

describe("deletes", () => {
  async function syncedNote(content = "shared") {
    await r.manager.enableSync(U);
    const s = r.notes.store.getState();
    const note = s.addNote(content, "text", { syncOwnerUserId: U })!;
    s.updateNote(note.id, `${content}!`, U);
    await r.manager.syncScratchpadNote(r.notes.store.getState().getNoteById(note.id)!);
    // What applying the acknowledged row does to the local Note.
    const row = r.backend.rows.get(note.id)!;
    r.notes.store.getState().applyCloudNote({ ...JSON.parse(row.content), cloudUpdatedAt: row.updated_at! }, U, { force: true });
    return note.id;
  }

  it("deletes a row this device last saw, and clears the pending deletion", async () => {
    const id = await syncedNote();
    r.notes.store.getState().deleteNote(id, { syncUserId: U });
    await r.manager.deleteSyncedItem(id, "scratchpad-note");
    expect(r.backend.rows.has(id)).toBe(false);
    expect(r.notes.store.getState().hasPendingDeletedNote(id, U)).toBe(false);
    expect(r.manager.getStatus().lastSyncAt).toBe(1_700_000_000_000);
  });

  it("removes nothing when another device changed the row since, and applies the newer row", async () => {
    const id = await syncedNote();
    r.backend.writeAs("other-device", id, U, "scratchpad-note", { id, content: "theirs", contentType: "text" });
    r.notes.store.getState().deleteNote(id, { syncUserId: U });
    const info = vi.mocked(logger.info);
    await r.manager.deleteSyncedItem(id, "scratchpad-note");
    expect(JSON.parse(r.backend.rows.get(id)!.content).content).toBe("theirs");
    expect(r.realtime.applyCloudRow).toHaveBeenLastCalledWith(expect.objectContaining({ id, device_id: "other-device" }), U, {
      forceNoteApply: true,
    });
    expect(info).toHaveBeenCalledWith(`[SYNC] Preserved a newer cloud Note after stale delete: ${id}`);
  });

  it("leaves another device's row alone when the deleted Note never reached the cloud from here", async () => {
    await r.manager.enableSync(U);
    const s = r.notes.store.getState();
    const note = s.addNote("local only", "text", { syncOwnerUserId: U })!;
    r.backend.writeAs("other-device", note.id, U, "scratchpad-note", { id: note.id, content: "same id", contentType: "text" });
    s.deleteNote(note.id, { syncUserId: U });
    await r.manager.deleteSyncedItem(note.id, "scratchpad-note");
    expect(r.backend.rows.has(note.id)).toBe(true);
    expect(r.realtime.applyCloudRow).toHaveBeenCalledWith(expect.objectContaining({ id: note.id }), U, { forceNoteApply: true });
  });

  it.each([
    ["signed out", null],
    ["signed in as someone else", { user: { id: V } }],
  ])("keeps the deletion pending and the row when the session is gone (%s): nothing is reported deleted", async (_name, session) => {
    const id = await syncedNote();
    r.notes.store.getState().deleteNote(id, { syncUserId: U });
    r.backend.session = session;
    const info = vi.mocked(logger.info);
    info.mockClear();
    await expect(r.manager.deleteSyncedItem(id, "scratchpad-note")).rejects.toMatchObject({ transient: true });
    expect(r.backend.rows.has(id)).toBe(true);
    expect(r.notes.store.getState().hasPendingDeletedNote(id, U)).toBe(true);
    expect(info).not.toHaveBeenCalledWith(`[SYNC] Deleted: ${id}`);
  });

  it("clears the pending deletion of a row that is already gone", async () => {
    const id = await syncedNote();
    r.backend.rows.delete(id);
    r.notes.store.getState().deleteNote(id, { syncUserId: U });
    const debug = vi.mocked(logger.debug);
    await r.manager.deleteSyncedItem(id, "scratchpad-note");
    expect(r.notes.store.getState().hasPendingDeletedNote(id, U)).toBe(false);
    expect(debug).toHaveBeenCalledWith(`[SYNC] Note delete was already committed: ${id}`);
  });

  it("replays pending deletions before pending upserts", async () => {
    const gone = await syncedNote("gone");
    await r.manager.disableSync();
    const s = r.notes.store.getState();
    s.deleteNote(gone, { syncUserId: U });
    const kept = s.addNote("kept", "text", { syncOwnerUserId: U })!;
    s.updateNote(kept.id, "kept!", U);
    r.backend.log.length = 0;
    await r.manager.enableSync(U);
    expect(r.backend.log).toEqual([`delete ${gone}`, `upsert ${kept.id}`]);
  });
});
