// Keys of the store file and the shape every persisted state store writes.

export const STORE_FILE = "app-store.json";

export const STORAGE_KEYS = Object.freeze({
  NOTES: "scratchpad-store",
  PROMPTS: "prompts-store-v4",
  SETTINGS: "settings-store",
  AUTH_TOKEN: "quillory-auth-token",
  AUTH_CODE_VERIFIER: "quillory-auth-token-code-verifier",
  SYNC_DEVICE_ID: "quillory.sync.device-id",
  SYNC_DEVICE_USER_ID: "quillory.sync.device-user-id",
  SYNC_LAST_SYNC_AT: "quillory.sync.last-sync-at",
  SYNC_ERROR: "quillory.sync.error",
});

/** Written at once and coordinated per key; every other key is debounced. */
const IMMEDIATE_STORAGE_KEYS: ReadonlySet<string> = new Set([
  "scratchpad-store",
  "dev-scratchpad-store",
  "prompts-store-v4",
  "dev-prompts-store-v4",
]);

export const isImmediateStorageKey = (key: string): boolean => IMMEDIATE_STORAGE_KEYS.has(key);

/** All three persisted stores are at version 0. */
export const PERSISTED_STORE_VERSION = 0;

/** What a persisted state store writes under its key, as JSON text: {"state":{...},"version":0}. */
export interface PersistedStoreEnvelope<S> {
  state: S;
  version: number;
}

export interface TextStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}
