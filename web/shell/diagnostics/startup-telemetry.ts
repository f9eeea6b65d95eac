// Start-up spans and the watchdog that reports a loading overlay left on
// screen. Both exist only while error reporting is on.
import { buildSetting } from "../environment/build-env";
import { errorReportClient, isErrorReportingEnabled } from "./error-reporting";
import { logger } from "./logger";
import { getHostKind } from "../environment/platform";

const DEFAULT_STARTUP_WATCHDOG_MS = 12000;

export function parseStartupWatchdogMs(raw: string | undefined): number {
  if (raw === undefined || raw.trim() === "") return DEFAULT_STARTUP_WATCHDOG_MS;
  const value = Number(raw);
  return Number.isFinite(value) && value >= 0 ? value : DEFAULT_STARTUP_WATCHDOG_MS;
}

export interface SpanOptions {
  operation?: string;
  phase?: string;
  attributes?: Record<string, string | number | boolean>;
}

export async function withRendererSpan<T>(name: string, options: SpanOptions, work: () => Promise<T> | T): Promise<T> {
  if (!isErrorReportingEnabled()) return work();
  const attributes = {
    operation: options.operation ?? "startup",
    phase: options.phase ?? "unknown",
    status: "started",
    platform: getHostKind(),
    ...options.attributes,
  };
  return errorReportClient.startSpan({ name, op: "startup", attributes }, async (span) => {
    try {
      const result = await work();
      span.setAttribute("status", "ok");
      return result;
    } catch (error) {
      span.setAttribute("status", "error");
      throw error;
    }
  });
}

interface WatchdogReport {
  message: string;
  thresholdMs: number;
  tags: Record<string, string>;
}

interface WatchdogOptions {
  enabled?: boolean;
  thresholdMs?: number;
  report?: (report: WatchdogReport) => void;
}

const sendReport = (report: WatchdogReport) =>
  errorReportClient.captureMessage(report.message, {
    level: "warning",
    tags: report.tags,
    contexts: { startup: { thresholdMs: report.thresholdMs } },
  });

export function startLoadingOverlayWatchdog(options: WatchdogOptions = {}): { stop(): void } {
  if (!(options.enabled ?? isErrorReportingEnabled())) return { stop: () => undefined };
  const thresholdMs = options.thresholdMs ?? parseStartupWatchdogMs(buildSetting("BUILD_SENTRY_STARTUP_WATCHDOG_MS"));
  const report = options.report ?? sendReport;
  const timer = setTimeout(() => {
    const overlay = document.getElementById("loading-overlay");
    if (overlay === null || overlay.classList.contains("hidden")) return;
    logger.warn(`[APP_INIT] Loading overlay still visible after ${thresholdMs}ms`);
    report({
      message: "Renderer startup loading overlay still visible",
      thresholdMs,
      tags: { operation: "startup_watchdog", phase: "loading_overlay", status: "timeout", platform: getHostKind() },
    });
  }, thresholdMs);
  return { stop: () => clearTimeout(timer) };
}
