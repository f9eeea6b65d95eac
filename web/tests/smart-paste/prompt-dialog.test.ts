import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCurrentLanguage, translate } from "../../i18n";
import { expectShownFromTables } from "../support/shown-texts";
import { createPromptModalController, type PromptModalController } from "../../smart-paste/prompt-dialog";
import { createPromptRepository } from "../../smart-paste/prompt-repository";
import type { AccountLease } from "../../sync/account-state";
import { memoryPromptsStore } from "../support/memory-storage";
import { h } from "preact";
import { PromptDialog, QuickPromptDock } from "../../smart-paste/smart-paste-markup";
import { mountMarkup } from "../support/page-markup";

const USER = "user-a";
const lease = (): AccountLease => ({ userId: USER, isCurrent: true, isStrictlyCurrent: true });
let controller: PromptModalController | null = null;

function setup() {
  const store = memoryPromptsStore().store;
  const repository = createPromptRepository({ store, captureAccountLease: lease, cancelPromptExecution: vi.fn() });
  const showError = vi.fn(async () => undefined);
  const closeEntryActionsDialog = vi.fn();
  controller = createPromptModalController({ repository, showError, closeEntryActionsDialog });
  controller.initialize();
  const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  const modal = el<HTMLDialogElement>("prompt-modal");
  const description = el<HTMLInputElement>("prompt-description");
  const content = el<HTMLTextAreaElement>("prompt-content");
  const save = async (desc: string, text: string) => {
    description.value = desc;
    content.value = text;
    await controller!.handlePromptFormSubmit(el<HTMLFormElement>("promptForm"));
  };
  const own = () =>
    store
      .getState()
      .getPrompts(USER)
      .filter((p) => p.metadata?.templateId === undefined);
  return {
    store,
    showError,
    closeEntryActionsDialog,
    modal,
    description,
    content,
    save,
    own,
    quick: el<HTMLTextAreaElement>("quick-prompt-input"),
  };
}

