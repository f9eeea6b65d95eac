import { beforeEach, describe, expect, it, vi } from "vitest";
import { extractAndValidateTokensFromUrl, getAuthErrorMessageKey, hasUserChanged } from "../../sync/auth-links";
import { configureAuthStorage, getSupabaseClient, requireSupabaseClient, resetSupabaseClientForTests } from "../../sync/supabase-client";

describe("sign-in link tokens", () => {
  it.each([
    { url: "quillory://auth/jwt?token=at&refreshToken=rt", result: { success: true, data: { accessToken: "at", refreshToken: "rt" } } },
    { url: "quillory://auth/jwt", type: "MISSING_BOTH_TOKENS" },
    { url: "quillory://auth/jwt?token=%20%20&refreshToken=rt", type: "MISSING_ACCESS_TOKEN" },
    { url: "quillory://auth/jwt?token=at&refreshToken=", type: "MISSING_REFRESH_TOKEN" },
    { url: "not a url", type: "MALFORMED_PAYLOAD" },
  ])("$url", ({ url, result, type }) => {
    const tokens = extractAndValidateTokensFromUrl(url);
    if (result) expect(tokens).toEqual(result);
    else expect(tokens).toMatchObject({ success: false, error: { type } });
  });

  it("maps error types to translation keys", () => {
    expect(["MISSING_BOTH_TOKENS", "MISSING_REFRESH_TOKEN", "MALFORMED_PAYLOAD", "SESSION_ERROR"].map(getAuthErrorMessageKey)).toEqual([
      "errors.authMissingTokens",
      "errors.authMissingTokens",
      "errors.authInvalidLink",
      "errors.authUnexpectedError",
    ]);
  });

  it("a user never seen counts as changed", () => {
    expect([hasUserChanged(undefined, null), hasUserChanged("a", "a"), hasUserChanged("a", null)]).toEqual([true, false, true]);
  });
});

describe("backend client creation", () => {
  beforeEach(async () => {
    await resetSupabaseClientForTests();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "debug").mockImplementation(() => undefined);
  });

  it.each([
    { settings: { url: undefined, anonKey: undefined } },
    { settings: { url: "https://backend.test", anonKey: " " } },
    { settings: { url: "http://backend.test", anonKey: "key" } },
  ])("$settings.url / $settings.anonKey gives no client and no throw", ({ settings }) => {
    expect(getSupabaseClient(settings)).toBeNull();
    expect(() => requireSupabaseClient()).toThrow("Supabase not configured");
  });

  it("one client; storage configured after its creation throws", () => {
    const storage = new Map<string, string>();
    configureAuthStorage({
      getItem: (key) => storage.get(key) ?? null,
      setItem: (key, value) => void storage.set(key, value),
      removeItem: (key) => void storage.delete(key),
    });
    const client = getSupabaseClient({ url: "https://backend.test", anonKey: "key" });
    expect(client).not.toBeNull();
    expect(getSupabaseClient()).toBe(client);
    expect(() => configureAuthStorage({ getItem: () => null, setItem: () => undefined, removeItem: () => undefined })).toThrow(
      "Supabase auth storage must be configured before client initialization.",
    );
  });
});
