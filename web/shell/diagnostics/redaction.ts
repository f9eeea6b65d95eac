// Texts that must never reach an error report. No /g flags: .test() must not
// carry lastIndex state from one call to the next.
const REDACTION_PATTERNS: readonly RegExp[] = Object.freeze([
  /quillory:\/\/\S/i,
  /\b(?:access_token|refresh_token|token_hash|authorization)\b/i,
  /\bbearer\s+[A-Za-z0-9\-._~+/]+=*/i,
  /data:image\/[A-Za-z0-9.+-]+;base64,[A-Za-z0-9+/=]+/i,
  /\bprompt\b/i,
  /\bclipboard\b/i,
]);

const MAX_REPORTED_TEXT_LENGTH = 240;
export const FILTERED = "[Filtered]";

export function isSensitiveText(text: string): boolean {
  return REDACTION_PATTERNS.some((pattern) => pattern.test(text));
}

/** undefined means the value is dropped from the report. */
export function redactText(value: unknown): string | number | boolean | undefined {
  if (typeof value === "number" || typeof value === "boolean") return value;
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  if (text === "") return undefined;
  if (isSensitiveText(text)) return FILTERED;
  return text.length <= MAX_REPORTED_TEXT_LENGTH ? text : `${text.slice(0, MAX_REPORTED_TEXT_LENGTH)}...`;
}

type SanitizedError = Partial<Record<"name" | "message" | "code" | "status" | "details" | "hint", unknown>>;

const REPORTED_FIELDS = ["name", "message", "code", "status", "details", "hint"] as const;

export function sanitizeReportedError(value: unknown): SanitizedError | undefined {
  if (value === null || value === undefined) return undefined;
  if (typeof value === "string") {
    const message = redactText(value);
    return message === undefined ? undefined : { message };
  }
  if (value instanceof Error) {
    return { name: value.name, message: redactText(value.message) ?? FILTERED };
  }
  if (typeof value !== "object") {
    const message = redactText(String(value));
    return message === undefined ? undefined : { message };
  }
  const record: SanitizedError = {};
  for (const field of REPORTED_FIELDS) {
    const redacted = redactText((value as Record<string, unknown>)[field]);
    if (redacted !== undefined) record[field] = redacted;
  }
  return Object.keys(record).length > 0 ? record : undefined;
}
