// Runs a Smart Paste prompt on what is on the clipboard now: one request
// through the completion client, then the result onto the clipboard inside
// the execution boundary, for the account the run started with and no other.
import { copyText, copyTextWithAutoPaste } from "../clipboard/copy-paste";
import { currentClipboardStore, type AppContent } from "../clipboard/current-clipboard";
import { describeFailure, isTranslatedText, translate, withTechnicalDetail } from "../i18n";
import { waitBounded, waitUnlessAborted } from "../shell/async/bounded-wait";
import { dialogService } from "../shell/host/dialog-service";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import { getLanguage } from "../stores/settings-store";
import { captureAccountLease, getCachedAuthState, runInExecutionBoundary, type AccountLease } from "../sync/account-state";
import { AuthService } from "../sync/auth-service";
import { isClipboardImageFailure, prepareImageForCompletion, resolveClipboardImage } from "./clipboard-image";
import {
  CompletionClient,
  COMPLETION_TIMEOUT_MS,
  SESSION_LOOKUP_TIMEOUT_MS,
  SMART_PASTE_ERRORS,
  validateClipboardText,
  type CompletionImageData,
  type CompletionResult,
  type CompletionSession,
} from "./completion-client";
import { promptsStore, type PromptsStore } from "./prompts-store";

const MIN_PROMPT_LENGTH = 3;
const MAX_PROMPT_LENGTH = 20000;
export const QUICK_PROMPT_RESULT_ID = "quick-prompt";
const promptResultIdFor = (promptId: string): string => `prompt-${promptId}`;

const API = "[PROMPT_API]";
const EXECUTOR = "[PROMPT_EXECUTOR]";
const DISCARD_MESSAGE = `${EXECUTOR} Discarding prompt result after the execution account changed`;
const INSTRUCTIONS_SECTION = /<instructions>([\s\S]*?)<\/instructions>/;

interface PromptValidation {
  isValid: boolean;
  error?: string;
}

export interface PromptExecutionOptions {
  signal: AbortSignal;
  timeout?: number;
  expectedUserId?: string | null;
  copyAndPaste?: boolean;
  promptResultId?: string;
  isExecutionCurrent?: () => boolean;
  accountLease?: AccountLease;
}

export interface PromptExecutionResult {
  success: boolean;
  data?: string;
  error?: string;
  cancelled?: boolean;
  copiedAndPasted?: boolean;
  clipboardSuccess?: boolean;
}

interface ApiOptions {
  signal: AbortSignal;
  timeout?: number;
  expectedUserId?: string | null;
  isExecutionCurrent?: () => boolean;
}

/** Everything the executor touches outside itself; tests replace any of it. */
export interface PromptExecutorDeps {
  store: PromptsStore;
  getCurrentClipboard(): AppContent | null;
  setLastPromptResultId(id: string, text: string): void;
  captureAccountLease(): AccountLease;
  getCachedUserId(): string | null;
  runInExecutionBoundary<T>(task: () => Promise<T> | T, options: { accountLease?: AccountLease; signal?: AbortSignal }): Promise<T>;
  getSession(): Promise<CompletionSession | null | undefined>;
  createCompletionClient(getSession: () => Promise<CompletionSession | null | undefined>): Pick<CompletionClient, "complete">;
  prepareImage(dataUrl: string): Promise<CompletionImageData>;
  copyText(text: string): Promise<void>;
  copyTextWithAutoPaste(text: string): Promise<boolean>;
  showError(title: string, message: string): Promise<void>;
  getLanguage(): string;
}

export const cancelledResult = (): PromptExecutionResult => ({
  success: false,
  cancelled: true,
  copiedAndPasted: false,
  clipboardSuccess: false,
});

const failedResult = (error: string): PromptExecutionResult => ({
  success: false,
  error,
  copiedAndPasted: false,
  clipboardSuccess: false,
});

export function validatePrompt(text: string): PromptValidation {
  if (text.trim() === "") return { isValid: false, error: translate("promptValidation.empty") };
  if (text.length < MIN_PROMPT_LENGTH) {
    return { isValid: false, error: translate("promptValidation.tooShort", { min: MIN_PROMPT_LENGTH }) };
  }
  if (text.length > MAX_PROMPT_LENGTH) {
    return { isValid: false, error: translate("promptValidation.tooLong", { max: MAX_PROMPT_LENGTH }) };
  }
  return { isValid: true };
}

