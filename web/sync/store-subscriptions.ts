// Store changes fan out from here: the lists re-render (or are marked for it),
// selections are pruned, scroll positions follow view switches, and local
// Note and prompt changes are handed to the sync sink. Changes that came from
// the cloud are recognised and not sent back.
import { currentClipboardStore, type CurrentClipboardState } from "../clipboard/current-clipboard";
import { getScrollContainer, restoreScrollPosition, saveScrollPosition, scrollAppTo } from "../shell/app-scroll";
import { toErrorMessage } from "../shell/error-message";
import { logger } from "../shell/logger";
import type { Note } from "../stores/note-record";
import { scratchpadStore, type ScratchpadState } from "../stores/notes-store";
import { VIEWS, type View } from "../stores/settings-store";
import { ITEM_TYPES, LIST_SCOPES, uiStateStore, type ItemType, type UiState } from "../stores/ui-state";
import { ViewManager } from "../stores/view-manager";
import { getCachedAuthState } from "./account-state";
import { AUTH_STATE_CHANGED_EVENT } from "../shell/page-events";

export type ChangeAction = "none" | "create" | "update" | "delete";

export interface SyncedFields {
  isSynced?: boolean;
  cloudUpdatedAt?: string;
}

export interface ClassifiableNote {
  id: string;
  content: string;
  contentType: string;
  sortOrder?: number;
  metadata?: SyncedFields & Record<string, unknown>;
}

export interface ClassifiablePrompt {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: SyncedFields & Record<string, unknown>;
}

export interface ItemChange {
  action: ChangeAction;
  itemType: ItemType;
  itemId: string;
  reason: string;
  payload?: Record<string, unknown>;
}

/** Where local changes go; the sync manager installs the real one. */
export interface StoreSyncSink {
  syncScratchpadNote(note: ClassifiableNote): Promise<unknown>;
  syncPrompt(prompt: ClassifiablePrompt): Promise<unknown>;
  deleteSyncedItem(id: string, itemType: ItemType): Promise<unknown>;
}

const NO_SYNC: StoreSyncSink = {
  syncScratchpadNote: () => Promise.resolve(),
  syncPrompt: () => Promise.resolve(),
  deleteSyncedItem: () => Promise.resolve(),
};

let syncSink: StoreSyncSink = NO_SYNC;

export function setStoreSyncSink(sink: StoreSyncSink | null): void {
  syncSink = sink ?? NO_SYNC;
}

interface Reasons {
  bothUndefined: string;
  newSynced: string;
  created: string;
  deleted: string;
  remoteApplied: string;
  changed: string;
  unchanged: string;
}

const NOTE_REASONS: Reasons = {
  bothUndefined: "both states undefined",
  newSynced: "new note already synced (from remote)",
  created: "new scratchpad note created locally",
  deleted: "scratchpad note deleted",
  remoteApplied: "remote scratchpad note update already applied locally",
  changed: "scratchpad note content changed",
  unchanged: "no meaningful change to scratchpad note",
};

const PROMPT_REASONS: Reasons = {
  bothUndefined: "both states undefined",
  newSynced: "new prompt already synced (from remote)",
  created: "new prompt created locally",
  deleted: "prompt deleted",
  remoteApplied: "remote prompt update already applied locally",
  changed: "prompt content changed",
  unchanged: "no meaningful change to prompt",
};

function classify<T extends { id: string; metadata?: SyncedFields }>(
  previous: T | undefined,
  next: T | undefined,
  itemType: ItemType,
  reasons: Reasons,
  compared: ReadonlyArray<keyof T>,
  payload: (item: T) => Record<string, unknown>,
): ItemChange {
  const itemId = next?.id ?? previous?.id ?? "";
  const change = (action: ChangeAction, reason: string, item?: T): ItemChange =>
    item === undefined ? { action, itemType, itemId, reason } : { action, itemType, itemId, reason, payload: payload(item) };
  if (previous === undefined && next === undefined) return change("none", reasons.bothUndefined);
  if (previous === undefined) {
    return next!.metadata?.isSynced === true ? change("none", reasons.newSynced) : change("create", reasons.created, next);
  }
  if (next === undefined) return change("delete", reasons.deleted);
  const cloudUpdatedAt = next.metadata?.cloudUpdatedAt;
  if (next.metadata?.isSynced === true && cloudUpdatedAt !== undefined && cloudUpdatedAt !== previous.metadata?.cloudUpdatedAt) {
    return change("none", reasons.remoteApplied);
  }
  if (compared.some((field) => previous[field] !== next[field])) return change("update", reasons.changed, next);
  return change("none", reasons.unchanged);
}

