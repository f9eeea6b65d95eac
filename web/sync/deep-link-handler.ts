// Sign-ins that come back as "quillory:" deep links, from the host event and
// from the links queued at start-up: one run per link, handled links
// remembered, and a failure told in one error dialog. deep-link-routes.ts hands
// each link to the file of its kind.
import { dialogService } from "../shell/host/dialog-service";
import type { HostEventListener } from "../shell/host/host-contract";
import { subscribeHostEvents } from "../shell/host/host-runtime";
import { logger } from "../shell/diagnostics/logger";
import { translate } from "../i18n";
import { getCachedAuthState } from "./account-state";
import { getAuthErrorMessageKey } from "./auth-links";
import { signInFailureKey } from "./sign-in-failure";
import { claimProviderSignIn, endProviderSignIn } from "./auth-service";
import { HANDLED, NEUTRAL, type DeepLinkResult, type FailureType, type LinkRun, type SignInLinkWorld } from "./deep-link-run";
import { routeDeepLink, toDeepLinkLogForm } from "./deep-link-routes";
import { HandledDeepLinks } from "./handled-deep-links";
import { getSupabaseClient, withSignInLinkClient } from "./supabase-client";

const STARTUP_DRAIN_MAX_ATTEMPTS = 3;
const STARTUP_DRAIN_RETRY_DELAY_MS = 25;

interface DeepLinkHandlerDeps extends Partial<SignInLinkWorld> {
  clearAuthenticating: () => void;
  showError?: (title: string, message: string) => Promise<void>;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  subscribeHostEvents?: (listener: HostEventListener) => () => void;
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

export class DeepLinkHandler {
  readonly #deps: Required<DeepLinkHandlerDeps>;
  #lifecycle = 0;
  #drainGeneration = 0;
  #unsubscribe: (() => void) | null = null;
  readonly #handled: HandledDeepLinks;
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
    this.#handled = new HandledDeepLinks(this.#deps.now);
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

  async #handleOnce(url: string, generation: number): Promise<DeepLinkResult> {
    if (generation !== this.#lifecycle) return NEUTRAL;
    if (this.#handled.has(url)) {
      logger.info("[DEEP_LINK] Skipping already handled deep link");
      return HANDLED;
    }
    logger.info("[DEEP_LINK] Handling deep link:", toDeepLinkLogForm(url));
    let result: DeepLinkResult = NEUTRAL;
    try {
      result = await routeDeepLink(url, this.#runOf(generation));
      return result;
    } finally {
      if (generation === this.#lifecycle && result.terminal && !result.retryable) this.#handled.remember(url);
    }
  }

  #runOf(generation: number): LinkRun {
    return {
      ...this.#deps,
      isCurrent: () => generation === this.#lifecycle,
      fail: (type) => this.#fail(type, generation),
      configFailure: () => this.#configFailure(generation),
      sessionFailure: (error) => this.#sessionFailure(error, generation),
      succeeded: (log) => this.#succeeded(log),
    };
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
