// The page's one backend client, created on first use from the build settings.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { appConfig, type AppConfig } from "../shell/app-config";
import { getHostStorage } from "../shell/host-client";
import { logger } from "../shell/logger";

export const AUTH_STORAGE_KEY = "quillory-auth-token";
const REALTIME_EVENTS_PER_SECOND = 10;

export interface AuthStorage {
  getItem(key: string): Promise<string | null> | string | null;
  setItem(key: string, value: string): Promise<void> | void;
  removeItem(key: string): Promise<void> | void;
}

type BackendSettings = AppConfig["supabase"];

let client: SupabaseClient | null = null;
let authStorage: AuthStorage | null = null;

export function configureAuthStorage(storage: AuthStorage): void {
  if (client !== null) throw new Error("Supabase auth storage must be configured before client initialization.");
  authStorage = storage;
}

export function getSupabaseClient(settings: BackendSettings = appConfig.supabase): SupabaseClient | null {
  if (client !== null) return client;
  const url = settings.url?.trim() ?? "";
  const anonKey = settings.anonKey?.trim() ?? "";
  if (url === "" || anonKey === "") {
    logger.debug("[SUPABASE] Sync not configured (missing URL or public browser key)");
    return null;
  }
  if (!url.startsWith("https://")) {
    logger.error('[SUPABASE] The backend URL must start with "https://"; sync stays off');
    return null;
  }
  try {
    client = createClient(url, anonKey, {
      auth: {
        flowType: "pkce",
        // Refreshed only while there is a session (below): signed out, the
        // client's 30-second ticker would read the store for nothing.
        autoRefreshToken: false,
        persistSession: true,
        detectSessionInUrl: false,
        storageKey: AUTH_STORAGE_KEY,
        storage: authStorage ?? getHostStorage(),
      },
      realtime: { params: { eventsPerSecond: REALTIME_EVENTS_PER_SECOND } },
    });
    const created = client;
    created.auth.onAuthStateChange((_event, session) => {
      // Outside the callback: the client holds its auth lock while it runs.
      setTimeout(() => {
        const change = session === null ? created.auth.stopAutoRefresh() : created.auth.startAutoRefresh();
        change.catch(() => undefined);
      }, 0);
    });
    logger.info("[SUPABASE] Client initialized successfully");
    return client;
  } catch (error) {
    logger.error("[SUPABASE] Failed to initialize client:", error);
    client = null;
    return null;
  }
}

export function requireSupabaseClient(): SupabaseClient {
  const existing = getSupabaseClient();
  if (existing === null) throw new Error("Supabase not configured");
  return existing;
}

/** Forgets the client and the configured storage; for tests. */
export async function resetSupabaseClientForTests(): Promise<void> {
  const previous = client;
  client = null;
  authStorage = null;
  if (previous !== null) {
    previous.auth.stopAutoRefresh().catch(() => undefined);
    await previous.removeAllChannels();
  }
}
