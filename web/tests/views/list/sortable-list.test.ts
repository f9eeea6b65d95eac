import { afterEach, describe, expect, it, vi } from "vitest";
import {
  animateOnlyVisibleEntries,
  createSortable,
  edgeProbeY,
  edgeScrollStep,
  isDragClickGuardActive,
  POST_DROP_CLICK_GUARD_MS,
  setSortableClock,
} from "../../../views/list/sortable-list";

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

describe("edgeProbeY", () => {
  // Entries 50 px high stacked from `top`; counts how many were measured.
  function stackedList(count: number, top = 0, ghostAt = -1) {
    const list = document.createElement("div");
    const reads = { count: 0 };
    for (let i = 0; i < count; i++) {
      const entry = document.createElement("div");
      if (i === ghostAt) entry.classList.add("sortable-ghost");
      entry.getBoundingClientRect = () => {
        reads.count += 1;
        return { top: top + i * 50, bottom: top + i * 50 + 50, height: 50 } as DOMRect;
      };
      list.append(entry);
    }
    return { list, reads };
  }

  // Visible band 100..400 unless said otherwise; pointer at y 390.
  it.each([
    { name: "up: the first visible entry", count: 20, direction: -1, y: 125 },
    { name: "down: the last visible entry", count: 20, direction: 1, y: 375 },
    { name: "up: the placeholder is not counted", count: 20, ghostAt: 2, direction: -1, y: 175 },
    { name: "down: a short list ends above the band's end", count: 5, direction: 1, y: 225 },
    { name: "up: all above the band, the list's first", count: 20, top: -2000, direction: -1, y: -1975 },
    { name: "down: all below the band, the list's last", count: 20, top: 500, direction: 1, y: 1475 },
    { name: "no entries: the pointer's own", count: 0, direction: 1, y: 390 },
  ])("$name", ({ count, top = 0, ghostAt = -1, direction, y }) => {
    const { list } = stackedList(count, top, ghostAt);
    expect(edgeProbeY(list, 100, 400, direction, 390)).toBe(y);
  });

  it("measures a few entries of a long list, not all of them, on each frame", () => {
    const { list, reads } = stackedList(1000, -20_000);
    expect(edgeProbeY(list, 100, 400, 1, 390)).toBe(375);
    expect(reads.count).toBeLessThan(30);
  });
});

describe("animateOnlyVisibleEntries", () => {
  it("hands the library only the entries in or near the scroll area, measuring few of a long list", () => {
    const area = document.createElement("div");
    area.className = "app-scroll";
    area.getBoundingClientRect = () => ({ top: 0, bottom: 400 }) as DOMRect;
    document.body.append(area);
    // Entries 50 px high from -20,000: index 400 sits at 0.
    const list = document.createElement("div");
    let reads = 0;
    for (let i = 0; i < 1000; i++) {
      const entry = document.createElement("div");
      entry.id = `e${i}`;
      const top = -20_000 + i * 50;
      entry.getBoundingClientRect = () => {
        reads += 1;
        return { top, bottom: top + 50, left: 0, right: 10, width: 10, height: 50 } as DOMRect;
      };
      list.append(entry);
    }
    const animationSeen: unknown[] = [];
    const states: { target: HTMLElement; rect: DOMRect }[] = [];
    const sortable = {
      options: { animation: 150 },
      captureAnimationState() {
        animationSeen.push(this.options.animation);
      },
      addAnimationState: (state: { target: HTMLElement; rect: DOMRect }) => states.push(state),
    };
    try {
      animateOnlyVisibleEntries(sortable as never, list);
      sortable.captureAnimationState();
      // The library's own pass measured nothing; the setting is back afterwards.
      expect(animationSeen).toEqual([0]);
      expect(sortable.options.animation).toBe(150);
      // 160 px either side of 0..400: entries overlapping -160..560.
      expect(states.map((s) => s.target.id)).toEqual(Array.from({ length: 16 }, (_, i) => `e${396 + i}`));
      expect(states[4]!.rect.top).toBe(0);
      expect(reads).toBeLessThan(60);
    } finally {
      area.remove();
    }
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

  it("scrolls near the bottom edge from the movement that started the drag, with no movement after it", () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    try {
      const list = mountList(["note-a", "note-b"]);
      const scroller = document.querySelector<HTMLElement>(".app-scroll")!;
      scroller.getBoundingClientRect = () => ({ top: 0, bottom: 600, left: 0, right: 400, height: 600, width: 400 }) as DOMRect;
      Object.defineProperty(scroller, "scrollHeight", { configurable: true, value: 5000 });
      Object.defineProperty(scroller, "clientHeight", { configurable: true, value: 600 });
      createSortable(list, { onReorder: vi.fn() });
      // 10 px above the bottom: 54 px into the zone, 14 px a frame.
      const start = new MouseEvent("pointermove", { clientX: 100, clientY: 590 });
      captured.options.onStart({ item: item(list, "note-a"), originalEvent: start });
      // The frames interleave the scroller's and the drag-image clamp's.
      for (let i = 0; i < 6 && frames.length > 0; i++) frames.shift()!(0);
      expect(scroller.scrollTop).toBeGreaterThanOrEqual(28);
      expect(scroller.scrollTop % 14).toBe(0);
      captured.options.onEnd({ oldIndex: 0, newIndex: 0 });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("shows the stored order again at once and says so when the store refuses the drop", () => {
    const list = mountList(["note-a", "note-b", "note-c", "note-d"]);
    const onReorder = vi.fn(() => {
      throw new Error("Can't update Smart Paste while it's running");
    });
    const onReorderFailed = vi.fn();
    createSortable(list, { onReorder, onReorderFailed, getSelectedIdsForDrag: () => ["note-a", "note-b"] });
    captured.options.onStart({ item: item(list, "note-a") });
    moveBefore(list, "note-a", null);
    captured.options.onEnd({ oldIndex: 0, newIndex: 3 });
    expect(onReorder).toHaveBeenCalledWith(["note-c", "note-d", "note-a", "note-b"]);
    const keys = () => [...list.children].map((child) => child.getAttribute("data-key"));
    expect(keys()).toEqual(["note-a", "note-b", "note-c", "note-d"]);
    expect(onReorderFailed).toHaveBeenCalledWith(expect.objectContaining({ message: "Can't update Smart Paste while it's running" }));
    expect(list.classList.contains("is-sorting")).toBe(false);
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
