// One Smart Paste request to the hosted completion service: the prompt with
// the clipboard text or a prepared image, bounded in time, every outcome
// reduced to the result text or one of a few codes the executor explains.
import { translate } from "../i18n";
import { getWebsiteBaseUrl } from "../shell/environment/app-config";
import { waitBounded } from "../shell/async/bounded-wait";
import { buildSetting } from "../shell/environment/build-env";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";

export const SMART_PASTE_ERRORS = Object.freeze({
  CANCELLED: "SMART_PASTE_CANCELLED",
  TIMEOUT: "SMART_PASTE_TIMEOUT",
  GENERIC_FAILURE: "SMART_PASTE_GENERIC_FAILURE",
  EMPTY_PAYLOAD: "SMART_PASTE_EMPTY_PAYLOAD",
  INSUFFICIENT_PAYLOAD: "SMART_PASTE_INSUFFICIENT_PAYLOAD",
} as const);
type SmartPasteErrorCode = (typeof SMART_PASTE_ERRORS)[keyof typeof SMART_PASTE_ERRORS];

/** The service's own error texts that mean something to the user; compared exactly. */
const SERVER_PAYLOAD_MESSAGES: Readonly<Record<string, SmartPasteErrorCode>> = Object.freeze({
  "Missing clipboard payload": SMART_PASTE_ERRORS.EMPTY_PAYLOAD,
  "The clipboard payload is insufficient to generate a response.": SMART_PASTE_ERRORS.INSUFFICIENT_PAYLOAD,
});

/** The text a run without a usable session ends with, in the page's language. */
export const authRequiredMessage = (): string => translate("errors.smartPasteAuthRequired");
export const DEFAULT_COMPLETION_TIMEOUT_MS = 30000;
// The session lookup may refresh a token over the network: a stalled one must
// not hold the run past what the user would wait for.
export const SESSION_LOOKUP_TIMEOUT_MS = 10000;

/** A build's own budget (test builds use a short one), else the default. */
export function completionTimeoutFromSetting(raw: string | undefined): number {
  const value = raw === undefined ? Number.NaN : Number(raw.trim());
  return Number.isInteger(value) && value > 0 ? value : DEFAULT_COMPLETION_TIMEOUT_MS;
}

/** The budget runs get: the default unless the build names another. */
export const COMPLETION_TIMEOUT_MS = completionTimeoutFromSetting(buildSetting("BUILD_COMPLETION_TIMEOUT_MS"));
const MIN_CLIPBOARD_TEXT_LENGTH = 2;
const COMPLETION_PATH = "/api/completion/";

const LOG = "[QUILLORY_AI]";

export interface CompletionImageData {
  base64: string;
  mimeType: "image/jpeg";
}

interface CompletionRequest {
  prompt: string;
  clipboardText?: string;
  imageData?: CompletionImageData;
  language?: string;
}

export interface CompletionRequestOptions {
  prompt: string;
  clipboardText?: string;
  imageData?: CompletionImageData;
  language?: string;
  signal?: AbortSignal;
  timeout?: number;
  expectedUserId?: string | null;
  isExecutionCurrent?: () => boolean;
}

export type CompletionResult = { success: true; data: string } | { success: false; error: string };

/** What the client needs of the signed-in session. */
export interface CompletionSession {
  access_token?: string | null;
  user?: { id?: string | null } | null;
}

interface CompletionClientOptions {
  getSession: () => Promise<CompletionSession | null | undefined>;
  fetch?: typeof fetch;
  websiteBaseUrl?: string;
}

export function validateClipboardText(text: string | null | undefined): SmartPasteErrorCode | undefined {
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return SMART_PASTE_ERRORS.EMPTY_PAYLOAD;
  if (trimmed.length < MIN_CLIPBOARD_TEXT_LENGTH) return SMART_PASTE_ERRORS.INSUFFICIENT_PAYLOAD;
  return undefined;
}

const isPlainObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

const payloadCode = (error: unknown): SmartPasteErrorCode | undefined =>
  typeof error === "string" && Object.hasOwn(SERVER_PAYLOAD_MESSAGES, error) ? SERVER_PAYLOAD_MESSAGES[error] : undefined;

const failure = (error: string): CompletionResult => ({ success: false, error });

class BodyTimeoutError extends Error {}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    // The parser's own message quotes the body, which is clipboard-derived.
    throw new Error("Response body is not valid JSON");
  }
}

export class CompletionClient {
  readonly completionUrl: string;
  private readonly getSession: CompletionClientOptions["getSession"];
  private readonly fetchImpl: typeof fetch;

