import { afterEach, describe, expect, it, vi } from "vitest";
import { createSortable, edgeScrollStep, isDragClickGuardActive, POST_DROP_CLICK_GUARD_MS, setSortableClock } from "../../views/sortable-list";

afterEach(() => setSortableClock(null));

describe("edgeScrollStep", () => {
  // A container from 0 to 600 with a 100 px dock: the bottom zone starts at 436.
  it.each([
    { name: "10 px above the dock (54 deep)", y: 490, step: 14 },
    { name: "on the dock", y: 560, step: 16 },
    { name: "the middle", y: 300, step: 0 },
    { name: "just inside the top zone", y: 63, step: -1 },
    { name: "the very top", y: 0, step: -16 },
  ])("$name scrolls $step", ({ y, step }) => {
    expect(edgeScrollStep(y, 0, 600, 100)).toBe(step);
  });
});

describe("isDragClickGuardActive", () => {
  it("is off with no drop seen", () => {
    setSortableClock(() => 1_000_000);
    expect(isDragClickGuardActive()).toBe(false);
  });
});

const captured: { options: any } = { options: null };
vi.mock("sortablejs", () => ({
  default: {
    create: (_list: HTMLElement, options: unknown) => {
      captured.options = options;
      return { destroy: () => undefined };
    },
  },
}));

describe("createSortable", () => {
  function mountList(keys: string[]): HTMLElement {
    document.body.innerHTML = `<main id="app"><div class="app-scroll"><div class="entries-list"></div></div></main>`;
    const list = document.querySelector<HTMLElement>(".entries-list")!;
    for (const key of keys) {
      const entry = document.createElement("div");
      entry.setAttribute("data-key", key);
      list.append(entry);
    }
    return list;
  }
  const item = (list: HTMLElement, key: string) => list.querySelector<HTMLElement>(`[data-key="${key}"]`)!;
  const moveBefore = (list: HTMLElement, key: string, before: string | null) =>
    list.insertBefore(item(list, key), before === null ? null : item(list, before));

  it("forces pointer events and the floating copy, and moves a dragged selection as one block", () => {
    let clock = 0;
    setSortableClock(() => clock);
    const list = mountList(["note-a", "note-b", "note-c", "note-d"]);
    const onReorder = vi.fn();
    createSortable(list, { onReorder, getSelectedIdsForDrag: () => ["note-a", "note-b", "note-c"] });
    expect(captured.options).toMatchObject({ supportPointer: true, forceFallback: true, scroll: false, delayOnTouchOnly: true });

    captured.options.onStart({ item: item(list, "note-b") });
    expect(isDragClickGuardActive()).toBe(true);
    expect(list.classList.contains("is-sorting")).toBe(true);
    moveBefore(list, "note-b", null);
    captured.options.onEnd({ oldIndex: 1, newIndex: 3 });
    expect(onReorder).toHaveBeenCalledWith(["note-d", "note-a", "note-b", "note-c"]);
    expect(list.classList.contains("is-sorting")).toBe(false);

    clock += POST_DROP_CLICK_GUARD_MS - 1;
    expect(isDragClickGuardActive()).toBe(true);
    clock = 300;
    expect(isDragClickGuardActive()).toBe(false);
  });

  it("moves an unselected entry alone, and calls nothing for a drop in place", () => {
    const list = mountList(["note-a", "note-b", "note-c"]);
    const onReorder = vi.fn();
    const onUnselectedDrag = vi.fn();
    createSortable(list, { onReorder, onUnselectedDrag, getSelectedIdsForDrag: () => ["note-a", "note-b"] });
    captured.options.onStart({ item: item(list, "note-c") });
    expect(onUnselectedDrag).toHaveBeenCalledWith("note-c");
    moveBefore(list, "note-c", "note-a");
    captured.options.onEnd({ oldIndex: 2, newIndex: 0 });
    expect(onReorder).toHaveBeenCalledWith(["note-c", "note-a", "note-b"]);

    onReorder.mockClear();
    captured.options.onStart({ item: item(list, "note-a") });
    captured.options.onEnd({ oldIndex: 1, newIndex: 1 });
    expect(onReorder).not.toHaveBeenCalled();
  });
});
