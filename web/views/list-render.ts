// Turns list items into the children of a view's list and keeps doing so
// cheaply: entries whose item is unchanged are reused by key, only moved.
import { translate } from "../i18n";
import { uiStateStore } from "../stores/ui-state";
import { createElement } from "./elements";
import { createIconElement } from "./icons";
import { computeListItemSignature, matchesSignature, stampSignature } from "./list-signature";
import {
  destroyVirtualList,
  destroyVirtualListsIn,
  isVirtualList,
  renderVirtualList,
  VIRTUAL_LIST_THRESHOLD,
} from "./virtual-list";

export type TitleAction =
  | { type: "search"; label: string; icon: string; ariaLabel: string }
  | { type: "button"; label: string; icon: string; onClick: string; className?: string };

export interface SortableOptions {
  onReorder: (orderedKeys: string[]) => void;
  getSelectedIdsForDrag?: (draggedKey: string) => string[];
  onUnselectedDrag?: (draggedKey: string) => void;
}

export interface SortableHandle {
  destroy(): void;
}

export type SortableFactory = (list: HTMLElement, options: SortableOptions) => SortableHandle;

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

function buildTitleRow<T>(options: RenderListOptions<T>): HTMLDivElement {
  const row = createElement("div", { className: "list-title-row" });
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

/** Keyed reuse: unchanged entries are moved, changed or new ones rendered. */
export function reconcileListChildren<T>(
  list: HTMLElement,
  items: readonly T[],
  renderItem: (item: T) => HTMLElement,
  getItemKey: (item: T) => string,
): void {
  const existing = new Map<string, Element>();
  for (const child of list.children) {
    const key = child.getAttribute("data-key");
    if (key !== null && !existing.has(key)) existing.set(key, child);
  }
  const children = list.children;
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i]!;
    const key = getItemKey(item);
    const signature = computeListItemSignature(item);
    let element = existing.get(key);
    if (element !== undefined && matchesSignature(element, signature)) {
      existing.delete(key);
    } else {
      const fresh = renderItem(item);
      stampSignature(fresh, key, signature);
      element = fresh;
    }
    const at = children[i] ?? null;
    if (at !== element) list.insertBefore(element, at);
  }
  while (list.children.length > items.length) list.lastElementChild!.remove();
}

function detachSortable(list: HTMLElement): void {
  list.classList.remove("sortable-list");
  sortables.get(list)?.destroy();
  sortables.delete(list);
}

export function setListSortable<T>(list: HTMLElement, options: RenderListOptions<T> | null): void {
  if (options === null || options.onReorder === undefined || options.sortable !== true) {
    detachSortable(list);
    return;
  }
  list.classList.add("sortable-list");
  if (sortables.has(list) || sortableFactory === null) return;
  const sortableOptions: SortableOptions = { onReorder: options.onReorder };
  if (options.getSelectedIdsForDrag !== undefined) sortableOptions.getSelectedIdsForDrag = options.getSelectedIdsForDrag;
  if (options.onUnselectedDrag !== undefined) sortableOptions.onUnselectedDrag = options.onUnselectedDrag;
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
    replaceTitleRow(container, buildTitleRow(options));
  } else {
    clearContainer(container);
    list = newList(listClassName);
    container.append(buildTitleRow(options), list);
  }
  if (isVirtualList(list)) destroyVirtualList(list);
  reconcileListChildren(list, items, options.renderItem, options.getItemKey);
  setListSortable(list, options);
  for (const name of ["data-search-active", "data-search-results", "aria-live", "aria-label"]) list.removeAttribute(name);
}

function announce(text: string): void {
  const region = document.getElementById("search-results-announcement");
  if (region !== null && region.textContent !== text) region.textContent = text;
}

function renderSearch<T>(options: RenderListOptions<T>, items: readonly T[], query: string, listClassName: string): void {
  const { container } = options;
  if ((options.titleActions ?? []).length > 0) replaceTitleRow(container, buildTitleRow(options));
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
  announce(translate("search.resultsCount", { count: items.length }));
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
