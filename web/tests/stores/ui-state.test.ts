import { describe, expect, it } from "vitest";
import { createUiStateStore, EMPTY_SELECTION, moveSelectionBlock, type ListSelection } from "../../stores/ui-state";

const store = (selection: ListSelection = EMPTY_SELECTION) => {
  const s = createUiStateStore();
  s.setState({ listSelection: selection });
  return s;
};
const sel = (scope: "notes" | "prompts", ids: string[], anchorId?: string): ListSelection => ({
  scope,
  selectedIds: ids,
  ...(anchorId !== undefined ? { anchorId } : {}),
});

describe("list selection", () => {
  it.each<[string, ListSelection, (s: ReturnType<typeof store>) => void, ListSelection]>([
    [
      "toggle in a new scope starts a selection",
      sel("prompts", ["p1"], "p1"),
      (s) => s.getState().toggleListSelection("notes", "a"),
      sel("notes", ["a"], "a"),
    ],
    [
      "toggle appends and moves the anchor",
      sel("notes", ["a"], "a"),
      (s) => s.getState().toggleListSelection("notes", "b"),
      sel("notes", ["a", "b"], "b"),
    ],
    [
      "toggle removes, anchor the last remaining",
      sel("notes", ["a", "b", "c"], "c"),
      (s) => s.getState().toggleListSelection("notes", "c"),
      sel("notes", ["a", "b"], "b"),
    ],
    ["toggling the only item off empties it", sel("notes", ["a"], "a"), (s) => s.getState().toggleListSelection("notes", "a"), EMPTY_SELECTION],
    [
      "extend with no anchor selects the item",
      EMPTY_SELECTION,
      (s) => s.getState().extendListSelection("notes", ["a", "b", "c", "d"], "c"),
      sel("notes", ["c"], "c"),
    ],
    [
      "extend from the anchor selects the range",
      sel("notes", ["b"], "b"),
      (s) => s.getState().extendListSelection("notes", ["a", "b", "c", "d"], "d"),
      sel("notes", ["b", "c", "d"], "b"),
    ],
    [
      "extend backwards keeps list order",
      sel("notes", ["c"], "c"),
      (s) => s.getState().extendListSelection("notes", ["a", "b", "c", "d"], "a"),
      sel("notes", ["a", "b", "c"], "c"),
    ],
    [
      "extend to an unknown id changes nothing",
      sel("notes", ["b"], "b"),
      (s) => s.getState().extendListSelection("notes", ["a", "b"], "z"),
      sel("notes", ["b"], "b"),
    ],
    [
      "prune keeps the anchor that still exists",
      sel("notes", ["a", "b", "c"], "b"),
      (s) => s.getState().pruneListSelection("notes", ["b", "c"]),
      sel("notes", ["b", "c"], "b"),
    ],
    [
      "prune moves a vanished anchor to the last kept",
      sel("notes", ["a", "b", "c"], "b"),
      (s) => s.getState().pruneListSelection("notes", ["a", "c"]),
      sel("notes", ["a", "c"], "c"),
    ],
    [
      "prune of another scope changes nothing",
      sel("notes", ["a"], "a"),
      (s) => s.getState().pruneListSelection("prompts", []),
      sel("notes", ["a"], "a"),
    ],
    ["prune of everything empties it", sel("notes", ["a"], "a"), (s) => s.getState().pruneListSelection("notes", []), EMPTY_SELECTION],
  ])("%s", (_name, initial, act, expected) => {
    const s = store(initial);
    act(s);
    expect(s.getState().listSelection).toEqual(expected);
  });

  it("keeps the same object when nothing changed", () => {
    const current = sel("notes", ["a", "b"], "b");
    const s = store(current);
    s.getState().pruneListSelection("notes", ["a", "b", "c"]);
    s.getState().extendListSelection("notes", ["a", "b"], "z");
    expect(s.getState().listSelection).toBe(current);
    const empty = store();
    empty.getState().clearListSelection();
    expect(empty.getState().listSelection).toBe(EMPTY_SELECTION);
  });
});

describe("moveSelectionBlock", () => {
  it("moves a dragged selection as one block in its previous order", () => {
    // a b c d e, with b and d selected; d dragged to the front.
    expect(moveSelectionBlock(["a", "b", "c", "d", "e"], ["d", "a", "b", "c", "e"], "d", ["d", "b"])).toEqual(["b", "d", "a", "c", "e"]);
  });
  it("moves only an unselected dragged item", () => {
    const order = ["c", "a", "b"];
    expect(moveSelectionBlock(["a", "b", "c"], order, "c", ["a", "b"])).toEqual(order);
  });
});

describe("search and view switching", () => {
  it("clears the selection for a non-blank query only", () => {
    const s = store(sel("notes", ["a"], "a"));
    s.getState().setSearchQuery("   ");
    expect(s.getState().listSelection.selectedIds).toEqual(["a"]);
    s.getState().setSearchQuery("x");
    expect(s.getState().listSelection).toEqual(EMPTY_SELECTION);
  });

  it("hides the search on every switch and clears the selection only on a real change", () => {
    const s = store(sel("notes", ["a"], "a"));
    s.setState({ currentView: "notes", isSearchVisible: true, searchQuery: "" });
    s.getState().setCurrentView("notes");
    expect(s.getState()).toMatchObject({ isSearchVisible: false, searchQuery: "" });
    expect(s.getState().listSelection.selectedIds).toEqual(["a"]);

    s.getState().setSearchVisible(true, "q");
    expect(s.getState()).toMatchObject({ isSearchVisible: true, searchQuery: "q" });
    s.getState().toggleListSelection("notes", "b");
    s.getState().setCurrentView("settings");
    expect(s.getState()).toMatchObject({ currentView: "settings", isSearchVisible: false, searchQuery: "" });
    expect(s.getState().listSelection).toEqual(EMPTY_SELECTION);
  });

  it("starts on Smart Paste, loading, with nothing selected", () => {
    expect(createUiStateStore().getState()).toMatchObject({
      currentView: "prompts",
      isLoading: true,
      searchQuery: "",
      isSearchVisible: false,
      listSelection: EMPTY_SELECTION,
    });
  });
});
