// The quick prompt box in the bottom dock: a one-off prompt typed on the spot
// and run on the current clipboard.
import { currentClipboardStore } from "../clipboard/current-clipboard";
import { renderClipboardPreview } from "../clipboard/quick-add-dock";
import { AUTH_STATE_CHANGED_EVENT, LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../shell/page/page-events";
import { logger } from "../shell/diagnostics/logger";
import { captureAccountLease, getCachedAuthState, type AccountLease } from "../sync/account-state";
import { COMPLETION_TIMEOUT_MS } from "./completion-client";
import { promptExecutor, QUICK_PROMPT_RESULT_ID, type PromptExecutionOptions, type PromptExecutionResult } from "./prompt-executor";
import { promptsStore, type PromptsStore } from "./prompts-store";

const LOG = "[QUICK_PROMPT]";

interface QuickPromptDeps {
  store: PromptsStore;
  runQuickPromptText(text: string, options: PromptExecutionOptions): Promise<PromptExecutionResult>;
  captureAccountLease(): AccountLease;
  isSignedIn(): boolean;
  getCachedUserId(): string | null;
  openAccountDialog(): void;
}

interface Elements {
  container: HTMLElement;
  preview: HTMLElement;
  previewContent: HTMLElement;
  form: HTMLFormElement;
  input: HTMLTextAreaElement;
  submit: HTMLButtonElement;
}

function findElements(): Elements | null {
  const container = document.getElementById("quick-prompt-container");
  const preview = document.getElementById("quick-prompt-preview");
  const previewContent = document.getElementById("quick-prompt-preview-content");
  const form = document.getElementById("quick-prompt-form");
  const input = document.getElementById("quick-prompt-input");
  const submit = document.getElementById("quick-prompt-submit");
  if (
    container === null ||
    preview === null ||
    previewContent === null ||
    !(form instanceof HTMLFormElement) ||
    !(input instanceof HTMLTextAreaElement) ||
    !(submit instanceof HTMLButtonElement)
  ) {
    return null;
  }
  return { container, preview, previewContent, form, input, submit };
}

export function createQuickPrompt(overrides: Partial<QuickPromptDeps> = {}) {
  const deps: QuickPromptDeps = {
    store: promptsStore,
    runQuickPromptText: (text, options) => promptExecutor().runQuickPromptText(text, options),
    captureAccountLease,
    isSignedIn: () => getCachedAuthState().isAuthenticated,
    getCachedUserId: () => getCachedAuthState().userId,
    openAccountDialog: () => undefined,
    ...overrides,
  };
  let elements: Elements | null = null;
  let running = false;
  let otherExecuting = false;
  let controller: AbortController | null = null;
  let teardown: Array<() => void> = [];

  const busy = () => running || otherExecuting;

  function updateState(): void {
    if (elements === null) return;
    const { submit, input, container } = elements;
    submit.classList.toggle("loading", busy());
    submit.disabled = busy() || input.value.trim() === "";
    container.classList.toggle("is-on-clipboard", currentClipboardStore.getState().lastPromptResultId === QUICK_PROMPT_RESULT_ID && !busy());
  }

  function recomputeExecuting(): void {
    otherExecuting = deps.store
      .getState()
      .getPrompts(deps.getCachedUserId())
      .some((prompt) => prompt.isExecuting === true);
    updateState();
  }

  function renderPreview(): void {
    if (elements === null) return;
    renderClipboardPreview(elements, currentClipboardStore.getState().currentClipboard, "quickPrompt.previewEmpty");
  }

  function resize(): void {
    if (elements === null) return;
    const { input } = elements;
    input.style.height = "auto";
    input.style.height = `${input.scrollHeight}px`;
    input.style.overflowY = input.scrollHeight > input.clientHeight ? "auto" : "hidden";
  }

  async function submit(): Promise<void> {
    if (elements === null) return;
    const text = elements.input.value.trim();
    if (text === "") return;
    if (!deps.isSignedIn()) {
      deps.openAccountDialog();
      return;
    }
    if (busy()) return;
    logger.debug(`${LOG} Executing prompt:`, text.slice(0, 50));
    running = true;
    const run = new AbortController();
    controller = run;
    updateState();
    const lease = deps.captureAccountLease();
    try {
      const result = await deps.runQuickPromptText(text, {
        signal: run.signal,
        timeout: COMPLETION_TIMEOUT_MS,
        promptResultId: QUICK_PROMPT_RESULT_ID,
        expectedUserId: lease.userId,
        isExecutionCurrent: () => lease.isCurrent,
        accountLease: lease,
      });
      if (result.success) logger.info(`${LOG} Prompt executed successfully, result copied to clipboard`);
    } finally {
      if (controller === run) {
        controller = null;
        running = false;
        updateState();
      }
    }
  }

  return {
    get isRunning() {
      return running;
    },
    initialize(): void {
      if (elements !== null) return;
      const found = findElements();
      if (found === null) {
        logger.warn(`${LOG} Could not find quick prompt elements`);
        return;
      }
      elements = found;
      const { form, input, submit: button } = found;
      const onSubmit = (event: Event) => {
        event.preventDefault();
        void submit();
      };
      const onInput = () => {
        resize();
        updateState();
      };
      const onKeyDown = (event: KeyboardEvent) => {
        if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey)) return;
        event.preventDefault();
        if (!button.disabled) form.requestSubmit();
      };
      form.addEventListener("submit", onSubmit);
      input.addEventListener("input", onInput);
      input.addEventListener("keydown", onKeyDown);
      const stopLanguage = listenPageEvent(LANGUAGE_CHANGED_EVENT, () => renderPreview());
      const stopAuth = listenPageEvent(AUTH_STATE_CHANGED_EVENT, () => recomputeExecuting());
      const stopClipboard = currentClipboardStore.subscribe((state, previous) => {
        if (state.currentClipboard !== previous.currentClipboard) renderPreview();
        updateState();
      });
      const stopPrompts = deps.store.subscribe(recomputeExecuting);
      teardown = [
        () => form.removeEventListener("submit", onSubmit),
        () => input.removeEventListener("input", onInput),
        () => input.removeEventListener("keydown", onKeyDown),
        stopLanguage,
        stopAuth,
        stopClipboard,
        stopPrompts,
      ];
      renderPreview();
      recomputeExecuting();
    },
    cleanup(): void {
      for (const stop of teardown) stop();
      teardown = [];
      if (controller !== null) {
        logger.debug(`${LOG} Cancelling prompt execution`);
        controller.abort();
        controller = null;
        running = false;
      }
      otherExecuting = false;
      elements = null;
    },
  };
}

export type QuickPrompt = ReturnType<typeof createQuickPrompt>;
