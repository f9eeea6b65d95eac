// @vitest-environment node
// The client against the running completion stand-in: real HTTP, no mocked fetch.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  answerFor,
  createCompletionStandin,
  PAYLOAD_MESSAGES,
  type CompletionStandin,
  type StandinOutcome,
} from "../../../standins/completion/server.mjs";
import { isClipboardImageFailure, resolveClipboardImage, targetImageSize } from "../../smart-paste/clipboard-image";
import {
  CompletionClient,
  completionTimeoutFromSetting,
  DEFAULT_COMPLETION_TIMEOUT_MS,
  SESSION_LOOKUP_TIMEOUT_MS,
  SMART_PASTE_ERRORS as E,
  validateClipboardText,
  type CompletionSession,
} from "../../smart-paste/completion-client";

const logged = vi.hoisted(() => [] as { level: string; message: string }[]);
vi.mock("../../shell/diagnostics/logger", () => ({
  logger: Object.fromEntries(
    ["trace", "debug", "info", "warn", "error"].map((level) => [level, (message: string) => logged.push({ level, message })]),
  ),
}));

const AUTH_REQUIRED_MESSAGE = "Authentication required. Please sign in to use Smart Paste.";
const TOKEN = "tok-123";
const session: CompletionSession = { access_token: TOKEN, user: { id: "u1" } };
let standin: CompletionStandin;
let baseUrl: string;

beforeAll(async () => {
  standin = createCompletionStandin({ tokens: [TOKEN] });
  baseUrl = await standin.listen();
});
afterAll(() => standin.close());
beforeEach(() => {
  standin.reset();
  logged.length = 0;
});

const client = (getSession: () => Promise<CompletionSession | null> = async () => session, base = baseUrl) =>
  new CompletionClient({ getSession, websiteBaseUrl: base });

const run = (outcome: StandinOutcome, options: Partial<Parameters<CompletionClient["complete"]>[0]> = {}) => {
  standin.setOutcome(outcome);
  return client().complete({ prompt: "Fix this", clipboardText: " hello ", language: "es", ...options });
};

describe("validateClipboardText", () => {
  it.each([
    [" a ", E.INSUFFICIENT_PAYLOAD],
    ["   ", E.EMPTY_PAYLOAD],
    [undefined, E.EMPTY_PAYLOAD],
    ["ab", undefined],
  ])("clipboard text %j: %s", (text, expected) => expect(validateClipboardText(text)).toBe(expected));
});

describe("normalizeResponse", () => {
  const c = client();
  it.each<[unknown, string | undefined]>([
    ["plain", "plain"],
    [{ data: "d", text: "t" }, "d"],
    [{ text: "t" }, "t"],
    [{ results: [{ text: "a" }, { text: "" }, { text: "b" }, { other: 1 }] }, "a\nb"],
    [{ results: [{ text: "" }] }, undefined],
    [{ results: [] }, undefined],
    [{ data: 3 }, undefined],
    [null, undefined],
  ])("the body %j reads as %j", (body, expected) => expect(c.normalizeResponse(body)).toBe(expected));
});

