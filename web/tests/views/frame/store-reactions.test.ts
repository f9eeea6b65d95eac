import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../stores/notes-store", () => import("../../support/fake-notes-store"));

const { note, setNotes } = await import("../../support/fake-notes-store");
const { currentClipboardStore } = await import("../../../clipboard/current-clipboard");
const { EMPTY_SELECTION, uiStateStore } = await import("../../../stores/ui-state");
const { ViewManager } = await import("../../../views/frame/view-manager");
const { cleanupAppScroll } = await import("../../../shell/page/app-scroll");
const { initStoreReactions, whenSearchRendered } = await import("../../../views/frame/store-reactions");
const { mountViewShell, scrollArea } = await import("../fixture");

const ui = () => uiStateStore.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("initStoreReactions", () => {
  let stop: () => void;
  let render: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    mountViewShell();
    setNotes([]);
    uiStateStore.setState({ currentView: "notes", searchQuery: "", isSearchVisible: false, isLoading: false, listSelection: EMPTY_SELECTION });
    render = vi.spyOn(ViewManager, "updateCurrentView").mockResolvedValue(undefined);
    stop = initStoreReactions();
  });
  afterEach(() => {
    stop();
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

  it("tells when a search's re-render and its jump to the top are done", async () => {
    let finish: () => void = () => undefined;
    render.mockReturnValueOnce(new Promise<void>((resolve) => (finish = resolve)));
    const area = scrollArea();
    area.scrollTop = 300;
    ui().setSearchVisible(true, "x");
    let settled = false;
    void whenSearchRendered().then(() => (settled = area.scrollTop === 0));
    await flush();
    expect(settled).toBe(false);
    finish();
    await flush();
    expect(settled).toBe(true);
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
});
