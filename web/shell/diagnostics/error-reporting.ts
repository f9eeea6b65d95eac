// Page-side error reports. With no endpoint configured nothing here runs.
import * as Sentry from "@sentry/browser";
import { buildSetting } from "../environment/build-env";
import { FILTERED, isSensitiveText, redactText, sanitizeReportedError } from "./redaction";

const CLIENT_RELEASE = "quillory-client@0.4.2";
const CLIENT_APP_VERSION = "0.4.2";
const DEFAULT_TRACES_SAMPLE_RATE = 0.05;
const REALTIME_FINGERPRINT = "quillory-sync-realtime-subscription";

// The page installs its own window handlers; the client's own capture of
// global errors, wrapped timers and console lines would double or leak reports.
const REPLACED_INTEGRATIONS = new Set(["GlobalHandlers", "BrowserApiErrors", "Console"]);

let initialised = false;
let handlersInstalled = false;

function getErrorReportingDsn(): string {
  return buildSetting("BUILD_SENTRY_DSN")?.trim() ?? "";
}

export function isErrorReportingEnabled(): boolean {
  return getErrorReportingDsn() !== "";
}

export function parseTracesSampleRate(raw: string | undefined): number {
  if (raw === undefined || raw.trim() === "") return DEFAULT_TRACES_SAMPLE_RATE;
  const rate = Number(raw);
  if (Number.isNaN(rate)) return DEFAULT_TRACES_SAMPLE_RATE;
  return Math.min(1, Math.max(0, rate));
}

type RendererPlatform = "macos" | "windows" | "linux" | "unknown";

function detectRendererPlatform(userAgent: string = navigator.userAgent): RendererPlatform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac os x")) return "macos";
  if (ua.includes("windows")) return "windows";
  if (ua.includes("linux")) return "linux";
  return "unknown";
}

function rendererTags(): Record<string, string> {
  return { runtime: "renderer", platform: detectRendererPlatform() };
}

const redactOrFilter = (text: string | undefined): string | undefined => {
  if (text === undefined) return undefined;
  const redacted = redactText(text);
  return redacted === undefined ? text : String(redacted);
};

const anySensitive = (value: unknown): boolean => {
  if (typeof value === "string") return isSensitiveText(value);
  if (value === null || typeof value !== "object") return false;
  return Object.values(value as Record<string, unknown>).some(anySensitive);
};

/** Last line of defence: what the redaction rules filter never leaves the page. */
export function redactEvent<E extends Sentry.Event>(event: E): E {
  if (event.message !== undefined) event.message = redactOrFilter(event.message);
  for (const exception of event.exception?.values ?? []) {
    exception.value = redactOrFilter(exception.value);
  }
  if (event.breadcrumbs !== undefined) {
    event.breadcrumbs = event.breadcrumbs.filter((crumb) => filterBreadcrumb(crumb) !== null);
  }
  if (event.extra !== undefined && anySensitive(event.extra)) event.extra = { filtered: FILTERED };
  return event;
}

function filterBreadcrumb(crumb: Sentry.Breadcrumb): Sentry.Breadcrumb | null {
  if (crumb.category === "console") return null;
  if (crumb.message !== undefined && isSensitiveText(crumb.message)) return null;
  if (crumb.data !== undefined && anySensitive(crumb.data)) return null;
  return crumb;
}

function buildSentryOptions(dsn: string): Sentry.BrowserOptions {
  return {
    dsn,
    environment: buildSetting("BUILD_SENTRY_ENVIRONMENT") ?? "",
    release: CLIENT_RELEASE,
    // No personal data: no user fields, cookies, headers, bodies or query strings.
    dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
    tracesSampleRate: parseTracesSampleRate(buildSetting("BUILD_SENTRY_TRACES_SAMPLE_RATE")),
    initialScope: { tags: { app_version: CLIENT_APP_VERSION, ...rendererTags() } },
    integrations: (defaults) => defaults.filter((integration) => !REPLACED_INTEGRATIONS.has(integration.name)),
    beforeBreadcrumb: (crumb) => filterBreadcrumb(crumb),
    beforeSend: (event) => redactEvent(event),
  };
}

export function initErrorReporting(): void {
  if (initialised || !isErrorReportingEnabled()) return;
  initialised = true;
  Sentry.init(buildSentryOptions(getErrorReportingDsn()));
  installWindowHandlers();
}

function installWindowHandlers(): void {
  if (handlersInstalled || typeof window === "undefined") return;
  handlersInstalled = true;
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    if (!isErrorReportingEnabled()) return;
    Sentry.captureException(event.reason, { tags: { ...rendererTags(), source: "window.unhandledrejection" } });
  });
  window.addEventListener("error", (event: ErrorEvent) => {
    if (!isErrorReportingEnabled() || event.error === undefined || event.error === null) return;
    Sentry.captureException(event.error, { tags: { ...rendererTags(), source: "window.error" } });
  });
}

export function captureError(error: unknown): void {
  if (!isErrorReportingEnabled()) return;
  initErrorReporting();
  Sentry.captureException(error);
}

interface SyncRealtimeErrorInfo {
  source: string;
  operation: string;
  phase: string;
  realtimeStatus: string;
  lifecycleState: string;
  retryAttempt?: number;
  callbackError: unknown;
}

export function realtimeReportOptions(info: SyncRealtimeErrorInfo) {
  return {
    fingerprint: [REALTIME_FINGERPRINT],
    tags: {
      source: info.source,
      operation: info.operation,
      phase: info.phase,
      realtime_status: info.realtimeStatus,
      lifecycle_state: info.lifecycleState,
      retry_attempt: info.retryAttempt === undefined ? "none" : String(info.retryAttempt),
    },
    contexts: { supabase_realtime: { callback_error: sanitizeReportedError(info.callbackError) ?? null } },
  };
}

export function captureSyncRealtimeError(error: unknown, info: SyncRealtimeErrorInfo): void {
  if (!isErrorReportingEnabled()) return;
  initErrorReporting();
  Sentry.captureException(error, realtimeReportOptions(info));
}

export function addReportBreadcrumb(breadcrumb: Sentry.Breadcrumb): void {
  if (!isErrorReportingEnabled()) return;
  initErrorReporting();
  Sentry.addBreadcrumb(breadcrumb);
}

/** For the bootstrap's start-up span and watchdog, used only while reporting is on. */
export { Sentry as errorReportClient };
