// Drag-and-drop reordering of a list's entries, on the sortablejs library,
// plus what it does not do for this window: scrolling near the edges (the
// dock covers the bottom of the list), keeping the floating copy inside the
// window, moving a multi-selection as one block, and holding back the click
// that a drop fires.
import Sortable from "sortablejs";
import { getScrollContainer } from "../../shell/page/app-scroll";
import { logger } from "../../shell/diagnostics/logger";
import { moveSelectionBlock } from "../../stores/ui-state";
import { EntryActionsDialog } from "../entry-actions/entry-actions-dialog";
import type { SortableHandle, SortableOptions } from "./list-render";

export const POST_DROP_CLICK_GUARD_MS = 250;
const SORTABLE_FILTER = 'button, input, textarea, select, a, [contenteditable="true"]';
const TOUCH_DRAG_DELAY_MS = 900;
const DRAG_EDGE_ZONE_PX = 64;
const DRAG_MAX_SCROLL_STEP_PX = 16;

const DOCK_HEIGHT_PROPERTY = "--app-dock-height";
const POINTER_EVENTS = ["pointermove", "mousemove", "touchmove"] as const;
// With pointer support on, the library ends a drag on this event at the document.
const RELEASE_EVENT = "pointerup";

interface CreateSortableOptions extends SortableOptions {
  handle?: string;
  disabled?: boolean;
  group?: Sortable.Options["group"];
}

// Shared by every list: one drag at a time on the page.
let dragInProgress = false;
let lastDropAt = Number.NEGATIVE_INFINITY;
let now: () => number = () => Date.now();

/** Lets tests drive the click guard's clock. */
export function setSortableClock(clock: (() => number) | null): void {
  now = clock ?? (() => Date.now());
}

export function isDragClickGuardActive(): boolean {
  return dragInProgress || now() - lastDropAt < POST_DROP_CLICK_GUARD_MS;
}

/** Pixels to scroll this frame for a pointer at `y`: negative up, positive down. */
export function edgeScrollStep(y: number, top: number, bottom: number, dockHeight: number): number {
  const topZoneEnd = top + DRAG_EDGE_ZONE_PX;
  const bottomZoneStart = bottom - dockHeight - DRAG_EDGE_ZONE_PX;
  const step = (depth: number) => Math.ceil(DRAG_MAX_SCROLL_STEP_PX * Math.min(1, depth / DRAG_EDGE_ZONE_PX));
  if (y < topZoneEnd) return -step(topZoneEnd - y);
  if (y > bottomZoneStart) return step(y - bottomZoneStart);
  return 0;
}

function dockHeight(): number {
  const dock = document.querySelector<HTMLElement>(".app-dock");
  if (dock !== null) return Math.ceil(dock.getBoundingClientRect().height);
  const app = document.getElementById("app");
  const property = app === null ? "" : getComputedStyle(app).getPropertyValue(DOCK_HEIGHT_PROPERTY);
  const parsed = Number.parseFloat(property);
  return Number.isFinite(parsed) ? parsed : 0;
}

