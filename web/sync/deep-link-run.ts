// One handling of one deep link: its result, and what a link kind may use.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { ProviderSignInClaim } from "./auth-service";
import type { SignInLinkClient, SignInLinkOptions } from "./supabase-client";

export interface DeepLinkResult {
  handledSuccessfully: boolean;
  retryable: boolean;
  terminal: boolean;
}

/** Nothing decided: the handler was cleaned up meanwhile. */
export const NEUTRAL: DeepLinkResult = Object.freeze({ handledSuccessfully: false, retryable: false, terminal: false });
export const HANDLED: DeepLinkResult = Object.freeze({ handledSuccessfully: true, retryable: false, terminal: true });
export const REFUSED: DeepLinkResult = Object.freeze({ handledSuccessfully: false, retryable: false, terminal: true });

export type FailureType = "MALFORMED_PAYLOAD" | "CONFIG_ERROR" | "SESSION_ERROR";

/** The world a sign-in link reaches: the backend, the account and the user. */
export interface SignInLinkWorld {
  getClient: () => SupabaseClient | null;
  /** Runs a link's grant where nothing is adopted or stored; null when no backend is configured. */
  withLinkClient: <T>(task: (client: SignInLinkClient) => Promise<T>, options?: SignInLinkOptions) => Promise<T | null>;
  currentAccount: () => { userId: string | null; email: string | null };
  /** A yes/no question whose default answer is no. */
  confirm: (title: string, message: string) => Promise<boolean>;
  translate: (key: string, params?: Record<string, string>) => string;
  claimProviderSignIn: () => ProviderSignInClaim | null;
  /** Ends the sign-in in progress and forgets its verifier. */
  endProviderSignIn: () => Promise<void>;
}

/** A link kind's view of the handling it runs in, its generation bound in. */
export interface LinkRun extends SignInLinkWorld {
  /** False once the handler was cleaned up: whatever comes back then decides nothing. */
  isCurrent(): boolean;
  /** Reports a failure in the error dialog; neutral when no longer current. */
  fail(type: FailureType): Promise<DeepLinkResult>;
  configFailure(): Promise<DeepLinkResult>;
  sessionFailure(error: unknown): Promise<DeepLinkResult>;
  succeeded(log: string): DeepLinkResult;
}
