import { afterEach, describe, expect, it, vi } from "vitest";
import { serializeNoteForSync } from "../../stores/note-codecs";
import { createScratchpadStore, NOTES_NOT_READY_MESSAGE, type ScratchpadStoreHandle } from "../../stores/notes-store";
import type { TextStorage } from "../../shell/storage-keys";
import { MemoryStorage } from "../support/memory-storage";

const KEY = "scratchpad-store";

const envelope = (state: unknown) => JSON.stringify({ state, version: 0 });

async function open(storage = new MemoryStorage(), now = () => 1000): Promise<ScratchpadStoreHandle & { storage: MemoryStorage }> {
  let id = 0;
  const handle = createScratchpadStore({ storage, hostFlush: async () => undefined, now, randomId: () => `id-${++id}` });
  await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
  return { ...handle, storage };
}

const stored = (storage: MemoryStorage) => JSON.parse(storage.values.get(KEY) ?? "null");

afterEach(() => vi.restoreAllMocks());

describe("adding Notes", () => {
  it("refuses blanks without a write, and issues strictly increasing timestamps under a frozen clock", async () => {
    const { store, storage, flush } = await open();
    const s = store.getState();
    expect(s.addNote("")).toBeNull();
    expect(s.addNote("   \n")).toBeNull();
    await flush();
    expect(storage.writes).toEqual([]);

    const stamps = [s.addNote("a"), s.addNote("b"), s.addNote("c")].map((note) => note?.timestamp);
    expect(stamps).toEqual([1000, 1001, 1002]);
    expect(store.getState().notes.map((n) => n.content)).toEqual(["c", "b", "a"]);
  });

  it("puts a new Note after every ordered Note, also after deletions and cloud Notes", async () => {
    const storage = new MemoryStorage();
    storage.values.set(
      KEY,
      envelope({
        notes: [
          { id: "x", timestamp: 1, content: "x", contentType: "text", sortOrder: 5 },
          { id: "y", timestamp: 2, content: "y", contentType: "text", sortOrder: 7 },
        ],
      }),
    );
    const { store } = await open(storage);
    const added = store.getState().addNote("new");
    expect(added?.sortOrder).toBe(8);
    expect(store.getState().getSortedNotes().at(-1)?.id).toBe(added?.id);
  });

  it("turns a pending deletion back into an upsert when its id is added again", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("keep", "text", { syncOwnerUserId: "u1" }, { id: "n1" });
    s.deleteNote("n1");
    expect(store.getState().pendingDeletedNoteIntents).toEqual([{ noteId: "n1", ownerUserId: "u1", expectedCloudUpdatedAt: null }]);
    s.addNote("back", "text", {}, { id: "n1" });
    expect(store.getState().pendingDeletedNoteIntents).toEqual([]);
    expect(store.getState().pendingUpsertNoteIntents).toEqual([{ noteId: "n1", ownerUserId: "u1" }]);
  });

  it("adds a clipboard snapshot once per account", async () => {
    const { store } = await open();
    const s = store.getState();
    const snapshot = { content: "hello", contentType: "text" as const, metadata: { syncOwnerUserId: "spoofed" } };
    const first = s.addClipboardSnapshotAsNote(snapshot, "u1");
    expect(first?.metadata?.syncOwnerUserId).toBe("u1");
    expect(s.addClipboardSnapshotAsNote(snapshot, "u1")).toBeNull();
    expect(s.addClipboardSnapshotAsNote(snapshot, "u2")?.metadata?.syncOwnerUserId).toBe("u2");
    // Signed out, the accounts' hidden copies do not count: the Note is added, unowned and visible.
    const signedOut = s.addClipboardSnapshotAsNote(snapshot, null);
    expect(signedOut?.metadata).toEqual({});
    expect(s.findClipboardDuplicate(snapshot, null)).toBe(store.getState().getNoteById(signedOut!.id));
    expect(s.addClipboardSnapshotAsNote(snapshot)).toBeNull();
    expect(s.addClipboardSnapshotAsNote({ content: "other", contentType: "text", metadata: { syncOwnerUserId: "x" } })?.metadata).toEqual({});
  });
});

