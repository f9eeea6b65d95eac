// The small modal list of an entry's secondary actions (right-click or
// Shift+Enter). Its buttons carry the action id and the entry's ids, so the
// document's click handling dispatches them like a click on the entry.
import type { ViewNote } from "../notes/note-entry";
import { AUTH_STATE_CHANGED_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { ENTRY_ACTIONS, entryAction, type EntryActionItem } from "./entry-actions";

const CONTEXT_ATTRIBUTES = ["data-note-id", "data-prompt-id", "data-timestamp"] as const;
const OPEN_ANCHOR_CLASS = "entry-dialog-open";
const DEFAULT_TITLE_KEY = "dialogs.entryActions";

export function buildNoteActions(note: Pick<ViewNote, "contentType">, stayVisibleAfterCopy: boolean): EntryActionItem[] {
  const actions: EntryActionItem[] = [];
  if (!stayVisibleAfterCopy) {
    actions.push(entryAction(ENTRY_ACTIONS.COPY_TO_CLIPBOARD_ONLY, "actions.copyOnly", "actions.copyOnlyTitle", "actions.copyOnlyAria"));
  }
  if (note.contentType === "text") {
    actions.push(entryAction(ENTRY_ACTIONS.EDIT_NOTE, "actions.edit", "noteForm.editTitle", "noteForm.editAria"));
  } else if (note.contentType === "image") {
    actions.push(entryAction(ENTRY_ACTIONS.SAVE_IMAGE_AS_FILE, "actions.saveAsFile", "actions.saveAsFileTitle", "actions.saveAsFileAria"));
  }
  actions.push(entryAction(ENTRY_ACTIONS.DELETE_NOTE, "actions.delete", "noteForm.deleteTitle", "noteForm.deleteAria"));
  return actions;
}

interface Parts {
  dialog: HTMLDialogElement;
  list: HTMLUListElement;
  title: HTMLElement;
}

function parts(): Parts | null {
  const dialog = document.getElementById("entry-actions-modal");
  const list = document.getElementById("entry-actions-modal-content");
  const title = document.getElementById("entry-actions-modal-title");
  if (!(dialog instanceof HTMLDialogElement) || !(list instanceof HTMLUListElement) || title === null) return null;
  return { dialog, list, title };
}

function dialogContext(entry: Element): Map<string, string> {
  const anchor = entry.closest(CONTEXT_ATTRIBUTES.map((name) => `[${name}]`).join(",")) ?? entry;
  const context = new Map<string, string>();
  for (const name of CONTEXT_ATTRIBUTES) {
    const value = anchor.getAttribute(name);
    if (value !== null) context.set(name, value);
  }
  return context;
}

function actionButtons(list: HTMLElement): HTMLButtonElement[] {
  return [...list.querySelectorAll<HTMLButtonElement>("button.entry-action-button")];
}

class EntryActionsDialogImpl {
  private openKey: string | null = null;
  private anchor: Element | null = null;
  private removeKeyboard: (() => void) | null = null;

  get currentKey(): string | null {
    return this.openKey;
  }

  showDialog(key: string, actions: readonly EntryActionItem[], title: string, entry: Element): void {
    const found = parts();
    if (found === null) return;
    const { dialog, list, title: heading } = found;
    if (dialog.open || this.openKey !== null) {
      const same = this.openKey === key;
      this.closeCurrentDialog();
      if (same) return;
    }

    const context = dialogContext(entry);
    heading.setAttribute("data-i18n", context.has("data-prompt-id") ? "dialogs.promptActions" : DEFAULT_TITLE_KEY);
    heading.textContent = title;
    dialog.removeAttribute("aria-label");

    list.replaceChildren();
    for (const [name, value] of context) list.setAttribute(name, value);
    for (const item of actions) list.append(this.actionItem(item, context));

    this.openKey = key;
    this.anchor?.classList.remove(OPEN_ANCHOR_CLASS);
    this.anchor = entry;
    entry.classList.add(OPEN_ANCHOR_CLASS);
    dialog.showModal();
    this.installKeyboard(dialog, list);
    actionButtons(list)[0]?.focus();
  }

  closeCurrentDialog(): void {
    const found = parts();
    if (found?.dialog.open === true) found.dialog.close();
    this.reset();
  }

  /** Back to the closed state; safe to call at any time. */
  reset(): void {
    const found = parts();
    if (found !== null) {
      found.list.replaceChildren();
      for (const name of CONTEXT_ATTRIBUTES) found.list.removeAttribute(name);
      found.title.setAttribute("data-i18n", DEFAULT_TITLE_KEY);
      found.title.textContent = "";
    }
    this.anchor?.classList.remove(OPEN_ANCHOR_CLASS);
    this.anchor = null;
    this.openKey = null;
    this.removeKeyboard?.();
    this.removeKeyboard = null;
  }

  private actionItem(item: EntryActionItem, context: ReadonlyMap<string, string>): HTMLLIElement {
    const destructive = item.action.startsWith("delete-");
    const li = document.createElement("li");
    li.className = destructive ? "entry-action-item entry-action-item-danger" : "entry-action-item";
    const button = document.createElement("button");
    button.type = "button";
    button.className = destructive ? "entry-action-button entry-action-button-destructive" : "entry-action-button";
    button.dataset.action = item.action;
    button.setAttribute("aria-label", item.ariaLabel ?? item.title ?? item.label);
    if (item.ariaLabelKey !== undefined) button.setAttribute("data-i18n-aria", item.ariaLabelKey);
    if (item.title !== undefined) button.title = item.title;
    if (item.titleKey !== undefined) button.setAttribute("data-i18n-title", item.titleKey);
    for (const [name, value] of context) button.setAttribute(name, value);
    const label = document.createElement("span");
    label.textContent = item.label;
    if (item.labelKey !== undefined) label.setAttribute("data-i18n", item.labelKey);
    button.append(label);
    li.append(button);
    return li;
  }

  private installKeyboard(dialog: HTMLDialogElement, list: HTMLElement): void {
    this.removeKeyboard?.();
    const onKeyDown = (event: KeyboardEvent) => {
      const buttons = actionButtons(list);
      if (buttons.length === 0) return;
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      let next: number;
      switch (event.key) {
        case "ArrowUp":
        case "ArrowLeft":
          next = at < 0 ? 0 : (at - 1 + buttons.length) % buttons.length;
          break;
        case "ArrowDown":
        case "ArrowRight":
          next = at < 0 ? 0 : (at + 1) % buttons.length;
          break;
        case "Home":
          next = 0;
          break;
        case "End":
          next = buttons.length - 1;
          break;
        default:
          return;
      }
      event.preventDefault();
      buttons[next]!.focus();
    };
    dialog.addEventListener("keydown", onKeyDown);
    this.removeKeyboard = () => dialog.removeEventListener("keydown", onKeyDown);
  }
}

export type EntryActionsDialog = EntryActionsDialogImpl;
export const EntryActionsDialog = new EntryActionsDialogImpl();

export function initEntryActionsDialog(): () => void {
  const dialog = document.getElementById("entry-actions-modal");
  if (!(dialog instanceof HTMLDialogElement)) return () => undefined;
  const onClick = (event: MouseEvent) => {
    if (event.target === dialog) EntryActionsDialog.closeCurrentDialog();
  };
  // The close event arrives after the fact; a dialog opened again since then keeps its state.
  const onClose = () => {
    if (!dialog.open) EntryActionsDialog.reset();
  };
  const onAuthChanged = () => EntryActionsDialog.closeCurrentDialog();
  dialog.addEventListener("click", onClick);
  dialog.addEventListener("close", onClose);
  const stopAuth = listenPageEvent(AUTH_STATE_CHANGED_EVENT, onAuthChanged);
  return () => {
    EntryActionsDialog.closeCurrentDialog();
    dialog.removeEventListener("click", onClick);
    dialog.removeEventListener("close", onClose);
    stopAuth();
    EntryActionsDialog.reset();
  };
}
