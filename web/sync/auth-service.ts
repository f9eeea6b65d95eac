// The account service: follows the backend's authentication events, adopts
// sessions through the execution boundary, starts provider sign-in through the
// host and signs out.
import type { AuthChangeEvent, AuthError, Session, SupabaseClient, User } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import type { AuthProvider } from "../shell/host/host-contract";
import { requestHostCapability } from "../shell/host/host-runtime";
import { logger } from "../shell/diagnostics/logger";
import {
  adoptAccountUser,
  announceAuthEvent,
  captureAccountLease,
  clearAccount,
  getAccountGeneration,
  getCachedAuthState,
  isAuthEventCurrent,
  runInExecutionBoundary,
  type AccountLease,
  type AccountUser,
  type CachedAuthState,
} from "./account-state";
import { OAUTH_REDIRECT_URL, validateAuthTokens, type AuthLinkErrorType } from "./auth-links";
import { forgetCodeVerifier, getSupabaseClient, requireSupabaseClient } from "./supabase-client";

type AuthStateListener = (user: AccountUser | null) => void | Promise<void>;

/** A token pair refused before it reached the backend. */
class AuthLinkError extends Error {
  constructor(
    readonly type: AuthLinkErrorType,
    message: string,
  ) {
    super(message);
    this.name = "AuthLinkError";
  }
}

// A callback code completes a browser sign-in started here only while it may
// still come back; past this the user starts again.
export const PROVIDER_SIGN_IN_WINDOW_MS = 10 * 60 * 1000;
// The library may refresh an expired session before its first event; a hung
// network must not hold the app's start-up. The event is still handled later.
export const INITIAL_SESSION_WAIT_MS = 15000;

let listener: AuthStateListener | null = null;
let shutDown = false;
let subscription: { unsubscribe(): void } | null = null;
let releaseInitialize: (() => void) | null = null;
interface ProviderSignIn {
  startedAt: number;
  expiry: ReturnType<typeof setTimeout>;
}
let providerSignIn: ProviderSignIn | null = null;

function toAccountUser(user: User): AccountUser {
  return { id: user.id, email: user.email ?? null, created_at: user.created_at ?? null };
}

async function notifyListener(user: AccountUser | null): Promise<void> {
  await listener?.(user);
}

function runLocalTeardown(teardownGeneration: number): Promise<void> {
  if (teardownGeneration !== getAccountGeneration()) return Promise.resolve();
  return runInExecutionBoundary(() => {
    if (teardownGeneration === getAccountGeneration()) clearAccount();
  });
}

// Kept synchronous: the library awaits its subscribers, and the adoption may
// wait behind boundary work that itself calls the library.
function handleAuthEvent(event: AuthChangeEvent, session: Session | null): void {
  const userId = session?.user?.id ?? null;
  const wasCurrentUser = userId !== null && getCachedAuthState().userId === userId;
  const eventGeneration = announceAuthEvent(userId);
  if (shutDown) {
    releaseInitialize?.();
    return;
  }
  logger.info(`[AUTH] Auth state changed: ${event}`);
  const current = () => !shutDown && isAuthEventCurrent(eventGeneration, userId);

  if (event === "INITIAL_SESSION") {
    const handled =
      session !== null
        ? runInExecutionBoundary(async () => {
            if (!current()) return;
            const user = toAccountUser(session.user);
            adoptAccountUser(user);
            await notifyListener(user);
          }).catch((error: unknown) =>
            logger.error(wasCurrentUser ? "[AUTH] Failed to initialize current session:" : "[AUTH] Failed to initialize session:", error),
          )
        : runInExecutionBoundary(() => {
            if (current()) adoptAccountUser(null);
          }).catch((error: unknown) => logger.error("[AUTH] Failed to clear the initial session:", error));
    void handled.finally(() => releaseInitialize?.());
    return;
  }

  if (event === "SIGNED_OUT") {
    void runInExecutionBoundary(async () => {
      if (!current()) return;
      adoptAccountUser(null);
      await notifyListener(null);
    })
      .catch((error: unknown) => logger.error("[AUTH] Failed to handle sign-out:", error))
      // The event's own generation: a sign-in landing meanwhile must not be wiped.
      .then(() => runLocalTeardown(eventGeneration))
      .catch((error: unknown) => logger.error("[AUTH] Local sign-out teardown failed:", error));
    return;
  }

  if (session === null) return;
  const user = toAccountUser(session.user);
  if (event === "TOKEN_REFRESHED" && wasCurrentUser) {
    adoptAccountUser(user);
    notifyListener(user).catch((error: unknown) => logger.error("[AUTH] Failed to handle session:", error));
    return;
  }
  void runInExecutionBoundary(async () => {
    if (!current()) return;
    adoptAccountUser(user);
    await notifyListener(user);
  }).catch((error: unknown) => logger.error("[AUTH] Failed to handle session:", error));
}

