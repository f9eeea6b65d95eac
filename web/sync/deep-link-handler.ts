// Sign-ins that come back as "quillory:" deep links: the OAuth callback and
// one-time links, from the host event and from the links queued at start-up.
import type { AuthError, Session, SupabaseClient } from "@supabase/supabase-js";
import { dialogService } from "../shell/dialog-service";
import { toErrorMessage } from "../shell/error-message";
import type { HostEventListener } from "../shell/host-contract";
import { subscribeHostEvents } from "../shell/host-runtime";
import { logger } from "../shell/logger";
import { translate } from "../i18n";
import { getCachedAuthState } from "./account-state";
import { getAuthErrorMessageKey, linkSignInNeedsConsent } from "./auth-links";
import { signInFailureKey } from "./sign-in-failure";
import { claimProviderSignIn, endProviderSignIn, type ProviderSignInClaim } from "./auth-service";
import { getSupabaseClient, withSignInLinkClient, type SignInLinkClient, type SignInLinkOptions } from "./supabase-client";

export const HANDLED_DEEP_LINK_TTL_MS = 300000;
export const MAX_HANDLED_DEEP_LINKS = 128;
const STARTUP_DRAIN_MAX_ATTEMPTS = 3;
const STARTUP_DRAIN_RETRY_DELAY_MS = 25;
const DEEP_LINK_SCHEME = "quillory:";

interface DeepLinkResult {
  handledSuccessfully: boolean;
  retryable: boolean;
  terminal: boolean;
}

interface DeepLinkLogForm {
  scheme: string;
  host: string;
  path: string;
  hasToken: boolean;
  hasRefreshToken: boolean;
}

type FailureType = "MALFORMED_PAYLOAD" | "CONFIG_ERROR" | "SESSION_ERROR";

const NEUTRAL: DeepLinkResult = Object.freeze({ handledSuccessfully: false, retryable: false, terminal: false });
const HANDLED: DeepLinkResult = Object.freeze({ handledSuccessfully: true, retryable: false, terminal: true });
const REFUSED: DeepLinkResult = Object.freeze({ handledSuccessfully: false, retryable: false, terminal: true });

const isDirectJwtAuthAllowed = (): boolean => false;

// The routes this handler takes: host and path together, without a trailing "/".
const DEEP_LINK_ROUTES: ReadonlySet<string> = new Set(["auth/jwt", "auth/otp", "auth/callback"]);
const DEEP_LINK_ROUTE_HOST = "auth";

const routeOf = (host: string, pathname: string): string => {
  const path = `${host}${pathname}`;
  return path.endsWith("/") ? path.slice(0, -1) : path;
};

/** A route path as it is; anything else may carry data, so only its length. */
function loggableDeepLinkPath(path: string): string {
  return DEEP_LINK_ROUTES.has(path) || path === "" ? path : `[${path.length} characters]`;
}

export function toDeepLinkLogForm(url: string): DeepLinkLogForm {
  try {
    const parsed = new URL(url);
    const knownScheme = parsed.protocol.toLowerCase() === DEEP_LINK_SCHEME;
    const knownHost = parsed.host === "" || parsed.host === DEEP_LINK_ROUTE_HOST;
    const knownPath =
      parsed.pathname === "" ||
      parsed.pathname === "/" ||
      (knownScheme && knownHost && DEEP_LINK_ROUTES.has(routeOf(parsed.host, parsed.pathname)));
    return {
      scheme: knownScheme ? parsed.protocol : "[scheme]",
      host: knownHost ? parsed.host : "[host]",
      path: knownPath ? parsed.pathname : `[${parsed.pathname.length} characters]`,
      hasToken: parsed.searchParams.has("token"),
      hasRefreshToken: parsed.searchParams.has("refreshToken"),
    };
  } catch {
    return { scheme: "invalid", host: "invalid", path: "invalid", hasToken: false, hasRefreshToken: false };
  }
}

