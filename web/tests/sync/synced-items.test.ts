import type { SupabaseClient } from "@supabase/supabase-js";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { serializeNoteForSync } from "../../stores/note-codecs";
import type { SyncedItemRow, SyncedItemWrite } from "../../sync/synced-items-api";
import { openSyncStores, type SyncStoresFixture } from "../support/sync-stores";

// The table behind the two calls the initial sync makes.
const table = vi.hoisted(() => ({
  rows: [] as SyncedItemRow[],
  upserts: [] as SyncedItemWrite[][],
  onUpsert: null as (() => void) | null,
  clock: 0,
}));

vi.mock("../../sync/synced-items-api", async (original) => {
  const actual = await original<typeof import("../../sync/synced-items-api")>();
  return {
    ...actual,
    readSyncedItemsPage: async (_client: unknown, userId: string, afterId: string | null) =>
      table.rows
        .filter((row) => row.user_id === userId && (afterId === null || row.id > afterId))
        .sort((a, b) => (a.id < b.id ? -1 : 1))
        .slice(0, actual.SYNC_PAGE_SIZE),
    upsertSyncedItems: async (_client: unknown, writes: SyncedItemWrite[]) => {
      table.upserts.push(writes);
      table.onUpsert?.();
      return writes.map((write) => ({ ...write, created_at: stamp(), updated_at: stamp() }));
    },
  };
});

const { decideSyncAction, fetchAllSyncedItems } = await import("../../sync/synced-items");
const { runInitialSync } = await import("../../sync/initial-sync");
const { SyncedNotePayload, SyncedPromptPayload } = await import("../../sync/synced-payloads");
type SyncLocalItem = import("../../sync/synced-items").SyncLocalItem;

const U = "00000000-0000-4000-8000-000000000001";
const DEVICE = "device-1";
const stamp = () => `2026-03-01T00:00:${String(++table.clock % 60).padStart(2, "0")}.000000+00:00`;
const client = { auth: { getSession: async () => ({ data: { session: { user: { id: U } } }, error: null }) } } as unknown as SupabaseClient;

const noteRow = (id: string, content: unknown, times: Partial<SyncedItemRow> = {}): SyncedItemRow => ({
  id,
  user_id: U,
  device_id: "other-device",
  type: "scratchpad-note",
  content: typeof content === "string" ? content : JSON.stringify(content),
  created_at: "2026-01-01T00:00:00.000000+00:00",
  updated_at: "2026-01-01T00:00:00.000000+00:00",
  ...times,
});

describe("decideSyncAction", () => {
  const T1 = "2026-01-01T00:00:01.000000+00:00";
  const T2 = "2026-01-01T00:00:02.000000+00:00";
  const T3 = "2026-01-01T00:05:00.000000+00:00";
  const T1_MS = Date.parse("2026-01-01T00:00:01Z");
  const note = (fields: Partial<Extract<SyncLocalItem, { type: "scratchpad-note" }>> = {}): SyncLocalItem => ({
    id: "n1",
    type: "scratchpad-note",
    serializedContent: "local",
    localTimestamp: T1_MS,
    ...fields,
  });
  const prompt = (fields: Partial<Extract<SyncLocalItem, { type: "ai-prompt" }>> = {}): SyncLocalItem => ({
    id: "n1",
    type: "ai-prompt",
    description: "d",
    content: "c",
    ...fields,
  });
  const cloud = (content: string, updatedAt: string | null = T1): SyncedItemRow => noteRow("n1", content, { updated_at: updatedAt });
  const pending = new Set(["n1"]);
  const none = new Set<string>();

  it.each([
    [1, note(), cloud("local"), pending, "apply-cloud"],
    [2, note(), cloud("other"), pending, "push-local"],
    [2, note(), null, pending, "push-local"],
    [3, null, cloud("x"), none, "apply-cloud"],
    [4, prompt({ cloudUpdatedAt: T2, updatedAt: T1, isSynced: false }), null, none, "push-local"],
    [5, prompt({ cloudUpdatedAt: T1, updatedAt: T1 }), null, none, "delete-local"],
    // A device clock ahead of the server's: a synced prompt's own time says nothing.
    [5, prompt({ cloudUpdatedAt: T1, updatedAt: T3, isSynced: true }), null, none, "delete-local"],
    [6, prompt(), null, none, "push-local"],
    [7, note({ cloudUpdatedAt: T1 }), null, none, "delete-local"],
    [8, note(), null, none, "push-local"],
    [9, null, null, none, "skip"],
    // A prompt the cloud never acknowledged wins whatever the device's clock says.
    [10, prompt({ updatedAt: T2 }), cloud("x", T1), none, "push-local"],
    [10, prompt({ updatedAt: T1 }), cloud("x", T2), none, "push-local"],
    [10, prompt({ cloudUpdatedAt: T2, isSynced: true }), cloud("x", T1), none, "push-local"],
    [11, prompt({ cloudUpdatedAt: T1, updatedAt: T1, isSynced: true }), cloud("x", T1), none, "apply-cloud"],
    [11, prompt({ cloudUpdatedAt: T1, updatedAt: T3, isSynced: true }), cloud("x", T1), none, "apply-cloud"],
    [11, prompt({ cloudUpdatedAt: T1, updatedAt: T3, isSynced: true }), cloud("x", T2), none, "apply-cloud"],
    [10, prompt({ cloudUpdatedAt: T2, updatedAt: T1, isSynced: false }), cloud("x", T2), none, "push-local"],
    [12, note({ cloudUpdatedAt: T2 }), cloud("other", T1), none, "apply-cloud"],
    [13, note({ cloudUpdatedAt: T1 }), cloud("local", T2), none, "apply-cloud"],
    [14, note({ cloudUpdatedAt: T1 }), cloud("local", T1), none, "skip"],
    [15, note({ localTimestamp: T1_MS + 1 }), cloud("x", T1), none, "push-local"],
    [16, note({ localTimestamp: T1_MS }), cloud("x", T1), none, "apply-cloud"],
    [15, note(), cloud("x", "not a time"), none, "push-local"],
    // Only moved here: the text never wins, a row gone stays gone, the order goes onto the cloud's row.
    ["moved", note({ cloudUpdatedAt: T1, orderOnly: true }), null, pending, "delete-local"],
    ["moved", note({ cloudUpdatedAt: T1, orderOnly: true }), cloud("local", T1), pending, "apply-cloud"],
    ["moved", note({ cloudUpdatedAt: T2, orderOnly: true }), cloud("other", T1), pending, "reorder-onto-cloud"],
    ["moved", note({ orderOnly: true }), cloud("other", T1), pending, "push-local"],
    ["moved", prompt({ cloudUpdatedAt: T1, updatedAt: T3, isSynced: true, orderUnsynced: true }), null, none, "delete-local"],
    ["moved", prompt({ cloudUpdatedAt: T2, isSynced: true, orderUnsynced: true }), cloud("x", T1), none, "reorder-onto-cloud"],
    ["moved", prompt({ cloudUpdatedAt: T1, isSynced: false, orderUnsynced: true }), cloud("x", T2), none, "push-local"],
  ] as const)("row %s: %j against %j → %s", (_row, local, row, pendingIds, expected) => {
    expect(decideSyncAction(local, row, pendingIds)).toBe(expected);
  });
});

