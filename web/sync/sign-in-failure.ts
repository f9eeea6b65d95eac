// Which text tells a failed sign-in: chosen by the failure's kind (the
// library's error code, the capability that failed), never by its wording.
import { isAuthApiError, isAuthError, isAuthRetryableFetchError } from "@supabase/supabase-js";
import { HostCapabilityRequestError } from "../shell/host/host-runtime";

// An e-mail link's token that was spent or ran out.
const LINK_SPENT = new Set(["otp_expired"]);
// A code or tokens whose sign-in already finished, ran out, or was not started with this app.
const SIGN_IN_SPENT = new Set([
  "flow_state_not_found",
  "flow_state_expired",
  "bad_code_verifier",
  "pkce_code_verifier_not_found",
  "refresh_token_already_used",
  "refresh_token_not_found",
  "session_not_found",
  "session_expired",
]);

const codeOf = (error: unknown): string | undefined => (isAuthError(error) ? (error.code ?? undefined) : undefined);

/** The text key for a sign-in link the backend did not turn into a session. */
export function signInFailureKey(error: unknown): string {
  if (isAuthRetryableFetchError(error)) return "errors.signInFailedMessage";
  const code = codeOf(error);
  if (code !== undefined && LINK_SPENT.has(code)) return "errors.signInLinkExpired";
  if (code !== undefined && SIGN_IN_SPENT.has(code)) return "errors.signInCallbackSpent";
  if (isAuthApiError(error) && error.status >= 400 && error.status < 500) return "errors.signInRefused";
  return "errors.signInFailedMessage";
}

/** The text key for a sign-in that could not be started from the account dialog. */
export function signInStartFailureKey(error: unknown): string {
  // The browser is opened by the host: any refusal there but a closing or absent host is the browser's.
  if (error instanceof HostCapabilityRequestError && error.capability === "auth.authorize") {
    if (error.code !== "disposed" && error.code !== "unavailable" && error.code !== "permission-denied") {
      return "errors.signInBrowserFailed";
    }
  }
  return signInFailureKey(error);
}
