// The page's storage over the host's store file. Notes and prompts are written
// at once and ordered per key; every other key is set in memory and saved by
// one debounced save. Log lines name keys only: values can hold session tokens.
// What cannot be read is never overwritten: a value that is not text is kept
// under a dated key before its key is first written, and a store file the host
// cannot read leaves the page working in memory for its life.
import { hostLog, isDesktopHost, loadStore } from "../host-bindings";
import { hostErrorKind } from "../host/host-error";
import { createKeyedWriteChain } from "./keyed-write-chain";
import { isImmediateStorageKey, STORE_FILE, type TextStorage } from "./storage-keys";
import {
  describeStoredType,
  isUnreadableStoreFileError,
  logStorageError,
  recordStorageProblem,
  unreadableAsideKey,
  type StorageProblem,
} from "./storage-problems";
import { singleFlight } from "../async/single-flight";

export { STORE_FILE, type TextStorage };

export const STORAGE_SAVE_DEBOUNCE_MS = 1000;

/** What the storage needs of an opened store file. */
export interface StoreFileHandle {
  get(key: string): Promise<unknown>;
  /** `whole`: sent as the whole value, never as a change of the one held. */
  set(key: string, value: unknown, options?: { whole?: boolean }): Promise<void>;
  delete(key: string): Promise<boolean>;
  /** With `keys`, fails only when a value of those keys could not be written (a sealed one without its key). */
  save(keys?: readonly string[]): Promise<void>;
}

type Write = () => Promise<void>;

const UNKNOWN = Symbol("unknown");

// A long text is never compared with the last one persisted: both may be
// joined of parts (the Notes' texts), and comparing two such texts of one
// length joins each into a copy of hundreds of MB. Its writer skips a write
// that would change nothing.
const COMPARED_TEXT_MAX = 1 << 20;

function samePersisted(last: string | null | undefined, value: string | null): boolean {
  if (last === undefined || last === null || value === null) return last === value;
  return last.length === value.length && value.length < COMPARED_TEXT_MAX && last === value;
}

/** Orders the writes of each immediate key and remembers their failures. */
class PersistCoordinator {
  readonly #writes = createKeyedWriteChain({ order: "per-key" });
  // A key missing here has an unknown stored value.
  readonly #lastPersisted = new Map<string, string | null | typeof UNKNOWN>();
  // Insertion order is the order in which keys first failed.
  readonly #errors = new Map<string, unknown>();