  constructor(options: CompletionClientOptions) {
    this.completionUrl = `${options.websiteBaseUrl ?? getWebsiteBaseUrl()}${COMPLETION_PATH}`;
    this.getSession = options.getSession;
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  normalizeResponse(body: unknown): string | undefined {
    if (typeof body === "string") return body;
    if (!isPlainObject(body)) return undefined;
    if (typeof body.data === "string") return body.data;
    if (typeof body.text === "string") return body.text;
    if (Array.isArray(body.results) && body.results.length > 0) {
      const texts = body.results
        .map((result: unknown) => (isPlainObject(result) && typeof result.text === "string" ? result.text : ""))
        .filter((text: string) => text !== "");
      return texts.length === 0 ? undefined : texts.join("\n");
    }
    return undefined;
  }

  async complete(options: CompletionRequestOptions): Promise<CompletionResult> {
    const { signal } = options;
    const cancelled = () => signal?.aborted === true || options.isExecutionCurrent?.() === false;
    logger.debug(`${LOG} Executing prompt: ${options.prompt.slice(0, 50)}`);
    if (cancelled()) return failure(SMART_PASTE_ERRORS.CANCELLED);

    const lookup = await waitBounded(this.getSession(), SESSION_LOOKUP_TIMEOUT_MS, signal);
    if (lookup.kind === "aborted" || cancelled()) return failure(SMART_PASTE_ERRORS.CANCELLED);
    if (lookup.kind === "timeout") {
      logger.warn(`${LOG} Session lookup timed out`);
      return failure(SMART_PASTE_ERRORS.TIMEOUT);
    }
    const session = lookup.value;
    if (options.expectedUserId !== undefined && (session?.user?.id ?? undefined) !== options.expectedUserId) {
      return failure(SMART_PASTE_ERRORS.CANCELLED);
    }
    const token = session?.access_token;
    if (typeof token !== "string" || token === "") {
      logger.warn(`${LOG} No authenticated session - user must be logged in`);
      return failure(authRequiredMessage());
    }

    const timeout = options.timeout ?? COMPLETION_TIMEOUT_MS;
    const internal = new AbortController();
    let timedOut = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const startTimer = () => {
      timer = setTimeout(() => {
        timedOut = true;
        internal.abort();
      }, timeout);
    };
    const stopTimer = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    };
    const timedOutResult = () => {
      logger.warn(`${LOG} Completion request timed out`);
      return failure(SMART_PASTE_ERRORS.TIMEOUT);
    };
    const cancelledResult = () => {
      logger.debug(`${LOG} Request cancelled by caller`);
      return failure(SMART_PASTE_ERRORS.CANCELLED);
    };

    // A server that sends its headers and then stalls would hold the run for
    // good: the body gets a budget of its own, counted from its start.
    const readBody = async (response: Response): Promise<string> => {
      startTimer();
      let onTimeout: () => void = () => undefined;
      const deadline = new Promise<never>((_, reject) => {
        onTimeout = () => reject(new BodyTimeoutError("Completion response body timed out"));
        internal.signal.addEventListener("abort", onTimeout, { once: true });
      });
      try {
        return await Promise.race([response.text(), deadline]);
      } finally {
        stopTimer();
        internal.signal.removeEventListener("abort", onTimeout);
      }
    };

    try {
      if (cancelled()) return failure(SMART_PASTE_ERRORS.CANCELLED);
      const request: CompletionRequest = { prompt: options.prompt };
      if (options.imageData !== undefined && options.imageData.base64 !== "") request.imageData = options.imageData;
      else if (typeof options.clipboardText === "string" && options.clipboardText !== "") {
        request.clipboardText = options.clipboardText;
      }
      if (typeof options.language === "string" && options.language !== "") request.language = options.language;
      logger.debug(`${LOG} Fetching: ${this.completionUrl}`);
      logger.debug(`${LOG} Prompt length: ${options.prompt.length} chars`);

      startTimer();
      const requestSignal = signal === undefined ? internal.signal : AbortSignal.any([internal.signal, signal]);
      let response: Response;
      try {
        response = await this.fetchImpl(this.completionUrl, {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: JSON.stringify(request),
          signal: requestSignal,
        });
      } catch (error) {
        if (signal?.aborted === true) return cancelledResult();
        if (timedOut) return timedOutResult();
        throw error;
      } finally {
        stopTimer();
      }
      if (cancelled()) return failure(SMART_PASTE_ERRORS.CANCELLED);

      if (response.status < 200 || response.status > 299) {
        if (response.status === 401) {
          logger.warn(`${LOG} Unauthorized - invalid or missing auth token`);
          return failure(authRequiredMessage());
        }
        if (response.status === 504) {
          logger.warn(`${LOG} Completion API timed out at the gateway`);
          return failure(SMART_PASTE_ERRORS.TIMEOUT);
        }
        const text = await readBody(response);
        let body: unknown;
        try {
          body = JSON.parse(text);
        } catch {
          body = { error: `HTTP ${response.status}` };
        }
        const error = isPlainObject(body) ? body.error : undefined;
        const code = payloadCode(error);
        if (response.status === 400 && code !== undefined) {
          logger.warn(`${LOG} Clipboard payload rejected: ${error as string}`);
          return failure(code);
        }
        const detail = typeof error === "string" && error !== "" ? error : response.statusText;
        logger.error(`${LOG} Completion API failed with status ${response.status}: ${detail}`);
        return failure(SMART_PASTE_ERRORS.GENERIC_FAILURE);
      }

      const body = parseJson(await readBody(response));
      if (cancelled()) return failure(SMART_PASTE_ERRORS.CANCELLED);
      if (isPlainObject(body) && Boolean(body.error)) {
        const error = String(body.error);
        const code = payloadCode(error);
        if (code !== undefined) {
          logger.warn(`${LOG} Clipboard payload rejected: ${error}`);
          return failure(code);
        }
        logger.warn(`${LOG} API error: ${error}`);
        return failure(SMART_PASTE_ERRORS.GENERIC_FAILURE);
      }
      const text = this.normalizeResponse(body);
      if (text === undefined || text.trim() === "") {
        logger.warn(`${LOG} Empty response body from API`);
        return failure(SMART_PASTE_ERRORS.GENERIC_FAILURE);
      }
      // The length only: debug lines become error-report breadcrumbs, and the
      // result is made from the clipboard.
      logger.debug(`${LOG} Success response: ${text.length} chars`);
      return { success: true, data: text };
    } catch (error) {
      if (cancelled()) return cancelledResult();
      if (error instanceof BodyTimeoutError || timedOut) return timedOutResult();
      logger.error(`${LOG} Request failed: ${toErrorMessage(error)}`);
      return failure(SMART_PASTE_ERRORS.GENERIC_FAILURE);
    } finally {
      stopTimer();
    }
  }
}
