// Keys holding a small text of a known form (a session record, an id, a JSON
// number). A stored text that is not of its key's form reads as absent, is
// reported, and is copied to a dated key before the key is first written or
// removed: what the page cannot read, it never overwrites.
import { logStorageError, recordStorageProblem, unreadableAsideKey, type StorageProblem } from "./storage-problems";

export interface GuardedTextStorage {
  getItem(key: string): Promise<string | null> | string | null;
  setItem(key: string, value: string): Promise<void> | void;
  removeItem(key: string): Promise<void> | void;
}

/** Why a stored text is not of its key's form (a kind of failure, never the value), or null when it is. */
type StoredTextCheck = (text: string) => string | null;

interface StoredTextGuardOptions {
  now?: () => Date;
  report?: (problem: StorageProblem) => void;
  logError?: (message: string) => void;
}

export function guardStoredTexts(
  storage: GuardedTextStorage,
  checks: Readonly<Record<string, StoredTextCheck>>,
  options: StoredTextGuardOptions = {},
): GuardedTextStorage {
  const now = options.now ?? (() => new Date());
  const report = options.report ?? recordStorageProblem;
  const logError = options.logError ?? logStorageError;
  const inspected = new Set<string>();
  const unreadable = new Map<string, { raw: string; asideKey: string }>();
  const guarded = (key: string): boolean => Object.hasOwn(checks, key);

  const inspect = (key: string, raw: string | null): string | null => {
    if (!inspected.has(key)) {
      inspected.add(key);
      const problem = raw === null ? null : checks[key]!(raw);
      if (raw !== null && problem !== null) {
        const asideKey = unreadableAsideKey(key, now());
        const detail = `${key} holds ${problem}`;
        unreadable.set(key, { raw, asideKey });
        logError(`[STORAGE] Unreadable value, read as absent and kept as ${asideKey}: ${detail}`);
        report({ kind: "unreadable-value", key, asideKey, detail });
      }
    }
    return unreadable.has(key) ? null : raw;
  };

  // Before the first change of a key: look at what it holds, and keep an unreadable text aside.
  const keepAside = async (key: string): Promise<void> => {
    if (!inspected.has(key)) inspect(key, await storage.getItem(key));
    const entry = unreadable.get(key);
    if (entry === undefined) return;
    await storage.setItem(entry.asideKey, entry.raw);
    unreadable.delete(key);
  };

  return {
    async getItem(key) {
      const raw = await storage.getItem(key);
      return guarded(key) ? inspect(key, raw) : raw;
    },
    async setItem(key, value) {
      if (guarded(key)) await keepAside(key);
      await storage.setItem(key, value);
    },
    async removeItem(key) {
      if (guarded(key)) await keepAside(key);
      await storage.removeItem(key);
    },
  };
}

/** The forms the checks name. */
export const storedTextChecks = Object.freeze({
  json(accept: (value: unknown) => boolean, what: string): StoredTextCheck {
    return (text) => {
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        return "text that is not JSON";
      }
      return accept(value) ? null : `JSON that is not ${what}`;
    };
  },
  pattern(form: RegExp, what: string): StoredTextCheck {
    return (text) => (form.test(text) ? null : `text that is not ${what}`);
  },
});
