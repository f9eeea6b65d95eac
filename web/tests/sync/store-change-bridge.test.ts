import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../stores/notes-store", () => import("../support/fake-notes-store"));

const { note, pendingDeleted, setNotes } = await import("../support/fake-notes-store");
const { classifyNoteChange, classifyPromptChange, changedIds, initStoreSync, setStoreSyncSink, setPromptStoreSource } =
  await import("../../sync/store-change-bridge");

describe("classifyNoteChange", () => {
  const synced = { isSynced: true, cloudUpdatedAt: "2026-01-01T00:00:00.000Z" };
  it.each([
    { p: undefined, n: undefined, action: "none", reason: "both states undefined" },
    { p: undefined, n: note("a", { metadata: { isSynced: true } }), action: "none", reason: "new note already synced (from remote)" },
    { p: undefined, n: note("a"), action: "create", reason: "new scratchpad note created locally" },
    { p: note("a"), n: undefined, action: "delete", reason: "scratchpad note deleted" },
    {
      p: note("a", { metadata: synced }),
      n: note("a", { content: "cloud", metadata: { ...synced, cloudUpdatedAt: "2026-02-01T00:00:00.000Z" } }),
      action: "none",
      reason: "remote scratchpad note update already applied locally",
    },
    {
      p: note("a", { metadata: synced }),
      n: note("a", { content: "mine", metadata: synced }),
      action: "update",
      reason: "scratchpad note content changed",
    },
    { p: note("a"), n: note("a", { sortOrder: 3 }), action: "update", reason: "scratchpad note content changed" },
    {
      p: note("a"),
      n: note("a", { metadata: { thumbnail: "x", isSynced: false } }),
      action: "none",
      reason: "no meaningful change to scratchpad note",
    },
  ])("$action: $reason", ({ p, n, action, reason }) => {
    const change = classifyNoteChange(p, n);
    expect(change).toMatchObject({ action, reason, itemType: "scratchpad-note", itemId: n?.id ?? p?.id ?? "" });
    expect(change.payload !== undefined).toBe(action === "create" || action === "update");
  });

  const prompt = (metadata?: Record<string, unknown>, fields: Record<string, unknown> = {}) => ({
    id: "p",
    description: "d",
    content: "c",
    sortOrder: 1,
    ...fields,
    ...(metadata === undefined ? {} : { metadata }),
  });
  it.each([
    { p: undefined, n: undefined, action: "none", reason: "both states undefined" },
    { p: undefined, n: prompt({ isSynced: true }), action: "none", reason: "new prompt already synced (from remote)" },
    { p: undefined, n: prompt(), action: "create", reason: "new prompt created locally" },
    { p: prompt(), n: undefined, action: "delete", reason: "prompt deleted" },
    {
      p: prompt(synced),
      n: prompt({ ...synced, cloudUpdatedAt: "2026-02-01T00:00:00.000Z" }, { content: "cloud" }),
      action: "none",
      reason: "remote prompt update already applied locally",
    },
    { p: prompt(synced), n: prompt(synced, { content: "mine" }), action: "update", reason: "prompt content changed" },
    { p: prompt(), n: prompt(undefined, { sortOrder: 0 }), action: "update", reason: "prompt content changed" },
    { p: prompt(), n: prompt({ isSynced: true, templateId: "t" }), action: "none", reason: "no meaningful change to prompt" },
  ])("prompt $action: $reason", ({ p, n, action, reason }) => {
    const change = classifyPromptChange(p, n);
    expect(change).toMatchObject({ action, reason, itemType: "ai-prompt", itemId: n?.id ?? p?.id ?? "" });
    expect(change.payload !== undefined).toBe(action === "create" || action === "update");
  });

  it("classifies prompts on their own fields", () => {
    const prompt = { id: "p", description: "d", content: "c", sortOrder: 1 };
    expect(classifyPromptChange(prompt, { ...prompt, description: "e" })).toMatchObject({
      action: "update",
      reason: "prompt content changed",
      itemType: "ai-prompt",
      payload: { id: "p", description: "e", content: "c", sortOrder: 1 },
    });
    expect(classifyPromptChange(prompt, { ...prompt, metadata: { x: 1 } }).reason).toBe("no meaningful change to prompt");
  });

  it("lists replaced items in the new order, then the removed ones", () => {
    const a = note("a");
    const b = note("b");
    expect(changedIds([a, b, note("c")], [note("d"), b, { ...a }])).toEqual(["d", "a", "c"]);
  });
});

describe("initStoreSync", () => {
  let sink: { syncScratchpadNote: ReturnType<typeof vi.fn>; syncPrompt: ReturnType<typeof vi.fn>; deleteSyncedItem: ReturnType<typeof vi.fn> };
  let stop: () => void;

  beforeEach(() => {
    pendingDeleted.clear();
    setNotes([]);
    sink = {
      syncScratchpadNote: vi.fn(async () => undefined),
      syncPrompt: vi.fn(async () => undefined),
      deleteSyncedItem: vi.fn(async () => undefined),
    };
    setStoreSyncSink(sink);
    stop = initStoreSync();
  });
  afterEach(() => {
    stop();
    setStoreSyncSink(null);
    setPromptStoreSource(null);
  });

  it("uploads local creations and edits once, and not metadata-only or cloud-applied changes", () => {
    const a = note("a");
    setNotes([a]);
    expect(sink.syncScratchpadNote).toHaveBeenCalledTimes(1);
    expect(sink.syncScratchpadNote).toHaveBeenLastCalledWith(a);
    setNotes([{ ...a, metadata: { thumbnail: "data:x", isSynced: true } }]);
    setNotes([{ ...a, content: "cloud", metadata: { isSynced: true, cloudUpdatedAt: "2026-03-01T00:00:00.000Z" } }]);
    expect(sink.syncScratchpadNote).toHaveBeenCalledTimes(1);
  });

  it("uploads every reordered Note, and deletes in the cloud only what the user deleted", () => {
    const notes = [note("a", { sortOrder: 0 }), note("b", { sortOrder: 1 }), note("c", { sortOrder: 2 })];
    setNotes(notes);
    sink.syncScratchpadNote.mockClear();
    setNotes([{ ...notes[1]!, sortOrder: 0 }, { ...notes[0]!, sortOrder: 1 }, notes[2]!]);
    expect(sink.syncScratchpadNote.mock.calls.map(([n]) => n.id)).toEqual(["b", "a"]);

    pendingDeleted.add("a");
    setNotes([notes[2]!]);
    expect(sink.deleteSyncedItem.mock.calls).toEqual([["a", "scratchpad-note"]]);
  });

  it("sends only the signed-in user's own prompts", () => {
    let listener: ((state: any, previous: any) => void) | null = null;
    stop();
    setPromptStoreSource({
      subscribe: (l) => {
        listener = l;
        return () => (listener = null);
      },
      getPrompts: () => [],
      isSameOwner: (prompt: any, userId) => prompt.owner === userId,
    });
    stop = initStoreSync();
    const mine = { id: "p1", description: "d", content: "c", owner: "" };
    const nobodys = { id: "p2", description: "d", content: "c", owner: undefined };
    listener!({ prompts: [mine, nobodys] }, { prompts: [] });
    expect(sink.syncPrompt.mock.calls).toEqual([[mine]]);
    stop();
    expect(listener).toBeNull();
  });
});
