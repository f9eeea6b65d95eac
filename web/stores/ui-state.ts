// What the views share and never persist: the current view, the inline
// search, the loading flag and the multi-selection of a list.
import { createStore } from "zustand/vanilla";
import { logger } from "../shell/diagnostics/logger";
import { VIEWS, type View } from "./settings-store";

export const LIST_SCOPES = Object.freeze({ NOTES: "notes", PROMPTS: "prompts" } as const);
export type ListScope = (typeof LIST_SCOPES)[keyof typeof LIST_SCOPES];

export const ITEM_TYPES = Object.freeze({ SCRATCHPAD_NOTE: "scratchpad-note", AI_PROMPT: "ai-prompt" } as const);
export type ItemType = (typeof ITEM_TYPES)[keyof typeof ITEM_TYPES];

export interface ListSelection {
  readonly scope: ListScope | null;
  readonly selectedIds: readonly string[];
  readonly anchorId?: string;
}

export const EMPTY_SELECTION: ListSelection = Object.freeze({ scope: null, selectedIds: Object.freeze([]) as readonly string[] });

interface UiStateValues {
  searchQuery: string;
  isLoading: boolean;
  currentView: View;
  isSearchVisible: boolean;
  listSelection: ListSelection;
}

interface UiStateActions {
  setSearchQuery(query: string): void;
  setSearchVisible(visible: boolean, query?: string): void;
  clearSearch(): void;
  setCurrentView(view: View): void;
  setIsLoading(flag: boolean): void;
  clearListSelection(): void;
  toggleListSelection(scope: ListScope, id: string): void;
  extendListSelection(scope: ListScope, orderedIds: readonly string[], id: string): void;
  pruneListSelection(scope: ListScope, existingIds: readonly string[]): void;
}

export type UiState = UiStateValues & UiStateActions;

const isBlank = (text: string) => text.trim() === "";

/** The selection for (scope, ids, anchor), or `current` itself when it is equal. */
function normalizeSelection(current: ListSelection, scope: ListScope | null, ids: readonly string[], anchorId?: string): ListSelection {
  const seen = new Set<string>();
  const unique: string[] = [];
  for (const id of ids) {
    if (id === "" || seen.has(id)) continue;
    seen.add(id);
    unique.push(id);
  }
  if (unique.length === 0 || scope === null) {
    return current.scope === null && current.selectedIds.length === 0 && current.anchorId === undefined ? current : EMPTY_SELECTION;
  }
  const anchor = anchorId !== undefined && seen.has(anchorId) ? anchorId : unique[unique.length - 1];
  const same =
    current.scope === scope &&
    current.anchorId === anchor &&
    current.selectedIds.length === unique.length &&
    current.selectedIds.every((id, i) => id === unique[i]);
  return same ? current : { scope, selectedIds: unique, anchorId: anchor };
}

function toggleSelection(current: ListSelection, scope: ListScope, id: string): ListSelection {
  if (current.scope !== scope) return normalizeSelection(current, scope, [id], id);
  if (current.selectedIds.includes(id)) {
    const rest = current.selectedIds.filter((selected) => selected !== id);
    return normalizeSelection(current, scope, rest, rest[rest.length - 1]);
  }
  return normalizeSelection(current, scope, [...current.selectedIds, id], id);
}

function extendSelection(current: ListSelection, scope: ListScope, orderedIds: readonly string[], id: string): ListSelection {
  const target = orderedIds.indexOf(id);
  if (target < 0) return current;
  const anchor = current.scope === scope && current.anchorId !== undefined && orderedIds.includes(current.anchorId) ? current.anchorId : id;
  const from = orderedIds.indexOf(anchor);
  const range = orderedIds.slice(Math.min(from, target), Math.max(from, target) + 1);
  return normalizeSelection(current, scope, range, anchor);
}

function pruneSelection(current: ListSelection, scope: ListScope, existingIds: readonly string[]): ListSelection {
  if (current.scope !== scope) return current;
  const existing = new Set(existingIds);
  const kept = current.selectedIds.filter((id) => existing.has(id));
  const anchor = current.anchorId !== undefined && existing.has(current.anchorId) ? current.anchorId : kept[kept.length - 1];
  return normalizeSelection(current, scope, kept, anchor);
}

/**
 * The order after dragging `draggedId` from `previousOrder` to its place in
 * `newOrder`: a dragged selection moves as one block, in its previous order.
 */
export function moveSelectionBlock(
  previousOrder: readonly string[],
  newOrder: readonly string[],
  draggedId: string,
  selectedIds: readonly string[],
): string[] {
  const selected = new Set(selectedIds);
  const block = previousOrder.filter((id) => selected.has(id));
  if (!selected.has(draggedId) || block.length < 2) return [...newOrder];
  const others = newOrder.filter((id) => id === draggedId || !selected.has(id));
  const at = others.indexOf(draggedId);
  if (at < 0) return [...newOrder];
  others.splice(at, 1, ...block);
  return others;
}

export function createUiStateStore() {
  return createStore<UiState>()((set, get) => {
    const setSelection = (next: ListSelection) => {
      if (next !== get().listSelection) set({ listSelection: next });
    };
    return {
      searchQuery: "",
      isLoading: true,
      currentView: VIEWS.PROMPTS,
      isSearchVisible: false,
      listSelection: EMPTY_SELECTION,

      setSearchQuery: (query) => {
        const state = get();
        const listSelection = isBlank(query) ? state.listSelection : normalizeSelection(state.listSelection, null, []);
        set({ searchQuery: query, listSelection });
      },
      setSearchVisible: (visible, query) => {
        const state = get();
        const next: Partial<UiStateValues> = { isSearchVisible: visible };
        if (visible && query !== undefined) next.searchQuery = query;
        if (!visible && state.searchQuery !== "") next.searchQuery = "";
        if (visible) next.listSelection = normalizeSelection(state.listSelection, null, []);
        set(next);
      },
      clearSearch: () => set({ searchQuery: "" }),
      setCurrentView: (view) => {
        const state = get();
        const next: Partial<UiStateValues> = { currentView: view };
        if (state.isSearchVisible || state.searchQuery !== "") {
          next.isSearchVisible = false;
          next.searchQuery = "";
        }
        if (view !== state.currentView) next.listSelection = normalizeSelection(state.listSelection, null, []);
        set(next);
        logger.debug(`[UI_STATE] View switched to ${view}`);
      },
      setIsLoading: (flag) => set({ isLoading: flag }),
      clearListSelection: () => setSelection(normalizeSelection(get().listSelection, null, [])),
      toggleListSelection: (scope, id) => setSelection(toggleSelection(get().listSelection, scope, id)),
      extendListSelection: (scope, orderedIds, id) => setSelection(extendSelection(get().listSelection, scope, orderedIds, id)),
      pruneListSelection: (scope, existingIds) => setSelection(pruneSelection(get().listSelection, scope, existingIds)),
    };
  });
}

/** The page's one UI state. */
export const uiStateStore = createUiStateStore();

/** The selected ids of `scope`, or none when the selection is of another list. */
export function selectedIdsFor(scope: ListScope, selection: ListSelection = uiStateStore.getState().listSelection): string[] {
  return selection.scope === scope ? [...selection.selectedIds] : [];
}
