// Long search results: only the entries near the visible part of the scroll
// area exist; two spacers stand in for the rest. Heights are estimated, never
// measured, and the list renders at most once per animation frame.
import { getScrollContainer, scrollAppTo } from "../../shell/page/app-scroll";
import { entryShowsItem, listEntryKey, stampListEntry } from "./list-signature";

const VIRTUAL_LIST_GAP_PX = 12;
const VIRTUAL_ITEM_HEIGHT_TEXT_PX = 80;
const VIRTUAL_ITEM_HEIGHT_IMAGE_PX = 156;
const VIRTUAL_OVERSCAN_ITEMS = 8;
export const VIRTUAL_LIST_THRESHOLD = 80;
const OVERSCAN_PX = VIRTUAL_OVERSCAN_ITEMS * VIRTUAL_ITEM_HEIGHT_TEXT_PX;

interface VirtualListConfig<T> {
  container: HTMLElement;
  items: readonly T[];
  renderItem: (item: T) => HTMLElement;
  getItemKey: (item: T) => string;
  getItemHeight?: (item: T) => number;
}

interface VirtualListState {
  config: VirtualListConfig<any>;
  topSpacer: HTMLDivElement;
  bottomSpacer: HTMLDivElement;
  scrollElement: HTMLElement;
  frame: number | null;
  onScroll: () => void;
  observer: ResizeObserver | null;
  /** The items last drawn and their layout: a scroll alone reuses both. */
  previousItems: readonly unknown[];
  previousLayout: Layout | null;
  previousHeightOf: VirtualListConfig<any>["getItemHeight"];
}

const states = new WeakMap<HTMLElement, VirtualListState>();

function estimatedHeight<T>(config: VirtualListConfig<T>, item: T): number {
  if (config.getItemHeight !== undefined) return config.getItemHeight(item);
  return (item as { contentType?: unknown } | null)?.contentType === "image" ? VIRTUAL_ITEM_HEIGHT_IMAGE_PX : VIRTUAL_ITEM_HEIGHT_TEXT_PX;
}

interface Layout {
  heights: number[];
  offsets: number[];
  total: number;
}

function layout(heights: number[]): Layout {
  const offsets = new Array<number>(heights.length);
  let sum = 0;
  for (let i = 0; i < heights.length; i += 1) {
    offsets[i] = sum + VIRTUAL_LIST_GAP_PX * i;
    sum += heights[i]!;
  }
  const total = heights.length === 0 ? 0 : sum + VIRTUAL_LIST_GAP_PX * (heights.length - 1);
  return { heights, offsets, total };
}