describe("payload schemas", () => {
  const note = { id: "n1", timestamp: 1, content: "text", contentType: "text" };
  it.each([
    ["a plain Note", note, true],
    ["a Note without a timestamp", { ...note, timestamp: undefined }, true],
    ["a blank text Note", { ...note, content: "  " }, false],
    ["an empty image Note", { ...note, contentType: "image", content: "" }, false],
    ["a negative sort order", { ...note, sortOrder: -1 }, false],
    ["a fractional sort order", { ...note, sortOrder: 1.5 }, false],
    ["an unknown content type", { ...note, contentType: "video" }, false],
    ["a Note without an id", { ...note, id: undefined }, false],
  ])("Note: %s → %s", (_name, payload, ok) => {
    expect(SyncedNotePayload.safeParse(payload).success).toBe(ok);
  });

  it("the Note schema names the empty-content rule and drops members it does not know", () => {
    expect(SyncedNotePayload.safeParse({ ...note, content: "" }).error?.issues[0]?.message).toBe(
      "A synced Note must contain non-empty content.",
    );
    const parsed = SyncedNotePayload.parse({
      ...note,
      extra: 1,
      metadata: { isThumbnail: true, originalImageData: "data:", syncOwnerUserId: "u" },
    });
    expect(parsed).toEqual({ ...note, metadata: { isThumbnail: true, originalImageData: "data:" } });
  });

  it.each([
    ["a prompt", { id: "p", description: "d", content: "c" }, true],
    ["a blank description", { id: "p", description: " ", content: "c" }, false],
    ["a blank content", { id: "p", description: "d", content: "" }, false],
    ["a numeric template id", { id: "p", description: "d", content: "c", templateId: 3 }, false],
  ])("prompt: %s → %s", (_name, payload, ok) => {
    expect(SyncedPromptPayload.safeParse(payload).success).toBe(ok);
  });
});

describe("fetchAllSyncedItems", () => {
  it("exactly one full page: a second, empty page ends the read", async () => {
    const full = Array.from({ length: 1000 }, (_, i) => noteRow(`id-${String(i).padStart(4, "0")}`, "{}"));
    const asked: (string | null)[] = [];
    const rows = await fetchAllSyncedItems(async (afterId) => {
      asked.push(afterId);
      return afterId === null ? full : [];
    });
    expect(rows).toHaveLength(1000);
    expect(asked).toEqual([null, "id-0999"]);
  });

  it("a page that does not move past the previous one throws", async () => {
    const page = [noteRow("a", "{}"), noteRow("b", "{}")];
    await expect(fetchAllSyncedItems(async () => page)).rejects.toThrow("Synced item pagination did not advance");
  });
});

