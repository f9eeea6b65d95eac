// Type-to-search: a printable key typed outside a field opens the list's
// search with it, Enter runs the first result, Escape clears and then closes.
import { VIEWS } from "../../stores/settings-store";
import { uiStateStore } from "../../stores/ui-state";
import { setInlineSearchFocus } from "../frame/view-manager";

export { filterNotes, IMAGE_SEARCH_WORDS } from "./note-filter";

const SEARCH_INPUT_SELECTOR = 'input[data-inline-search-input="true"]';
const SEARCH_FORM_SELECTOR = 'form[data-inline-search-form="true"]';
const TITLE_ACTIONS_SELECTOR = ".list-title-actions";
const FIRST_RESULT_SELECTOR = '.entries-list[data-search-active="true"] > .entry-base';
const EDITABLE_SELECTOR = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";
const ENTER_OWNERS_SELECTOR = `button, a, ${EDITABLE_SELECTOR}, .entry-base`;
const AUTO_FOCUSED = "data-search-auto-focused";

const ui = () => uiStateStore.getState();
let restartOnType = false;
let installed = false;
let blurTimer: ReturnType<typeof setTimeout> | null = null;
let marked: HTMLElement | null = null;

function content(): HTMLElement | null {
  const view = ui().currentView;
  if (view === VIEWS.NOTES) return document.getElementById("notes-content");
  if (view === VIEWS.PROMPTS) return document.getElementById("prompts-content");
  return null;
}

const searchInput = () => content()?.querySelector<HTMLInputElement>(SEARCH_INPUT_SELECTOR) ?? null;
const titleActions = () => content()?.querySelector<HTMLElement>(TITLE_ACTIONS_SELECTOR) ?? null;
const dialogOpen = () => document.querySelector("dialog[open]") !== null;
const insideDialog = (node: EventTarget | null) => node instanceof Element && node.closest("dialog") !== null;

function cancelBlurTimer(): void {
  if (blurTimer !== null) clearTimeout(blurTimer);
  blurTimer = null;
}

function unmark(): void {
  marked?.removeAttribute(AUTO_FOCUSED);
  marked = null;
}

export function setRestartSearchOnType(restart: boolean): void {
  restartOnType = restart;
}

export function isInlineSearchInput(element: Element | null): boolean {
  return element instanceof HTMLInputElement && element.matches(SEARCH_INPUT_SELECTOR);
}

export function focusInlineSearch(): void {
  const input = searchInput();
  if (input === null) return;
  input.focus();
  const end = input.value.length;
  input.setSelectionRange(end, end);
}

export function highlightFirstSearchResult(): boolean {
  unmark();
  const first = content()?.querySelector<HTMLElement>(FIRST_RESULT_SELECTOR) ?? null;
  if (first === null) return false;
  first.setAttribute(AUTO_FOCUSED, "true");
  marked = first;
  return true;
}

function hideSearch(): void {
  cancelBlurTimer();
  titleActions()?.classList.remove("search-active");
  const { isSearchVisible, searchQuery } = ui();
  if (isSearchVisible || searchQuery !== "") ui().setSearchVisible(false);
}

function runFirstResult(): void {
  const first = content()?.querySelector<HTMLElement>(FIRST_RESULT_SELECTOR) ?? null;
  if (first === null) return;
  first.focus({ preventScroll: true });
  // The click goes through the entry's own action, which hides the search after a paste.
  first.click();
}

function typeCharacter(event: KeyboardEvent): void {
  event.preventDefault();
  const { isSearchVisible, searchQuery } = ui();
  const query = restartOnType || !isSearchVisible ? event.key : searchQuery + event.key;
  restartOnType = false;
  cancelBlurTimer();
  if (!isSearchVisible) {
    titleActions()?.classList.add("search-active");
    ui().setSearchVisible(true, query);
  } else {
    const input = searchInput();
    if (input !== null) input.value = query;
    ui().setSearchQuery(query);
  }
  requestAnimationFrame(() => {
    focusInlineSearch();
    if (query.trim() !== "") highlightFirstSearchResult();
  });
}

function onKeyDown(event: KeyboardEvent): void {
  const target = event.target;
  const fromSearch = target instanceof Element && isInlineSearchInput(target);
  if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
    const view = ui().currentView;
    if (view !== VIEWS.NOTES && view !== VIEWS.PROMPTS) return;
    if (target instanceof Element && target.closest(EDITABLE_SELECTOR) !== null) return;
    if (insideDialog(target) || dialogOpen()) return;
    typeCharacter(event);
    return;
  }
  if (event.key === "Escape") {
    if (fromSearch) {
      const input = target as HTMLInputElement;
      if (input.value.trim() === "") {
        hideSearch();
        input.blur();
      } else {
        input.value = "";
        ui().clearSearch();
      }
      return;
    }
    if (ui().searchQuery === "" || dialogOpen() || insideDialog(target)) return;
    const input = searchInput();
    if (input !== null) input.value = "";
    ui().clearSearch();
    requestAnimationFrame(() => focusInlineSearch());
    return;
  }
  if (event.key === "Enter") {
    if (fromSearch) {
      event.preventDefault();
      runFirstResult();
      return;
    }
    if (insideDialog(target) || dialogOpen()) return;
    if (target instanceof Element && target.closest(ENTER_OWNERS_SELECTOR) !== null) return;
    event.preventDefault();
    runFirstResult();
  }
}

function onSubmit(event: Event): void {
  if (!(event.target instanceof Element) || !event.target.matches(SEARCH_FORM_SELECTOR)) return;
  event.preventDefault();
  runFirstResult();
}

function onFocusIn(event: FocusEvent): void {
  const target = event.target;
  if (target instanceof Element && isInlineSearchInput(target)) {
    restartOnType = false;
    cancelBlurTimer();
    titleActions()?.classList.add("search-active");
    if (!ui().isSearchVisible) ui().setSearchVisible(true);
  }
  if (marked !== null && target !== marked) unmark();
}

function onInput(event: Event): void {
  const target = event.target;
  if (!(target instanceof HTMLInputElement) || !isInlineSearchInput(target)) return;
  const active = target.value.trim() !== "" || document.activeElement === target;
  titleActions()?.classList.toggle("search-active", active);
  ui().setSearchQuery(target.value);
}

function onFocusOut(event: FocusEvent): void {
  if (!(event.target instanceof Element) || !isInlineSearchInput(event.target)) return;
  cancelBlurTimer();
  blurTimer = setTimeout(() => {
    blurTimer = null;
    if (document.activeElement?.closest(SEARCH_FORM_SELECTOR) != null) return;
    if (ui().searchQuery.trim() === "") hideSearch();
  }, 0);
}

const listeners: Array<[string, EventListener]> = [
  ["focusin", onFocusIn as EventListener],
  ["focusout", onFocusOut as EventListener],
  ["input", onInput],
  ["submit", onSubmit],
  ["keydown", onKeyDown as EventListener],
];

export function initInlineSearch(): void {
  if (installed) return;
  installed = true;
  for (const [type, listener] of listeners) document.addEventListener(type, listener);
  setInlineSearchFocus({ isInlineSearchInput, highlightFirstSearchResult, focusInlineSearch });
}

export function cleanupInlineSearch(): void {
  for (const [type, listener] of listeners) document.removeEventListener(type, listener);
  installed = false;
  cancelBlurTimer();
  unmark();
  restartOnType = false;
}
