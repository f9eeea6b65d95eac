// The dialog that adds or edits one of the user's own Smart Paste prompts.
import { describeFailure, translate } from "../i18n";
import { scrollAppTo } from "../shell/page/app-scroll";
import { dialogService } from "../shell/host/dialog-service";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import { AUTH_STATE_CHANGED_EVENT, LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../shell/page/page-events";
import { VIEWS } from "../stores/settings-store";
import { uiStateStore } from "../stores/ui-state";
import { validatePrompt } from "./prompt-executor";
import { promptRepository, type PromptRepository } from "./prompt-repository";
import { getTypedElement } from "../views/dom/dom-queries";
import { clearFieldMessage, clearFieldMessages, showFieldMessage, showsFieldMessage } from "../views/dom/field-message";
import { formDialogParts, setFormDialogMode, type FormDialogParts } from "../views/dom/form-dialog";
import { PROMPT_DIALOG } from "./smart-paste-markup";

/** Wires the close button, a backdrop click and the submit; answers the unwiring. */
function setupModal(parts: FormDialogParts, onSubmit: (form: HTMLFormElement) => void): () => void {
  const { dialog: modal, form, closeButton } = parts;
  const close = () => modal.close();
  const onBackdrop = (event: MouseEvent) => {
    if (event.target !== modal || !modal.open) return;
    form.reset();
    modal.close();
  };
  const submit = (event: SubmitEvent) => {
    event.preventDefault();
    onSubmit(form);
  };
  closeButton.addEventListener("click", close);
  modal.addEventListener("click", onBackdrop);
  form.addEventListener("submit", submit);
  logger.debug(`[MODAL_HELPER] Wired handlers for modal: ${modal.id}`);
  return () => {
    closeButton.removeEventListener("click", close);
    modal.removeEventListener("click", onBackdrop);
    form.removeEventListener("submit", submit);
  };
}

interface PromptDialogDeps {
  repository: PromptRepository;
  showError(title: string, message: string): Promise<void>;
  closeEntryActionsDialog(): void;
}

interface Fields {
  parts: FormDialogParts;
  description: HTMLInputElement;
  content: HTMLTextAreaElement;
}

function fields(): Fields | null {
  const parts = formDialogParts(PROMPT_DIALOG);
  const description = getTypedElement("prompt-description", "input");
  const content = getTypedElement("prompt-content", "textarea");
  if (parts === null || description === null || content === null) return null;
  return { parts, description, content };
}

// The form's limits, the same as its fields' `minLength` and `maxLength`.
const DESCRIPTION_LENGTH = { min: 3, max: 100 };
const CONTENT_MAX_LENGTH = 2000;

type PromptField = "description" | "content";

/** The first problem of the typed texts (trimmed, as they are saved), in the current language. */
function promptFormProblem(description: string, content: string): { field: PromptField; text: string } | null {
  if (description === "") return { field: "description", text: translate("promptValidation.descriptionRequired") };
  if (description.length < DESCRIPTION_LENGTH.min) {
    return { field: "description", text: translate("promptValidation.descriptionTooShort", { min: DESCRIPTION_LENGTH.min }) };
  }
  if (description.length > DESCRIPTION_LENGTH.max) {
    return { field: "description", text: translate("promptValidation.descriptionTooLong", { max: DESCRIPTION_LENGTH.max }) };
  }
  if (content === "") return { field: "content", text: translate("promptValidation.contentRequired") };
  if (content.length > CONTENT_MAX_LENGTH) {
    return { field: "content", text: translate("promptValidation.tooLong", { max: CONTENT_MAX_LENGTH }) };
  }
  const validation = validatePrompt(content);
  if (!validation.isValid) return { field: "content", text: validation.error ?? translate("promptValidation.invalidInput") };
  return null;
}

export function createPromptModalController(overrides: Partial<PromptDialogDeps> = {}) {
  const deps: PromptDialogDeps = {
    repository: promptRepository(),
    showError: (title, message) => dialogService.showError(title, message),
    closeEntryActionsDialog: () => undefined,
    ...overrides,
  };
  let currentEditingPromptId: string | null = null;
  let removeListeners: (() => void) | null = null;

  /** Tells the form's first problem under its field; answers whether there was one. */
  function tellProblem(found: Fields, focus = true): boolean {
    clearFieldMessages(found.parts.form);
    const data = new FormData(found.parts.form);
    const problem = promptFormProblem(String(data.get("description") ?? "").trim(), String(data.get("content") ?? "").trim());
    if (problem === null) return false;
    showFieldMessage(found[problem.field], problem.text, { focus });
    return true;
  }

  async function handlePromptFormSubmit(form: HTMLFormElement): Promise<void> {
    const found = fields();
    if (found === null) return;
    const mode = found.parts.dialog.getAttribute("data-mode") ?? "add";
    if (tellProblem(found)) return;
    const data = new FormData(form);
    const description = String(data.get("description") ?? "").trim();
    const content = String(data.get("content") ?? "").trim();
    try {
      if (mode === "edit" && currentEditingPromptId !== null) {
        deps.repository.updateUserPrompt(currentEditingPromptId, description, content);
      } else {
        deps.repository.createUserPrompt(description, content);
      }
    } catch (error) {
      logger.error(`PromptModalController: Error saving prompt: ${toErrorMessage(error)}`);
      void deps.showError(translate("errors.savePromptError"), describeFailure(error, "failures.promptSaveFailed")).catch(() => undefined);
      return;
    }
    found.parts.dialog.close();
    currentEditingPromptId = null;
    form.reset();
    if (uiStateStore.getState().currentView === VIEWS.PROMPTS) scrollAppTo({ top: 0, behavior: "smooth" });
  }

  const controller = {
    get currentEditingPromptId() {
      return currentEditingPromptId;
    },

    initialize(): void {
      controller.cleanup();
      const found = fields();
      if (found === null) {
        logger.error("PromptModalController: Modal or form not found during setup");
        return;
      }
      const { dialog: modal, form } = found.parts;
      const unwire = setupModal(found.parts, (submitted) => void handlePromptFormSubmit(submitted));
      const onInput = (event: Event) => {
        const target = event.target;
        if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) clearFieldMessage(target);
      };
      // A problem on show is told again in the new language.
      const onLanguage = () => {
        const found = fields();
        if (found !== null && showsFieldMessage(found.parts.form)) tellProblem(found, false);
      };
      const onAuthChanged = () => {
        currentEditingPromptId = null;
        form.reset();
        clearFieldMessages(form);
        if (modal.open) modal.close();
      };
      const onBackdrop = (event: MouseEvent) => {
        if (event.target !== modal) return;
        currentEditingPromptId = null;
        logger.debug("PromptModalController: Prompt modal closed via backdrop click");
      };
      form.addEventListener("input", onInput);
      const stopAuth = listenPageEvent(AUTH_STATE_CHANGED_EVENT, onAuthChanged);
      const stopLanguage = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage);
      // Captured so it still sees the dialog open, before the shared handler closes it.
      modal.addEventListener("click", onBackdrop, { capture: true });
      removeListeners = () => {
        unwire();
        form.removeEventListener("input", onInput);
        stopAuth();
        stopLanguage();
        modal.removeEventListener("click", onBackdrop, { capture: true });
      };
      logger.info("PromptModalController: Initialized");
    },

    cleanup(): void {
      removeListeners?.();
      removeListeners = null;
      currentEditingPromptId = null;
      const found = fields();
      if (found === null) return;
      if (found.parts.dialog.open) found.parts.dialog.close();
      clearFieldMessages(found.parts.form);
      found.parts.form.reset();
      setFormDialogMode(found.parts, PROMPT_DIALOG, "add");
    },

    openAddPrompt(): void {
      logger.debug("PromptModalController: Opening add prompt modal");
      const found = fields();
      if (found === null) {
        logger.error("PromptModalController: One or more modal elements not found");
        return;
      }
      found.parts.form.reset();
      clearFieldMessages(found.parts.form);
      found.parts.recordId.value = "";
      currentEditingPromptId = null;
      const quick = document.getElementById("quick-prompt-input");
      const typed = quick instanceof HTMLTextAreaElement || quick instanceof HTMLInputElement ? quick.value.trim() : "";
      if (typed !== "") found.content.value = typed;
      setFormDialogMode(found.parts, PROMPT_DIALOG, "add");
      found.parts.submit.disabled = false;
      if (!found.parts.dialog.open) found.parts.dialog.showModal();
      found.description.focus();
    },

    openEditPrompt(id: string): void {
      logger.debug(`PromptModalController: Opening edit prompt modal: ${id}`);
      const prompt = deps.repository.getPromptForCurrentAccount(id);
      if (prompt === undefined) {
        logger.error(`PromptModalController: Prompt not found: ${id}`);
        return;
      }
      const found = fields();
      if (found === null) return;
      clearFieldMessages(found.parts.form);
      currentEditingPromptId = id;
      found.parts.recordId.value = id;
      found.description.value = prompt.description;
      found.content.value = prompt.content;
      setFormDialogMode(found.parts, PROMPT_DIALOG, "edit");
      if (!found.parts.dialog.open) found.parts.dialog.showModal();
      deps.closeEntryActionsDialog();
      found.description.focus();
    },

    async deletePrompt(id: string): Promise<void> {
      logger.debug(`PromptModalController: Deleting prompt: ${id}`);
      if (deps.repository.getPromptForCurrentAccount(id) === undefined) {
        logger.error(`PromptModalController: Prompt not found: ${id}`);
        await deps.showError(translate("errors.actionFailed"), translate("errors.promptNotFoundError"));
        deps.closeEntryActionsDialog();
        return;
      }
      deps.repository.deleteUserPrompt(id);
      logger.info("PromptModalController: Prompt deleted successfully");
      deps.closeEntryActionsDialog();
    },

    handlePromptFormSubmit,
  };
  return controller;
}

export type PromptModalController = ReturnType<typeof createPromptModalController>;
