// Turns list items into the children of a view's list and keeps doing so
// cheaply: entries whose item is unchanged are reused by key, only moved.
import { translate } from "../../i18n/index";
import { uiStateStore } from "../../stores/ui-state";
import { createElement } from "../dom/elements";
import { createIconElement } from "../dom/icons";
import { entryShowsItem, listEntryKey, stampListEntry } from "./list-signature";
import { destroyVirtualList, destroyVirtualListsIn, isVirtualList, renderVirtualList, VIRTUAL_LIST_THRESHOLD } from "./virtual-list";

type TitleAction =
  | { type: "search"; label: string; icon: string; ariaLabel: string }
  | { type: "button"; label: string; icon: string; onClick: string; className?: string };

export interface SortableOptions {
  onReorder: (orderedKeys: string[]) => void;
  /** The store refused the drop; the list is back in its order from before the drag. */
  onReorderFailed?: (error: unknown) => void;
  getSelectedIdsForDrag?: (draggedKey: string) => string[];
  onUnselectedDrag?: (draggedKey: string) => void;
}

export interface SortableHandle {
  destroy(): void;
}

type SortableFactory = (list: HTMLElement, options: SortableOptions) => SortableHandle;

export interface RenderListOptions<T> {
  container: HTMLElement;
  isLoading?: boolean;
  searchQuery?: string;
  items?: readonly T[];
  emptyMessage?: string;
  title?: string;
  listClassName?: string;
  titleClassName?: string;
  context?: string;
  renderItem: (item: T) => HTMLElement;
  getItemKey: (item: T) => string;
  sortable?: boolean;
  onReorder?: (orderedKeys: string[]) => void;
  onReorderFailed?: (error: unknown) => void;
  getSelectedIdsForDrag?: (draggedKey: string) => string[];
  onUnselectedDrag?: (draggedKey: string) => void;
  titleActions?: readonly TitleAction[];
  emptyAction?: { label: string; onClick: string };
  emptyIcon?: string;
}

const SEARCH_INPUT_SELECTOR = 'input[data-inline-search-input="true"]';
const sortables = new WeakMap<HTMLElement, SortableHandle>();
let sortableFactory: SortableFactory | null = null;

/** Drag-and-drop comes from its own module; without it lists are only marked sortable. */
export function setSortableFactory(factory: SortableFactory | null): void {
  sortableFactory = factory;
}

function clearContainer(container: HTMLElement): void {
  destroyVirtualListsIn(container);
  for (const list of container.querySelectorAll<HTMLElement>(".sortable-list")) detachSortable(list);
  container.replaceChildren();
}

function titleActionControl(action: TitleAction, searchQuery: string): HTMLElement {
  if (action.type === "button") {
    const button = createElement("button", {
      className: action.className ? `title-action-btn ${action.className}` : "title-action-btn",
      dataset: { action: action.onClick },
    });
    button.type = "button";
    button.setAttribute("aria-label", action.label);
    button.append(createIconElement(action.icon), createElement("span", { className: "title-action-label" }, action.label));
    return button;
  }
  const form = createElement("form", {
    className: "title-action-btn title-search-form",
    role: "search",
    dataset: { inlineSearch: "true", inlineSearchForm: "true" },
  });
  form.noValidate = true;
  form.setAttribute("aria-label", action.ariaLabel);
  const input = createElement("input", { className: "title-search-input", dataset: { inlineSearchInput: "true" } });
  input.type = "search";
  input.name = "q";
  input.value = searchQuery;
  input.placeholder = action.label;
  input.autocomplete = "off";
  input.spellcheck = false;
  input.setAttribute("autocorrect", "off");
  input.setAttribute("autocapitalize", "off");
  input.setAttribute("aria-label", action.ariaLabel);
  form.append(
    createElement(
      "label",
      { className: "title-search-label" },
      createElement("span", { className: "title-search-icon" }, createIconElement(action.icon)),
      input,
    ),
  );
  return createElement("div", { className: "title-search-control" }, form);
}

/** What a title row was drawn from; a row whose key and search state still hold is left as it is. */
const titleRowKeys = new WeakMap<Element, string>();

function titleRowKey<T>(options: RenderListOptions<T>): string {
  const actions = options.titleActions ?? [];
  return actions.length === 0
    ? JSON.stringify([options.titleClassName ?? "category-title", options.title ?? "List"])
    : JSON.stringify([actions, options.searchQuery ?? uiStateStore.getState().searchQuery]);
}

