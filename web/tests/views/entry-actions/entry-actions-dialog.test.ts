import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyDomTranslations, setCurrentLanguage } from "../../../i18n/index";
import { buildNoteActions, EntryActionsDialog, initEntryActionsDialog } from "../../../views/entry-actions/entry-actions-dialog";
import { mountViewShell } from "../fixture";

const dialog = () => document.getElementById("entry-actions-modal") as HTMLDialogElement;
const list = () => document.getElementById("entry-actions-modal-content")!;
const buttons = () => [...list().querySelectorAll<HTMLButtonElement>("button")];

function entry(noteId: string): HTMLElement {
  const el = document.createElement("div");
  el.id = `note-${noteId}`;
  el.dataset.noteId = noteId;
  const inner = document.createElement("p");
  el.append(inner);
  document.getElementById("notes-content")!.append(el);
  return inner;
}

let cleanup: () => void = () => undefined;
beforeEach(() => {
  mountViewShell();
  cleanup = initEntryActionsDialog();
});
afterEach(() => {
  cleanup();
  setCurrentLanguage("en");
});

describe("buildNoteActions", () => {
  it.each([
    [false, "text", ["copy-to-clipboard-only", "edit-note", "delete-note"]],
    [false, "image", ["copy-to-clipboard-only", "save-image-as-file", "delete-note"]],
    [true, "text", ["edit-note", "delete-note"]],
    [true, "image", ["save-image-as-file", "delete-note"]],
  ] as const)("stay visible %s, %s Note", (stayVisible, contentType, expected) => {
    expect(buildNoteActions({ contentType }, stayVisible).map((a) => a.action)).toEqual(expected);
  });
});

describe("EntryActionsDialog", () => {
  const actions = () => buildNoteActions({ contentType: "text" }, false);

  it("opens for an entry, closes on the same one and switches to another", () => {
    const a = entry("a");
    const b = entry("b");
    EntryActionsDialog.showDialog("a", actions(), "Entry actions", a);
    expect(dialog().open).toBe(true);
    expect(a.closest("[data-note-id]")!.classList.contains("entry-dialog-open")).toBe(false);
    expect(a.classList.contains("entry-dialog-open")).toBe(true);
    expect(list().getAttribute("data-note-id")).toBe("a");
    expect(buttons().map((btn) => btn.getAttribute("data-note-id"))).toEqual(["a", "a", "a"]);
    expect(document.activeElement).toBe(buttons()[0]);

    EntryActionsDialog.showDialog("a", actions(), "Entry actions", a);
    expect(dialog().open).toBe(false);
    expect(a.classList.contains("entry-dialog-open")).toBe(false);
    expect(list().children).toHaveLength(0);

    EntryActionsDialog.showDialog("a", actions(), "Entry actions", a);
    EntryActionsDialog.showDialog("b", actions(), "Entry actions", b);
    expect(dialog().open).toBe(true);
    expect(EntryActionsDialog.currentKey).toBe("b");
    expect(list().getAttribute("data-note-id")).toBe("b");
    expect(a.classList.contains("entry-dialog-open")).toBe(false);
    expect(b.classList.contains("entry-dialog-open")).toBe(true);
  });

  it("marks delete as danger and destructive and carries the translation keys", () => {
    EntryActionsDialog.showDialog("a", actions(), "Entry actions", entry("a"));
    const del = buttons()[2]!;
    expect(del.className).toBe("entry-action-button entry-action-button-destructive");
    expect(del.parentElement!.className).toBe("entry-action-item entry-action-item-danger");
    expect(del.getAttribute("aria-label")).toBe("Delete this note");
    expect(del.getAttribute("data-i18n-aria")).toBe("noteForm.deleteAria");
    expect(del.getAttribute("data-i18n-title")).toBe("noteForm.deleteTitle");
    expect(del.querySelector("span")!.getAttribute("data-i18n")).toBe("actions.delete");
    expect(buttons()[0]!.className).toBe("entry-action-button");
  });

  it("moves the focus with the arrow keys, wrapping, and with Home and End", () => {
    EntryActionsDialog.showDialog("a", actions(), "Entry actions", entry("a"));
    const key = (k: string) => {
      const event = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
      (document.activeElement ?? dialog()).dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(key("End")).toBe(true);
    expect(document.activeElement).toBe(buttons()[2]);
    key("ArrowDown");
    expect(document.activeElement).toBe(buttons()[0]);
    key("ArrowUp");
    expect(document.activeElement).toBe(buttons()[2]);
    key("Home");
    expect(document.activeElement).toBe(buttons()[0]);
    key("ArrowRight");
    expect(document.activeElement).toBe(buttons()[1]);
    expect(key("x")).toBe(false);
  });

  it.each([
    ["the backdrop", () => dialog().dispatchEvent(new MouseEvent("click", { bubbles: true }))],
    ["an account change", () => window.dispatchEvent(new Event("auth-state-changed"))],
    ["Escape (the dialog closes itself)", () => dialog().close()],
    ["a drag start", () => EntryActionsDialog.closeCurrentDialog()],
    ["cleanup", () => cleanup()],
  ])("resets everything when closed by %s", async (_how, close) => {
    const anchor = entry("a");
    EntryActionsDialog.showDialog("a", actions(), "Entry actions", anchor);
    close();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(dialog().open).toBe(false);
    expect(anchor.classList.contains("entry-dialog-open")).toBe(false);
    expect(list().children).toHaveLength(0);
    expect(list().hasAttribute("data-note-id")).toBe(false);
    expect(document.getElementById("entry-actions-modal-title")!.getAttribute("data-i18n")).toBe("dialogs.entryActions");
    expect(EntryActionsDialog.currentKey).toBeNull();
  });

  it("titles a prompt's actions and follows a language change", () => {
    const prompt = document.createElement("div");
    prompt.dataset.promptId = "p1";
    document.body.append(prompt);
    EntryActionsDialog.showDialog("p1", actions(), "Smart Paste actions", prompt);
    const title = document.getElementById("entry-actions-modal-title")!;
    expect(title.getAttribute("data-i18n")).toBe("dialogs.promptActions");
    expect(list().getAttribute("data-prompt-id")).toBe("p1");

    setCurrentLanguage("es");
    applyDomTranslations(document);
    expect(title.textContent).not.toBe("Smart Paste actions");
    expect(buttons()[2]!.querySelector("span")!.textContent).not.toBe("Delete");
  });
});