describe("prompt dialog", () => {
  beforeEach(() => {
    mountMarkup(h("div", { class: "app-scroll" }), QuickPromptDock(), PromptDialog());
  });
  afterEach(() => {
    controller?.cleanup();
    controller = null;
  });

  it("Add takes the quick prompt's text, trimmed, as content and saves a prompt of the account", async () => {
    const { modal, description, content, save, own, quick } = setup();
    quick.value = "  Rewrite this as a haiku.  ";
    controller!.openAddPrompt();
    expect(modal.open).toBe(true);
    expect(modal.getAttribute("data-mode")).toBe("add");
    expect(description.value).toBe("");
    expect(content.value).toBe("Rewrite this as a haiku.");
    expect(document.getElementById("prompt-save-btn")!.textContent).toBe(translate("promptForm.addButton"));

    await save("Haiku", content.value);
    expect(own().map((p) => [p.description, p.content, p.metadata?.syncOwnerUserId])).toEqual([["Haiku", "Rewrite this as a haiku.", USER]]);
    expect(modal.open).toBe(false);
    expect(content.value).toBe("");
  });

  it("refuses a description of spaces on its field and keeps the dialog open", async () => {
    const { modal, description, save, own } = setup();
    controller!.openAddPrompt();
    await save("   ", "Rewrite this formally.");
    expect(description.validationMessage).toBe(translate("promptValidation.descriptionRequired"));
    expect(own()).toEqual([]);
    expect(modal.open).toBe(true);
  });

  // The texts as a Spanish or Portuguese user reads them: the page's own, under
  // the field, never the engine's English bubble.
  it.each([
    ["es", "", "Reescribe esto.", "description", "La descripción es obligatoria."],
    ["es", "ab", "Reescribe esto.", "description", "El nombre es demasiado corto (mínimo 3 caracteres)"],
    ["pt", "Formal", "", "content", "O conteúdo do prompt é obrigatório."],
    ["pt", "Formal", "ab", "content", "Prompt muito curto (mínimo de 3 caracteres)"],
    ["pt", "x".repeat(101), "Reescreva isto.", "description", "Nome muito longo (máximo de 100 caracteres)"],
  ])("in %s, (%j, %j) is refused on the %s field with the page's own text", async (language, desc, text, field, shown) => {
    setCurrentLanguage(language);
    try {
      const { modal, save, own } = setup();
      controller!.openAddPrompt();
      expect((document.getElementById("promptForm") as HTMLFormElement).noValidate).toBe(true);
      await save(desc, text);
      const input = document.getElementById(`prompt-${field}`) as HTMLInputElement;
      const message = document.getElementById(`prompt-${field}-message`)!;
      expect([message.hidden, message.textContent]).toEqual([false, shown]);
      expect(input.getAttribute("aria-describedby")).toBe(message.id);
      expect(document.activeElement).toBe(input);
      expect(own()).toEqual([]);
      expect(modal.open).toBe(true);
      // Typing in the field takes its message away.
      input.dispatchEvent(new Event("input", { bubbles: true }));
      expect([message.hidden, message.textContent]).toEqual([true, ""]);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("a message on show follows a language change", async () => {
    const { save } = setup();
    controller!.openAddPrompt();
    await save("", "Rewrite this.");
    setCurrentLanguage("es");
    try {
      window.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "es" } }));
      expect(document.getElementById("prompt-description-message")!.textContent).toBe("La descripción es obligatoria.");
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("an edit of a running prompt fails with its message and keeps what the user typed", async () => {
    const { store, showError, modal, description, save, own } = setup();
    const prompt = store.getState().addPrompt("Formal", "Rewrite this formally.", undefined, { syncOwnerUserId: USER });
    controller!.openEditPrompt(prompt.id);
    expect(modal.getAttribute("data-mode")).toBe("edit");
    expect(description.value).toBe("Formal");
    store.getState().setExecuting(prompt.id, true, new AbortController());
    await save("More formal", "Rewrite this more formally.");
    expect(showError).toHaveBeenCalledWith(translate("errors.savePromptError"), translate("errors.promptExecutingUpdate"));
    expect(modal.open).toBe(true);
    expect(description.value).toBe("More formal");
    expect(own()[0]!.description).toBe("Formal");
  });

  it("a save that fails for any other reason says so in the user's language and keeps the dialog open", async () => {
    setCurrentLanguage("pt");
    try {
      const { store, showError, modal, save } = setup();
      vi.spyOn(store.getState(), "addPrompt").mockImplementation(() => {
        throw new Error("QuotaExceededError: the store is full");
      });
      controller!.openAddPrompt();
      await save("Formal", "Rewrite this formally.");
      const [title, body] = showError.mock.calls[0] as unknown as [string, string];
      expect(title).toBe(translate("errors.savePromptError"));
      expect(body).toBe("O Quillory não conseguiu salvar este Smart Paste. Tente de novo.\n\nDetalhes: QuotaExceededError: the store is full");
      expectShownFromTables(body);
      expect(modal.open).toBe(true);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("an account change closes and empties the dialog and forgets the edited prompt", () => {
    const { store, modal, description } = setup();
    const prompt = store.getState().addPrompt("Formal", "Rewrite this formally.", undefined, { syncOwnerUserId: USER });
    controller!.openEditPrompt(prompt.id);
    window.dispatchEvent(new CustomEvent("auth-state-changed", { detail: { userId: null } }));
    expect(modal.open).toBe(false);
    expect(description.value).toBe("");
    expect(controller!.currentEditingPromptId).toBeNull();
  });

  it("deleting a prompt the account cannot see shows that it is gone and closes the actions", async () => {
    const { showError, closeEntryActionsDialog } = setup();
    await controller!.deletePrompt("00000000-0000-4000-8000-000000000000");
    expect(showError).toHaveBeenCalledWith(translate("errors.actionFailed"), translate("errors.promptNotFoundError"));
    expect(closeEntryActionsDialog).toHaveBeenCalledTimes(1);
  });
});
