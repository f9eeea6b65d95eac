import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EMPTY_SELECTION, uiStateStore } from "../../../stores/ui-state";
import { cleanupInlineSearch, filterNotes, initInlineSearch, setRestartSearchOnType } from "../../../views/notes/inline-search";
import { mountViewShell } from "../fixture";

const ui = () => uiStateStore.getState();

// A Notes view as the renderer leaves it while searching.
function mountNotes(): void {
  document.getElementById("notes-content")!.innerHTML = `
    <div class="list-title-row"><div class="list-title-actions">
      <form data-inline-search-form="true"><input type="search" data-inline-search-input="true"></form>
    </div></div>
    <div class="entries-list" data-search-active="true">
      <div class="entry-base note-entry" tabindex="0" data-key="note-a"></div>
      <div class="entry-base note-entry" tabindex="0" data-key="note-b"></div>
    </div>
    <textarea id="quick"></textarea>`;
}

function key(target: EventTarget, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

const input = () => document.querySelector<HTMLInputElement>('input[data-inline-search-input="true"]')!;
const firstResult = () => document.querySelector<HTMLElement>(".entry-base")!;
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));

beforeEach(() => {
  mountViewShell();
  mountNotes();
  uiStateStore.setState({ currentView: "notes", searchQuery: "", isSearchVisible: false, listSelection: EMPTY_SELECTION });
  initInlineSearch();
});
afterEach(() => cleanupInlineSearch());

describe("typing a character", () => {
  it.each(["a", "Z", "7", "é", " "])("opens the search with %j from outside a field", async (character) => {
    const event = key(document.body, { key: character });
    expect(event.defaultPrevented).toBe(true);
    expect(ui()).toMatchObject({ isSearchVisible: true, searchQuery: character });
    await nextFrame();
    expect(document.activeElement).toBe(input());
  });

  it("appends a second letter, and starts anew after the window lost the focus", async () => {
    key(document.body, { key: "a" });
    await nextFrame();
    expect(firstResult().getAttribute("data-search-auto-focused")).toBe("true");
    key(document.body, { key: "b" });
    expect(ui().searchQuery).toBe("ab");
    setRestartSearchOnType(true);
    key(document.body, { key: "c" });
    expect(ui().searchQuery).toBe("c");
  });

  it.each([
    { name: "a text field", target: () => document.getElementById("quick")!, init: { key: "a" } },
    { name: "a Ctrl key", target: () => document.body, init: { key: "a", ctrlKey: true } },
    { name: "an Alt key", target: () => document.body, init: { key: "a", altKey: true } },
    { name: "a named key", target: () => document.body, init: { key: "ArrowDown" } },
  ])("never starts from $name", ({ target, init }) => {
    key(target(), init);
    expect(ui().isSearchVisible).toBe(false);
  });

  it("never starts while a dialog is open or in the settings view", () => {
    (document.getElementById("note-modal") as HTMLDialogElement).showModal();
    key(document.body, { key: "a" });
    expect(ui().isSearchVisible).toBe(false);
    (document.getElementById("note-modal") as HTMLDialogElement).close();
    uiStateStore.setState({ currentView: "settings" });
    key(document.body, { key: "a" });
    expect(ui().isSearchVisible).toBe(false);
  });
});

describe("Escape and Enter in the search field", () => {
  it("empties a filled field first and closes it on the second press", () => {
    ui().setSearchVisible(true, "ab");
    input().value = "ab";
    input().focus();
    key(input(), { key: "Escape" });
    expect(input().value).toBe("");
    expect(ui()).toMatchObject({ isSearchVisible: true, searchQuery: "" });
    key(input(), { key: "Escape" });
    expect(ui().isSearchVisible).toBe(false);
  });

  it("clicks the first result on Enter, and does nothing without results", () => {
    ui().setSearchVisible(true, "a");
    const clicked = vi.fn();
    firstResult().addEventListener("click", clicked);
    input().focus();
    key(input(), { key: "Enter" });
    expect(clicked).toHaveBeenCalledTimes(1);
    document.querySelector(".entries-list")!.replaceChildren();
    expect(() => key(input(), { key: "Enter" })).not.toThrow();
  });
});

describe("filterNotes", () => {
  const notes = [
    { id: "1", content: "data:image/png;base64,AAA", contentType: "image" as const },
    { id: "2", content: "my imagination", contentType: "text" as const },
    { id: "3", content: "imagen de texto", contentType: "text" as const },
    { id: "4", content: "other", contentType: "text" as const },
  ];
  it.each([
    { query: " ImaGen ", ids: ["1"] },
    { query: "IMÁGENES", ids: ["1"] },
    { query: "imag", ids: ["2", "3"] },
    { query: "  ", ids: ["1", "2", "3", "4"] },
  ])("$query finds $ids", ({ query, ids }) => {
    expect(filterNotes(notes, query).map((note) => note.id)).toEqual(ids);
  });
});
