// What Enter does on a focused entry. The Notes and Smart Paste views register
// their entry class before the handler starts; the first registered match wins.
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { logger } from "../../shell/diagnostics/logger";

type EnterAction = (element: HTMLElement) => void | Promise<unknown>;

interface Registration {
  className: string;
  action: EnterAction;
}

const registry: Registration[] = [];
let listener: ((event: KeyboardEvent) => void) | null = null;

function describe(element: Element): string {
  const id = element.id !== "" ? `#${element.id}` : "";
  return `${element.tagName}${id} class="${element.className}"`;
}

function runAction(registration: Registration, element: HTMLElement): void {
  const fail = (error: unknown) =>
    logger.error(`[KEYBOARD_HANDLER] Error executing action for class ${registration.className}: ${toErrorMessage(error)}`);
  try {
    const result = registration.action(element);
    if (result instanceof Promise) result.catch(fail);
  } catch (error) {
    fail(error);
  }
}

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== "Enter") return;
  if (event.target instanceof HTMLInputElement && event.target.type === "search") return;
  const focused = document.activeElement;
  if (!(focused instanceof HTMLElement)) return;
  const match = registry.find((registration) => focused.classList.contains(registration.className));
  if (match === undefined) {
    logger.debug(`[KEYBOARD_HANDLER] No Enter action for ${describe(focused)}`);
    logger.debug(`[KEYBOARD_HANDLER] Registered classes: ${registry.map((r) => r.className).join(", ")}`);
    return;
  }
  event.preventDefault();
  runAction(match, focused);
}

export const KeyboardHandler = Object.freeze({
  register(className: string, action: EnterAction): void {
    registry.push({ className, action });
  },
  initialize(): void {
    if (listener !== null) {
      logger.warn("[KEYBOARD_HANDLER] Already initialized, skipping");
      return;
    }
    listener = onKeyDown;
    document.addEventListener("keydown", listener);
  },
  cleanup(): void {
    if (listener !== null) document.removeEventListener("keydown", listener);
    listener = null;
    registry.length = 0;
  },
});
