// The account service and the deep-link handler with the real backend client
// against the stand-in: the library is the oracle for the wire format.
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, inject, it, vi } from "vitest";
import { okResult, type AuthorizationChallenge } from "../../shell/host/host-contract";
import { bindRuntimeHost } from "../../shell/host/host-runtime";
import { resetAccountStateForTests } from "../../sync/account-state";
import { AuthService, resetAuthServiceForTests } from "../../sync/auth-service";
import { DeepLinkHandler } from "../../sync/deep-link-handler";
import { AUTH_STORAGE_KEY, configureAuthStorage, getSupabaseClient, resetSupabaseClientForTests } from "../../sync/supabase-client";
import { FakeHost } from "../support/fake-host";
import { controlClient } from "../../../standins/backend/src/control-client.mjs";

const backend = inject("backend");
const control = controlClient(backend);
const storage = new Map<string, string>();
const host = new FakeHost();
const challenges: AuthorizationChallenge[] = [];
const heard: (string | null)[] = [];
const dialogs: string[] = [];
// The user's answer when a link from outside asks to sign in.
const questions: string[] = [];
let answer = true;
const handler = new DeepLinkHandler({
  clearAuthenticating: () => undefined,
  showError: async (_title, message) => void dialogs.push(message),
  confirm: async (_title, message) => {
    questions.push(message);
    return answer;
  },
  translate: (key) => key,
});

const newUser = (prefix: string) => control.createUser({ email: `${prefix}-${randomUUID().slice(0, 8)}@example.test`, provider: "google" });
const storedSession = () => {
  const text = storage.get(AUTH_STORAGE_KEY);
  return text === undefined ? null : (JSON.parse(text) as { access_token: string; refresh_token: string; user: { id: string } });
};
const signedInAs = (id: string | null) => vi.waitFor(() => expect(AuthService.getCachedAuthState().userId).toBe(id), { timeout: 5000 });

beforeAll(async () => {
  for (const level of ["info", "debug", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  bindRuntimeHost(host);
  host.override = (request) => {
    if (request.type !== "auth.authorize") return undefined;
    challenges.push(request.challenge);
    return okResult({ kind: "pending" });
  };
  resetAccountStateForTests();
  await resetSupabaseClientForTests();
  configureAuthStorage({
    getItem: (key) => storage.get(key) ?? null,
    setItem: (key, value) => void storage.set(key, value),
    removeItem: (key) => void storage.delete(key),
  });
  expect(getSupabaseClient({ url: backend.url, anonKey: backend.anonKey })).not.toBeNull();
  AuthService.onAuthStateChange((user) => void heard.push(user?.id ?? null));
  await AuthService.initialize();
  expect(AuthService.getCachedAuthState().isAuthenticated).toBe(false);
});

afterAll(async () => {
  await AuthService.cleanup();
  resetAuthServiceForTests();
  await resetSupabaseClientForTests();
});

describe("account service against the stand-in", () => {
  it("PKCE sign-in: authorize in the browser, callback link exchanged, session kept in the store", async () => {
    const user = await newUser("pkce");
    await control.pickOAuthUser({ userId: user.id });
    await AuthService.signInWithGoogle();
    const challenge = challenges.at(-1)!;
    expect(challenge.callbackUrl).toBe("quillory://auth/callback");
    const authorize = new URL(challenge.authorizationUrl);
    expect([authorize.pathname, authorize.searchParams.get("code_challenge_method")]).toEqual(["/auth/v1/authorize", "s256"]);
    expect(storage.has(`${AUTH_STORAGE_KEY}-code-verifier`)).toBe(true);

    // The browser's leg: follow the authorize redirect to the app's callback link.
    const answer = await fetch(authorize, { redirect: "manual" });
    const callback = answer.headers.get("location")!;
    expect(callback.startsWith("quillory://auth/callback?code=")).toBe(true);

    expect(await handler.handleDeepLink(callback)).toMatchObject({ handledSuccessfully: true });
    await signedInAs(user.id);
    expect(AuthService.getCachedAuthState().email).toBe(user.email);
    expect(heard.at(-1)).toBe(user.id);
    expect(storedSession()?.user.id).toBe(user.id);
    expect(storage.has(`${AUTH_STORAGE_KEY}-code-verifier`)).toBe(false);
    expect(dialogs).toEqual([]);
  });

  it("sign-out revokes the session and returns to signed out", async () => {
    const refreshToken = storedSession()!.refresh_token;
    expect((await AuthService.signOut()).error).toBeNull();
    await signedInAs(null);
    expect(heard.at(-1)).toBeNull();
    expect(storedSession()).toBeNull();
    const reuse = await fetch(`${backend.url}/auth/v1/token?grant_type=refresh_token`, {
      method: "POST",
      headers: { apikey: backend.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });
    expect(reuse.ok).toBe(false);
  });

  it("OTP sign-in from a one-time link; a spent link is refused with the backend's message", async () => {
    const user = await newUser("otp");
    const { token_hash } = await control.mintOtpHash({ userId: user.id, type: "email" });
    const link = `quillory://auth/otp?token_hash=${token_hash}&type=email`;
    expect(await handler.handleDeepLink(link)).toMatchObject({ handledSuccessfully: true });
    await signedInAs(user.id);

    const other = new DeepLinkHandler({
      clearAuthenticating: () => undefined,
      showError: async (_title, message) => void dialogs.push(message),
      translate: (key) => key,
    });
    expect(await other.handleDeepLink(link)).toEqual({ handledSuccessfully: false, retryable: true, terminal: true });
    expect(dialogs).toHaveLength(1);
    dialogs.length = 0;
  });

  it("refresh rotates the refresh token and the listener hears the same user at once", async () => {
    const before = storedSession()!;
    const heardBefore = heard.length;
    const { session, error } = await AuthService.refreshToken();
    expect(error).toBeNull();
    expect(session?.refresh_token).not.toBe(before.refresh_token);
    expect(session?.user.id).toBe(before.user.id);
    await vi.waitFor(() => expect(storedSession()?.refresh_token).toBe(session?.refresh_token));
    expect(heard.slice(heardBefore)).toEqual([before.user.id]);
    expect(AuthService.getCachedAuthState().userId).toBe(before.user.id);
  });

  it("fragment tokens of a valid session, without a sign-in started here, are asked about and a No adopts nothing", async () => {
    const signedIn = AuthService.getCachedAuthState().userId;
    const other = await newUser("forged");
    const { token_hash } = await control.mintOtpHash({ userId: other.id, type: "email" });
    const verify = await fetch(`${backend.url}/auth/v1/verify`, {
      method: "POST",
      headers: { apikey: backend.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ token_hash, type: "email" }),
    });
    const forged = (await verify.json()) as { access_token: string; refresh_token: string };
    const link = `quillory://auth/callback#access_token=${forged.access_token}&refresh_token=${forged.refresh_token}`;
    const asked = questions.length;
    const shown = dialogs.length;
    answer = false;
    try {
      expect(await handler.handleDeepLink(link)).toEqual({ handledSuccessfully: false, retryable: false, terminal: true });
    } finally {
      answer = true;
    }
    expect(questions.length).toBe(asked + 1);
    expect(dialogs.length).toBe(shown);
    expect(AuthService.getCachedAuthState().userId).toBe(signedIn);
    await AuthService.signOut();
  });
});
