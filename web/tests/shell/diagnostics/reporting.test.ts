import { beforeEach, describe, expect, it, vi } from "vitest";

const env = vi.hoisted(() => ({ values: {} as Record<string, string> }));
vi.mock("../../../shell/environment/build-env", () => ({
  buildSetting: (key: string) => (env.values[key]?.trim() ? env.values[key] : undefined),
  getBuildEnv: () => env.values,
}));
const sentry = vi.hoisted(() => ({ init: vi.fn(), addBreadcrumb: vi.fn(), captureException: vi.fn() }));
vi.mock("@sentry/browser", () => sentry);

import { isSensitiveText, redactText, sanitizeReportedError } from "../../../shell/diagnostics/redaction";
import { captureError, parseTracesSampleRate, realtimeReportOptions, redactEvent } from "../../../shell/diagnostics/error-reporting";
import { formatLogLine, logger } from "../../../shell/diagnostics/logger";
import { toErrorMessage } from "../../../shell/diagnostics/error-message";
import { createAppConfig, getWebsiteBaseUrl } from "../../../shell/environment/app-config";

describe("redaction", () => {
  it.each<[string, boolean]>([
    ["Clipboard changed", true],
    ["read the CLIPBOARD now", true],
    ["two clipboards", false],
    ["Authorization: Bearer abc.def==", true],
    ["bearer", false],
    ["got data:image/png;base64,iVBORw0KGgo=", true],
    ["open quillory://auth/callback?code=1", true],
    ["quillory:// ", false],
    ["access_token=xyz", true],
    ["my_access_token_store", false],
    ["Prompt failed", true],
    ["prompts loaded", false],
    ["[SYNC] Pulled 3 rows", false],
  ])("%j sensitive: %s (stable across calls)", (text, sensitive) => {
    expect([isSensitiveText(text), isSensitiveText(text)]).toEqual([sensitive, sensitive]);
  });

  it.each<[unknown, unknown]>([
    ["a".repeat(240), "a".repeat(240)],
    ["a".repeat(241), `${"a".repeat(240)}...`],
    ["   ", undefined],
    ["  trimmed  ", "trimmed"],
    ["clipboard text", "[Filtered]"],
    [42, 42],
    [false, false],
    [{ message: "x" }, undefined],
  ])("redactText(%j)", (value, expected) => {
    expect(redactText(value)).toEqual(expected);
  });

  it("sanitises error-like values", () => {
    expect(sanitizeReportedError(new TypeError("clipboard gone"))).toEqual({ name: "TypeError", message: "[Filtered]" });
    expect(sanitizeReportedError({ code: "42501", message: " ", hint: "Bearer abc", extra: "x" })).toEqual({
      code: "42501",
      hint: "[Filtered]",
    });
    expect(sanitizeReportedError({ other: 1 })).toBeUndefined();
    expect(sanitizeReportedError(7)).toEqual({ message: "7" });
  });

  it("redacts exception values and messages of outgoing reports", () => {
    const event = redactEvent({
      message: "Prompt ran",
      exception: {
        values: [
          { type: "Error", value: "token Bearer s3cr3t" },
          { type: "Error", value: "fine" },
        ],
      },
      breadcrumbs: [{ message: "clipboard read" }, { message: "ok" }],
    });
    expect(event.message).toBe("[Filtered]");
    expect(event.exception?.values?.map((v) => v.value)).toEqual(["[Filtered]", "fine"]);
    expect(event.breadcrumbs?.map((b) => b.message)).toEqual(["ok"]);
  });
});

