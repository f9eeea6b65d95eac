// Storage over the host's store file. For now every write is saved at once;
// the per-key coordination and the debounced save replace this later.
import { isDesktopHost, loadStore, type HostStore } from "../shell/host-bindings";

export const STORE_FILE = "app-store.json";

export interface TextStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

let opened: Promise<HostStore> | null = null;

function openStore(): Promise<HostStore> {
  if (opened === null) {
    const attempt = loadStore(STORE_FILE, { defaults: {}, autoSave: false });
    opened = attempt;
    // A failed open is forgotten so the next access tries again.
    attempt.catch(() => {
      if (opened === attempt) opened = null;
    });
  }
  return opened;
}

const browserStorage: TextStorage = {
  getItem: async (key) => window.localStorage.getItem(key),
  setItem: async (key, value) => window.localStorage.setItem(key, value),
  removeItem: async (key) => window.localStorage.removeItem(key),
};

const desktopStorage: TextStorage = {
  async getItem(key) {
    const value = await (await openStore()).get<unknown>(key);
    return typeof value === "string" ? value : null;
  },
  async setItem(key, value) {
    const store = await openStore();
    await store.set(key, value);
    await store.save();
  },
  async removeItem(key) {
    const store = await openStore();
    await store.delete(key);
    await store.save();
  },
};

export function createSupabaseStorage(): TextStorage {
  return isDesktopHost() ? desktopStorage : browserStorage;
}

export async function flushDesktopStorage(): Promise<void> {
  if (!isDesktopHost() || opened === null) return;
  await (await opened).save();
}
