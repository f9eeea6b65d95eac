// The kind a host failure carries, for the failures the page tells apart:
// "no-space", "read-only", "too-large", "source-changed", "unreadable" for
// the store, and those in HOST_FAILURE_KINDS below.

/** The `kind` of a host failure, or undefined when it has none. */
export function hostErrorKind(error: unknown): string | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const kind = (error as { kind?: unknown }).kind;
  return typeof kind === "string" ? kind : undefined;
}

/** The kinds the page decides on, as the host names them; the text beside a kind is only for the log and "Details:". */
export const HOST_FAILURE_KINDS = {
  /** The clipboard holds nothing in the asked format, or nothing at all. */
  clipboardNoContent: "no-content",
  /** The clipboard owner's data could not be converted (a broken image). */
  clipboardUnconvertible: "unconvertible",
  /** The paste keystroke, or a capture, needs a permission the user has not given (hosts that gate them). */
  pastePermission: "paste-permission",
  capturePermission: "capture-permission",
  // Why a selection capture found nothing to capture.
  captureTimedOut: "timed-out",
  captureOwnWindow: "own-window",
  captureNoTarget: "no-target",
  captureNeedsX11: "needs-x11",
  captureSelectionTaken: "selection-taken",
  captureTooLarge: "too-large",
} as const;

/** A host event's failure: its text alone, or {"message": text, "kind": kind}; undefined when it has no text. */
export function hostEventFailure(payload: unknown): { message: string; kind?: string } | undefined {
  if (typeof payload === "string") return { message: payload };
  if (typeof payload !== "object" || payload === null) return undefined;
  const { message } = payload as { message?: unknown };
  if (typeof message !== "string") return undefined;
  const kind = hostErrorKind(payload);
  return kind === undefined ? { message } : { message, kind };
}

/** A failure of this text and kind, as the host's channel rejects it. */
export function hostFailure(text: string, kind: string | undefined): Error {
  const error = new Error(text);
  return kind === undefined ? error : Object.assign(error, { kind });
}
