// Fills the static markup's texts from its data-i18n* attributes.
import { logger } from "../shell/diagnostics/logger";
import { translate } from "./translate";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../shell/page/page-events";

let removeListener: (() => void) | null = null;

function keyed(root: ParentNode, attribute: string): Array<[Element, string]> {
  const found: Array<[Element, string]> = [];
  for (const element of root.querySelectorAll(`[${attribute}]`)) {
    const key = element.getAttribute(attribute);
    if (key !== null && key !== "") found.push([element, key]);
  }
  return found;
}

export function applyDomTranslations(root: ParentNode = document): void {
  for (const [element, key] of keyed(root, "data-i18n")) {
    const text = translate(key);
    // Leaves the child nodes of an element whose text is already right.
    if (element.textContent !== text) element.textContent = text;
  }
  for (const [element, key] of keyed(root, "data-i18n-placeholder")) {
    if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) {
      element.placeholder = translate(key);
    }
  }
  for (const [element, key] of keyed(root, "data-i18n-aria")) element.setAttribute("aria-label", translate(key));
  for (const [element, key] of keyed(root, "data-i18n-title")) element.setAttribute("title", translate(key));
  if (root === document) logger.debug("[I18N] DOM translations updated");
}

export function initDomTranslations(): void {
  cleanupDomTranslations();
  applyDomTranslations(document);
  const onLanguageChanged = () => applyDomTranslations(document);
  removeListener = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguageChanged);
  logger.debug("[I18N] DOM translation system initialized");
}

export function cleanupDomTranslations(): void {
  const remove = removeListener;
  removeListener = null;
  remove?.();
}