/** Claim of the provider sign-in in progress; a failed use gives it back. */
export interface ProviderSignInClaim {
  release(): void;
}

const signInExpired = (signIn: ProviderSignIn, now: number): boolean =>
  now - signIn.startedAt > PROVIDER_SIGN_IN_WINDOW_MS || now < signIn.startedAt;

function clearProviderSignIn(): void {
  if (providerSignIn !== null) clearTimeout(providerSignIn.expiry);
  providerSignIn = null;
}

function beginProviderSignIn(): void {
  clearProviderSignIn();
  const signIn: ProviderSignIn = {
    startedAt: Date.now(),
    expiry: setTimeout(() => {
      if (providerSignIn === signIn) void endProviderSignIn();
    }, PROVIDER_SIGN_IN_WINDOW_MS),
  };
  providerSignIn = signIn;
}

/**
 * A callback code completes the provider sign-in started here only while it
 * is in progress, and one code at a time; any other link's session is adopted
 * only after the user's yes (the deep-link handler asks). An expired sign-in
 * ends here, its verifier with it.
 */
export function claimProviderSignIn(now: number = Date.now()): ProviderSignInClaim | null {
  const claimed = providerSignIn;
  if (claimed === null) return null;
  if (signInExpired(claimed, now)) {
    void endProviderSignIn();
    return null;
  }
  providerSignIn = null;
  return {
    release: () => {
      if (providerSignIn !== null || shutDown) return;
      providerSignIn = claimed;
      if (signInExpired(claimed, Date.now())) void endProviderSignIn();
    },
  };
}

/**
 * The sign-in in progress has ended (completed, timed out or given up): its
 * verifier goes too, since without a sign-in in progress it could only
 * complete someone else's code.
 */
export async function endProviderSignIn(): Promise<void> {
  clearProviderSignIn();
  await forgetCodeVerifier().catch((error: unknown) => logger.warn(`[AUTH] Could not forget the PKCE verifier: ${toErrorMessage(error)}`));
}

