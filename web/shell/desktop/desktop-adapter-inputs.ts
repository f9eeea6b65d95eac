// What the desktop adapter takes in: the loaders the floors above give it, the
// clipboard, paste and deep-link input it accepts, and the small pure checks of
// that input it shares with the clipboard reader.
import type { CommandBridge } from "./command-bridge";
import { errorResult, okResult, type HostResult, type SourceSnapshot } from "../host/host-contract";

export const CLIPBOARD_READ_TIMEOUT_MS = 1000;
export const CLIPBOARD_READ_TIMEOUT_MESSAGE = "Desktop clipboard read timed out.";
export const DEFAULT_PASTE_ERROR_MESSAGE = "The desktop host could not paste the copied content.";
export const DEEP_LINK_SCHEME = "quillory:";
const MAX_IMAGE_FILE_NAME_LENGTH = 255;

export interface ClipboardReadResult {
  complete: boolean;
  fingerprint: string;
  snapshot: SourceSnapshot | null;
}

/** The settings the adapter reads and writes for host preferences. */
export interface DesktopSettings {
  getStayOnTop(): boolean;
  getPollingInterval(): number;
  getAutomaticUpdates(): boolean;
  setStayOnTop(on: boolean): void;
  setPollingInterval(value: unknown): void;
  setAutomaticUpdates(on: boolean): void;
}

export interface PastePermission {
  ensurePastePermission(): Promise<boolean>;
  handlePastePermissionError(): Promise<void>;
  isPastePermissionDenied(error: unknown): boolean;
}

/** What the adapter loads from the stores and the clipboard reader when it needs them. */
export interface DesktopAdapterLoaders {
  loadBridge: () => Promise<CommandBridge>;
  loadSettings: () => Promise<DesktopSettings>;
  loadPastePermission: () => Promise<PastePermission>;
  readClipboardSnapshot: () => Promise<ClipboardReadResult>;
  readSourceSnapshot: () => Promise<SourceSnapshot | null>;
  /** Where the page raises "language-changed". */
  eventTarget: EventTarget;
}

export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** What withTimeout rejects with when the time runs out: told apart by its class, not its text. */
class TimedOutError extends Error {
  override readonly name = "TimedOutError";
}

/** Settles like the promise, or rejects with a TimedOutError of `message` when the time runs out first. */
export function withTimeout<T>(promise: Promise<T>, milliseconds: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(new TimedOutError(message));
    }, milliseconds);
    promise.then(
      (value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export const isClipboardReadTimeout = (error: unknown): boolean => error instanceof TimedOutError;

interface ClipboardSourceEvent {
  eventId: number;
  fingerprint: string;
}

export function parseClipboardSourceEvent(payload: unknown): ClipboardSourceEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const { eventId, fingerprint } = payload as { eventId?: unknown; fingerprint?: unknown };
  if (typeof eventId !== "number" || !Number.isSafeInteger(eventId) || eventId <= 0) return null;
  if (typeof fingerprint !== "string") return null;
  return { eventId, fingerprint };
}

export function shouldAcknowledgeClipboardSourceDelivery(
  complete: boolean,
  itemGeneration: number,
  currentGeneration: number,
  disposed: boolean,
  eventFingerprint: string | undefined,
  readFingerprint: string,
): boolean {
  return (
    complete && !disposed && itemGeneration === currentGeneration && (eventFingerprint === undefined || eventFingerprint === readFingerprint)
  );
}

// eslint-disable-next-line no-control-regex
const UNSAFE_FILE_NAME_CHARACTERS = /[/\\\u0000-\u001f\u007f]/;

export function validateImageFileName(name: string): HostResult<string> {
  if (
    name.length > MAX_IMAGE_FILE_NAME_LENGTH ||
    name === "." ||
    name === ".." ||
    !name.toLowerCase().endsWith(".png") ||
    UNSAFE_FILE_NAME_CHARACTERS.test(name)
  ) {
    return errorResult("invalid-input", "Suggested image name must be a safe PNG filename.");
  }
  return okResult(name);
}

/** The URL unchanged when it is one of ours, else null. */
export function acceptDeepLink(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    return new URL(url).protocol === DEEP_LINK_SCHEME ? url : null;
  } catch {
    return null;
  }
}