describe("the status and body matrix", () => {
  const answer = answerFor({ prompt: "Fix this", clipboardText: " hello ", language: "es" });
  it.each<[string, StandinOutcome, { success: true; data: string } | { success: false; error: string }]>([
    ["a data body", { form: "data" }, { success: true, data: answer }],
    ["a text body", { form: "text" }, { success: true, data: answer }],
    ["a bare JSON string", { form: "string" }, { success: true, data: answer }],
    ["results", { form: "results" }, { success: true, data: `${answer}\n(end)` }],
    ["a white-space result", { form: "whitespace" }, { success: false, error: E.GENERIC_FAILURE }],
    ["2xx with the missing-payload text", { error: PAYLOAD_MESSAGES.missing }, { success: false, error: E.EMPTY_PAYLOAD }],
    ["2xx with the insufficient text", { error: PAYLOAD_MESSAGES.insufficient }, { success: false, error: E.INSUFFICIENT_PAYLOAD }],
    ["2xx with another error", { error: "model overloaded" }, { success: false, error: E.GENERIC_FAILURE }],
    ["400 with the missing-payload text", { status: 400, error: PAYLOAD_MESSAGES.missing }, { success: false, error: E.EMPTY_PAYLOAD }],
    ["400 with the insufficient text", { status: 400, error: PAYLOAD_MESSAGES.insufficient }, { success: false, error: E.INSUFFICIENT_PAYLOAD }],
    ["400 with another text", { status: 400, error: "Bad prompt" }, { success: false, error: E.GENERIC_FAILURE }],
    ["500 with the insufficient text", { status: 500, error: PAYLOAD_MESSAGES.insufficient }, { success: false, error: E.GENERIC_FAILURE }],
    ["500", { status: 500 }, { success: false, error: E.GENERIC_FAILURE }],
    ["401", { status: 401 }, { success: false, error: AUTH_REQUIRED_MESSAGE }],
    ["504", { status: 504 }, { success: false, error: E.TIMEOUT }],
    ["a non-JSON error body", { nonJson: true, status: 502 }, { success: false, error: E.GENERIC_FAILURE }],
    ["a non-JSON 2xx body", { nonJson: true, status: 200 }, { success: false, error: E.GENERIC_FAILURE }],
  ])("%s", async (_name, outcome, expected) => {
    expect(await run(outcome)).toEqual(expected);
  });

  it("gives the auth message for a token the service refuses", async () => {
    const refused = client(async () => ({ access_token: "stale", user: { id: "u1" } }));
    expect(await refused.complete({ prompt: "p", clipboardText: "ab" })).toEqual({ success: false, error: AUTH_REQUIRED_MESSAGE });
    expect(standin.requests[0]).toMatchObject({ authorized: false, authorization: "Bearer stale" });
  });

  it("gives GENERIC_FAILURE when nothing listens", async () => {
    const nowhere = client(async () => session, "http://127.0.0.1:9");
    expect(await nowhere.complete({ prompt: "p", clipboardText: "ab" })).toEqual({ success: false, error: E.GENERIC_FAILURE });
  });
});

describe("the request", () => {
  it("sends the bearer token and the keys in order, the clipboard text untrimmed", async () => {
    await run({});
    expect(standin.requests).toHaveLength(1);
    const [recorded] = standin.requests;
    expect(recorded).toMatchObject({
      method: "POST",
      path: "/api/completion/",
      authorization: `Bearer ${TOKEN}`,
      contentType: "application/json",
    });
    expect(recorded!.body).toBe('{"prompt":"Fix this","clipboardText":" hello ","language":"es"}');
  });

  it("sends an image without the text and without a data-URL prefix, and leaves out empty keys", async () => {
    await run({}, { clipboardText: "ignored", imageData: { base64: "/9j/AAAA", mimeType: "image/jpeg" }, language: "" });
    expect(standin.requests[0]!.body).toBe('{"prompt":"Fix this","imageData":{"base64":"/9j/AAAA","mimeType":"image/jpeg"}}');
  });

  it("sends nothing for another account or a session without a token", async () => {
    expect(await run({}, { expectedUserId: "u2" })).toEqual({ success: false, error: E.CANCELLED });
    const tokenless = client(async () => ({ user: { id: "u1" } }));
    expect(await tokenless.complete({ prompt: "p", clipboardText: "ab" })).toEqual({ success: false, error: AUTH_REQUIRED_MESSAGE });
    const signedOut = client(async () => null);
    expect(await signedOut.complete({ prompt: "p", clipboardText: "ab", expectedUserId: "u1" })).toEqual({ success: false, error: E.CANCELLED });
    expect(standin.requests).toEqual([]);
  });

  it("logs the result's length, never its text", async () => {
    const result = await run({});
    expect(result.success).toBe(true);
    expect(logged).toContainEqual({
      level: "debug",
      message: `[QUILLORY_AI] Success response: ${(result as { data: string }).data.length} chars`,
    });
    expect(logged.some(({ message }) => message.includes("HELLO"))).toBe(false);
  });

  it("keeps a body that is not JSON out of the failure line", async () => {
    expect(await run({ nonJson: true, status: 200 })).toEqual({ success: false, error: E.GENERIC_FAILURE });
    expect(logged).toContainEqual({ level: "error", message: "[QUILLORY_AI] Request failed: Response body is not valid JSON" });
    expect(logged.some(({ message }) => message.includes("Bad gateway"))).toBe(false);
  });
});