export async function completeOAuthCallback(client: SupabaseClient, url: string): Promise<void> {
  const parsed = new URL(url);
  const code = parsed.searchParams.get("code");
  if (code !== null && code !== "") {
    const { error } = await client.auth.exchangeCodeForSession(code);
    if (error) throw error;
    return;
  }
  const fragment = new URLSearchParams(parsed.hash.replace(/^#/, ""));
  const accessToken = fragment.get("access_token");
  const refreshToken = fragment.get("refresh_token");
  if (!accessToken || !refreshToken) throw new Error("No auth code or tokens in OAuth callback URL");
  const { error } = await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
  if (error) throw error;
}

async function openWebSignIn(provider: AuthProvider): Promise<void> {
  const client = requireSupabaseClient();
  const { data, error } = await client.auth.signInWithOAuth({
    provider,
    options: { redirectTo: OAUTH_REDIRECT_URL, skipBrowserRedirect: true },
  });
  if (error) throw error;
  if (!data?.url) throw new Error("No OAuth URL returned");
  // Set before the browser opens: its callback can arrive before the answer.
  beginProviderSignIn();
  let proof;
  try {
    proof = await requestHostCapability({
      type: "auth.authorize",
      challenge: { provider, authorizationUrl: data.url, callbackUrl: OAUTH_REDIRECT_URL },
    });
  } catch (requestError) {
    void endProviderSignIn();
    throw requestError;
  }
  if (proof.kind === "pending") return;
  clearProviderSignIn();
  if (proof.kind === "callback-url") {
    await completeOAuthCallback(client, proof.url);
    return;
  }
  const { error: idTokenError } = await client.auth.signInWithIdToken({ provider, token: proof.token });
  if (idTokenError) throw idTokenError;
}

interface SessionResult {
  user: User | null;
  session: Session | null;
  error: AuthError | AuthLinkError | null;
}

export const AuthService = Object.freeze({
  async initialize(): Promise<void> {
    shutDown = false;
    const client = getSupabaseClient();
    if (client === null) return;
    // No sign-in is in progress at start: a verifier left by an earlier run goes.
    // Not awaited (the store has no deadline); a sign-in's own write queues behind it.
    void endProviderSignIn();
    subscription?.unsubscribe();
    subscription = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    await new Promise<void>((resolve) => {
      releaseInitialize = () => {
        releaseInitialize = null;
        resolve();
      };
      timer = setTimeout(() => {
        if (releaseInitialize === null) return;
        logger.warn(`[AUTH] No initial session after ${INITIAL_SESSION_WAIT_MS} ms; starting signed out for now`);
        releaseInitialize();
      }, INITIAL_SESSION_WAIT_MS);
      const { data } = client.auth.onAuthStateChange(handleAuthEvent);
      subscription = data.subscription;
    });
    clearTimeout(timer);
  },

  async cleanup(): Promise<void> {
    shutDown = true;
    listener = null;
    clearProviderSignIn();
    const cleared = runInExecutionBoundary(() => clearAccount());
    releaseInitialize?.();
    try {
      subscription?.unsubscribe();
    } catch (error) {
      logger.warn(`[AUTH] Failed to unsubscribe auth listener during shutdown: ${toErrorMessage(error)}`);
    }
    subscription = null;
    await cleared;
  },

  openWebSignIn,
  signInWithGoogle: () => openWebSignIn("google"),
  signInWithApple: () => openWebSignIn("apple"),

  async setSessionFromTokens(accessToken: string, refreshToken: string): Promise<SessionResult> {
    const validated = validateAuthTokens(accessToken, refreshToken);
    if (!validated.success) {
      return { user: null, session: null, error: new AuthLinkError(validated.error.type, validated.error.message) };
    }
    const { data, error } = await requireSupabaseClient().auth.setSession({
      access_token: validated.data.accessToken,
      refresh_token: validated.data.refreshToken,
    });
    if (error) return { user: null, session: null, error };
    return { user: data.user, session: data.session, error: null };
  },

  async signOut(): Promise<{ error: AuthError | null }> {
    const { error } = await requireSupabaseClient().auth.signOut();
    if (error) return { error };
    await runLocalTeardown(getAccountGeneration());
    return { error: null };
  },

  async getSession(): Promise<Session | null> {
    const client = getSupabaseClient();
    if (client === null) return null;
    const { data, error } = await client.auth.getSession();
    if (error) throw error;
    return data.session;
  },

  async refreshToken(): Promise<{ session: Session | null; error: AuthError | null }> {
    const { data, error } = await requireSupabaseClient().auth.refreshSession();
    return { session: data.session, error };
  },

  async updatePassword(password: string): Promise<{ error: AuthError | null }> {
    const { error } = await requireSupabaseClient().auth.updateUser({ password });
    return { error };
  },

  getCachedAuthState: (): CachedAuthState => getCachedAuthState(),
  captureAccountLease: (): AccountLease => captureAccountLease(),

  onAuthStateChange(callback: AuthStateListener): void {
    listener = callback;
  },
});

/** Drops the subscription, listener and sign-in in progress; for tests. */
export function resetAuthServiceForTests(): void {
  subscription?.unsubscribe();
  subscription = null;
  listener = null;
  shutDown = false;
  releaseInitialize = null;
  clearProviderSignIn();
}