  seed(key: string, value: string | null): void {
    // A read during a write in flight says nothing about what that write left.
    if (!this.#writes.isBusy(key)) this.#lastPersisted.set(key, value);
  }

  persist(key: string, value: string | null, write: Write): Promise<boolean> {
    if (!isImmediateStorageKey(key)) {
      return Promise.reject(new Error(`Persist coordinator received non-immediate key: ${key}`));
    }
    let written = false;
    const run = async () => {
      const last = this.#lastPersisted.has(key) ? this.#lastPersisted.get(key) : UNKNOWN;
      if (last !== UNKNOWN && samePersisted(last, value)) return;
      try {
        await write();
      } catch (error) {
        this.#errors.set(key, error);
        // The failed write may have reached the component's memory, or not:
        // the next write of this key must run whatever its value.
        this.#lastPersisted.set(key, UNKNOWN);
        throw error;
      }
      this.#lastPersisted.set(key, value);
      this.#errors.delete(key);
      written = true;
    };
    return this.#writes.write(key, run).then(() => written);
  }

  async flush(): Promise<void> {
    await this.#writes.settled();
    const first = this.#errors.values().next();
    if (first.done !== true) throw first.value;
  }

  /** The texts the host holds for each key, as far as this page knows. */
  heldTexts(): Map<string, string> {
    const held = new Map<string, string>();
    for (const [key, value] of this.#lastPersisted) if (typeof value === "string") held.set(key, value);
    return held;
  }

  async retryFailedWrites(): Promise<void> {
    await Promise.all(this.#writes.retryFailed().map((retry) => retry.catch(() => false)));
    await this.flush();
  }
}

interface DesktopStorageOptions {
  isDesktop?: () => boolean;
  openStore?: () => Promise<StoreFileHandle>;
  local?: () => Pick<Storage, "getItem" | "setItem" | "removeItem">;
  log?: (message: string) => void;
  /** Error lines: what could not be read. */
  logError?: (message: string) => void;
  report?: (problem: StorageProblem) => void;
  now?: () => Date;
}

/** A save of the debounced keys that failed: the error, and the keys whose latest values it did not bring to the file. */
export type SaveFailureListener = (error: unknown, keys: ReadonlySet<string>) => void;

interface DesktopStorage {
  adapter: TextStorage;
  flush(): Promise<void>;
  coordinator: PersistCoordinator;
  /** Hears every failed save of the debounced keys when it happens; answers the unsubscribe. */
  watchSaveFailures(listener: SaveFailureListener): () => void;
}

function openHostStoreFile(): Promise<StoreFileHandle> {
  return loadStore(STORE_FILE, { defaults: {}, autoSave: false });
}

function logToHost(message: string): void {
  if (isDesktopHost()) void hostLog.debug(message).catch(() => undefined);
  else console.debug(message);
}

/** The store file while the host's own cannot be read: memory only, and nothing ever saved. */
function memoryStoreFile(): StoreFileHandle {
  const memory = new Map<string, unknown>();
  return {
    get: async (key) => memory.get(key),
    set: async (key, value) => void memory.set(key, value),
    delete: async (key) => memory.delete(key),
    save: async () => undefined,
  };
}

const isStoredText = (raw: unknown): boolean => raw === undefined || raw === null || typeof raw === "string";

export function createDesktopStorage(options: DesktopStorageOptions = {}): DesktopStorage {
  const isDesktop = options.isDesktop ?? isDesktopHost;
  const open = options.openStore ?? openHostStoreFile;
  const local = options.local ?? (() => window.localStorage);
  const log = options.log ?? logToHost;
  const logError = options.logError ?? logStorageError;
  const report = options.report ?? recordStorageProblem;
  const now = options.now ?? (() => new Date());
  const coordinator = new PersistCoordinator();

  // A failed open is forgotten so the next access tries again.
  const opening = singleFlight(() =>
    open().catch((error: unknown) => {
      if (!isUnreadableStoreFileError(error)) throw error;
      // The stores hydrate from nothing now: writing the file later would
      // replace what it holds, so this page never opens it again.
      const detail = error instanceof Error ? error.message : String(error);
      logError(`[STORAGE] Store file unreadable, keeping changes in memory only: ${detail}`);
      report({ kind: "unreadable-file", detail, ...(hostErrorKind(error) === "too-large" ? { tooLarge: true } : {}) });
      return memoryStoreFile();
    }),
  );
  const openStore = (): Promise<StoreFileHandle> => opening.run();

  // Keys whose stored value was looked at, and the unreadable ones still to be
  // kept aside before their key is written.
  const inspected = new Set<string>();
  const unreadable = new Map<string, { raw: unknown; asideKey: string }>();

  const inspect = (key: string, raw: unknown): string | null => {
    if (!inspected.has(key)) {
      inspected.add(key);
      if (!isStoredText(raw)) {
        const asideKey = unreadableAsideKey(key, now());
        const detail = `${key} holds ${describeStoredType(raw)}, not text`;
        unreadable.set(key, { raw, asideKey });
        logError(`[STORAGE] Unreadable value, read as absent and kept as ${asideKey}: ${detail}`);
        report({ kind: "unreadable-value", key, asideKey, detail, reason: "not-text" });
      }
    }
    return typeof raw === "string" && !unreadable.has(key) ? raw : null;
  };

  // Runs before any change of `key` reaches the component's memory.
  const keepUnreadableAside = async (store: StoreFileHandle, key: string): Promise<void> => {
    if (!inspected.has(key)) inspect(key, await store.get(key));
    const entry = unreadable.get(key);
    if (entry === undefined) return;
    await store.set(entry.asideKey, entry.raw);
    // From here every save of the file carries the kept value.
    unreadable.delete(key);
  };

  // Writes still on their way to the host. A flush waits for them, so a value
  // set just before a quit is in the saved file.
  const writing = new Set<Promise<unknown>>();
  const track = <T>(op: Promise<T>): Promise<T> => {
    writing.add(op);
    const done = () => writing.delete(op);
    op.then(done, done);
    return op;
  };

  // A save that finds the bytes the host holds a text in changed (another
  // program wrote the store file under them) is answered by sending the
  // texts this page holds whole, then saving again.
  const saveHolding = async (store: StoreFileHandle, keys: readonly string[] | undefined, current?: [string, string]): Promise<void> => {
    try {
      await store.save(keys);
    } catch (error) {
      if (hostErrorKind(error) !== "source-changed") throw error;
      logError(
        `[STORAGE] The store file changed under the host; sending what the page holds: ${error instanceof Error ? error.message : String(error)}`,
      );
      const held = coordinator.heldTexts();
      if (current !== undefined) held.set(current[0], current[1]);
      for (const [key, value] of held) await store.set(key, value, { whole: true });
      await store.save(keys);
    }
  };

  let remembered: StoreFileHandle | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let timerSave: Promise<void> | null = null;
  // The debounced keys set since the last save that reached the file.
  let owedKeys = new Set<string>();
  const saveFailureListeners = new Set<SaveFailureListener>();

  const saveRemembered = async (): Promise<void> => {
    const store = remembered;
    remembered = null;
    if (store === null) return;
    const saving = owedKeys;
    owedKeys = new Set();
    try {
      await saveHolding(store, undefined);
    } catch (error) {
      // Keep it owed: the next flush saves again and reports the failure.
      remembered ??= store;
      for (const key of saving) owedKeys.add(key);
      throw error;
    }
  };

  const scheduleSave = (store: StoreFileHandle): void => {
    remembered = store;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      // Nobody waits for this save: its listeners are told now, and the next
      // flush saves again (a flush's own failure goes to its caller).
      const save = saveRemembered().catch((error: unknown) => {
        logError(`[STORAGE] Debounced save failed: ${error instanceof Error ? error.message : String(error)}`);
        for (const listener of [...saveFailureListeners]) listener(error, new Set(owedKeys));
      });
      timerSave = save;
      void save.finally(() => {
        if (timerSave === save) timerSave = null;
      });
    }, STORAGE_SAVE_DEBOUNCE_MS);
  };

  const adapter: TextStorage = {
    async getItem(key) {
      if (!isDesktop()) return local().getItem(key);
      const raw = await (await openStore()).get(key);
      const value = inspect(key, raw);
      if (isImmediateStorageKey(key)) coordinator.seed(key, value);
      log(`[STORAGE] getItem(${key}): ${value === null ? "null" : "found"}`);
      return value;
    },
    async setItem(key, value) {
      if (!isDesktop()) {
        local().setItem(key, value);
        return;
      }
      await track(writeItem(key, value));
    },
    async removeItem(key) {
      if (!isDesktop()) {
        local().removeItem(key);
        return;
      }
      await track(removeHostItem(key));
    },
  };

  async function writeItem(key: string, value: string): Promise<void> {
    const store = await openStore();
    if (isImmediateStorageKey(key)) {
      const written = await coordinator.persist(key, value, async () => {
        await keepUnreadableAside(store, key);
        await store.set(key, value);
        await saveHolding(store, [key], [key, value]);
      });
      log(`[STORAGE] setItem(${key}): ${written ? "persisted" : "unchanged"}`);
      return;
    }
    await keepUnreadableAside(store, key);
    await store.set(key, value);
    owedKeys.add(key);
    scheduleSave(store);
    log(`[STORAGE] setItem(${key}): persisted`);
  }

  async function removeHostItem(key: string): Promise<void> {
    const store = await openStore();
    const remove = async () => {
      await keepUnreadableAside(store, key);
      await store.delete(key);
      // An immediate key answers for itself; any other removal saves for every key.
      await saveHolding(store, isImmediateStorageKey(key) ? [key] : undefined);
    };
    // A key already absent, as last persisted, is not written again.
    const removed = isImmediateStorageKey(key) ? await coordinator.persist(key, null, remove) : (await remove(), true);
    log(`[STORAGE] removeItem(${key}): ${removed ? "deleted" : "unchanged"}`);
  }

  const flush = async (): Promise<void> => {
    if (!isDesktop()) return;
    while (writing.size > 0) await Promise.allSettled([...writing]);
    // A failed write still owed is tried again here, so a flush repeated
    // after the disk recovered lands it instead of reporting it forever.
    await coordinator.retryFailedWrites();
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    // A timer save still running may fail and leave the store owed again.
    if (timerSave !== null) await timerSave;
    await saveRemembered();
  };

  const watchSaveFailures = (listener: SaveFailureListener): (() => void) => {
    saveFailureListeners.add(listener);
    return () => void saveFailureListeners.delete(listener);
  };

  return { adapter, flush, coordinator, watchSaveFailures };
}

const pageStorage = createDesktopStorage();

/** The page's one storage adapter. */
export const desktopStorageAdapter: TextStorage = pageStorage.adapter;

export function createSupabaseStorage(): TextStorage {
  return desktopStorageAdapter;
}

/** Makes every accepted write durable; rejects with the first recorded failure. */
export function flushDesktopStorage(): Promise<void> {
  return pageStorage.flush();
}

/** Hears each failed save of the page's debounced keys (settings, session, sync state) when it happens. */
export function watchDesktopSaveFailures(listener: SaveFailureListener): () => void {
  return pageStorage.watchSaveFailures(listener);
}