function pointerOf(event: Event): { x: number; y: number } | null {
  const source = typeof TouchEvent !== "undefined" && event instanceof TouchEvent ? event.touches[0] : (event as MouseEvent);
  if (source === undefined) return null;
  const { clientX: x, clientY: y } = source;
  return Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

/**
 * The y at which the library should look for the drop place after the content
 * moved: the centre of the first (scrolling up) or last (down) entry visible
 * between `containerTop` and `visibleBottom`, else of the list's first or last.
 * Entries stack downwards, so a binary search finds it without measuring the
 * whole list on every frame.
 */
export function edgeProbeY(list: HTMLElement, containerTop: number, visibleBottom: number, direction: number, pointerY: number): number {
  const entries: HTMLElement[] = [];
  for (const child of list.children) {
    if (child instanceof HTMLElement && !child.classList.contains("sortable-ghost")) entries.push(child);
  }
  if (entries.length === 0) return pointerY;
  const rects = new Map<number, DOMRect>();
  const rect = (i: number) => {
    let r = rects.get(i);
    if (r === undefined) rects.set(i, (r = entries[i]!.getBoundingClientRect()));
    return r;
  };
  const isVisible = (i: number) => rect(i).bottom > containerTop && rect(i).top < visibleBottom;
  let lo = 0;
  let hi = entries.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (direction < 0 ? rect(mid).bottom > containerTop : rect(mid).top < visibleBottom) {
      found = mid;
      if (direction < 0) hi = mid - 1;
      else lo = mid + 1;
    } else if (direction < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  const index = found >= 0 && isVisible(found) ? found : direction < 0 ? 0 : entries.length - 1;
  const r = rect(index);
  return r.top + r.height / 2;
}

/** The first index in [0, count) whose `test` holds, for a test false then true along the list; `count` when none. */
function firstIndexWhere(count: number, test: (index: number) => boolean): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (test(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Entries this far outside the scroll area still animate when the placeholder moves.
const ANIMATION_MARGIN_PX = 160;

interface AnimationStates {
  captureAnimationState(): void;
  addAnimationState(state: { target: HTMLElement; rect: Record<"top" | "left" | "bottom" | "right" | "width" | "height", number> }): void;
}

type AnimatedEntry = HTMLElement & { fromRect?: unknown; thisAnimationDuration?: number | null };

/**
 * The library measures every entry (a computed style and a box each) before
 * and after each move of the placeholder, to slide the ones that shifted.
 * Only entries in or near the scroll area can be seen sliding: the rest are
 * left out, so a move costs the same in a list of 1,000 as in one of 20.
 */
export function animateOnlyVisibleEntries(sortable: Sortable, list: HTMLElement): void {
  const manager = sortable as unknown as Partial<AnimationStates>;
  if (typeof manager.captureAnimationState !== "function" || typeof manager.addAnimationState !== "function") return;
  const captureAll = manager.captureAnimationState.bind(sortable);
  const addState = manager.addAnimationState.bind(sortable);
  manager.captureAnimationState = function captureVisible(): void {
    const { options } = sortable;
    const animation = options.animation ?? 0;
    // The library's own capture with no animation only clears what it held.
    options.animation = 0;
    captureAll();
    options.animation = animation;
    if (animation === 0) return;
    let area: DOMRect;
    try {
      area = getScrollContainer().getBoundingClientRect();
    } catch {
      area = new DOMRect(0, 0, innerWidth, innerHeight);
    }
    const children = list.children;
    const top = area.top - ANIMATION_MARGIN_PX;
    const bottom = area.bottom + ANIMATION_MARGIN_PX;
    const first = firstIndexWhere(children.length, (i) => children[i]!.getBoundingClientRect().bottom > top);
    for (let i = first; i < children.length; i += 1) {
      const child = children[i] as AnimatedEntry;
      const box = child.getBoundingClientRect();
      if (box.top >= bottom) break;
      if (child === Sortable.ghost || getComputedStyle(child).display === "none") continue;
      const rect = { top: box.top, left: box.left, bottom: box.bottom, right: box.right, width: box.width, height: box.height };
      addState({ target: child, rect });
      const fromRect = { ...rect };
      // Mid-slide: measured from where it would rest.
      if (child.thisAnimationDuration) {
        const transform = getComputedStyle(child).transform;
        if (transform !== "" && transform !== "none") {
          const shift = new DOMMatrix(transform);
          fromRect.top -= shift.f;
          fromRect.left -= shift.e;
        }
      }
      child.fromRect = fromRect;
    }
  };
}

function createEdgeScroller(list: HTMLElement) {
  let pointer: { x: number; y: number } | null = null;
  let frame: number | null = null;
  let active = false;

  const onMove = (event: Event) => {
    // Only genuine input: the probes sent below must not keep the loop alive.
    if (!event.isTrusted) return;
    const at = pointerOf(event);
    if (at === null) return;
    pointer = at;
    schedule();
  };

  function schedule(): void {
    if (!active || frame !== null) return;
    frame = requestAnimationFrame(tick);
  }

  function tick(): void {
    frame = null;
    if (!active || pointer === null) return;
    let container: HTMLElement;
    try {
      container = getScrollContainer();
    } catch {
      return;
    }
    const rect = container.getBoundingClientRect();
    const dock = dockHeight();
    const range = container.scrollHeight - container.clientHeight;
    if (range <= 0) return;
    const step = edgeScrollStep(pointer.y, rect.top, rect.bottom, dock);
    if (step === 0) return;
    const before = container.scrollTop;
    container.scrollTop = Math.min(range, Math.max(0, before + step));
    if (container.scrollTop === before) return;
    const y = edgeProbeY(list, rect.top, rect.bottom - dock, step, pointer.y);
    const init = { bubbles: true, cancelable: true, clientX: pointer.x, clientY: y };
    const probe = typeof PointerEvent === "function" ? new PointerEvent("pointermove", init) : new MouseEvent("mousemove", init);
    document.dispatchEvent(probe);
    schedule();
  }

  return {
    /** `from` is the movement that started the drag: a pointer that rests after it still scrolls. */
    start(from?: Event): void {
      active = true;
      for (const type of POINTER_EVENTS) document.addEventListener(type, onMove, { passive: true });
      const at = from === undefined ? null : pointerOf(from);
      if (at !== null) {
        pointer = at;
        schedule();
      }
    },
    stop(): void {
      active = false;
      pointer = null;
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      for (const type of POINTER_EVENTS) document.removeEventListener(type, onMove);
    },
  };
}

/** The shift that brings the span [start, end) inside [min, max), preferring its start. */
function clampShift(start: number, end: number, min: number, max: number): number {
  if (end - start >= max - min || start < min) return min - start;
  if (end > max) return max - end;
  return 0;
}

function createDragImageClamp() {
  let frame: number | null = null;
  const clamp = () => {
    frame = null;
    const copy = document.querySelector<HTMLElement>(".sortable-fallback");
    const app = document.getElementById("app");
    if (copy === null || app === null) return;
    const box = copy.getBoundingClientRect();
    const bounds = app.getBoundingClientRect();
    const dx = clampShift(box.left, box.right, bounds.left, bounds.right);
    const dy = clampShift(box.top, box.bottom, bounds.top, bounds.bottom);
    if (dx === 0 && dy === 0) return;
    const transform = getComputedStyle(copy).transform;
    const matrix = new DOMMatrix(transform === "none" || transform === "" ? undefined : transform);
    copy.style.transform = matrix.translate(dx, dy).toString();
  };
  const onMove = () => {
    if (frame === null) frame = requestAnimationFrame(clamp);
  };
  return {
    start(): void {
      for (const type of POINTER_EVENTS) document.addEventListener(type, onMove, { passive: true });
    },
    stop(): void {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      for (const type of POINTER_EVENTS) document.removeEventListener(type, onMove);
    },
  };
}

/** Puts the entries back in `order` (the order before the drag). */
function restoreOrder(list: HTMLElement, order: readonly string[]): void {
  const byKey = new Map<string, Element>();
  for (const child of list.children) {
    const key = child.getAttribute("data-key");
    if (key !== null) byKey.set(key, child);
  }
  for (const key of order) {
    const entry = byKey.get(key);
    if (entry !== undefined) list.append(entry);
  }
}

function listKeys(list: HTMLElement): string[] {
  const keys: string[] = [];
  for (const child of list.children) {
    const key = child.getAttribute("data-key");
    if (key !== null) keys.push(key);
  }
  return keys;
}

interface DragRecord {
  draggedKey: string;
  startOrder: string[];
  movingIds: string[];
}

export function createSortable(list: HTMLElement, options: CreateSortableOptions): SortableHandle {
  logger.debug("[SORTABLE] Initializing sortable on container");
  const scroller = createEdgeScroller(list);
  const clamp = createDragImageClamp();
  let drag: DragRecord | null = null;
  let cancelling = false;

  const endDrag = () => {
    scroller.stop();
    clamp.stop();
    dragInProgress = false;
    list.classList.remove("is-sorting");
    document.getElementById("app")?.classList.remove("is-sorting");
  };

  // The library's typings lack supportPointer, which it does read.
  const settings: Sortable.Options & { supportPointer: boolean } = {
    direction: "vertical",
    forceFallback: true,
    fallbackOnBody: true,
    fallbackTolerance: 6,
    // WebKitGTK says Safari, for which the library would drop pointer events.
    supportPointer: true,
    delay: TOUCH_DRAG_DELAY_MS,
    delayOnTouchOnly: true,
    touchStartThreshold: 4,
    emptyInsertThreshold: 48,
    animation: 150,
    scroll: false,
    filter: SORTABLE_FILTER,
    preventOnFilter: false,
    chosenClass: "sortable-chosen",
    dragClass: "sortable-dragging",
    ghostClass: "sortable-ghost",
    fallbackClass: "sortable-fallback",
    onStart: (event) => {
      const draggedKey = event.item.getAttribute("data-key") ?? "";
      const selected = options.getSelectedIdsForDrag?.(draggedKey) ?? [];
      let movingIds = selected;
      if (selected.length > 0 && !selected.includes(draggedKey)) {
        options.onUnselectedDrag?.(draggedKey);
        movingIds = [];
      }
      drag = { draggedKey, startOrder: listKeys(list), movingIds };
      dragInProgress = true;
      list.classList.add("is-sorting");
      document.getElementById("app")?.classList.add("is-sorting");
      EntryActionsDialog.closeCurrentDialog();
      // The library passes the movement that started the drag; its typings leave it out.
      scroller.start((event as Sortable.SortableEvent & { originalEvent?: Event }).originalEvent);
      clamp.start();
    },
    onEnd: (event) => {
      endDrag();
      lastDropAt = now();
      const record = drag;
      drag = null;
      if (record === null || event.oldIndex === event.newIndex) return;
      logger.debug(`[SORTABLE] Item reordered from ${event.oldIndex} to ${event.newIndex}`);
      let order = listKeys(list);
      if (record.movingIds.length > 0) {
        order = moveSelectionBlock(record.startOrder, order, record.draggedKey, record.movingIds);
      }
      if (order.length === 0 || cancelling) return;
      // A throw would leave the library half-way through its drop, refusing every later drag.
      try {
        options.onReorder(order);
      } catch (error) {
        logger.error("[SORTABLE] Reorder failed:", error);
        // The drop is undone here, so the library's list and the page agree;
        // the view then renders what the store holds.
        restoreOrder(list, record.startOrder);
        options.onReorderFailed?.(error);
      }
    },
  };
  if (options.handle !== undefined) settings.handle = options.handle;
  if (options.disabled !== undefined) settings.disabled = options.disabled;
  if (options.group !== undefined) settings.group = options.group;

  const sortable = Sortable.create(list, settings);
  animateOnlyVisibleEntries(sortable, list);
  return {
    destroy(): void {
      // The library's destroy drops without an event and so skips its clean-up: the
      // floating copy stays on the page. A release it listens for ends the drag fully.
      if (drag !== null || Sortable.active === sortable) {
        cancelling = true;
        try {
          list.ownerDocument.dispatchEvent(new Event(RELEASE_EVENT, { bubbles: true, cancelable: true }));
        } finally {
          cancelling = false;
        }
      }
      if (drag !== null) endDrag();
      drag = null;
      sortable.destroy();
    },
  };
}
