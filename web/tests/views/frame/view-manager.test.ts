import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EMPTY_SELECTION, uiStateStore } from "../../../stores/ui-state";
import { registerViewRenderer, setInlineSearchFocus, ViewManager } from "../../../views/frame/view-manager";
import { mountViewShell } from "../fixture";

const tab = (view: string) => document.querySelector<HTMLButtonElement>(`button[data-view="${view}"]`)!;

beforeEach(() => {
  mountViewShell();
  uiStateStore.setState({ currentView: "prompts", searchQuery: "", isSearchVisible: false, listSelection: EMPTY_SELECTION });
});
afterEach(() => ViewManager.cleanup());

describe("ViewManager", () => {
  it("keeps the tabs and #app[data-view] in step with the current view", () => {
    ViewManager.initialize();
    expect(tab("prompts").getAttribute("aria-current")).toBe("page");
    ViewManager.switchToView("settings");
    expect(document.getElementById("app")!.dataset.view).toBe("settings");
    expect(tab("settings").classList.contains("active")).toBe(true);
    expect(tab("settings").getAttribute("tabindex")).toBe("0");
    expect(tab("prompts").classList.contains("active")).toBe(false);
    expect(tab("prompts").hasAttribute("aria-current")).toBe(false);
    expect(tab("prompts").getAttribute("tabindex")).toBe("-1");
    ViewManager.switchToView("notes");
    expect(tab("notes").getAttribute("tabindex")).toBe("-1");
    expect(tab("notes").getAttribute("aria-current")).toBe("page");
  });

  it("renders nothing on a language change while Settings shows, and Notes when shown next", async () => {
    const notes = vi.fn(() => {
      document.getElementById("notes-content")!.append(document.createElement("div"));
    });
    const release = registerViewRenderer("notes", notes);
    ViewManager.initialize();
    uiStateStore.getState().setCurrentView("notes");
    await ViewManager.updateCurrentView();
    expect(ViewManager.viewNeedsRender("notes")).toBe(false);

    uiStateStore.getState().setCurrentView("settings");
    notes.mockClear();
    window.dispatchEvent(new Event("language-changed"));
    expect(notes).not.toHaveBeenCalled();
    expect(ViewManager.viewNeedsRender("notes")).toBe(true);
    expect(ViewManager.viewNeedsRender("settings")).toBe(true);

    uiStateStore.getState().setCurrentView("notes");
    await ViewManager.updateCurrentView();
    expect(notes).toHaveBeenCalledTimes(1);
    expect(ViewManager.viewNeedsRender("notes")).toBe(false);

    window.dispatchEvent(new Event("language-changed"));
    await vi.waitFor(() => expect(notes).toHaveBeenCalledTimes(2));
    release();
  });

  it("never marks Settings dirty and needs a render for an empty list container", () => {
    ViewManager.markViewDirty("settings");
    expect(ViewManager.viewNeedsRender("prompts")).toBe(true);
    document.getElementById("prompts-content")!.append(document.createElement("div"));
    expect(ViewManager.viewNeedsRender("prompts")).toBe(false);
  });

  it("gives the focus back to the element with the same id after a render", async () => {
    const release = registerViewRenderer("notes", () => {
      const content = document.getElementById("notes-content")!;
      const entry = document.createElement("div");
      entry.id = "note-1";
      entry.tabIndex = 0;
      content.replaceChildren(entry);
    });
    uiStateStore.getState().setCurrentView("notes");
    await ViewManager.updateCurrentView();
    document.getElementById("note-1")!.focus();
    await ViewManager.updateCurrentView();
    expect(document.activeElement?.id).toBe("note-1");
    release();
  });

  it("marks the first result when the search field had the focus with a query", async () => {
    const highlight = vi.fn(() => true);
    const focus = vi.fn();
    setInlineSearchFocus({ isInlineSearchInput: (el) => el?.id === "q", highlightFirstSearchResult: highlight, focusInlineSearch: focus });
    const input = document.createElement("input");
    input.id = "q";
    document.getElementById("notes-content")!.append(input);
    uiStateStore.getState().setCurrentView("notes");
    input.focus();
    uiStateStore.setState({ searchQuery: "x" });
    await ViewManager.updateCurrentView();
    expect(highlight).toHaveBeenCalled();
    uiStateStore.setState({ searchQuery: " " });
    await ViewManager.updateCurrentView();
    expect(focus).toHaveBeenCalledTimes(1);
  });
});