describe("settings", () => {
  it.each<[string | undefined, number]>([
    ["7", 1],
    ["-1", 0],
    ["word", 0.05],
    ["", 0.05],
    [undefined, 0.05],
    ["0.2", 0.2],
  ])("traces sample rate %j gives %s", (raw, rate) => expect(parseTracesSampleRate(raw)).toBe(rate));

  it("removes only one trailing slash and falls back from an empty publishable key", () => {
    env.values = { BUILD_WEBSITE_URL: "https://site.example//", BUILD_SUPABASE_PUBLISHABLE_KEY: "", BUILD_SUPABASE_ANON_KEY: "anon" };
    const config = createAppConfig();
    expect(getWebsiteBaseUrl(config)).toBe("https://site.example/");
    expect(config.supabase.anonKey).toBe("anon");
    env.values = {};
  });

  it.each<[unknown, string]>([
    ["boom", "boom"],
    ["  ", "  "],
    [null, "Unknown error"],
    [new Error(""), "Unknown error"],
    [new Error("bad"), "bad"],
    [{ message: "plain" }, "plain"],
    [{ message: 3 }, "[object Object]"],
    [12, "12"],
  ])("toErrorMessage(%j)", (value, expected) => {
    expect(toErrorMessage(value)).toBe(expected);
  });

  it("numbers the realtime retry attempt or says none", () => {
    const base = {
      source: "sync-manager",
      operation: "realtime-subscription",
      phase: "subscribe",
      realtimeStatus: "CLOSED",
      lifecycleState: "running",
      callbackError: "clipboard x",
    };
    expect(realtimeReportOptions(base).tags.retry_attempt).toBe("none");
    expect(realtimeReportOptions({ ...base, retryAttempt: 2 }).tags.retry_attempt).toBe("2");
    expect(realtimeReportOptions(base).contexts.supabase_realtime.callback_error).toEqual({ message: "[Filtered]" });
  });
});

describe("logger and reporting switch", () => {
  beforeEach(() => {
    sentry.init.mockClear();
    sentry.addBreadcrumb.mockClear();
    sentry.captureException.mockClear();
  });

  it("does nothing at all with an empty endpoint", () => {
    env.values = { BUILD_SENTRY_DSN: "  " };
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    logger.info("[SYNC] Started");
    captureError(new Error("x"));
    window.dispatchEvent(new ErrorEvent("error", { error: new Error("late") }));
    expect(sentry.init).not.toHaveBeenCalled();
    expect(sentry.addBreadcrumb).not.toHaveBeenCalled();
    expect(sentry.captureException).not.toHaveBeenCalled();
    expect(info).toHaveBeenCalledWith("[SYNC] Started");
  });

  it("writes sensitive lines to the console but never as breadcrumbs", () => {
    env.values = { BUILD_SENTRY_DSN: "https://0123456789abcdef0123456789abcdef@ingest.example/1" };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    logger.warn("[CLIPBOARD] Clipboard read failed");
    logger.warn("[VIEW] Two clipboards shown");
    logger.debug("[SYNC] Failed", new Error("Bearer abc.def"));
    expect(warn).toHaveBeenCalledTimes(2);
    expect(sentry.init).toHaveBeenCalledOnce();
    expect(sentry.addBreadcrumb.mock.calls.map(([crumb]) => crumb)).toEqual([
      { category: "logger", level: "warning", message: "[VIEW] Two clipboards shown" },
      { category: "logger", level: "debug", message: "[SYNC] Failed" },
    ]);
  });

  it("reports window errors only when they carry an error object", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    expect(sentry.captureException).not.toHaveBeenCalled();
    const error = new Error("late");
    window.dispatchEvent(new ErrorEvent("error", { error }));
    expect(sentry.captureException).toHaveBeenCalledWith(error, {
      tags: expect.objectContaining({ runtime: "renderer", source: "window.error" }),
    });
  });

  it("formats console lines without ever throwing", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatLogLine("[X] a", { n: 1 })).toBe('[X] a {"n":1}');
    expect(formatLogLine("[X] a", new Error("e"))).toBe("[X] a e");
    expect(() => formatLogLine("[X] a", cyclic)).not.toThrow();
    expect(formatLogLine("[X] a", 10n)).toBe("[X] a 10");
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => logger.error("[X] cyclic", cyclic)).not.toThrow();
  });
});