describe("deleting and cloud bookkeeping", () => {
  it("fences a deletion with the Note's cloud time, or null when it never synced", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("local", "text", {}, { id: "local" });
    s.addNote("synced", "text", { isSynced: true, cloudUpdatedAt: "2024-05-01T10:00:00.123456Z" }, { id: "synced" });
    s.deleteNote("local");
    s.deleteNote("synced");
    expect(store.getState().pendingUpsertNoteIntents).toEqual([]);
    expect(store.getState().pendingDeletedNoteIntents.map((i) => i.expectedCloudUpdatedAt)).toEqual([null, "2024-05-01T10:00:00.123456Z"]);
  });

  it("drops the user's intents for a deletion that came from the cloud", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("t", "text", { syncOwnerUserId: "u1" }, { id: "n" });
    s.deleteNote("n", { syncUserId: "u2", suppressSyncDeletion: true });
    expect(store.getState().notes).toHaveLength(1);
    s.deleteNote("n", { syncUserId: "u1", suppressSyncDeletion: true });
    expect(store.getState()).toMatchObject({ notes: [], pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] });
  });

  it("refuses cloud Notes the user is changing or that belong to someone else", async () => {
    const { store } = await open();
    const s = store.getState();
    const cloud = { id: "n", timestamp: 5, content: "cloud", contentType: "text" as const, cloudUpdatedAt: "2024-05-01T10:00:00Z" };
    s.addNote("mine", "text", { syncOwnerUserId: "u1" }, { id: "n" });
    expect(s.applyCloudNote(cloud, "u1")).toBe(false); // pending upsert
    s.deleteNote("n");
    expect(s.applyCloudNote(cloud, "u1")).toBe(false); // pending deletion
    expect(store.getState().notes).toEqual([]);
    s.addNote("theirs", "text", { syncOwnerUserId: "u2" }, { id: "m" });
    expect(s.applyCloudNote({ ...cloud, id: "m" }, "u1")).toBe(false);
    expect(s.applyCloudNote({ ...cloud, id: "fresh" }, "u1")).toBe(true);
    expect(s.getNoteById("fresh")?.metadata).toMatchObject({ isSynced: true, syncOwnerUserId: "u1" });
  });

  it("keeps an upsert whose Note was edited after the upload", async () => {
    const { store } = await open();
    const s = store.getState();
    const note = s.addNote("v1", "text", { syncOwnerUserId: "u1" }) as NonNullable<ReturnType<typeof s.addNote>>;
    const uploaded = serializeNoteForSync(note);
    s.updateNote(note.id, "v2", "u1");
    expect(s.clearPendingUpsertNote(note.id, uploaded, "u1", "2024-05-01T10:00:00Z")).toBe(false);
    expect(s.hasPendingUpsertNote(note.id, "u1")).toBe(true);
    const current = serializeNoteForSync(s.getNoteById(note.id) as typeof note);
    expect(s.clearPendingUpsertNote(note.id, current, "u1", "2024-05-01T10:00:00Z")).toBe(true);
    expect(s.getNoteById(note.id)?.metadata?.cloudUpdatedAt).toBe("2024-05-01T10:00:00Z");
  });

  it("claims unowned Notes and intents at sign-in", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("a", "text", {}, { id: "a" });
    s.addNote("b", "text", { syncOwnerUserId: "u2" }, { id: "b" });
    expect(s.claimPendingNoteIntents("u1")).toBe(1);
    expect(s.getNoteById("a")?.metadata?.syncOwnerUserId).toBe("u1");
    expect(s.getNoteById("b")?.metadata?.syncOwnerUserId).toBe("u2");
    expect(s.getPendingUpsertNoteIds("u1")).toEqual(["a"]);
    expect(() => s.getPendingUpsertNoteIds("")).toThrow("Pending Note intent owner user ID must not be empty");
  });

  it("a copy saved signed out of a Note the account already holds is not claimed as a second one", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("same", "text", { syncOwnerUserId: "u1" }, { id: "held" });
    s.addNote("same", "text", { syncOwnerUserId: "u2" }, { id: "theirs" });
    const copy = s.addClipboardSnapshotAsNote({ content: "same", contentType: "text" }, null)!;
    s.addClipboardSnapshotAsNote({ content: "new", contentType: "text" }, null);
    // As long as the held one, but not the same.
    s.addClipboardSnapshotAsNote({ content: "sane", contentType: "text" }, null);
    s.claimPendingNoteIntents("u1");
    const mine = store.getState().getVisibleNotesForUser("u1");
    expect(mine.map((note) => note.content).sort()).toEqual(["new", "same", "sane"]);
    expect(store.getState().getNoteById(copy.id)).toBeUndefined();
    expect(store.getState().getPendingUpsertNoteIds("u1")).not.toContain(copy.id);
    expect(store.getState().getNoteById("theirs")?.metadata?.syncOwnerUserId).toBe("u2");
  });
});

