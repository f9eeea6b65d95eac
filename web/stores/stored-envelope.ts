// Reading a persisted store envelope without ever losing what it held. A
// stored value this version cannot read (not JSON, another version, a state
// that fails its checks) loads as nothing, is reported, and is copied to a
// dated key before the first write of its key replaces it.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { PERSISTED_STORE_VERSION, type PersistedStoreEnvelope, type TextStorage } from "../shell/storage/storage-keys";
import {
  logStorageError,
  recordStorageProblem,
  unreadableAsideKey,
  type StorageProblem,
  type UnreadableReason,
} from "../shell/storage/storage-problems";
import { parseSharingStrings } from "./shared-json";

export interface StoredEnvelopeOptions {
  /** Throws, with the reason, when a stored state is not one this version can use. */
  checkState(state: Record<string, unknown>): void;
  now?: () => Date;
  report?: (problem: StorageProblem) => void;
  logError?: (message: string) => void;
}

export interface StoredEnvelopeGuard {
  /** The stored envelope, or null when the key holds nothing this version can read. */
  read<S>(key: string, text: string | null): PersistedStoreEnvelope<S> | null;
  /** `storage` whose writes of a key first keep that key's unreadable value aside. */
  guard(storage: TextStorage): TextStorage;
}

const isPlainObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

function describeEnvelope(value: unknown): string {
  if (value === null) return "JSON null";
  if (Array.isArray(value)) return "a JSON array";
  return `a JSON ${typeof value}`;
}

interface EnvelopeProblem {
  reason: UnreadableReason;
  /** For the log: the kind of failure in words, never the stored text. */
  detail: string;
}

/**
 * This version's envelope in `text`, or why it is not one. Parsed once, its
 * images' data URLs left in the text: a store of images is hundreds of MB.
 */
function readEnvelope(
  text: string,
  checkState: (state: Record<string, unknown>) => void,
): { envelope: Record<string, unknown> } | { problem: EnvelopeProblem } {
  let envelope: unknown;
  try {
    envelope = parseSharingStrings(text);
  } catch {
    // The parser's message quotes the stored text: a Note's words or a token.
    return { problem: { reason: "not-json", detail: "not JSON" } };
  }
  if (!isPlainObject(envelope)) return { problem: { reason: "not-envelope", detail: `${describeEnvelope(envelope)}, not a stored state` } };
  const version = envelope.version;
  if (version !== undefined && version !== PERSISTED_STORE_VERSION) {
    const stored = typeof version === "number" ? `version ${version}` : `a version that is ${describeEnvelope(version)}`;
    return { problem: { reason: "other-version", detail: `${stored}, this version reads ${PERSISTED_STORE_VERSION}` } };
  }
  if (!isPlainObject(envelope.state)) {
    return { problem: { reason: "not-envelope", detail: `a state that is ${describeEnvelope(envelope.state)}, not an object` } };
  }
  try {
    checkState(envelope.state);
  } catch (error) {
    return { problem: { reason: "fails-checks", detail: toErrorMessage(error) } };
  }
  return { envelope };
}

export function createStoredEnvelopeGuard(options: StoredEnvelopeOptions): StoredEnvelopeGuard {
  const now = options.now ?? (() => new Date());
  const report = options.report ?? recordStorageProblem;
  const logError = options.logError ?? logStorageError;
  // Unreadable values still to be copied, and those already copied, per key.
  const pending = new Map<string, { raw: string; asideKey: string }>();
  const keptAside = new Map<string, string>();

  const read = <S>(key: string, text: string | null): PersistedStoreEnvelope<S> | null => {
    if (text === null) return null;
    const read = readEnvelope(text, options.checkState);
    if ("envelope" in read) return read.envelope as unknown as PersistedStoreEnvelope<S>;
    const { problem } = read;
    if (pending.get(key)?.raw === text || keptAside.get(key) === text) return null;
    const asideKey = unreadableAsideKey(key, now());
    const detail = `${key} holds ${problem.detail}`;
    pending.set(key, { raw: text, asideKey });
    logError(`[STORAGE] Unreadable value, read as absent and kept as ${asideKey}: ${detail}`);
    report({ kind: "unreadable-value", key, asideKey, detail, reason: problem.reason });
    return null;
  };

  const keepAside = async (storage: TextStorage, key: string): Promise<void> => {
    const entry = pending.get(key);
    if (entry === undefined) return;
    await storage.setItem(entry.asideKey, entry.raw);
    if (pending.get(key) === entry) pending.delete(key);
    keptAside.set(key, entry.raw);
  };

  const guard = (storage: TextStorage): TextStorage => ({
    getItem: (key) => storage.getItem(key),
    async setItem(key, value) {
      await keepAside(storage, key);
      await storage.setItem(key, value);
    },
    async removeItem(key) {
      await keepAside(storage, key);
      await storage.removeItem(key);
    },
  });

  return { read, guard };
}