/** [first, last] of the items that meet the window, or null for none. */
function visibleRange({ heights, offsets }: Layout, top: number, bottom: number): [number, number] | null {
  const windowTop = Math.max(0, top - OVERSCAN_PX);
  const windowBottom = bottom + OVERSCAN_PX;
  // Offsets only grow: the first item ending below the window's top and the
  // first starting at or below its bottom are found by bisection.
  const firstWhere = (from: number, test: (i: number) => boolean) => {
    let lo = from;
    let hi = heights.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (test(mid)) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  const first = firstWhere(0, (i) => offsets[i]! + heights[i]! > windowTop);
  if (first >= heights.length) return null;
  const last = firstWhere(first, (j) => offsets[j]! >= windowBottom) - 1;
  return last < first ? null : [first, last];
}

function viewport(state: VirtualListState): { top: number; bottom: number } {
  const scrollTop = state.scrollElement.getBoundingClientRect().top;
  const listTop = state.config.container.getBoundingClientRect().top;
  const top = Math.max(0, scrollTop - listTop);
  return { top, bottom: top + state.scrollElement.clientHeight };
}

function renderNow(state: VirtualListState): void {
  const { config, topSpacer, bottomSpacer } = state;
  const list = config.container;
  if (!list.isConnected) {
    destroyVirtualList(list);
    return;
  }
  const previous = state.previousLayout;
  const sameItems = previous !== null && state.previousItems === config.items && state.previousHeightOf === config.getItemHeight;
  const current = sameItems ? previous : layout(config.items.map((item) => estimatedHeight(config, item)));

  if (!sameItems && previous !== null && state.previousItems.length > 0 && config.items.length > 0) {
    const { top, bottom } = viewport(state);
    const range = visibleRange(previous, top, bottom);
    if (range !== null) {
      const anchorKey = config.getItemKey(state.previousItems[range[0]]);
      const now = config.items.findIndex((item) => config.getItemKey(item) === anchorKey);
      if (now >= 0) {
        const delta = current.offsets[now]! - previous.offsets[range[0]]!;
        if (delta !== 0) state.scrollElement.scrollTop += delta;
      }
    }
  }
  state.previousItems = config.items;
  state.previousLayout = current;
  state.previousHeightOf = config.getItemHeight;

  const { top, bottom } = viewport(state);
  const range = visibleRange(current, top, bottom);
  if (range === null) {
    topSpacer.style.height = `${current.total}px`;
    bottomSpacer.style.height = "0px";
    if (list.childElementCount !== 2 || list.firstElementChild !== topSpacer || list.lastElementChild !== bottomSpacer) {
      list.replaceChildren(topSpacer, bottomSpacer);
    }
    return;
  }

  const [first, last] = range;
  const lastEnd = current.offsets[last]! + current.heights[last]!;
  const gapAfter = last < config.items.length - 1 ? VIRTUAL_LIST_GAP_PX : 0;
  topSpacer.style.height = `${current.offsets[first]}px`;
  bottomSpacer.style.height = `${Math.max(0, current.total - lastEnd - gapAfter)}px`;

  const existing = new Map<string, HTMLElement>();
  for (const child of list.children) {
    const key = listEntryKey(child);
    if (key !== undefined && child instanceof HTMLElement) existing.set(key, child);
  }
  const entries: HTMLElement[] = [];
  for (let i = first; i <= last; i += 1) {
    const item = config.items[i];
    const key = config.getItemKey(item);
    let element = existing.get(key);
    if (element !== undefined && entryShowsItem(element, key, item)) {
      existing.delete(key);
    } else {
      element = config.renderItem(item);
      stampListEntry(element, key, item);
    }
    element.style.marginBottom = i === config.items.length - 1 ? "0px" : `${VIRTUAL_LIST_GAP_PX}px`;
    entries.push(element);
  }
  // Moves only what is out of place, so entries that stay keep their focus.
  let cursor: ChildNode = topSpacer;
  if (list.firstChild !== topSpacer) list.prepend(topSpacer);
  for (const element of entries) {
    if (cursor.nextSibling !== element) cursor.after(element);
    cursor = element;
  }
  if (cursor.nextSibling !== bottomSpacer) cursor.after(bottomSpacer);
  while (bottomSpacer.nextSibling !== null) bottomSpacer.nextSibling.remove();
}

function schedule(state: VirtualListState): void {
  if (state.frame !== null) return;
  state.frame = requestAnimationFrame(() => {
    state.frame = null;
    renderNow(state);
  });
}

function spacer(which: "top" | "bottom"): HTMLDivElement {
  const element = document.createElement("div");
  element.className = `list-virtual-spacer list-virtual-spacer-${which}`;
  element.setAttribute("aria-hidden", "true");
  return element;
}

export function isVirtualList(element: HTMLElement): boolean {
  return states.has(element);
}

export function renderVirtualList<T>(config: VirtualListConfig<T>): void {
  const known = states.get(config.container);
  if (known !== undefined) {
    known.config = config;
    renderNow(known);
    return;
  }
  const scrollElement = getScrollContainer();
  const topSpacer = spacer("top");
  const bottomSpacer = spacer("bottom");
  config.container.setAttribute("data-virtualized", "true");
  config.container.replaceChildren(topSpacer, bottomSpacer);
  const state: VirtualListState = {
    config,
    topSpacer,
    bottomSpacer,
    scrollElement,
    frame: null,
    onScroll: () => schedule(state),
    observer: null,
    previousItems: [],
    previousLayout: null,
    previousHeightOf: undefined,
  };
  scrollElement.addEventListener("scroll", state.onScroll, { passive: true });
  if (typeof ResizeObserver !== "undefined") {
    state.observer = new ResizeObserver(() => schedule(state));
    state.observer.observe(scrollElement);
    state.observer.observe(config.container);
  }
  states.set(config.container, state);
  renderNow(state);
}

export function destroyVirtualList(element: HTMLElement): void {
  const state = states.get(element);
  if (state === undefined) return;
  if (state.frame !== null) cancelAnimationFrame(state.frame);
  state.frame = null;
  state.scrollElement.removeEventListener("scroll", state.onScroll);
  state.observer?.disconnect();
  state.observer = null;
  element.removeAttribute("data-virtualized");
  // Entries the plain list reuses take their spacing from the stylesheet again.
  for (const child of element.children) {
    if (!(child instanceof HTMLElement) || child.dataset.key === undefined) continue;
    child.style.removeProperty("margin-bottom");
    if (child.getAttribute("style") === "") child.removeAttribute("style");
  }
  states.delete(element);
}

export function destroyVirtualListsIn(element: HTMLElement): void {
  destroyVirtualList(element);
  for (const inner of element.querySelectorAll<HTMLElement>('[data-virtualized="true"]')) destroyVirtualList(inner);
}

export function scrollVirtualListToKey(
  element: HTMLElement,
  key: string,
  options: { behavior?: ScrollBehavior; stickyOffsetPx?: number } = {},
): HTMLElement | null {
  const state = states.get(element);
  if (state === undefined) return null;
  const { config } = state;
  const index = config.items.findIndex((item) => config.getItemKey(item) === key);
  if (index < 0) return null;
  const { offsets } = layout(config.items.map((item) => estimatedHeight(config, item)));
  const scrollRect = state.scrollElement.getBoundingClientRect();
  const listInContent = element.getBoundingClientRect().top - scrollRect.top + state.scrollElement.scrollTop;
  const top = Math.max(0, listInContent + offsets[index]! - (options.stickyOffsetPx ?? 0));
  if (state.frame !== null) cancelAnimationFrame(state.frame);
  state.frame = null;
  scrollAppTo({ top, behavior: options.behavior ?? ("instant" as ScrollBehavior) });
  renderNow(state);
  return element.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`);
}