describe("runInitialSync", () => {
  let stores: SyncStoresFixture;
  const applied: string[] = [];
  const applyRow = (row: SyncedItemRow) => {
    applied.push(row.id);
  };
  const run = (apply: (row: SyncedItemRow) => unknown = applyRow) => runInitialSync(client, U, DEVICE, apply, () => undefined);
  const notes = () => stores.notes.store.getState();
  const ownNote = (content: string, id: string) => notes().addNote(content, "text", { syncOwnerUserId: U }, { id })!;
  const syncedNote = (id: string, content: string, cloudUpdatedAt = "2026-01-01T00:00:00.000000+00:00") => {
    notes().applyCloudNote({ id, timestamp: 5, content, contentType: "text", cloudUpdatedAt }, U);
    return notes().getNoteById(id, U)!;
  };

  beforeEach(async () => {
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    table.rows = [];
    table.upserts = [];
    table.onUpsert = null;
    applied.length = 0;
    stores = await openSyncStores();
  });

  it("applies unmatched rows oldest first, by updated_at else created_at", async () => {
    table.rows = [
      noteRow("a", "{}", { updated_at: "2026-01-03T00:00:00.000000+00:00" }),
      noteRow("b", "{}", { updated_at: null, created_at: "2026-01-02T00:00:00.000000+00:00" }),
      noteRow("c", "{}", { updated_at: "2026-01-01T00:00:00.000000+00:00" }),
    ];
    await run();
    expect(applied).toEqual(["c", "b", "a"]);
    expect(table.upserts).toEqual([]);
  });

  it("a prompt matched only by its template goes up under the cloud row's id", async () => {
    const prompt = stores.prompts.store.getState().addPrompt("Fix", "Fix this", "local-prompt", {
      templateId: "tmpl-fix",
      updatedAt: "2026-02-01T00:00:00.000Z",
      syncOwnerUserId: U,
    });
    table.rows = [
      {
        ...noteRow("cloud-prompt", { id: "cloud-prompt", description: "Fix", content: "old", templateId: "tmpl-fix" }),
        type: "ai-prompt",
      },
    ];
    await run();
    expect(table.upserts).toHaveLength(1);
    const [write] = table.upserts[0]!;
    expect(write).toMatchObject({ id: "cloud-prompt", type: "ai-prompt", user_id: U, device_id: DEVICE });
    expect(JSON.parse(write!.content)).toMatchObject({ id: "cloud-prompt", content: prompt.content, templateId: "tmpl-fix" });
  });

  it("a Note edited between the decision and the push goes up with its new text", async () => {
    ownNote("first", "n1");
    stores.onNotesFlush.current = () => notes().updateNote("n1", "second", U);
    await run();
    expect(table.upserts).toHaveLength(1);
    expect(JSON.parse(table.upserts[0]![0]!.content)).toMatchObject({ id: "n1", content: "second" });
    expect(notes().hasPendingUpsertNote("n1", U)).toBe(false);
  });

  it("a Note deleted before the push is dropped from it", async () => {
    ownNote("first", "n1");
    stores.onNotesFlush.current = () => notes().deleteNote("n1", { syncUserId: U });
    await run();
    expect(table.upserts).toEqual([]);
  });

  it("a Note edited while the upsert is in flight keeps its newer pending upsert", async () => {
    ownNote("first", "n1");
    table.onUpsert = () => notes().updateNote("n1", "newer", U);
    await run();
    expect(table.upserts).toHaveLength(1);
    expect(notes().isPendingUpsertCurrent("n1", serializeNoteForSync(notes().getNoteById("n1", U)!), U)).toBe(true);
  });

  it("a synced Note gone from the cloud is deleted locally without a new deletion; one edited meanwhile is kept", async () => {
    syncedNote("gone", "bye");
    syncedNote("kept", "stay");
    table.rows = [noteRow("other", "{}")];
    await run(() => notes().updateNote("kept", "edited while syncing", U));
    expect(notes().getNoteById("gone", U)).toBeUndefined();
    expect(notes().hasPendingDeletedNote("gone", U)).toBe(false);
    expect(notes().getNoteById("kept", U)?.content).toBe("edited while syncing");
  });

  it("a pending upsert whose exact text is in the cloud is acknowledged from the row", async () => {
    const note = ownNote("same", "n1");
    table.rows = [noteRow("n1", serializeNoteForSync(note), { updated_at: "2026-01-05T00:00:00.000000+00:00" })];
    await run();
    expect(applied).toEqual(["n1"]);
    expect(notes().hasPendingUpsertNote("n1", U)).toBe(false);
    expect(table.upserts).toEqual([]);
  });

  it("a row of an unknown type stops the run before anything is applied", async () => {
    table.rows = [noteRow("a", "{}"), { ...noteRow("b", "{}"), type: "calendar" }];
    await expect(run()).rejects.toThrow("Cloud item b has unsupported type calendar");
    expect(applied).toEqual([]);
  });
});
