// Keeps the view tabs and #app[data-view] in step with the current view,
// renders the current view on request and restores the focus after it.
import { updateDockHeight } from "../../shell/page/app-scroll";
import { logger } from "../../shell/diagnostics/logger";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { VIEWS, type View } from "../../stores/settings-store";
import { uiStateStore } from "../../stores/ui-state";

type ListView = typeof VIEWS.NOTES | typeof VIEWS.PROMPTS;
type ViewRenderer = () => void | Promise<void>;

const LIST_CONTAINERS: Readonly<Record<ListView, string>> = { notes: "notes-content", prompts: "prompts-content" };
const SEARCH_INPUT_SELECTOR = 'input[data-inline-search-input="true"]';

/** What the inline search offers the view manager; its module installs the real ones. */
interface InlineSearchFocus {
  isInlineSearchInput(element: Element | null): boolean;
  highlightFirstSearchResult(): boolean;
  focusInlineSearch(): void;
}

function currentSearchInput(): HTMLInputElement | null {
  const view = uiStateStore.getState().currentView;
  if (view === VIEWS.SETTINGS) return null;
  return document.getElementById(LIST_CONTAINERS[view])?.querySelector<HTMLInputElement>(SEARCH_INPUT_SELECTOR) ?? null;
}

let searchFocus: InlineSearchFocus = {
  isInlineSearchInput: (element) => element instanceof HTMLInputElement && element.matches(SEARCH_INPUT_SELECTOR),
  highlightFirstSearchResult: () => false,
  focusInlineSearch: () => {
    const input = currentSearchInput();
    if (input === null) return;
    input.focus();
    const end = input.value.length;
    input.setSelectionRange(end, end);
  },
};

export function setInlineSearchFocus(hooks: InlineSearchFocus): void {
  searchFocus = hooks;
}

const renderers = new Map<View, ViewRenderer>();

/** Each view's module registers how it renders itself. */
export function registerViewRenderer(view: View, renderer: ViewRenderer): () => void {
  renderers.set(view, renderer);
  return () => {
    if (renderers.get(view) === renderer) renderers.delete(view);
  };
}

function describe(element: Element): string {
  const id = element.id !== "" ? `#${element.id}` : "";
  return `${element.tagName}${id} class="${element.className}"`;
}

function syncViewDom(view: View): void {
  for (const button of document.querySelectorAll<HTMLButtonElement>("button[data-view]")) {
    if (button.dataset.view === view) {
      button.classList.add("active");
      button.setAttribute("aria-current", "page");
      button.setAttribute("tabindex", button.classList.contains("titlebar-tab") ? "-1" : "0");
    } else {
      button.classList.remove("active");
      button.removeAttribute("aria-current");
      button.setAttribute("tabindex", "-1");
    }
  }
  document.getElementById("app")?.setAttribute("data-view", view);
  updateDockHeight();
}

class ViewManagerImpl {
  private readonly dirty = new Set<ListView>();
  private unsubscribe: (() => void) | null = null;
  private removeLanguageListener: (() => void) | null = null;

  initialize(): void {
    logger.debug("[VIEW] Initializing view management");
    this.detach();
    let lastView = uiStateStore.getState().currentView;
    syncViewDom(lastView);
    logger.debug("[VIEW_MANAGER] DOM synchronization initialized");
    this.unsubscribe = uiStateStore.subscribe((state) => {
      if (state.currentView === lastView) return;
      lastView = state.currentView;
      syncViewDom(lastView);
      logger.debug(`[VIEW_MANAGER] DOM updated for view: ${lastView}`);
    });
    const onLanguageChanged = () => {
      this.markViewDirty(VIEWS.NOTES);
      this.markViewDirty(VIEWS.PROMPTS);
      const view = uiStateStore.getState().currentView;
      if (view === VIEWS.NOTES || view === VIEWS.PROMPTS) {
        void this.updateCurrentView().catch((error: unknown) => logger.error("[VIEW] Re-render after a language change failed:", error));
      }
    };
    this.removeLanguageListener = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguageChanged);
    logger.debug("[VIEW] View change subscription established");
  }

  cleanup(): void {
    this.detach();
    this.dirty.clear();
  }

  switchToView(view: View): void {
    uiStateStore.getState().setCurrentView(view);
  }

  markViewDirty(view: View): void {
    if (view === VIEWS.NOTES || view === VIEWS.PROMPTS) this.dirty.add(view);
  }

  viewNeedsRender(view: View): boolean {
    if (view === VIEWS.SETTINGS) return true;
    if (this.dirty.has(view)) return true;
    const container = document.getElementById(LIST_CONTAINERS[view]);
    return container === null || container.childElementCount === 0;
  }

  async updateCurrentView(): Promise<void> {
    const { currentView: view, searchQuery } = uiStateStore.getState();
    const focused = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const searchHadFocus = searchFocus.isInlineSearchInput(focused);
    const searchWithQuery = searchHadFocus && searchQuery.trim() !== "";
    const focusedId = focused?.id ?? "";
    logger.debug(`[FOCUS] Before render - Active element: ${focused === null ? "none" : describe(focused)}`);
    logger.debug(`[VIEW] Updating ${view} view with search: "${searchQuery}"`);

    const renderer = renderers.get(view);
    if (view === VIEWS.SETTINGS) {
      await renderer?.();
      logger.debug("[VIEW] Settings view active");
    } else if (document.getElementById(LIST_CONTAINERS[view]) !== null) {
      await renderer?.();
    }
    if (view === VIEWS.NOTES || view === VIEWS.PROMPTS) this.dirty.delete(view);

    if (searchWithQuery && searchFocus.highlightFirstSearchResult()) {
      logger.debug("[FOCUS] After render - Highlighted first search result");
    } else if (searchHadFocus) {
      searchFocus.focusInlineSearch();
      logger.debug("[FOCUS] After render - Restored focus to inline search");
    } else if (focusedId !== "") {
      const again = document.getElementById(focusedId);
      if (again === null) {
        logger.debug(`[FOCUS] After render - Could not find element with id: ${focusedId}`);
      } else {
        if (again !== document.activeElement) again.focus();
        logger.debug(`[FOCUS] After render - Restored focus to: ${describe(again)}`);
      }
    } else {
      logger.debug("[FOCUS] After render - No focus to restore");
    }
  }

  private detach(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.removeLanguageListener?.();
    this.removeLanguageListener = null;
  }
}

export type ViewManager = ViewManagerImpl;
export const ViewManager = new ViewManagerImpl();
