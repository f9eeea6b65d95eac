import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";

interface TestNote {
  id: string;
  content: string;
  contentType: "text" | "image";
  sortOrder?: number;
  metadata?: Record<string, unknown>;
}

// A Notes store reduced to what the subscriptions read.
const notesState = vi.hoisted(() => ({ pendingDeleted: new Set<string>() }));
vi.mock("../../stores/notes-store", () => {
  const store = createStore<{
    notes: TestNote[];
    getVisibleNotesForUser(userId: string | null): TestNote[];
    hasAnyPendingDeletedNote(id: string): boolean;
  }>()((_set, get) => ({
    notes: [],
    getVisibleNotesForUser: () => get().notes,
    hasAnyPendingDeletedNote: (id) => notesState.pendingDeleted.has(id),
  }));
  return { scratchpadStore: store };
});

const { currentClipboardStore } = await import("../../clipboard/current-clipboard");
const { scratchpadStore } = await import("../../stores/notes-store");
const { EMPTY_SELECTION, uiStateStore } = await import("../../stores/ui-state");
const { ViewManager } = await import("../../stores/view-manager");
const { cleanupAppScroll } = await import("../../shell/app-scroll");
const subscriptions = await import("../../sync/store-subscriptions");
const { classifyNoteChange, classifyPromptChange, changedIds, initStoreSubscriptions, setStoreSyncSink, setPromptStoreSource } =
  subscriptions;
const { mountViewShell, scrollArea } = await import("../views/fixture");

const note = (id: string, fields: Partial<TestNote> = {}): TestNote => ({ id, content: `text ${id}`, contentType: "text", sortOrder: 0, ...fields });
const setNotes = (notes: TestNote[]) => (scratchpadStore as any).setState({ notes });
const ui = () => uiStateStore.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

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
    { p: note("a", { metadata: synced }), n: note("a", { content: "mine", metadata: synced }), action: "update", reason: "scratchpad note content changed" },
    { p: note("a"), n: note("a", { sortOrder: 3 }), action: "update", reason: "scratchpad note content changed" },
    { p: note("a"), n: note("a", { metadata: { thumbnail: "x", isSynced: false } }), action: "none", reason: "no meaningful change to scratchpad note" },
  ])("$action: $reason", ({ p, n, action, reason }) => {
    const change = classifyNoteChange(p, n);
    expect(change).toMatchObject({ action, reason, itemType: "scratchpad-note", itemId: n?.id ?? p?.id ?? "" });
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

describe("initStoreSubscriptions", () => {
  let sink: { syncScratchpadNote: ReturnType<typeof vi.fn>; syncPrompt: ReturnType<typeof vi.fn>; deleteSyncedItem: ReturnType<typeof vi.fn> };
  let stop: () => void;
  let render: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    mountViewShell();
    notesState.pendingDeleted.clear();
    setNotes([]);
    uiStateStore.setState({ currentView: "notes", searchQuery: "", isSearchVisible: false, isLoading: false, listSelection: EMPTY_SELECTION });
    sink = { syncScratchpadNote: vi.fn(async () => undefined), syncPrompt: vi.fn(async () => undefined), deleteSyncedItem: vi.fn(async () => undefined) };
    setStoreSyncSink(sink);
    render = vi.spyOn(ViewManager, "updateCurrentView").mockResolvedValue(undefined);
    stop = initStoreSubscriptions();
  });
  afterEach(() => {
    stop();
    setStoreSyncSink(null);
    setPromptStoreSource(null);
    ViewManager.cleanup();
    cleanupAppScroll();
  });

  it("re-renders Notes when shown and marks them when hidden", () => {
    setNotes([note("a")]);
    expect(render).toHaveBeenCalledTimes(1);
    render.mockClear();
    uiStateStore.setState({ currentView: "prompts" });
    render.mockClear();
    document.getElementById("notes-content")!.append(document.createElement("div"));
    setNotes([note("b")]);
    expect(render).not.toHaveBeenCalled();
    expect(ViewManager.viewNeedsRender("notes")).toBe(true);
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

    notesState.pendingDeleted.add("a");
    setNotes([notes[2]!]);
    expect(sink.deleteSyncedItem.mock.calls).toEqual([["a", "scratchpad-note"]]);
  });

  it("prunes the selection to the Notes that are left, and clears it on an account change", () => {
    setNotes([note("a"), note("b")]);
    ui().toggleListSelection("notes", "note-a");
    ui().toggleListSelection("notes", "note-b");
    setNotes([note("b")]);
    expect(ui().listSelection.selectedIds).toEqual(["note-b"]);
    window.dispatchEvent(new Event("auth-state-changed"));
    expect(ui().listSelection).toBe(EMPTY_SELECTION);
  });

  it("re-renders after clipboard, search, loading and selection changes", async () => {
    currentClipboardStore.getState().setCurrentClipboard({ contentType: "text", content: "x" });
    ui().setSearchVisible(true, "x");
    uiStateStore.setState({ isLoading: true });
    ui().toggleListSelection("notes", "note-a");
    expect(render).toHaveBeenCalledTimes(4);
    await flush();
    expect(scrollArea().scrollTop).toBe(0);
  });

  it("marks a view left with an active search and restores each view's scroll position", async () => {
    ViewManager.initialize();
    document.getElementById("notes-content")!.append(document.createElement("div"));
    document.getElementById("prompts-content")!.append(document.createElement("div"));
    const area = scrollArea();
    area.scrollTop = 420;
    area.dispatchEvent(new Event("scroll"));
    ui().setSearchVisible(true, "x");
    render.mockClear();
    ui().setCurrentView("prompts");
    await flush();
    expect(ViewManager.viewNeedsRender("notes")).toBe(true);
    expect(render).not.toHaveBeenCalled();
    expect(area.scrollTop).toBe(0);

    area.scrollTop = 90;
    area.dispatchEvent(new Event("scroll"));
    ui().setCurrentView("notes");
    await flush();
    expect(render).toHaveBeenCalledTimes(1);
    expect(area.scrollTop).toBe(420);
    ui().setCurrentView("prompts");
    await flush();
    expect(area.scrollTop).toBe(90);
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
    stop = initStoreSubscriptions();
    const mine = { id: "p1", description: "d", content: "c", owner: "" };
    const nobodys = { id: "p2", description: "d", content: "c", owner: undefined };
    listener!({ prompts: [mine, nobodys] }, { prompts: [] });
    expect(sink.syncPrompt.mock.calls).toEqual([[mine]]);
    stop();
    expect(listener).toBeNull();
  });
});
