// The one page logger: console lines, plus breadcrumbs for error reports.
import { addReportBreadcrumb, isErrorReportingEnabled } from "./error-reporting";
import { isSensitiveText } from "./redaction";

type BreadcrumbLevel = "debug" | "info" | "warning" | "error";

function jsonText(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

function breadcrumbData(detail: unknown): Record<string, string> | undefined {
  if (detail === null || detail === undefined) return undefined;
  if (detail instanceof Error) {
    const error = `${detail.name}: ${detail.message}`;
    return isSensitiveText(error) ? undefined : { error };
  }
  const context = typeof detail === "string" ? detail : jsonText(detail);
  if (context === undefined || context === "" || isSensitiveText(context)) return undefined;
  return { context };
}

function addLoggerBreadcrumb(level: BreadcrumbLevel, message: string, detail?: unknown): void {
  if (!isErrorReportingEnabled() || isSensitiveText(message)) return;
  const data = breadcrumbData(detail);
  addReportBreadcrumb({ category: "logger", level, message, ...(data === undefined ? {} : { data }) });
}

export function formatLogLine(message: string, detail?: unknown): string {
  if (detail === null || detail === undefined) return message;
  if (detail instanceof Error) return `${message} ${detail.message}`;
  if (typeof detail === "string") return `${message} ${detail}`;
  return `${message} ${jsonText(detail) ?? safeString(detail)}`;
}

function safeString(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function write(level: BreadcrumbLevel, consoleMethod: "info" | "warn" | "error" | null, message: string, detail?: unknown) {
  try {
    addLoggerBreadcrumb(level, message, detail);
  } catch {
    // Logging never fails its caller.
  }
  if (consoleMethod !== null) console[consoleMethod](formatLogLine(message, detail));
}

export const logger = Object.freeze({
  trace: (message: string, detail?: unknown) => write("debug", null, message, detail),
  debug: (message: string, detail?: unknown) => write("debug", null, message, detail),
  info: (message: string, detail?: unknown) => write("info", "info", message, detail),
  warn: (message: string, detail?: unknown) => write("warning", "warn", message, detail),
  error: (message: string, detail?: unknown) => write("error", "error", message, detail),
});
