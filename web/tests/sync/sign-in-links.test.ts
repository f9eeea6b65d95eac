// Sign-in links on the real backend library, with the auth endpoints answered
// here: what reaches the stored session and the PKCE verifier of a sign-in in
// progress.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DeepLinkHandler } from "../../sync/deep-link-handler";
import {
  configureAuthStorage,
  forgetCodeVerifier,
  getSupabaseClient,
  resetSupabaseClientForTests,
  withSignInLinkClient,
} from "../../sync/supabase-client";
import { MemoryStorage } from "../support/memory-storage";

const SETTINGS = { url: "https://backend.test", anonKey: "anon-key" };
const SESSION_KEY = "quillory-auth-token";
const VERIFIER_KEY = "quillory-auth-token-code-verifier";

const base64url = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");
const accessToken = (sub: string) =>
  `${base64url({ alg: "HS256", typ: "JWT" })}.${base64url({ sub, exp: Math.floor(Date.now() / 1000) + 3600 })}.sig`;
const user = (id: string, email: string) => ({
  id,
  email,
  aud: "authenticated",
  created_at: "2026-01-01T00:00:00Z",
  app_metadata: {},
  user_metadata: {},
});
const grant = (id: string, email: string) => ({
  access_token: accessToken(id),
  refresh_token: `refresh-${id}`,
  token_type: "bearer",
  expires_in: 3600,
  user: user(id, email),
});

let storage: MemoryStorage;
let questions: string[];
let replies: boolean[];
let dialogs: string[];

function handler(): DeepLinkHandler {
  return new DeepLinkHandler({
    clearAuthenticating: () => undefined,
    getClient: () => getSupabaseClient(SETTINGS),
    withLinkClient: (task) => withSignInLinkClient(task, SETTINGS),
    forgetCodeVerifier,
    currentAccount: () => ({ userId: null, email: null }),
    confirm: async (_title, message) => {
      questions.push(message);
      return replies.shift() ?? false;
    },
    showError: async (_title, message) => void dialogs.push(message),
    translate: (key, params) => `${key}${params?.email === undefined ? "" : ` ${params.email}`}`,
    subscribeHostEvents: () => () => undefined,
    claimProviderSignIn: () => null,
    endProviderSignIn: () => undefined,
  });
}

// The backend's auth endpoints: a PKCE exchange that knows one code, a one-time token, the user of a token.
async function answer(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
  const body = init?.body ? (JSON.parse(String(init.body)) as Record<string, string>) : {};
  const json = (status: number, value: unknown) =>
    new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
  if (url.pathname === "/auth/v1/token" && url.searchParams.get("grant_type") === "pkce") {
    return body.auth_code === "good" && body.code_verifier === "verifier-1"
      ? json(200, grant("me", "me@example.com"))
      : json(400, { code: 400, error_code: "bad_code_verifier", msg: "invalid flow state" });
  }
  if (url.pathname === "/auth/v1/verify") return json(200, grant("someone-else", "someone@example.com"));
  if (url.pathname === "/auth/v1/user") {
    const token = new Headers(init?.headers).get("authorization")?.replace(/^Bearer /, "") ?? "";
    const sub = (JSON.parse(Buffer.from(token.split(".")[1] ?? "", "base64url").toString()) as { sub: string }).sub;
    return json(200, user(sub, sub === "me" ? "me@example.com" : "someone@example.com"));
  }
  return json(404, { msg: "not here" });
}

beforeEach(async () => {
  for (const level of ["info", "warn", "error", "debug", "log"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  await resetSupabaseClientForTests();
  storage = new MemoryStorage();
  configureAuthStorage(storage);
  vi.stubGlobal("fetch", vi.fn(answer));
  questions = [];
  replies = [];
  dialogs = [];
});

afterEach(async () => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  await resetSupabaseClientForTests();
});

describe("sign-in links on the backend library", () => {
  it("a bogus code keeps the verifier of the sign-in in progress; the real callback then signs in and spends it", async () => {
    // The library stores it as JSON text.
    await storage.setItem(VERIFIER_KEY, JSON.stringify("verifier-1/"));
    const links = handler();
    expect(await links.handleDeepLink("quillory://auth/callback?code=bogus")).toMatchObject({ handledSuccessfully: false });
    expect(storage.values.get(VERIFIER_KEY)).toBe(JSON.stringify("verifier-1/"));
    expect(storage.values.has(SESSION_KEY)).toBe(false);

    expect(await links.handleDeepLink("quillory://auth/callback?code=good")).toMatchObject({ handledSuccessfully: true });
    expect(questions).toEqual([]);
    expect(JSON.parse(storage.values.get(SESSION_KEY) ?? "{}")).toMatchObject({ user: { id: "me" } });
    expect(storage.values.has(VERIFIER_KEY)).toBe(false);
  });

  it("a one-time link names its account and, refused, stores nothing; agreed, it signs in", async () => {
    const links = handler();
    expect(await links.handleDeepLink("quillory://auth/otp?token_hash=h1&type=magiclink")).toMatchObject({ handledSuccessfully: false });
    expect(questions).toEqual(["account.linkSignIn.asAccount someone@example.com\n\naccount.linkSignIn.warning"]);
    expect([...storage.values.keys()]).toEqual([]);
    expect(dialogs).toEqual([]);

    replies = [true];
    expect(await links.handleDeepLink("quillory://auth/otp?token_hash=h2&type=magiclink")).toMatchObject({ handledSuccessfully: true });
    expect(JSON.parse(storage.values.get(SESSION_KEY) ?? "{}")).toMatchObject({ user: { id: "someone-else" } });
  });

  it.each([
    ["not JSON", "{ torn"],
    ["JSON but no session", JSON.stringify({ user: "me" })],
  ])("a stored session the library cannot read (%s) is kept aside before it is dropped or replaced", async (_kind, stored) => {
    await storage.setItem(SESSION_KEY, stored);
    const client = getSupabaseClient(SETTINGS)!;
    expect((await client.auth.getSession()).data.session).toBeNull();
    replies = [true];
    expect(await handler().handleDeepLink("quillory://auth/otp?token_hash=h1&type=email")).toMatchObject({ handledSuccessfully: true });
    expect(JSON.parse(storage.values.get(SESSION_KEY) ?? "{}")).toMatchObject({ user: { id: "someone-else" } });
    const aside = [...storage.values].filter(([key]) => key.startsWith(`${SESSION_KEY}.unreadable-`));
    expect(aside.map(([, value]) => value)).toEqual([stored]);
  });
});