function buildTitleRow<T>(options: RenderListOptions<T>): HTMLDivElement {
  const row = createElement("div", { className: "list-title-row" });
  titleRowKeys.set(row, titleRowKey(options));
  const actions = options.titleActions ?? [];
  if (actions.length === 0) {
    row.append(createElement("h2", { className: options.titleClassName ?? "category-title" }, options.title ?? "List"));
    return row;
  }
  const holder = createElement("div", { className: "list-title-actions" });
  if (uiStateStore.getState().searchQuery.trim() !== "") holder.classList.add("search-active");
  const query = options.searchQuery ?? uiStateStore.getState().searchQuery;
  for (const action of actions) holder.append(titleActionControl(action, query));
  row.append(holder);
  return row;
}

/** Brings the title row up to date; a re-render that would draw the same row leaves it untouched. */
function updateTitleRow<T>(container: HTMLElement, options: RenderListOptions<T>): void {
  const first = container.firstElementChild;
  if (first !== null && titleRowKeys.get(first) === titleRowKey(options)) {
    const state = uiStateStore.getState();
    const actions = first.querySelector(".list-title-actions");
    const input = first.querySelector<HTMLInputElement>(SEARCH_INPUT_SELECTOR);
    const query = options.searchQuery ?? state.searchQuery;
    const searchActive = state.searchQuery.trim() !== "";
    if ((actions === null || actions.classList.contains("search-active") === searchActive) && (input === null || input.value === query)) return;
  }
  replaceTitleRow(container, buildTitleRow(options));
}

/** Swaps the title row, keeping a focused search field (caret, composition) in place. */
function replaceTitleRow(container: HTMLElement, next: HTMLDivElement): void {
  const first = container.firstElementChild;
  if (!(first instanceof HTMLElement) || !first.classList.contains("list-title-row")) {
    container.prepend(next);
    return;
  }
  const oldInput = first.querySelector(SEARCH_INPUT_SELECTOR);
  const oldActions = first.querySelector(".list-title-actions");
  const newActions = next.querySelector(".list-title-actions");
  const keepOld =
    oldInput !== null &&
    oldInput === document.activeElement &&
    next.querySelector(SEARCH_INPUT_SELECTOR) !== null &&
    oldActions !== null &&
    newActions !== null;
  if (!keepOld) {
    first.replaceWith(next);
    return;
  }
  const nextKey = titleRowKeys.get(next);
  if (nextKey !== undefined) titleRowKeys.set(first, nextKey);
  oldActions.classList.toggle("search-active", newActions.classList.contains("search-active"));
  const oldSearch = oldInput.closest(".title-search-control") ?? oldInput;
  for (const child of [...oldActions.children]) if (child !== oldSearch) child.remove();
  let passedSearch = false;
  for (const child of [...newActions.children]) {
    if (child.querySelector(SEARCH_INPUT_SELECTOR) !== null) {
      passedSearch = true;
      continue;
    }
    if (passedSearch) oldActions.append(child);
    else oldActions.insertBefore(child, oldSearch);
  }
}

function findList(container: HTMLElement, className: string): HTMLElement | null {
  for (const child of container.children) {
    if (child instanceof HTMLElement && child.classList.contains(className) && child.getAttribute("role") === "list") {
      return child;
    }
  }
  return null;
}

function newList(className: string): HTMLDivElement {
  return createElement("div", { className, role: "list" });
}

/** Positions (into `sequence`) of one longest strictly increasing run of its values; -1 entries are skipped. */
function longestIncreasing(sequence: readonly number[]): Set<number> {
  const tails: number[] = [];
  const previous = new Int32Array(sequence.length);
  for (let i = 0; i < sequence.length; i += 1) {
    const value = sequence[i]!;
    if (value < 0) continue;
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (sequence[tails[middle]!]! < value) low = middle + 1;
      else high = middle;
    }
    previous[i] = low > 0 ? tails[low - 1]! : -1;
    tails[low] = i;
  }
  const kept = new Set<number>();
  for (let at = tails.length > 0 ? tails[tails.length - 1]! : -1; at >= 0; at = previous[at]!) kept.add(at);
  return kept;
}

/**
 * Keyed reuse: unchanged entries stay, changed ones are rendered anew in their
 * place, new ones inserted, and only entries out of order are moved (the
 * fewest moves). An unchanged list costs no DOM work.
 */
