// The user's preferences, persisted under "settings-store", and the names of
// the views they choose between.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist, type PersistOptions, type PersistStorage, type StateStorage } from "zustand/middleware";
import { watchDesktopSaveFailures, type SaveFailureListener } from "../shell/storage/desktop-storage";
import { hostStorage } from "../shell/host/host-client";
import { logger } from "../shell/diagnostics/logger";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { PERSISTED_STORE_VERSION, STORAGE_KEYS } from "../shell/storage/storage-keys";
import { createStoredEnvelopeGuard, type StoredEnvelopeOptions } from "./stored-envelope";

export const VIEWS = Object.freeze({ NOTES: "notes", PROMPTS: "prompts", SETTINGS: "settings" } as const);
export type View = (typeof VIEWS)[keyof typeof VIEWS];

export const THEMES = Object.freeze({ SYSTEM: "system", LIGHT: "light", DARK: "dark" } as const);
export type ThemePreference = (typeof THEMES)[keyof typeof THEMES];

const SETTINGS_DEFAULTS = Object.freeze({
  POLLING_INTERVAL: 2000,
  HIDE_ON_SELECT: true,
  AUTO_PASTE_ON_SELECT: true,
  STAY_ON_TOP: true,
  THEME_PREFERENCE: "system" as ThemePreference,
  TRANSPARENT_BACKGROUND: false,
  AUTOMATIC_UPDATES: true,
});

/** The host clamps its own copy of the interval to the same range. */
export const POLLING_LIMITS = Object.freeze({ MIN_POLLING_INTERVAL: 500, MAX_POLLING_INTERVAL: 50000 });

const SETTINGS_STORAGE_KEY = STORAGE_KEYS.SETTINGS;

export interface SettingsValues {
  pollingInterval: number;
  hideOnSelect: boolean;
  autoPasteOnSelect: boolean;
  stayOnTop: boolean;
  themePreference: ThemePreference;
  language: string;
  transparentBackground: boolean;
  autostartEnabled: boolean;
  automaticUpdates: boolean;
}

// Persisted in exactly this order: the host's start-up read and the page
// share one envelope format.
const SETTINGS_FIELDS = [
  "pollingInterval",
  "hideOnSelect",
  "autoPasteOnSelect",
  "stayOnTop",
  "themePreference",
  "language",
  "transparentBackground",
  "autostartEnabled",
  "automaticUpdates",
] as const satisfies readonly (keyof SettingsValues)[];

export interface SettingsActions {
  setPollingInterval(value: unknown): void;
  setHideOnSelect(on: boolean): void;
  setAutoPasteOnSelect(on: boolean): void;
  setStayOnTop(on: boolean): void;
  setThemePreference(value: unknown): void;
  setLanguage(language: string): void;
  setTransparentBackground(on: boolean): void;
  setAutostartEnabled(on: boolean): void;
  setAutomaticUpdates(on: boolean): void;
}

export type SettingsState = SettingsValues & SettingsActions;

export function defaultSettings(): SettingsValues {
  return {
    pollingInterval: SETTINGS_DEFAULTS.POLLING_INTERVAL,
    hideOnSelect: SETTINGS_DEFAULTS.HIDE_ON_SELECT,
    autoPasteOnSelect: SETTINGS_DEFAULTS.AUTO_PASTE_ON_SELECT,
    stayOnTop: SETTINGS_DEFAULTS.STAY_ON_TOP,
    themePreference: SETTINGS_DEFAULTS.THEME_PREFERENCE,
    language: "en",
    transparentBackground: SETTINGS_DEFAULTS.TRANSPARENT_BACKGROUND,
    autostartEnabled: true,
    automaticUpdates: SETTINGS_DEFAULTS.AUTOMATIC_UPDATES,
  };
}

export function clampPollingInterval(value: unknown): number {
  if (typeof value !== "number" || Number.isNaN(value)) return SETTINGS_DEFAULTS.POLLING_INTERVAL;
  return Math.min(POLLING_LIMITS.MAX_POLLING_INTERVAL, Math.max(POLLING_LIMITS.MIN_POLLING_INTERVAL, value));
}

const isTheme = (value: unknown): value is ThemePreference => value === THEMES.SYSTEM || value === THEMES.LIGHT || value === THEMES.DARK;

export function persistedSettings(state: SettingsValues): SettingsValues {
  const picked = {} as Record<keyof SettingsValues, unknown>;
  for (const field of SETTINGS_FIELDS) picked[field] = state[field];
  return picked as unknown as SettingsValues;
}