export function classifyNoteChange(previous: ClassifiableNote | undefined, next: ClassifiableNote | undefined): ItemChange {
  return classify(previous, next, ITEM_TYPES.SCRATCHPAD_NOTE, NOTE_REASONS, ["content", "contentType", "sortOrder"], (note) => ({
    id: note.id,
    content: note.content,
    contentType: note.contentType,
    sortOrder: note.sortOrder,
    metadata: note.metadata,
  }));
}

export function classifyPromptChange(previous: ClassifiablePrompt | undefined, next: ClassifiablePrompt | undefined): ItemChange {
  return classify(previous, next, ITEM_TYPES.AI_PROMPT, PROMPT_REASONS, ["description", "content", "sortOrder"], (prompt) => ({
    id: prompt.id,
    description: prompt.description,
    content: prompt.content,
    sortOrder: prompt.sortOrder,
  }));
}

/** Ids whose item object was replaced or removed: new order first, then the removed ones. */
export function changedIds<T extends { id: string }>(previous: readonly T[], next: readonly T[]): string[] {
  const before = new Map(previous.map((item) => [item.id, item]));
  const present = new Set<string>();
  const changed: string[] = [];
  for (const item of next) {
    present.add(item.id);
    if (before.get(item.id) !== item) changed.push(item.id);
  }
  for (const item of previous) if (!present.has(item.id)) changed.push(item.id);
  return changed;
}

const byId = <T extends { id: string }>(items: readonly T[]) => new Map(items.map((item) => [item.id, item]));

function handleChange(
  change: ItemChange,
  label: "Note" | "Prompt",
  write: () => Promise<unknown>,
): void {
  if (change.action === "none") {
    logger.debug(`[APP_SUBSCRIPTIONS] ${change.reason} (${change.itemId})`);
    return;
  }
  logger.debug(`[APP_SUBSCRIPTIONS] ${label} ${change.action} (${change.itemId}): ${change.reason}`);
  const deleting = change.action === "delete";
  const failure = `[APP_SUBSCRIPTIONS] ${label} sync ${deleting ? "delete" : "write"} failed:`;
  const started = deleting ? syncSink.deleteSyncedItem(change.itemId, change.itemType) : write();
  started.catch((error: unknown) => logger.error(`${failure} ${toErrorMessage(error)}`));
}

/** The prompt store, once it exists, plugs in here. */
export interface PromptStoreSource<P extends ClassifiablePrompt = ClassifiablePrompt> {
  subscribe(listener: (state: { prompts: readonly P[] }, previous: { prompts: readonly P[] }) => void): () => void;
  getPrompts(userId: string | null): readonly P[];
  isSameOwner(prompt: P, userId: string): boolean;
}

let promptSource: PromptStoreSource | null = null;

export function setPromptStoreSource(source: PromptStoreSource | null): void {
  promptSource = source;
}

const userId = () => getCachedAuthState().userId;

function render(reason: string): void {
  void ViewManager.updateCurrentView().catch((error: unknown) =>
    logger.error(`[APP_SUBSCRIPTIONS] Render after ${reason} failed: ${toErrorMessage(error)}`),
  );
}

function renderOrMark(view: View, reason: string): void {
  if (uiStateStore.getState().currentView === view) render(reason);
  else ViewManager.markViewDirty(view);
}

function onNotesChanged(state: ScratchpadState, previous: ScratchpadState): void {
  if (state.notes === previous.notes) return;
  renderOrMark(VIEWS.NOTES, "a Notes change");
  const visible = state.getVisibleNotesForUser(userId()).map((note) => `note-${note.id}`);
  uiStateStore.getState().pruneListSelection(LIST_SCOPES.NOTES, visible);
  const before = byId<Note>(previous.notes);
  const after = byId<Note>(state.notes);
  for (const id of changedIds(previous.notes, state.notes)) {
    const next = after.get(id);
    if (next === undefined && !state.hasAnyPendingDeletedNote(id)) {
      logger.debug(`[APP_SUBSCRIPTIONS] Remote Note deletion already applied locally (${id})`);
      continue;
    }
    handleChange(classifyNoteChange(before.get(id), next), "Note", () => syncSink.syncScratchpadNote(next!));
  }
}