function reconcileListChildren<T>(
  list: HTMLElement,
  items: readonly T[],
  renderItem: (item: T) => HTMLElement,
  getItemKey: (item: T) => string,
): void {
  const children = list.children;
  const count = items.length;
  const keys = new Array<string>(count);

  // The same keys in the same order (the usual case: nothing changed, or a
  // few entries did): only those entries are rendered anew, in place.
  let sameKeys = children.length === count;
  const stale: Element[] = [];
  const staleAt: number[] = [];
  for (let i = 0; i < count; i += 1) {
    const key = getItemKey(items[i]!);
    keys[i] = key;
    if (!sameKeys) continue;
    const child = children[i]!;
    if (listEntryKey(child) !== key) sameKeys = false;
    else if (!entryShowsItem(child, key, items[i])) {
      stale.push(child);
      staleAt.push(i);
    }
  }
  if (sameKeys) {
    for (let n = 0; n < stale.length; n += 1) {
      const at = staleAt[n]!;
      const built = renderItem(items[at]!);
      stampListEntry(built, keys[at]!, items[at]);
      stale[n]!.replaceWith(built);
    }
    return;
  }

  const old = [...children];
  const oldIndex = new Map<string, number>();
  for (let i = 0; i < old.length; i += 1) {
    const key = listEntryKey(old[i]!);
    if (key !== undefined && !oldIndex.has(key)) oldIndex.set(key, i);
  }

  // Each item's element and where it stands now (-1: not in the list yet).
  const elements = new Array<Element>(count);
  const from = new Array<number>(count);
  const claimed = new Uint8Array(old.length);
  let fresh = 0;
  for (let i = 0; i < count; i += 1) {
    const key = keys[i]!;
    const at = oldIndex.get(key);
    if (at !== undefined && claimed[at] === 0) {
      claimed[at] = 1;
      const element = old[at]!;
      if (entryShowsItem(element, key, items[i])) {
        elements[i] = element;
      } else {
        const built = renderItem(items[i]!);
        stampListEntry(built, key, items[i]);
        element.replaceWith(built);
        old[at] = built;
        elements[i] = built;
      }
      from[i] = at;
    } else {
      const built = renderItem(items[i]!);
      stampListEntry(built, key, items[i]);
      elements[i] = built;
      from[i] = -1;
      fresh += 1;
    }
  }
  for (let at = 0; at < old.length; at += 1) if (claimed[at] === 0) old[at]!.remove();

  if (fresh === count) {
    const fragment = document.createDocumentFragment();
    for (const element of elements) fragment.append(element);
    list.append(fragment);
    return;
  }
  // Entries on the longest run already in order stay; the rest go in before
  // the next one that stays, consecutive ones together.
  const stays = longestIncreasing(from);
  let pending: DocumentFragment | null = null;
  for (let i = 0; i < count; i += 1) {
    const element = elements[i]!;
    if (stays.has(i)) {
      if (pending !== null) list.insertBefore(pending, element);
      pending = null;
    } else {
      pending ??= document.createDocumentFragment();
      pending.append(element);
    }
  }
  if (pending !== null) list.append(pending);
}

function detachSortable(list: HTMLElement): void {
  // classList writes the attribute even when nothing changes: ask first.
  if (list.classList.contains("sortable-list")) list.classList.remove("sortable-list");
  sortables.get(list)?.destroy();
  sortables.delete(list);
}

function setListSortable<T>(list: HTMLElement, options: RenderListOptions<T> | null): void {
  if (options === null || options.onReorder === undefined || options.sortable !== true) {
    detachSortable(list);
    return;
  }
  if (!list.classList.contains("sortable-list")) list.classList.add("sortable-list");
  if (sortables.has(list) || sortableFactory === null) return;
  const sortableOptions: SortableOptions = { onReorder: options.onReorder };
  if (options.getSelectedIdsForDrag !== undefined) sortableOptions.getSelectedIdsForDrag = options.getSelectedIdsForDrag;
  if (options.onUnselectedDrag !== undefined) sortableOptions.onUnselectedDrag = options.onUnselectedDrag;
  if (options.onReorderFailed !== undefined) sortableOptions.onReorderFailed = options.onReorderFailed;
  sortables.set(list, sortableFactory(list, sortableOptions));
}

function statusElement(className: string, label: string): HTMLDivElement {
  const status = createElement("div", { className, role: "status" });
  status.setAttribute("aria-live", "polite");
  status.setAttribute("aria-label", label);
  return status;
}

