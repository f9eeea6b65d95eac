import { logger } from "../diagnostics/logger";

const DOCK_HEIGHT_PROPERTY = "--app-dock-height";
const savedPositions = new Map<string, number>();
let dockObserver: ResizeObserver | null = null;

const scrollContainer = () => document.querySelector<HTMLElement>(".app-scroll");
const dock = () => document.querySelector<HTMLElement>(".app-dock");
const appRoot = () => document.getElementById("app");

export function updateDockHeight(): void {
  const root = appRoot();
  const dockElement = dock();
  if (root === null || dockElement === null) return;
  root.style.setProperty(DOCK_HEIGHT_PROPERTY, `${Math.ceil(dockElement.getBoundingClientRect().height)}px`);
}

export function initAppScroll(): void {
  if (scrollContainer() === null) {
    logger.warn("[APP_SCROLL] .app-scroll not found");
    return;
  }
  const dockElement = dock();
  if (dockElement !== null && typeof ResizeObserver !== "undefined") {
    dockObserver?.disconnect();
    dockObserver = new ResizeObserver(() => updateDockHeight());
    dockObserver.observe(dockElement);
  }
  updateDockHeight();
  logger.info("[APP_SCROLL] Using native CSS scrollbars on .app-scroll");
}

export function getScrollContainer(): HTMLElement {
  const container = scrollContainer();
  if (container === null) throw new Error("App scroll container .app-scroll not found");
  return container;
}

export function scrollAppTo(options: ScrollToOptions): void {
  getScrollContainer().scrollTo(options);
}

/** `top` is a position seen earlier, for callers that see a change after layout. */
export function saveScrollPosition(key: string, top?: number): void {
  if (top !== undefined) {
    savedPositions.set(key, top);
    return;
  }
  const container = scrollContainer();
  if (container !== null) savedPositions.set(key, container.scrollTop);
}

export function restoreScrollPosition(key: string): void {
  scrollAppTo({ top: savedPositions.get(key) ?? 0, behavior: "instant" });
}

export function cleanupAppScroll(): void {
  dockObserver?.disconnect();
  dockObserver = null;
  savedPositions.clear();
  appRoot()?.style.removeProperty(DOCK_HEIGHT_PROPERTY);
}