// Stored members replace the defaults as stored; only the nine fields are
// taken, so a stray stored member can never shadow a setter.
function mergeStoredSettings(stored: unknown, current: SettingsState): SettingsState {
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return current;
  const merged: Record<string, unknown> = { ...current };
  for (const field of SETTINGS_FIELDS) {
    if (Object.hasOwn(stored, field)) merged[field] = (stored as Record<string, unknown>)[field];
  }
  return merged as unknown as SettingsState;
}

type SettingsStore = StoreApi<SettingsState> & {
  persist: {
    hasHydrated(): boolean;
    onFinishHydration(listener: (state: SettingsState) => void): () => void;
    rehydrate(): Promise<void> | void;
  };
};

/** Why settings changes are not reaching the store file. */
export type SettingsNotSavedCause = "read-failed" | "write-failed";

interface SettingsStoreHandle {
  store: SettingsStore;
  /** Rejects once when hydration failed; the defaults stay in force. */
  hydrationFailure: Promise<never>;
  hydrationFailed(): boolean;
  /**
   * Hands `listener` the first cause of a change that was not saved, once for
   * the page (at once when it came before anyone listened). Answers the unsubscribe.
   */
  watchNotSaved(listener: (cause: SettingsNotSavedCause, error?: unknown) => void): () => void;
}

/** One telling for the page: the first change not saved, to whoever listens first. */
function createNotSavedSignal() {
  type Listener = (cause: SettingsNotSavedCause, error?: unknown) => void;
  const listeners = new Set<Listener>();
  let owed: { cause: SettingsNotSavedCause; error?: unknown } | null = null;
  let told = false;
  const deliver = (cause: SettingsNotSavedCause, error?: unknown) => {
    told = true;
    owed = null;
    for (const listener of [...listeners]) listener(cause, error);
  };
  return {
    raise(cause: SettingsNotSavedCause, error?: unknown): void {
      if (told || owed !== null) return;
      if (listeners.size > 0) deliver(cause, error);
      else owed = { cause, error };
    },
    watch(listener: Listener): () => void {
      listeners.add(listener);
      if (owed !== null) deliver(owed.cause, owed.error);
      return () => void listeners.delete(listener);
    },
  };
}

// Settings hold no checks beyond an object state: the setters and getters
// validate each member.
const acceptAnySettings = (): void => undefined;

/** The host's text storage as the settings store's JSON storage. */
function hostJsonStorage(
  text: StateStorage,
  phase: () => "hydrating" | "hydrated" | "failed",
  notSaved: (cause: SettingsNotSavedCause, error?: unknown) => void,
  unreadable: Omit<StoredEnvelopeOptions, "checkState"> | undefined,
): PersistStorage<SettingsValues> {
  const envelopes = createStoredEnvelopeGuard({ ...unreadable, checkState: acceptAnySettings });
  const writes = envelopes.guard({
    getItem: async (key) => text.getItem(key),
    setItem: async (key, value) => void (await text.setItem(key, value)),
    removeItem: async (key) => void (await text.removeItem(key)),
  });
  const logFailure = (error: unknown) => {
    logger.warn(`[SETTINGS_STORE] Could not save settings: ${toErrorMessage(error)}`);
    notSaved("write-failed", error);
  };
  // Until the stored settings were read, the defaults must not replace
  // them; after a failed read nothing is ever written.
  const writable = (): boolean => {
    const now = phase();
    if (now === "failed") notSaved("read-failed");
    return now === "hydrated";
  };
  return {
    getItem: async (key) => envelopes.read<SettingsValues>(key, await text.getItem(key)),
    setItem: (key, value) => {
      if (writable()) return writes.setItem(key, JSON.stringify(value)).catch(logFailure);
    },
    removeItem: (key) => {
      if (writable()) return writes.removeItem(key).catch(logFailure);
    },
  };
}