/** The account a link's session belongs to, as the backend names it. */
interface LinkUser {
  id: string;
  email: string | null;
}

interface LinkSession {
  access_token: string;
  refresh_token: string;
  user: LinkUser | null;
}

interface DeepLinkHandlerDeps {
  clearAuthenticating: () => void;
  getClient?: () => SupabaseClient | null;
  /** Runs a link's grant where nothing is adopted or stored; null when no backend is configured. */
  withLinkClient?: <T>(task: (client: SignInLinkClient) => Promise<T>, options?: SignInLinkOptions) => Promise<T | null>;
  currentAccount?: () => { userId: string | null; email: string | null };
  showError?: (title: string, message: string) => Promise<void>;
  /** A yes/no question whose default answer is no. */
  confirm?: (title: string, message: string) => Promise<boolean>;
  translate?: (key: string, params?: Record<string, string>) => string;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  subscribeHostEvents?: (listener: HostEventListener) => () => void;
  claimProviderSignIn?: () => ProviderSignInClaim | null;
  /** Ends the sign-in in progress and forgets its verifier. */
  endProviderSignIn?: () => Promise<void>;
}

interface DeepLinkHandlerInit {
  takePendingDeepLinks?: () => Promise<string[]>;
}

interface Run {
  generation: number;
  retryRequested: boolean;
  retryConsumed: boolean;
  promise: Promise<DeepLinkResult>;
}

const backendErrorName = (error: unknown): string => (error instanceof Error ? error.name : typeof error);

function linkSession(session: Session): LinkSession {
  const user = session.user === null || session.user === undefined ? null : { id: session.user.id, email: session.user.email ?? null };
  return { access_token: session.access_token, refresh_token: session.refresh_token, user };
}

type LinkGrant = (link: SignInLinkClient) => Promise<{ data: { session: Session | null }; error: AuthError | null }>;

export class DeepLinkHandler {
  readonly #deps: Required<DeepLinkHandlerDeps>;
  #lifecycle = 0;
  #drainGeneration = 0;
  #unsubscribe: (() => void) | null = null;
  readonly #handled = new Map<string, number>();
  readonly #runs = new Map<string, Run>();