describe("state identity and persistence", () => {
  it("leaves the state object alone and writes nothing for a no-op", async () => {
    const { store, storage, flush } = await open();
    const s = store.getState();
    s.addNote("a", "text", {}, { id: "a" });
    await flush();
    const writes = storage.writes.length;
    const before = store.getState();
    s.updateNote("a", "a");
    s.updateNote("missing", "x");
    s.deleteNote("missing");
    s.reorderNotes(["a"]);
    expect(s.clearPendingDeletedNote("a", "u1")).toBe(false);
    await flush();
    expect(store.getState()).toBe(before);
    expect(storage.writes).toHaveLength(writes);
  });

  it("caches the sorted list by the identity of the Notes list", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addNote("a");
    const sorted = s.getSortedNotes();
    expect(s.getSortedNotes()).toBe(sorted);
    s.addNote("b");
    expect(s.getSortedNotes()).not.toBe(sorted);
  });

  it("keeps only the thumbnail of an image Note across a restart", async () => {
    const first = await open();
    first.store.getState().addNote("data:image/png;base64,THUMB", "image", {
      isThumbnail: true,
      originalImageData: "data:image/png;base64,FULL",
    });
    await first.flush();
    expect(first.storage.values.get(KEY)).not.toContain("FULL");
    expect(Object.keys(stored(first.storage))).toEqual(["state", "version"]);

    const second = await open(first.storage);
    const [note] = second.store.getState().notes;
    expect(note?.content).toBe("data:image/png;base64,THUMB");
    expect(note?.metadata).toEqual({ isThumbnail: true });
  });

  it("reports a failed write at the next flush and replays it on retry", async () => {
    const { store, storage, flush, retryFailedWrites } = await open();
    storage.failWrites = true;
    store.getState().addNote("a");
    await expect(flush()).rejects.toThrow("disk full");
    storage.failWrites = false;
    await retryFailedWrites();
    expect(stored(storage).state.notes[0].content).toBe("a");
  });
});

describe("hydration", () => {
  const note = { id: "n-old", timestamp: 1, content: "kept from before", contentType: "text" };
  it.each([
    ["another version", JSON.stringify({ state: { notes: [note] }, version: 1 }), "version 1, this version reads 0", "other-version"],
    ["a text version", JSON.stringify({ state: { notes: [note] }, version: "kept secret" }), "a version that is a JSON string", "other-version"],
    ["JSON null", "null", "JSON null, not a stored state", "not-envelope"],
    ["an array", JSON.stringify([note]), "a JSON array, not a stored state", "not-envelope"],
    ["a state that is text", JSON.stringify({ state: "notes", version: 0 }), "a state that is a JSON string, not an object", "not-envelope"],
    ["not JSON", '{"state":{"notes":[', "not JSON", "not-json"],
    // The engine's parse error would quote the first word.
    ["words, not JSON", "secret words of a Note", "not JSON", "not-json"],
    ["notes as text", envelope({ notes: "oops" }), "Scratchpad notes must be an array", "fails-checks"],
    ["a text timestamp", envelope({ notes: [{ ...note, timestamp: "1" }] }), "Scratchpad notes contains an invalid Note", "fails-checks"],
    [
      "conflicting intents",
      envelope({
        notes: [],
        pendingDeletedNoteIntents: [{ noteId: "a", ownerUserId: null }],
        pendingUpsertNoteIntents: [{ noteId: "a", ownerUserId: null }],
      }),
      "conflicting persisted sync intents",
      "fails-checks",
    ],
  ])("a stored value holding %s starts empty, is reported, and is kept aside before the first write", async (_name, text, detail, reason) => {
    const storage = new MemoryStorage();
    storage.values.set(KEY, text);
    const problems: unknown[] = [];
    const errors: string[] = [];
    const handle = createScratchpadStore({
      storage,
      hostFlush: async () => undefined,
      unreadable: {
        report: (problem) => problems.push(problem),
        logError: (line) => errors.push(line),
        now: () => new Date("2025-01-31T08:00:00.000Z"),
      },
    });
    await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
    const asideKey = `${KEY}.unreadable-2025-01-31T08:00:00.000Z`;
    expect(handle.store.getState().notes).toEqual([]);
    expect(problems).toEqual([{ kind: "unreadable-value", key: KEY, asideKey, detail: expect.stringContaining(detail), reason }]);
    expect(errors).toEqual([expect.stringContaining(`[STORAGE] Unreadable value, read as absent and kept as ${asideKey}: ${KEY} holds`)]);
    // What was stored is kept aside, never quoted.
    expect(errors[0]).not.toMatch(/kept from before|secret/);
    expect(JSON.stringify(problems)).not.toMatch(/kept from before|secret/);
    await handle.flush();
    expect(storage.writes).toEqual([]);

    handle.store.getState().addNote("new");
    handle.store.getState().addNote("newer");
    await handle.flush();
    expect(storage.writtenKeys).toEqual([asideKey, KEY, KEY]);
    expect(storage.values.get(asideKey)).toBe(text);
    expect(stored(storage).state.notes.map((n: { content: string }) => n.content)).toEqual(["newer", "new"]);
  });

  it("rejects the hydration failure on a read error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const storage = new MemoryStorage();
    storage.readError = new Error("store file unreadable");
    const handle = createScratchpadStore({ storage, hostFlush: async () => undefined });
    await expect(handle.hydrationFailure).rejects.toThrow("store file unreadable");
    expect(handle.store.persist.hasHydrated()).toBe(false);
  });

  it("writes nothing before hydration has finished", async () => {
    const storage = new MemoryStorage();
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow: TextStorage = {
      ...storage,
      getItem: async (key) => (await gate, storage.getItem(key)),
      setItem: (k, v) => storage.setItem(k, v),
      removeItem: (k) => storage.removeItem(k),
    };
    const handle = createScratchpadStore({ storage: slow, hostFlush: async () => undefined });
    expect(() => handle.store.getState().addNote("early")).toThrow(NOTES_NOT_READY_MESSAGE);
    handle.store.setState({ notes: [] });
    release();
    await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
    await handle.flush();
    expect(storage.writes).toEqual([]);
  });
});