const ERROR_KEYS: Readonly<Record<string, string>> = Object.freeze({
  [SMART_PASTE_ERRORS.TIMEOUT]: "errors.smartPasteTimeout",
  [SMART_PASTE_ERRORS.EMPTY_PAYLOAD]: "errors.promptClipboardEmpty",
  [SMART_PASTE_ERRORS.INSUFFICIENT_PAYLOAD]: "errors.promptClipboardInsufficient",
  [SMART_PASTE_ERRORS.GENERIC_FAILURE]: "errors.smartPasteGenericFailure",
});

// A code becomes its text; a text of the tables stays; any other wording is
// the service's or a library's, shown only as the detail of a generic failure.
function toExecutionErrorMessage(error: string | undefined): string {
  const text = error === undefined || error === "" ? translate("errors.unknownApiError") : error;
  const key = ERROR_KEYS[text];
  if (key !== undefined) return translate(key);
  if (text === SMART_PASTE_ERRORS.CANCELLED || isTranslatedText(text)) return text;
  return withTechnicalDetail(translate("errors.smartPasteGenericFailure"), text);
}

// The whole message names the prompt, so the error-report filter drops the
// line and its excerpts never become breadcrumbs.
function logPromptDiagnostics(prompt: string): void {
  const section = INSTRUCTIONS_SECTION.exec(prompt);
  logger.debug(`${API} Prompt diagnostics`, {
    length: prompt.length,
    head: prompt.slice(0, 200),
    tail: prompt.slice(-300),
    hasInstructions: section !== null,
    ...(section === null ? {} : { instructions: section[1]!.trim() }),
  });
}

function defaultDeps(): PromptExecutorDeps {
  return {
    store: promptsStore,
    getCurrentClipboard: () => currentClipboardStore.getState().currentClipboard,
    setLastPromptResultId: (id, text) => currentClipboardStore.getState().setLastPromptResultId(id, text),
    captureAccountLease,
    getCachedUserId: () => getCachedAuthState().userId,
    runInExecutionBoundary,
    getSession: () => AuthService.getSession(),
    createCompletionClient: (getSession) => new CompletionClient({ getSession }),
    prepareImage: (dataUrl) => prepareImageForCompletion(dataUrl),
    copyText,
    copyTextWithAutoPaste,
    showError: (title, message) => dialogService.showError(title, message),
    getLanguage,
  };
}

