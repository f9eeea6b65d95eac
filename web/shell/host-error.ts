// The kind a host failure carries, for the failures the page tells apart:
// "no-space", "read-only", "too-large", "source-changed", "unreadable".

/** The `kind` of a host failure, or undefined when it has none. */
export function hostErrorKind(error: unknown): string | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const kind = (error as { kind?: unknown }).kind;
  return typeof kind === "string" ? kind : undefined;
}