function onClipboardChanged(state: CurrentClipboardState, previous: CurrentClipboardState): void {
  if (state.currentClipboard !== previous.currentClipboard) renderOrMark(VIEWS.NOTES, "a clipboard change");
  if (state.lastPromptResultId !== previous.lastPromptResultId) renderOrMark(VIEWS.PROMPTS, "a prompt result");
}

function onPromptsChanged(
  source: PromptStoreSource,
  state: { prompts: readonly ClassifiablePrompt[] },
  previous: { prompts: readonly ClassifiablePrompt[] },
): void {
  if (state.prompts === previous.prompts) return;
  const user = userId();
  const visible = source.getPrompts(user).map((prompt) => `prompt-${prompt.id}`);
  uiStateStore.getState().pruneListSelection(LIST_SCOPES.PROMPTS, visible);
  renderOrMark(VIEWS.PROMPTS, "a prompts change");
  const before = byId(previous.prompts);
  const after = byId(state.prompts);
  for (const id of changedIds(previous.prompts, state.prompts)) {
    const next = after.get(id);
    const prev = before.get(id);
    // Prompts of nobody or of another account never leave this device from here.
    if (!source.isSameOwner((next ?? prev)!, user ?? "")) continue;
    handleChange(classifyPromptChange(prev, next), "Prompt", () => syncSink.syncPrompt(next!));
  }
}

interface ScrollTracker {
  lastTop(): number | null;
  sync(): void;
  stop(): void;
}

export function createScrollTracker(): ScrollTracker {
  // The scroll position as the user left it: by the time a view switch is
  // seen, the new view's layout may already have clamped the scroller.
  let top: number | null = null;
  let container: HTMLElement | null = null;
  try {
    container = getScrollContainer();
  } catch {
    container = null;
  }
  const onScroll = () => {
    if (container !== null) top = container.scrollTop;
  };
  if (container !== null) {
    top = container.scrollTop;
    container.addEventListener("scroll", onScroll, { passive: true });
  }
  return {
    lastTop: () => top,
    sync: onScroll,
    stop: () => container?.removeEventListener("scroll", onScroll),
  };
}

async function onViewChanged(state: UiState, previous: UiState, scroll: ScrollTracker): Promise<void> {
  saveScrollPosition(previous.currentView, scroll.lastTop() ?? undefined);
  const leftFiltered =
    previous.searchQuery !== "" || previous.isSearchVisible || previous.listSelection.selectedIds.length > 0;
  if (leftFiltered) ViewManager.markViewDirty(previous.currentView);
  if (ViewManager.viewNeedsRender(state.currentView)) await ViewManager.updateCurrentView();
  restoreScrollPosition(state.currentView);
  scroll.sync();
}

function onUiChanged(state: UiState, previous: UiState, scroll: ScrollTracker): void {
  const failed = (what: string) => (error: unknown) =>
    logger.error(`[APP_SUBSCRIPTIONS] ${what} failed: ${toErrorMessage(error)}`);
  if (state.currentView !== previous.currentView) {
    void onViewChanged(state, previous, scroll).catch(failed("View switch"));
  } else if (state.searchQuery !== previous.searchQuery) {
    void ViewManager.updateCurrentView()
      .then(() => scrollAppTo({ top: 0, behavior: "instant" }))
      .catch(failed("Search render"));
  } else if (state.isLoading !== previous.isLoading) {
    logger.debug(`[APP_SUBSCRIPTIONS] Loading state changed: ${previous.isLoading} → ${state.isLoading}`);
    render("the loading state");
  } else if (state.listSelection !== previous.listSelection && state.currentView !== VIEWS.SETTINGS) {
    render("a selection change");
  }
}

/** Subscribes the stores; returns the function that ends every subscription. */
export function initStoreSubscriptions(): () => void {
  const onAuthChanged = () => uiStateStore.getState().clearListSelection();
  window.addEventListener(AUTH_STATE_CHANGED_EVENT, onAuthChanged);
  const scroll = createScrollTracker();
  const source = promptSource;
  const unsubscribers = [
    scratchpadStore.subscribe(onNotesChanged),
    currentClipboardStore.subscribe(onClipboardChanged),
    source === null ? () => undefined : source.subscribe((state, previous) => onPromptsChanged(source, state, previous)),
    uiStateStore.subscribe((state, previous) => onUiChanged(state, previous, scroll)),
  ];
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    window.removeEventListener(AUTH_STATE_CHANGED_EVENT, onAuthChanged);
    scroll.stop();
    for (const unsubscribe of unsubscribers) unsubscribe();
  };
}
