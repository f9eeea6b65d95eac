// How the views follow the stores: the lists re-render (or are marked for it),
// selections are pruned, and scroll positions follow view switches.
import { currentClipboardStore, type CurrentClipboardState } from "../../clipboard/current-clipboard";
import { getScrollContainer, restoreScrollPosition, saveScrollPosition, scrollAppTo } from "../../shell/page/app-scroll";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { logger } from "../../shell/diagnostics/logger";
import { AUTH_STATE_CHANGED_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { scratchpadStore, type ScratchpadState } from "../../stores/notes-store";
import { VIEWS, type View } from "../../stores/settings-store";
import { LIST_SCOPES, uiStateStore, type UiState } from "../../stores/ui-state";
import { getCachedAuthState } from "../../sync/account-state";
import { getPromptStoreSource, type PromptStoreSource } from "../../sync/store-change-bridge";
import { ViewManager } from "./view-manager";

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
}

function onClipboardChanged(state: CurrentClipboardState, previous: CurrentClipboardState): void {
  if (state.currentClipboard !== previous.currentClipboard) renderOrMark(VIEWS.NOTES, "a clipboard change");
  if (state.lastPromptResultId !== previous.lastPromptResultId) renderOrMark(VIEWS.PROMPTS, "a prompt result");
}

function onPromptsChanged(
  source: PromptStoreSource,
  state: { prompts: readonly { id: string }[] },
  previous: { prompts: readonly { id: string }[] },
): void {
  if (state.prompts === previous.prompts) return;
  const visible = source.getPrompts(userId()).map((prompt) => `prompt-${prompt.id}`);
  uiStateStore.getState().pruneListSelection(LIST_SCOPES.PROMPTS, visible);
  renderOrMark(VIEWS.PROMPTS, "a prompts change");
}

interface ScrollTracker {
  lastTop(): number | null;
  sync(): void;
  stop(): void;
}

function createScrollTracker(): ScrollTracker {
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
  const leftFiltered = previous.searchQuery !== "" || previous.isSearchVisible || previous.listSelection.selectedIds.length > 0;
  if (leftFiltered) ViewManager.markViewDirty(previous.currentView);
  if (ViewManager.viewNeedsRender(state.currentView)) await ViewManager.updateCurrentView();
  restoreScrollPosition(state.currentView);
  scroll.sync();
}

let searchRender: Promise<void> = Promise.resolve();

/** Settles once the latest search re-render and its scroll to the top are done. */
export function whenSearchRendered(): Promise<void> {
  return searchRender;
}

function onUiChanged(state: UiState, previous: UiState, scroll: ScrollTracker): void {
  const failed = (what: string) => (error: unknown) => logger.error(`[APP_SUBSCRIPTIONS] ${what} failed: ${toErrorMessage(error)}`);
  if (state.currentView !== previous.currentView) {
    void onViewChanged(state, previous, scroll).catch(failed("View switch"));
  } else if (state.searchQuery !== previous.searchQuery) {
    searchRender = ViewManager.updateCurrentView()
      .then(() => scrollAppTo({ top: 0, behavior: "instant" }))
      .catch(failed("Search render"));
  } else if (state.isLoading !== previous.isLoading) {
    logger.debug(`[APP_SUBSCRIPTIONS] Loading state changed: ${previous.isLoading} → ${state.isLoading}`);
    render("the loading state");
  } else if (state.listSelection !== previous.listSelection && state.currentView !== VIEWS.SETTINGS) {
    render("a selection change");
  }
}

/** Subscribes the views to the stores; returns the function that ends every subscription. */
export function initStoreReactions(): () => void {
  const stopAuth = listenPageEvent(AUTH_STATE_CHANGED_EVENT, () => uiStateStore.getState().clearListSelection());
  const scroll = createScrollTracker();
  const source = getPromptStoreSource();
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
    stopAuth();
    scroll.stop();
    for (const unsubscribe of unsubscribers) unsubscribe();
  };
}
