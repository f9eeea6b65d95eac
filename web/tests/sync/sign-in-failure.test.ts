import { AuthApiError, AuthPKCECodeVerifierMissingError, AuthRetryableFetchError, AuthUnknownError } from "@supabase/supabase-js";
import { describe, expect, it } from "vitest";
import { HostCapabilityRequestError } from "../../shell/host/host-runtime";
import { signInFailureKey, signInStartFailureKey } from "../../sync/sign-in-failure";

const hostFailure = (capability: "auth.authorize" | "storage.write", code: "internal" | "unavailable") =>
  new HostCapabilityRequestError(capability, { code, message: "Failed to open url: no browser", retryable: false });

// The library's own errors, as the backend's answers make them.
describe("a failed sign-in is told by its kind", () => {
  it.each([
    [
      "an e-mail link opened twice or too late",
      new AuthApiError("Email link is invalid or has expired", 403, "otp_expired"),
      "errors.signInLinkExpired",
    ],
    ["a callback code used twice", new AuthApiError("invalid flow state", 404, "flow_state_not_found"), "errors.signInCallbackSpent"],
    ["a code of another sign-in", new AuthApiError("code challenge does not match", 400, "bad_code_verifier"), "errors.signInCallbackSpent"],
    ["a code with no verifier kept", new AuthPKCECodeVerifierMissingError(), "errors.signInCallbackSpent"],
    ["tokens whose session ended", new AuthApiError("Invalid Refresh Token", 400, "refresh_token_already_used"), "errors.signInCallbackSpent"],
    ["another refusal of the link", new AuthApiError("Signups not allowed", 422, "signup_disabled"), "errors.signInRefused"],
    ["no answer from the service", new AuthRetryableFetchError("Failed to fetch", 0), "errors.signInFailedMessage"],
    ["a server error", new AuthApiError("{}", 500, undefined), "errors.signInFailedMessage"],
    ["an unknown failure", new AuthUnknownError("boom", new Error("boom")), "errors.signInFailedMessage"],
    ["no error object", "text", "errors.signInFailedMessage"],
  ])("%s", (_case, error, key) => {
    expect(signInFailureKey(error)).toBe(key);
    expect(signInStartFailureKey(error)).toBe(key);
  });

  it("a browser the host could not open is the browser's, a host that is away is not", () => {
    expect(signInStartFailureKey(hostFailure("auth.authorize", "internal"))).toBe("errors.signInBrowserFailed");
    expect(signInStartFailureKey(hostFailure("auth.authorize", "unavailable"))).toBe("errors.signInFailedMessage");
    expect(signInStartFailureKey(hostFailure("storage.write", "internal"))).toBe("errors.signInFailedMessage");
  });
});