function renderLoading<T>(options: RenderListOptions<T>, listClassName: string): void {
  const { container } = options;
  clearContainer(container);
  const status = statusElement(listClassName, translate("common.loadingWithTarget", { target: options.title ?? "List" }));
  status.append(createElement("div", { className: "empty-state loading-pulse" }, translate("common.loading")));
  container.append(buildTitleRow(options), status);
}

function renderEmpty<T>(options: RenderListOptions<T>, listClassName: string): void {
  const { container } = options;
  const message = options.emptyMessage ?? translate("common.noItems");
  clearContainer(container);
  const empty = createElement("div", { className: "empty-state" });
  if (options.emptyIcon !== undefined) {
    empty.append(createElement("div", { className: "empty-state-icon" }, createIconElement(options.emptyIcon)));
  }
  empty.append(document.createTextNode(message));
  if (options.emptyAction !== undefined) {
    const button = createElement(
      "button",
      { className: "empty-action-btn", dataset: { action: options.emptyAction.onClick } },
      options.emptyAction.label,
    );
    button.type = "button";
    empty.append(button);
  }
  const status = statusElement(listClassName, message);
  status.append(empty);
  container.append(buildTitleRow(options), status);
}

function renderPlain<T>(options: RenderListOptions<T>, items: readonly T[], listClassName: string): void {
  const { container } = options;
  let list = findList(container, listClassName);
  if (list !== null) {
    updateTitleRow(container, options);
    if (isVirtualList(list)) destroyVirtualList(list);
    reconcileListChildren(list, items, options.renderItem, options.getItemKey);
  } else {
    // A new list is filled before it joins the document: one insertion, one layout.
    clearContainer(container);
    list = newList(listClassName);
    reconcileListChildren(list, items, options.renderItem, options.getItemKey);
    container.append(buildTitleRow(options), list);
  }
  setListSortable(list, options);
  for (const name of ["data-search-active", "data-search-results", "aria-live", "aria-label"]) list.removeAttribute(name);
}

function announce(text: string): void {
  const region = document.getElementById("search-results-announcement");
  if (region !== null && region.textContent !== text) region.textContent = text;
}

function renderSearch<T>(options: RenderListOptions<T>, items: readonly T[], query: string, listClassName: string): void {
  const { container } = options;
  if ((options.titleActions ?? []).length > 0) updateTitleRow(container, options);
  let list = findList(container, listClassName);
  if (list === null) {
    for (const other of [...container.children]) {
      if (other instanceof HTMLElement && other.classList.contains(listClassName)) {
        destroyVirtualListsIn(other);
        other.remove();
      }
    }
    list = newList(listClassName);
    container.append(list);
  } else if (!isVirtualList(list) && items.length > VIRTUAL_LIST_THRESHOLD && list.childElementCount > VIRTUAL_LIST_THRESHOLD) {
    // A long plain list goes as one node: emptying it child by child costs the
    // first typed key far more than its search.
    detachSortable(list);
    const fresh = newList(listClassName);
    list.replaceWith(fresh);
    list = fresh;
  }
  list.setAttribute("data-search-active", "true");
  list.setAttribute("data-search-results", String(items.length));
  list.setAttribute("aria-live", "polite");
  list.setAttribute("role", "list");
  list.setAttribute("aria-label", translate("search.resultsAria", { query }));

  const context = options.context ?? "items";
  detachSortable(list);
  if (items.length === 0) {
    destroyVirtualList(list);
    const text = translate("search.noResults", { query, context });
    list.replaceChildren(createElement("div", { className: "empty-state" }, text));
    announce(text);
    return;
  }
  if (items.length > VIRTUAL_LIST_THRESHOLD) {
    renderVirtualList({ container: list, items, renderItem: options.renderItem, getItemKey: options.getItemKey });
  } else {
    destroyVirtualList(list);
    reconcileListChildren(list, items, options.renderItem, options.getItemKey);
  }
  announce(items.length === 1 ? translate("search.resultsCountOne") : translate("search.resultsCount", { count: items.length }));
}

export function renderList<T>(options: RenderListOptions<T>): void {
  const listClassName = options.listClassName ?? "entries-list";
  const items = options.items ?? [];
  const query = options.searchQuery ?? "";
  if (options.isLoading === true) renderLoading(options, listClassName);
  else if (query.trim() !== "") renderSearch(options, items, query, listClassName);
  else if (items.length > 0) renderPlain(options, items, listClassName);
  else renderEmpty(options, listClassName);
}