describe("a stored Notes value that is not text", () => {
  it("starts with no Notes, and the first Note added leaves the stored value kept aside", async () => {
    const { createDesktopStorage } = await import("../../shell/desktop-storage");
    const memory = new Map<string, unknown>();
    const saved: Array<Map<string, unknown>> = [];
    const old = { state: { notes: [{ id: "n1", content: "stored earlier" }] }, version: 0 };
    memory.set(KEY, old);
    const desktop = createDesktopStorage({
      isDesktop: () => true,
      openStore: async () => ({
        get: async (key) => memory.get(key),
        set: async (key, value) => void memory.set(key, value),
        delete: async (key) => memory.delete(key),
        save: async () => void saved.push(new Map(memory)),
      }),
      log: () => undefined,
      logError: () => undefined,
      report: () => undefined,
      now: () => new Date("2025-01-31T08:00:00.000Z"),
    });
    const handle = createScratchpadStore({ storage: desktop.adapter, hostFlush: () => desktop.flush() });
    await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
    expect(handle.store.getState().notes).toEqual([]);
    await handle.flush();
    expect(saved).toEqual([]);

    handle.store.getState().addNote("added after");
    await handle.flush();
    const file = saved.at(-1);
    expect(file?.get(`${KEY}.unreadable-2025-01-31T08:00:00.000Z`)).toEqual(old);
    expect(JSON.parse(file?.get(KEY) as string).state.notes.map((n: { content: string }) => n.content)).toEqual(["added after"]);
  });
});

describe("a move apart from an edit", () => {
  it("a move owes only the order until an edit makes it whole, across a restart; a cloud row under a move keeps the local order", async () => {
    const storage = new MemoryStorage();
    const synced = (id: string, sortOrder: number) => ({
      id,
      timestamp: sortOrder + 1,
      content: id,
      contentType: "text",
      sortOrder,
      metadata: { isSynced: true, cloudUpdatedAt: "2026-01-01T00:00:01Z", syncOwnerUserId: "u1" },
    });
    // Stored before moves were told apart: no intent carries the mark.
    storage.values.set(KEY, envelope({ notes: [synced("a", 0), synced("b", 1)], pendingUpsertNoteIntents: [] }));
    const first = await open(storage);
    first.store.getState().reorderNotes(["b", "a"], "u1");
    first.store.getState().updateNote("a", "a edited", "u1");
    await first.flush();

    const { store } = await open(storage);
    const s = store.getState();
    expect([s.isOrderOnlyUpsert("a", "u1"), s.isOrderOnlyUpsert("b", "u1")]).toEqual([false, true]);

    const cloud = (id: string, content: string, sortOrder: number) =>
      ({ id, timestamp: 1, content, contentType: "text", sortOrder, cloudUpdatedAt: "2026-01-01T00:00:09Z" }) as const;
    expect(s.applyCloudNote(cloud("a", "theirs", 0), "u1")).toBe(false);
    expect(s.applyCloudNote(cloud("b", "theirs", 1), "u1")).toBe(true);
    expect(store.getState().getNoteById("b")).toMatchObject({ content: "theirs", sortOrder: 0 });
    expect(store.getState().isOrderOnlyUpsert("b", "u1")).toBe(true);
    // The cloud already has the local order: nothing is owed.
    expect(store.getState().applyCloudNote({ ...cloud("b", "theirs", 0), cloudUpdatedAt: "2026-01-01T00:00:10Z" }, "u1")).toBe(true);
    expect(store.getState().getPendingUpsertNoteIds("u1")).toEqual(["a"]);
  });
});
