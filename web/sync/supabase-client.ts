// The page's one backend client, created on first use from the build settings.
import { AuthClient, createClient, type SupabaseClient } from "@supabase/supabase-js";
import { appConfig, type AppConfig } from "../shell/environment/app-config";
import { getHostStorage } from "../shell/host/host-client";
import { logger } from "../shell/diagnostics/logger";
import { guardStoredTexts, storedTextChecks } from "../shell/storage/stored-text-guard";
import { noteRetryAfter } from "./sync-retry";

export const AUTH_STORAGE_KEY = "quillory-auth-token";
// Where the library keeps the PKCE verifier of a sign-in started here.
const CODE_VERIFIER_KEY = `${AUTH_STORAGE_KEY}-code-verifier`;
const LINK_STORAGE_KEY = "quillory-sign-in-link";
const REALTIME_EVENTS_PER_SECOND = 10;

export interface AuthStorage {
  getItem(key: string): Promise<string | null> | string | null;
  setItem(key: string, value: string): Promise<void> | void;
  removeItem(key: string): Promise<void> | void;
}

type BackendSettings = AppConfig["supabase"];

let client: SupabaseClient | null = null;
// The backend the client was made for: a link's grant goes to the same one.
let clientBackend: { url: string; anonKey: string } | null = null;
let authStorage: AuthStorage | null = null;
let guardedAuthStorage: AuthStorage | null = null;

const isSessionRecord = (value: unknown): boolean =>
  value !== null &&
  typeof value === "object" &&
  typeof (value as Record<string, unknown>).access_token === "string" &&
  typeof (value as Record<string, unknown>).refresh_token === "string";

// The session and the verifier as the library stores them (JSON): one it
// cannot read it would drop or replace, so it is kept aside first.
const AUTH_STORAGE_CHECKS = Object.freeze({
  [AUTH_STORAGE_KEY]: storedTextChecks.json(isSessionRecord, "a session record"),
  [CODE_VERIFIER_KEY]: storedTextChecks.json((value) => typeof value === "string", "a PKCE verifier"),
});

function sessionStorage(): AuthStorage {
  guardedAuthStorage ??= guardStoredTexts(authStorage ?? getHostStorage(), AUTH_STORAGE_CHECKS);
  return guardedAuthStorage;
}

export function configureAuthStorage(storage: AuthStorage): void {
  if (client !== null) throw new Error("Supabase auth storage must be configured before client initialization.");
  authStorage = storage;
  guardedAuthStorage = null;
}

// Looked up at each call, so a fetch installed later (a test's) is the one used.
async function fetchNotingRetryAfter(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const response = await globalThis.fetch(input, init);
  noteRetryAfter(response);
  return response;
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
        storage: sessionStorage(),
      },
      realtime: { params: { eventsPerSecond: REALTIME_EVENTS_PER_SECOND } },
      global: { fetch: fetchNotingRetryAfter },
    });
    clientBackend = { url, anonKey };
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

/** What a sign-in link is checked with before its session is adopted. */
export type SignInLinkClient = Pick<LinkAuthClient, "verifyOtp" | "exchangeCodeForSession" | "setSession">;
type LinkAuthClient = InstanceType<typeof AuthClient>;

export interface SignInLinkOptions {
  /** Hands over the verifier of the sign-in started here: only for the code that completes it. */
  withCodeVerifier?: boolean;
}

let linkClient: { client: LinkAuthClient; memory: Map<string, string> } | null = null;
let linkTurn: Promise<unknown> = Promise.resolve();

function makeLinkClient(url: string, anonKey: string): { client: LinkAuthClient; memory: Map<string, string> } {
  const memory = new Map<string, string>();
  const client = new AuthClient({
    url: `${url}/auth/v1`,
    headers: { apikey: anonKey, Authorization: `Bearer ${anonKey}` },
    storageKey: LINK_STORAGE_KEY,
    storage: {
      getItem: (key) => memory.get(key) ?? null,
      setItem: (key, value) => void memory.set(key, value),
      removeItem: (key) => void memory.delete(key),
    },
    persistSession: true,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    flowType: "pkce",
  });
  return { client, memory };
}

/**
 * Runs a link's grant (a one-time token, a PKCE code, fragment tokens) on a
 * second auth client that keeps what it is given in memory only: the session
 * can be looked at, and asked about, before the page's client adopts
 * anything, and a token the backend turns down clears nothing stored. Only a
 * code claimed as the sign-in started here gets that sign-in's verifier; the
 * stored verifier stays until the sign-in ends, so a bogus code cannot end
 * the sign-in in progress. One grant at a time; answers null when no backend
 * is configured.
 */
export function withSignInLinkClient<T>(
  task: (client: SignInLinkClient) => Promise<T>,
  options: SignInLinkOptions = {},
  settings: BackendSettings = appConfig.supabase,
): Promise<T | null> {
  const run = linkTurn.then(async () => {
    if (getSupabaseClient(settings) === null || clientBackend === null) return null;
    linkClient ??= makeLinkClient(clientBackend.url, clientBackend.anonKey);
    const { client, memory } = linkClient;
    // Its start reads the (empty) storage: the grant's own state goes in after it.
    await client.initialize();
    memory.clear();
    if (options.withCodeVerifier === true) {
      const verifier = await sessionStorage().getItem(CODE_VERIFIER_KEY);
      if (typeof verifier === "string" && verifier !== "") memory.set(`${LINK_STORAGE_KEY}-code-verifier`, verifier);
    }
    try {
      return await task(client);
    } finally {
      memory.clear();
    }
  });
  linkTurn = run.catch(() => undefined);
  return run;
}

/** The sign-in started here has ended (completed, refused or timed out): its verifier goes with it. */
export async function forgetCodeVerifier(): Promise<void> {
  await sessionStorage().removeItem(CODE_VERIFIER_KEY);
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
  clientBackend = null;
  authStorage = null;
  guardedAuthStorage = null;
  linkClient = null;
  if (previous !== null) {
    previous.auth.stopAutoRefresh().catch(() => undefined);
    await previous.removeAllChannels();
  }
}