export function createPromptExecutor(overrides: Partial<PromptExecutorDeps> = {}) {
  const deps: PromptExecutorDeps = { ...defaultDeps(), ...overrides };
  const prompts = () => deps.store.getState();
  let running: { promptId: string; controller: AbortController } | null = null;

  function showErrorDialog(title: string, message: string): void {
    try {
      void deps
        .showError(title, message)
        .catch((error: unknown) => logger.error(`${EXECUTOR} Failed to show error dialog: ${toErrorMessage(error)}`));
    } catch (error) {
      logger.error(`${EXECUTOR} Failed to show error dialog: ${toErrorMessage(error)}`);
    }
  }

  async function execute(prompt: string, options: ApiOptions): Promise<CompletionResult> {
    const { signal } = options;
    const cancelled = () => signal.aborted || options.isExecutionCurrent?.() === false;
    const cancelledCompletion: CompletionResult = { success: false, error: SMART_PASTE_ERRORS.CANCELLED };
    if (cancelled()) return cancelledCompletion;
    try {
      const current = deps.getCurrentClipboard();
      let clipboardText: string | undefined;
      let imageData: CompletionImageData | undefined;
      if (current?.contentType === "image") {
        const context = resolveClipboardImage(current);
        if (isClipboardImageFailure(context)) {
          logger.error(`${API} Failed to resolve image context: ${context.message}`);
          return { success: false, error: withTechnicalDetail(translate("failures.smartPasteImageUnreadable"), context.message) };
        }
        try {
          // A cancel ends the wait at once; the preparation's result is then dropped.
          const prepared = await waitUnlessAborted(deps.prepareImage(context.dataUrl), signal);
          if (prepared.kind === "aborted") return cancelledCompletion;
          imageData = prepared.value;
        } catch (error) {
          const worded = error instanceof Error && error.message !== "";
          logger.error(`${API} Failed to prepare image payload: ${worded ? error.message : translate("errors.imagePreparationFailedMessage")}`);
          const message = worded
            ? describeFailure(error, "errors.imagePreparationFailedMessage")
            : translate("errors.imagePreparationFailedMessage");
          return { success: false, error: message };
        }
        if (cancelled()) return cancelledCompletion;
      } else {
        const text = current?.content ?? "";
        const invalid = validateClipboardText(text);
        if (invalid !== undefined) return { success: false, error: invalid };
        clipboardText = text;
      }
      if (cancelled()) return cancelledCompletion;
      logPromptDiagnostics(prompt);
      const client = deps.createCompletionClient(deps.getSession);
      const result = await client.complete({
        prompt,
        ...(clipboardText === undefined ? {} : { clipboardText }),
        ...(imageData === undefined ? {} : { imageData }),
        signal,
        timeout: options.timeout ?? COMPLETION_TIMEOUT_MS,
        language: deps.getLanguage(),
        ...(options.expectedUserId === undefined ? {} : { expectedUserId: options.expectedUserId }),
        ...(options.isExecutionCurrent === undefined ? {} : { isExecutionCurrent: options.isExecutionCurrent }),
      });
      if (cancelled()) return cancelledCompletion;
      return result;
    } catch (error) {
      if (cancelled()) return cancelledCompletion;
      logger.error(`${API} Execution failed: ${toErrorMessage(error)}`);
      return { success: false, error: describeFailure(error, "failures.smartPasteRunFailed") };
    }
  }

  interface CommitOutcome {
    copiedAndPasted: boolean;
    clipboardSuccess: boolean;
    error?: string;
  }

  async function commitPromptResult(text: string, copyAndPaste: boolean | undefined): Promise<CommitOutcome> {
    try {
      if (copyAndPaste === false) {
        await deps.copyText(text);
        return { copiedAndPasted: false, clipboardSuccess: true };
      }
      return { copiedAndPasted: await deps.copyTextWithAutoPaste(text), clipboardSuccess: true };
    } catch (error) {
      logger.error(`${EXECUTOR} Failed to copy the result: ${toErrorMessage(error)}`);
      const message = describeFailure(error, "failures.smartPasteCopyFailed");
      showErrorDialog(translate("errors.clipboardError"), message);
      return { copiedAndPasted: false, clipboardSuccess: false, error: message };
    }
  }

  function discard(): PromptExecutionResult {
    logger.info(DISCARD_MESSAGE);
    return cancelledResult();
  }

  async function executePromptText(prompt: string, options: PromptExecutionOptions): Promise<PromptExecutionResult> {
    const validation = validatePrompt(prompt);
    if (!validation.isValid) return failedResult(validation.error ?? translate("promptValidation.invalidInput"));
    const { signal } = options;
    const isCurrent = () => options.isExecutionCurrent?.() !== false;
    try {
      if (!isCurrent()) return discard();
      const completion = await execute(prompt, {
        signal,
        ...(options.timeout === undefined ? {} : { timeout: options.timeout }),
        ...(options.expectedUserId === undefined ? {} : { expectedUserId: options.expectedUserId }),
        ...(options.isExecutionCurrent === undefined ? {} : { isExecutionCurrent: options.isExecutionCurrent }),
      });
      if (signal.aborted) return cancelledResult();
      if (!isCurrent()) return discard();
      if (!completion.success) {
        const message = toExecutionErrorMessage(completion.error);
        if (message === SMART_PASTE_ERRORS.CANCELLED) return cancelledResult();
        if (completion.error !== SMART_PASTE_ERRORS.EMPTY_PAYLOAD) {
          showErrorDialog(translate("errors.promptExecutionFailed"), message);
        }
        return failedResult(message);
      }
      const text = completion.data;
      // Checked outside the account lane, so a stalled lookup holds no other work;
      // the lease, checked again inside it, catches an account change after it.
      if (options.expectedUserId !== undefined) {
        const lookup = await waitBounded(deps.getSession(), SESSION_LOOKUP_TIMEOUT_MS, signal);
        if (lookup.kind === "aborted" || signal.aborted) return cancelledResult();
        if (lookup.kind === "timeout") {
          const message = toExecutionErrorMessage(SMART_PASTE_ERRORS.TIMEOUT);
          showErrorDialog(translate("errors.promptExecutionFailed"), message);
          return failedResult(message);
        }
        if ((lookup.value?.user?.id ?? null) !== options.expectedUserId) return discard();
      }
      const outcome = await deps.runInExecutionBoundary<CommitOutcome | null>(
        async () => {
          if (signal.aborted || !isCurrent()) return null;
          const committed = await commitPromptResult(text, options.copyAndPaste);
          if (committed.clipboardSuccess && options.promptResultId !== undefined) {
            deps.setLastPromptResultId(options.promptResultId, text);
          }
          return committed;
        },
        { signal, ...(options.accountLease === undefined ? {} : { accountLease: options.accountLease }) },
      );
      if (outcome === null) return signal.aborted ? cancelledResult() : discard();
      if (outcome.clipboardSuccess) {
        return { success: true, data: text, copiedAndPasted: outcome.copiedAndPasted, clipboardSuccess: true };
      }
      return failedResult(outcome.error ?? translate("failures.smartPasteCopyFailed"));
    } catch (error) {
      const message = toErrorMessage(error);
      if (signal.aborted || message === SMART_PASTE_ERRORS.CANCELLED) return cancelledResult();
      logger.error(`${EXECUTOR} Execution failed: ${message}`);
      const shown = describeFailure(error, "failures.smartPasteRunFailed");
      showErrorDialog(translate("errors.promptExecutionFailed"), shown);
      return failedResult(shown);
    }
  }

  function runQuickPromptText(text: string, options: PromptExecutionOptions): Promise<PromptExecutionResult> {
    return executePromptText(text, { timeout: COMPLETION_TIMEOUT_MS, ...options });
  }

  function cancelPromptExecution(promptId: string): void {
    logger.debug(`${EXECUTOR} Cancelling execution: ${promptId}`);
    if (running !== null && running.promptId === promptId) {
      running.controller.abort();
      running = null;
    }
    const stored = prompts().getPromptById(promptId, deps.getCachedUserId());
    stored?.abortController?.abort();
    if (stored !== undefined) prompts().clearExecutingState(promptId);
  }

  async function executePromptById(
    promptId: string,
    { timeout = COMPLETION_TIMEOUT_MS, copyAndPaste }: { timeout?: number; copyAndPaste?: boolean } = {},
  ): Promise<PromptExecutionResult> {
    // Nothing below yields before the new run owns the slot, so two starts never interleave.
    logger.debug(`${EXECUTOR} Executing prompt: ${promptId}`);
    if (running !== null) {
      logger.debug(`${EXECUTOR} Cancelling previous execution: ${running.promptId}`);
      cancelPromptExecution(running.promptId);
    }
    const lease = deps.captureAccountLease();
    const prompt = prompts().getPromptById(promptId, lease.userId);
    if (prompt === undefined) {
      logger.error(`${EXECUTOR} Prompt not found: ${promptId}`);
      return { success: false, error: translate("errors.promptNotFound", { promptId }), clipboardSuccess: false };
    }
    const controller = new AbortController();
    const run = { promptId, controller };
    running = run;
    let result: PromptExecutionResult;
    try {
      prompts().clearAllErrors();
      prompts().setExecuting(promptId, true, controller);
      result = await executePromptText(prompt.content, {
        signal: controller.signal,
        timeout,
        expectedUserId: lease.userId,
        ...(copyAndPaste === undefined ? {} : { copyAndPaste }),
        promptResultId: promptResultIdFor(promptId),
        isExecutionCurrent: () => lease.isCurrent,
        accountLease: lease,
      });
      if (lease.isCurrent && !result.success && result.cancelled !== true && result.error !== undefined) {
        prompts().setError(promptId, result.error);
      }
    } finally {
      if (running === run) running = null;
      // Found by its cancel handle: a cloud update may have given the prompt another id meanwhile.
      const marked = prompts().prompts.find((candidate) => candidate.abortController === controller);
      if (marked !== undefined) prompts().clearExecutingState(marked.id);
    }
    return result;
  }

  return {
    validatePrompt,
    execute,
    executePromptText,
    runQuickPromptText,
    executePromptById,
    cancelPromptExecution,
    commitPromptResult,
    runningPromptId: () => running?.promptId ?? null,
  };
}

type PromptExecutor = ReturnType<typeof createPromptExecutor>;

let shared: PromptExecutor | null = null;

/** The page's one executor, made on first use so tests can load this module without a host. */
export function promptExecutor(): PromptExecutor {
  shared ??= createPromptExecutor();
  return shared;
}