export function createSettingsStore(
  text: StateStorage | undefined,
  name: string = SETTINGS_STORAGE_KEY,
  unreadable?: Omit<StoredEnvelopeOptions, "checkState">,
  /** The file's saves that fail after the write was accepted (the debounced save). */
  watchSaveFailures?: (listener: SaveFailureListener) => () => void,
): SettingsStoreHandle {
  let failed = false;
  let store: SettingsStore | null = null;
  const notSaved = createNotSavedSignal();
  const phase = () => (failed ? "failed" : store?.persist.hasHydrated() === true ? "hydrated" : "hydrating");
  let rejectHydration: (error: unknown) => void = () => undefined;
  const hydrationFailure = new Promise<never>((_, reject) => {
    rejectHydration = reject;
  });
  hydrationFailure.catch(() => undefined);

  logger.debug(`[SETTINGS_STORE] Creating settings store with storage key: ${name}`);
  const options: PersistOptions<SettingsState, SettingsValues> = {
    name,
    version: PERSISTED_STORE_VERSION,
    partialize: persistedSettings,
    merge: mergeStoredSettings,
    onRehydrateStorage: () => (_state, error) => {
      if (error !== undefined) {
        logger.error(`[SETTINGS_STORE] Settings store hydration failed: ${toErrorMessage(error)}`);
        if (!failed) {
          failed = true;
          rejectHydration(error);
        }
        return;
      }
      logger.debug(`[SETTINGS_STORE] Settings store hydration complete. Storage key: ${name}`);
    },
  };
  if (text !== undefined) options.storage = hostJsonStorage(text, phase, notSaved.raise, unreadable);
  // A change accepted into memory reaches the file a second later; a save
  // that fails then is told then, not at quit.
  watchSaveFailures?.((error, keys) => {
    if (keys.has(name)) {
      logger.warn(`[SETTINGS_STORE] Could not save settings: ${toErrorMessage(error)}`);
      notSaved.raise("write-failed", error);
    }
  });

  const created = createStore<SettingsState>()(
    persist(
      (set) => ({
        ...defaultSettings(),
        setPollingInterval: (value) => set({ pollingInterval: clampPollingInterval(value) }),
        setHideOnSelect: (on) => set(on ? { hideOnSelect: true } : { hideOnSelect: false, autoPasteOnSelect: false }),
        setAutoPasteOnSelect: (on) => set({ autoPasteOnSelect: on }),
        setStayOnTop: (on) => set({ stayOnTop: on }),
        setThemePreference: (value) => set({ themePreference: isTheme(value) ? value : THEMES.SYSTEM }),
        setLanguage: (language) => set({ language }),
        setTransparentBackground: (on) => set({ transparentBackground: on }),
        setAutostartEnabled: (on) => set({ autostartEnabled: on }),
        setAutomaticUpdates: (on) => set({ automaticUpdates: on }),
      }),
      options,
    ),
  ) as SettingsStore;
  store = created;

  return { store: created, hydrationFailure, hydrationFailed: () => failed, watchNotSaved: notSaved.watch };
}

const settings = createSettingsStore(hostStorage, SETTINGS_STORAGE_KEY, undefined, watchDesktopSaveFailures);

/** The page's one settings store, hydrated from the host when this module first loads. */
export const settingsStore: SettingsStore = settings.store;
export const settingsHydrationFailure: Promise<never> = settings.hydrationFailure;
export const isSettingsHydrationFailed = (): boolean => settings.hydrationFailed();
export const watchSettingsNotSaved = settings.watchNotSaved;

const read = () => settingsStore.getState();

export const getPollingInterval = () => read().pollingInterval;
export const getHideOnSelect = () => read().hideOnSelect;
export const getAutoPasteOnSelect = () => read().autoPasteOnSelect;
export const getStayOnTop = () => read().stayOnTop;
export const getThemePreference = () => read().themePreference;
export const getLanguage = () => read().language;
export const getTransparentBackground = () => read().transparentBackground;
export const getAutostartEnabled = () => read().autostartEnabled;
export const getStayVisibleAfterCopy = () => !read().hideOnSelect;
export const getAutomaticUpdates = (): boolean => {
  const value: unknown = read().automaticUpdates;
  return typeof value === "boolean" ? value : true;
};

export const setPollingInterval = (value: unknown) => read().setPollingInterval(value);
export const setHideOnSelect = (on: boolean) => read().setHideOnSelect(on);
export const setAutoPasteOnSelect = (on: boolean) => read().setAutoPasteOnSelect(on);
export const setStayOnTop = (on: boolean) => read().setStayOnTop(on);
export const setThemePreference = (value: unknown) => read().setThemePreference(value);
export const setLanguage = (language: string) => read().setLanguage(language);
export const setTransparentBackground = (on: boolean) => read().setTransparentBackground(on);
export const setAutostartEnabled = (on: boolean) => read().setAutostartEnabled(on);
export const setAutomaticUpdates = (on: boolean) => read().setAutomaticUpdates(on);

/**
 * Settles once hydration has finished either way: start-up goes on with the
 * defaults after a failure, and nothing is written until a setting changes.
 */
export function whenSettingsReady(): Promise<"hydrated" | "failed"> {
  if (settingsStore.persist.hasHydrated()) return Promise.resolve("hydrated");
  return new Promise((resolve) => {
    const stop = settingsStore.persist.onFinishHydration(() => {
      stop();
      resolve("hydrated");
    });
    settingsHydrationFailure.catch(() => {
      stop();
      resolve("failed");
    });
  });
}