  constructor(deps: DeepLinkHandlerDeps) {
    this.#deps = {
      getClient: () => getSupabaseClient(),
      withLinkClient: (task, options) => withSignInLinkClient(task, options),
      currentAccount: () => getCachedAuthState(),
      showError: (title, message) => dialogService.showError(title, message),
      confirm: (title, message) => dialogService.confirm(title, message),
      translate: (key, params) => translate(key, params),
      now: () => Date.now(),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      subscribeHostEvents,
      claimProviderSignIn: () => claimProviderSignIn(),
      endProviderSignIn,
      ...deps,
    };
  }

  async initialize({ takePendingDeepLinks }: DeepLinkHandlerInit = {}): Promise<void> {
    if (this.#unsubscribe !== null) {
      logger.warn("[DEEP_LINK] Semantic host listener already initialized");
      return;
    }
    const drain = this.#drainGeneration;
    this.#unsubscribe = this.#deps.subscribeHostEvents((event) => {
      if (event.type !== "deep-link.received") return;
      this.handleDeepLink(event.url).catch((error: unknown) => logger.error("[DEEP_LINK] Failed to process semantic deep link event:", error));
    });
    logger.info("[DEEP_LINK] Semantic host listener initialized");
    if (takePendingDeepLinks === undefined) return;

    let links: string[] | null;
    try {
      links = await this.drainStartupDeepLinks(takePendingDeepLinks, drain);
    } catch (error) {
      logger.error("[DEEP_LINK] Failed to drain queued startup deep links:", error);
      if (drain === this.#drainGeneration) {
        this.#unsubscribe?.();
        this.#unsubscribe = null;
      }
      throw error;
    }
    for (const link of links ?? []) {
      if (drain !== this.#drainGeneration) break;
      try {
        await this.handleDeepLink(link);
      } catch (error) {
        logger.error("[DEEP_LINK] Failed to process queued startup deep link:", error);
      }
    }
  }

  async drainStartupDeepLinks(
    take: () => Promise<string[]>,
    drain: number = this.#drainGeneration,
    maxAttempts: number = STARTUP_DRAIN_MAX_ATTEMPTS,
  ): Promise<string[] | null> {
    if (!Number.isInteger(maxAttempts) || maxAttempts <= 0) {
      throw new Error("Deep-link startup drain maxAttempts must be a positive integer.");
    }
    let lastError: unknown;
    for (let attempt = 1; attempt <= maxAttempts; attempt += 1) {
      if (drain !== this.#drainGeneration) return null;
      try {
        const links = await take();
        return drain === this.#drainGeneration ? links : null;
      } catch (error) {
        lastError = error;
        if (attempt < maxAttempts) await this.#deps.sleep(STARTUP_DRAIN_RETRY_DELAY_MS);
      }
    }
    throw lastError instanceof Error ? lastError : new Error(`Deep-link startup drain failed: ${String(lastError)}`);
  }

  cleanup(): void {
    this.#drainGeneration += 1;
    this.#unsubscribe?.();
    this.#unsubscribe = null;
    this.#lifecycle += 1;
    this.#runs.clear();
  }

  handleDeepLink(url: string): Promise<DeepLinkResult> {
    const generation = this.#lifecycle;
    const existing = this.#runs.get(url);
    if (existing !== undefined && existing.generation === generation) {
      if (!existing.retryConsumed) existing.retryRequested = true;
      return existing.promise;
    }
    const run: Run = { generation, retryRequested: false, retryConsumed: false, promise: Promise.resolve(NEUTRAL) };
    run.promise = (async () => {
      try {
        let result: DeepLinkResult = NEUTRAL;
        let thrown: { error: unknown } | null = null;
        try {
          result = await this.#handleOnce(url, generation);
        } catch (error) {
          thrown = { error };
        }
        const retry = thrown !== null || result.retryable;
        if (retry && generation === this.#lifecycle && run.retryRequested && !run.retryConsumed) {
          run.retryConsumed = true;
          return await this.#handleOnce(url, generation);
        }
        if (thrown !== null) throw thrown.error;
        return result;
      } finally {
        if (this.#runs.get(url) === run) this.#runs.delete(url);
      }
    })();
    this.#runs.set(url, run);
    return run.promise;
  }

  triggerDeepLink(url: string): void {
    this.handleDeepLink(url).catch((error: unknown) => logger.error("[DEEP_LINK] Failed to process deep link:", error));
  }

  #pruneHandled(): void {
    const oldest = this.#deps.now() - HANDLED_DEEP_LINK_TTL_MS;
    for (const [link, at] of this.#handled) if (at < oldest) this.#handled.delete(link);
  }

  #remember(url: string): void {
    this.#pruneHandled();
    this.#handled.delete(url);
    this.#handled.set(url, this.#deps.now());
    while (this.#handled.size > MAX_HANDLED_DEEP_LINKS) {
      const first = this.#handled.keys().next().value as string;
      this.#handled.delete(first);
    }
  }

  async #handleOnce(url: string, generation: number): Promise<DeepLinkResult> {
    if (generation !== this.#lifecycle) return NEUTRAL;
    this.#pruneHandled();
    if (this.#handled.has(url)) {
      logger.info("[DEEP_LINK] Skipping already handled deep link");
      return HANDLED;
    }
    logger.info("[DEEP_LINK] Handling deep link:", toDeepLinkLogForm(url));
    let result: DeepLinkResult = NEUTRAL;
    try {
      result = await this.#route(url, generation);
      return result;
    } finally {
      if (generation === this.#lifecycle && result.terminal && !result.retryable) this.#remember(url);
    }
  }

  async #route(url: string, generation: number): Promise<DeepLinkResult> {
    let parsed: URL;
    try {
      parsed = new URL(url);
    } catch {
      logger.warn("[DEEP_LINK] Invalid deep link URL:", toDeepLinkLogForm(url));
      return REFUSED;
    }
    if (parsed.protocol.toLowerCase() !== DEEP_LINK_SCHEME) {
      logger.warn("[DEEP_LINK] Invalid deep link scheme:", toDeepLinkLogForm(url));
      return REFUSED;
    }
    const path = routeOf(parsed.host, parsed.pathname);
    logger.info(`[DEEP_LINK] Deep link path: ${loggableDeepLinkPath(path)}`);
    switch (path) {
      case "auth/jwt":
        if (!isDirectJwtAuthAllowed()) logger.warn("[DEEP_LINK] Direct JWT login blocked outside development");
        return this.#fail("MALFORMED_PAYLOAD", generation);
      case "auth/otp":
        return this.#handleOtp(parsed, generation);
      case "auth/callback":
        return this.#handleCallback(parsed, generation);
      default:
        logger.info(`[DEEP_LINK] Ignoring non-auth deep link path: ${loggableDeepLinkPath(path)}`);
        return HANDLED;
    }
  }

  // The library's own message is English, and for a server error an empty "{}": the user reads ours, by its code.
  #sessionFailure(error: unknown, generation: number): Promise<DeepLinkResult> {
    return this.#fail("SESSION_ERROR", generation, this.#deps.translate(signInFailureKey(error)));
  }

  #succeeded(log: string): DeepLinkResult {
    this.#deps.clearAuthenticating();
    logger.info(log);
    return HANDLED;
  }

  async #handleOtp(url: URL, generation: number): Promise<DeepLinkResult> {
    logger.info("[DEEP_LINK] Handling OTP login");
    const tokenHash = url.searchParams.get("token_hash");
    const type = url.searchParams.get("type");
    if (!tokenHash || (type !== "email" && type !== "magiclink")) return this.#fail("MALFORMED_PAYLOAD", generation);
    if (generation !== this.#lifecycle) return NEUTRAL;
    const client = this.#deps.getClient();
    if (client === null) return this.#configFailure(generation);
    // No e-mail sign-in starts here: such a link always comes from outside.
    const refused = await this.#adoptGrant(
      client,
      (link) => link.verifyOtp({ token_hash: tokenHash, type }),
      false,
      generation,
      "[DEEP_LINK] Failed to verify OTP auth grant:",
    );
    if (refused !== null) return refused;
    return this.#succeeded("[DEEP_LINK] OTP login successful");
  }

  async #handleCallback(url: URL, generation: number): Promise<DeepLinkResult> {
    logger.info("[DEEP_LINK] Handling OAuth callback");
    if (generation !== this.#lifecycle) return NEUTRAL;
    const client = this.#deps.getClient();
    if (client === null) return this.#configFailure(generation);

    const code = url.searchParams.get("code");
    if (code) {
      // A code completes only the sign-in claimed here, with its verifier; any
      // other code gets none, and the library turns it down without a request.
      const claim = this.#deps.claimProviderSignIn();
      if (claim === null) logger.warn("[DEEP_LINK] OAuth code with no sign-in in progress: refused");
      const refused = await this.#adoptGrant(
        client,
        (link) => link.exchangeCodeForSession(code),
        claim !== null,
        generation,
        "[DEEP_LINK] Failed to exchange code for session:",
      );
      if (refused !== null) {
        claim?.release();
        return refused;
      }
      await this.#deps.endProviderSignIn();
      return this.#succeeded("[DEEP_LINK] OAuth callback login successful (PKCE)");
    }

    const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
    const accessToken = fragment.get("access_token");
    const refreshToken = fragment.get("refresh_token");
    if (!accessToken || !refreshToken) return this.#fail("MALFORMED_PAYLOAD", generation);
    // A sign-in started here comes back with a code (PKCE): fragment tokens are
    // always someone else's link, checked on the link client and asked about.
    const refused = await this.#adoptGrant(
      client,
      (link) => link.setSession({ access_token: accessToken, refresh_token: refreshToken }),
      false,
      generation,
      "[DEEP_LINK] Failed to set session from OAuth tokens:",
    );
    if (refused !== null) return refused;
    return this.#succeeded("[DEEP_LINK] OAuth callback login successful (implicit)");
  }

  /**
   * A link's grant taken on the link client, then adopted into the page's
   * client under the consent rule. Answers null once adopted, else the link's
   * result: a refusal changes nothing.
   */
  async #adoptGrant(
    client: SupabaseClient,
    grant: LinkGrant,
    startedHere: boolean,
    generation: number,
    failureLog: string,
  ): Promise<DeepLinkResult | null> {
    const granted = await this.#deps.withLinkClient(grant, { withCodeVerifier: startedHere });
    if (generation !== this.#lifecycle) return NEUTRAL;
    if (granted === null) return this.#configFailure(generation);
    const session = granted.data.session;
    if (granted.error || session === null) {
      logger.error(failureLog, backendErrorName(granted.error));
      return this.#sessionFailure(granted.error, generation);
    }
    return this.#adopt(client, linkSession(session), startedHere, generation, failureLog);
  }

  async #adopt(
    client: SupabaseClient,
    session: LinkSession,
    startedHere: boolean,
    generation: number,
    failureLog: string,
  ): Promise<DeepLinkResult | null> {
    const current = this.#deps.currentAccount();
    if (linkSignInNeedsConsent(startedHere, session.user?.id ?? null, current.userId)) {
      const agreed = await this.#deps
        .confirm(this.#deps.translate("account.linkSignIn.title"), this.#consentMessage(session.user, current))
        .catch((error: unknown) => {
          logger.warn(`[DEEP_LINK] Could not ask about a sign-in link; it is refused: ${toErrorMessage(error)}`);
          return false;
        });
      if (generation !== this.#lifecycle) return NEUTRAL;
      if (!agreed) {
        logger.warn("[DEEP_LINK] Sign-in link refused: the user did not confirm it");
        return REFUSED;
      }
    }
    if (generation !== this.#lifecycle) return NEUTRAL;
    const { error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    if (generation !== this.#lifecycle) return NEUTRAL;
    if (error) {
      logger.error(failureLog, backendErrorName(error));
      return this.#sessionFailure(error, generation);
    }
    return null;
  }

  #consentMessage(user: LinkUser | null, current: { userId: string | null; email: string | null }): string {
    const t = this.#deps.translate;
    const lines: string[] = [];
    if (current.userId !== null && current.email) lines.push(t("account.linkSignIn.signedInAs", { email: current.email }));
    lines.push(user?.email ? t("account.linkSignIn.asAccount", { email: user.email }) : t("account.linkSignIn.anAccount"));
    return `${lines.join(" ")}\n\n${t("account.linkSignIn.warning")}`;
  }

  #configFailure(generation: number): Promise<DeepLinkResult> {
    return this.#fail("CONFIG_ERROR", generation, this.#deps.translate("errors.authSessionFailed"));
  }

  async #fail(type: FailureType, generation: number, message?: string): Promise<DeepLinkResult> {
    if (generation !== this.#lifecycle) return NEUTRAL;
    logger.error("[DEEP_LINK] Token validation failed:", { errorType: type });
    this.#deps.clearAuthenticating();
    const title = this.#deps.translate("errors.authFailed");
    await this.#deps.showError(title, message ?? this.#deps.translate(getAuthErrorMessageKey(type)));
    if (generation !== this.#lifecycle) return NEUTRAL;
    return { handledSuccessfully: false, retryable: type === "SESSION_ERROR", terminal: true };
  }
}