describe("timeout and abort", () => {
  it.each<[string | undefined, number]>([
    [undefined, DEFAULT_COMPLETION_TIMEOUT_MS],
    ["", DEFAULT_COMPLETION_TIMEOUT_MS],
    ["5000", 5000],
    [" 250 ", 250],
    ["0", DEFAULT_COMPLETION_TIMEOUT_MS],
    ["-5", DEFAULT_COMPLETION_TIMEOUT_MS],
    ["1.5", DEFAULT_COMPLETION_TIMEOUT_MS],
    ["soon", DEFAULT_COMPLETION_TIMEOUT_MS],
  ])("a build's budget %j gives %i ms", (setting, expected) => {
    expect(completionTimeoutFromSetting(setting)).toBe(expected);
  });

  it("ends as TIMEOUT when the headers come too late", async () => {
    expect(await run({ delayHeadersMs: 2000 }, { timeout: 150 })).toEqual({ success: false, error: E.TIMEOUT });
  });

  it("ends as TIMEOUT when the headers arrive and the body stalls", async () => {
    expect(await run({ stallBody: true }, { timeout: 150 })).toEqual({ success: false, error: E.TIMEOUT });
  });

  it("ends as CANCELLED, not TIMEOUT, when the caller aborts during the request or the stalled body", async () => {
    for (const outcome of [{ delayHeadersMs: 2000 }, { stallBody: true }]) {
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 100);
      expect(await run(outcome, { signal: controller.signal, timeout: 5000 })).toEqual({ success: false, error: E.CANCELLED });
    }
  });

  it("a session lookup that never answers ends as CANCELLED on abort and as TIMEOUT at its bound, sending nothing", async () => {
    const stalled = client(() => new Promise(() => undefined));
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 50);
    expect(await stalled.complete({ prompt: "Fix this", clipboardText: "hello", signal: controller.signal })).toEqual({
      success: false,
      error: E.CANCELLED,
    });
    vi.useFakeTimers();
    try {
      const waiting = stalled.complete({ prompt: "Fix this", clipboardText: "hello" });
      await vi.advanceTimersByTimeAsync(SESSION_LOOKUP_TIMEOUT_MS);
      expect(await waiting).toEqual({ success: false, error: E.TIMEOUT });
    } finally {
      vi.useRealTimers();
    }
    expect(standin.requests).toEqual([]);
  });

  it("sends nothing when aborted before the call or no longer current", async () => {
    const controller = new AbortController();
    controller.abort();
    expect(await run({}, { signal: controller.signal })).toEqual({ success: false, error: E.CANCELLED });
    expect(await run({}, { isExecutionCurrent: () => false })).toEqual({ success: false, error: E.CANCELLED });
    expect(standin.requests).toEqual([]);
  });
});

describe("clipboard image context", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";
  it("accepts an upper-case MIME type, prefers the full-size image, and refuses TIFF", () => {
    const context = resolveClipboardImage({
      contentType: "image",
      content: png,
      metadata: { mimeType: "IMAGE/PNG", originalImageData: "data:image/png;base64,FULL", imageWidth: 3, imageHeight: 4 },
    });
    expect(context).toEqual({
      source: "current-clipboard",
      dataUrl: "data:image/png;base64,FULL",
      bytes: "FULL",
      mimeType: "image/png",
      width: 3,
      height: 4,
    });
    const tiff = resolveClipboardImage({ contentType: "image", content: png, metadata: { mimeType: "image/tiff" } });
    expect(isClipboardImageFailure(tiff) && tiff.type).toBe("INVALID_MIME_TYPE");
  });

  it.each([
    [null, "MISSING_CLIPBOARD"],
    [{ contentType: "text" as const, content: "hi" }, "NON_IMAGE_CLIPBOARD"],
    [{ contentType: "image" as const, content: "" }, "MISSING_BYTES"],
    [{ contentType: "image" as const, content: png }, "MISSING_MIME_TYPE"],
  ])("%j gives %s", (content, type) => {
    const result = resolveClipboardImage(content);
    expect(isClipboardImageFailure(result) && result.type).toBe(type);
  });

  it("throws on a malformed data URL", () => {
    expect(() =>
      resolveClipboardImage({ contentType: "image", content: "data:text/plain,x", metadata: { mimeType: "image/png" } }),
    ).toThrowError("Invalid image data URL format");
  });

  it.each([
    [3136, 1000, 1568, 500],
    [1568, 10, 1568, 10],
    [4000, 1, 1568, 1],
    [1000, 3136, 500, 1568],
  ])("%d x %d is sent as %d x %d", (w, h, tw, th) => expect(targetImageSize(w, h)).toEqual({ width: tw, height: th }));
});
