// Sign-in links on the real backend library, with the auth endpoints answered
// here as the backend does: what is adopted, what stays stored (the session and
// the PKCE verifier of a sign-in in progress), and whether the user is asked.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { okResult } from "../../shell/host/host-contract";
import { bindRuntimeHost } from "../../shell/host/host-runtime";
import { resetAccountStateForTests } from "../../sync/account-state";
import { AuthService, resetAuthServiceForTests } from "../../sync/auth-service";
import { DeepLinkHandler } from "../../sync/deep-link-handler";
import { configureAuthStorage, getSupabaseClient, resetSupabaseClientForTests } from "../../sync/supabase-client";
import { FakeHost } from "../support/fake-host";
import { MemoryStorage } from "../support/memory-storage";

vi.mock("../../shell/environment/app-config", () => ({
  appConfig: { websiteUrl: "https://quillory.test/", supabase: { url: "https://backend.test", anonKey: "anon-key" } },
}));

const SESSION_KEY = "quillory-auth-token";
const VERIFIER_KEY = "quillory-auth-token-code-verifier";
const ME = { id: "me", email: "me@example.com" };
const STRANGER = { id: "stranger", email: "stranger@example.com" };

const base64url = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");
const accessToken = (sub: string, sessionId: string) =>
  `${base64url({ alg: "HS256", typ: "JWT" })}.${base64url({ sub, session_id: sessionId, exp: Math.floor(Date.now() / 1000) + 3600 })}.sig`;
const claimsOf = (token: string) =>
  JSON.parse(Buffer.from(token.split(".")[1] ?? "", "base64url").toString()) as { sub: string; session_id: string };
const user = ({ id, email }: { id: string; email: string }) => ({
  id,
  email,
  aud: "authenticated",
  created_at: "2026-01-01T00:00:00Z",
  app_metadata: {},
  user_metadata: {},
});
const session = (who: { id: string; email: string }, sessionId: string) => ({
  access_token: accessToken(who.id, sessionId),
  refresh_token: `refresh-${sessionId}`,
  token_type: "bearer",
  expires_in: 3600,
  expires_at: Math.floor(Date.now() / 1000) + 3600,
  user: user(who),
});

interface Backend {
  requests: string[];
  /** Verifiers whose challenge a live code was made with. */
  verifiers: Set<string>;
  endedSessions: Set<string>;
}
let backend: Backend;

// GoTrue's answers for the routes a link takes; a session id in `endedSessions` has been signed out.
async function answer(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
  backend.requests.push(`${url.pathname}${url.search}`);
  const body = init?.body ? (JSON.parse(String(init.body)) as Record<string, string>) : {};
  const json = (status: number, value: unknown) =>
    new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
  if (url.pathname === "/auth/v1/token" && url.searchParams.get("grant_type") === "pkce") {
    if (body.auth_code !== "code-live")
      return json(404, { code: 404, error_code: "flow_state_not_found", msg: "invalid flow state, no valid flow state found" });
    return backend.verifiers.has(body.code_verifier ?? "")
      ? json(200, session(STRANGER, "s-code"))
      : json(400, { code: 400, error_code: "bad_code_verifier", msg: "code challenge does not match previously saved code verifier" });
  }
  if (url.pathname === "/auth/v1/verify") {
    return body.token_hash === "otp-live"
      ? json(200, session(STRANGER, "s-otp"))
      : json(403, { code: 403, error_code: "otp_expired", msg: "Email link is invalid or has expired" });
  }
  if (url.pathname === "/auth/v1/user") {
    const claims = claimsOf(new Headers(init?.headers).get("authorization")?.replace(/^Bearer /, "") ?? "");
    if (backend.endedSessions.has(claims.session_id)) {
      return json(403, { code: 403, error_code: "session_not_found", msg: "Session from session_id claim in JWT does not exist" });
    }
    return json(200, user(claims.sub === ME.id ? ME : STRANGER));
  }
  return json(404, { msg: "not here" });
}

const host = new FakeHost();
host.override = (request) => (request.type === "auth.authorize" ? okResult({ kind: "pending" }) : undefined);
bindRuntimeHost(host);

let storage: MemoryStorage;
let questions: string[];
let replies: boolean[];
let dialogs: string[];
let authEvents: string[];

function handler(): DeepLinkHandler {
  return new DeepLinkHandler({
    clearAuthenticating: () => undefined,
    confirm: async (_title, message) => {
      questions.push(message);
      return replies.shift() ?? false;
    },
    showError: async (_title, message) => void dialogs.push(message),
    translate: (key, params) => `${key}${params?.email === undefined ? "" : ` ${params.email}`}`,
    subscribeHostEvents: () => () => undefined,
  });
}

/** Starts the page's account as a user would find it; "waiting" is a Google sign-in whose browser page is open. */
async function start({ signedIn, signIn }: { signedIn: boolean; signIn: "waiting" | "none" }): Promise<void> {
  if (signedIn) await storage.setItem(SESSION_KEY, JSON.stringify(session(ME, "s-me")));
  // Not waiting: the verifier an earlier run's sign-in left, whose challenge a local user could have seen.
  if (signIn === "none") {
    await storage.setItem(VERIFIER_KEY, JSON.stringify("verifier-old/"));
    backend.verifiers.add("verifier-old");
  }
  getSupabaseClient()!.auth.onAuthStateChange((event) => void authEvents.push(event));
  await AuthService.initialize();
  if (signIn === "waiting") {
    await AuthService.signInWithGoogle();
    backend.verifiers.add((JSON.parse(storage.values.get(VERIFIER_KEY) ?? '""') as string).split("/")[0] ?? "");
  }
  backend.requests = [];
  authEvents = [];
}

const storedUser = () => (JSON.parse(storage.values.get(SESSION_KEY) ?? "null") as { user: { id: string } } | null)?.user.id ?? null;

beforeEach(async () => {
  for (const level of ["info", "warn", "error", "debug", "log"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  await resetSupabaseClientForTests();
  resetAuthServiceForTests();
  resetAccountStateForTests();
  storage = new MemoryStorage();
  configureAuthStorage(storage);
  backend = { requests: [], verifiers: new Set(), endedSessions: new Set(["s-ended"]) };
  vi.stubGlobal("fetch", vi.fn(answer));
  questions = [];
  replies = [];
  dialogs = [];
  authEvents = [];
});

afterEach(async () => {
  await AuthService.cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  await resetSupabaseClientForTests();
});

const LINKS = {
  otp: { live: "quillory://auth/otp?token_hash=otp-live&type=magiclink", ended: "quillory://auth/otp?token_hash=otp-used&type=magiclink" },
  code: { live: "quillory://auth/callback?code=code-live", ended: "quillory://auth/callback?code=code-spent" },
  fragment: {
    live: `quillory://auth/callback#access_token=${accessToken(STRANGER.id, "s-live")}&refresh_token=refresh-s-live`,
    ended: `quillory://auth/callback#access_token=${accessToken(STRANGER.id, "s-ended")}&refresh_token=refresh-s-ended`,
  },
} as const;

type Row = [
  kind: keyof typeof LINKS,
  account: "signed out" | "signed in",
  signIn: "waiting" | "none",
  token: "live" | "ended",
  expected: { asked: boolean; session: string | null; verifierKept: boolean },
];

// Every question is answered with its default, No. The link's account is always the stranger's.
const ROWS: Row[] = [
  ["otp", "signed out", "none", "live", { asked: true, session: null, verifierKept: false }],
  ["otp", "signed out", "waiting", "live", { asked: true, session: null, verifierKept: true }],
  ["otp", "signed in", "none", "live", { asked: true, session: "me", verifierKept: false }],
  ["otp", "signed in", "waiting", "live", { asked: true, session: "me", verifierKept: true }],
  ["otp", "signed out", "none", "ended", { asked: false, session: null, verifierKept: false }],
  ["otp", "signed out", "waiting", "ended", { asked: false, session: null, verifierKept: true }],
  ["otp", "signed in", "none", "ended", { asked: false, session: "me", verifierKept: false }],
  ["otp", "signed in", "waiting", "ended", { asked: false, session: "me", verifierKept: true }],
  // Only the code that completes the sign-in waiting here goes ahead unasked, and only into no other account.
  ["code", "signed out", "none", "live", { asked: false, session: null, verifierKept: false }],
  ["code", "signed out", "waiting", "live", { asked: false, session: "stranger", verifierKept: false }],
  ["code", "signed in", "none", "live", { asked: false, session: "me", verifierKept: false }],
  ["code", "signed in", "waiting", "live", { asked: true, session: "me", verifierKept: true }],
  ["code", "signed out", "none", "ended", { asked: false, session: null, verifierKept: false }],
  ["code", "signed out", "waiting", "ended", { asked: false, session: null, verifierKept: true }],
  ["code", "signed in", "none", "ended", { asked: false, session: "me", verifierKept: false }],
  ["code", "signed in", "waiting", "ended", { asked: false, session: "me", verifierKept: true }],
  // Fragment tokens never complete a sign-in started here (PKCE comes back as a code).
  ["fragment", "signed out", "none", "live", { asked: true, session: null, verifierKept: false }],
  ["fragment", "signed out", "waiting", "live", { asked: true, session: null, verifierKept: true }],
  ["fragment", "signed in", "none", "live", { asked: true, session: "me", verifierKept: false }],
  ["fragment", "signed in", "waiting", "live", { asked: true, session: "me", verifierKept: true }],
  ["fragment", "signed out", "none", "ended", { asked: false, session: null, verifierKept: false }],
  ["fragment", "signed out", "waiting", "ended", { asked: false, session: null, verifierKept: true }],
  ["fragment", "signed in", "none", "ended", { asked: false, session: "me", verifierKept: false }],
  ["fragment", "signed in", "waiting", "ended", { asked: false, session: "me", verifierKept: true }],
];

describe("sign-in links on the backend library", () => {
  it.each(ROWS)("%s link, %s, sign-in %s, token %s", async (kind, account, signIn, token, expected) => {
    await start({ signedIn: account === "signed in", signIn });
    const result = await handler().handleDeepLink(LINKS[kind][token]);

    expect(questions.length > 0).toBe(expected.asked);
    if (expected.asked) {
      expect(questions[0]).toContain(`asAccount ${STRANGER.email}`);
      if (account === "signed in") expect(questions[0]).toContain(`signedInAs ${ME.email}`);
    }
    expect(result.handledSuccessfully).toBe(expected.session === "stranger");
    expect(storedUser()).toBe(expected.session);
    expect(storage.values.has(VERIFIER_KEY)).toBe(expected.verifierKept);
    // Nothing a link does signs the page's own account out, not even for a moment.
    expect(authEvents).not.toContain("SIGNED_OUT");
    // A code with no sign-in waiting for it never reaches the backend.
    if (kind === "code" && signIn === "none") expect(backend.requests).toEqual([]);
  });

  it("a bogus code keeps the sign-in waiting and its verifier; the real callback then completes it", async () => {
    await start({ signedIn: false, signIn: "waiting" });
    const links = handler();
    expect(await links.handleDeepLink("quillory://auth/callback?code=bogus")).toMatchObject({ handledSuccessfully: false });
    expect(storage.values.has(VERIFIER_KEY)).toBe(true);
    expect(await links.handleDeepLink(LINKS.code.live)).toMatchObject({ handledSuccessfully: true });
    expect(questions).toEqual([]);
    expect(storedUser()).toBe("stranger");
    expect(storage.values.has(VERIFIER_KEY)).toBe(false);
  });

  it.each(["otp", "fragment"] as const)("a %s link agreed to signs in to the account it named", async (kind) => {
    await start({ signedIn: true, signIn: "none" });
    replies = [true];
    expect(await handler().handleDeepLink(LINKS[kind].live)).toMatchObject({ handledSuccessfully: true });
    expect(questions).toHaveLength(1);
    expect(storedUser()).toBe("stranger");
  });

  it.each([
    ["not JSON", "{ torn"],
    ["JSON but no session", JSON.stringify({ user: "me" })],
  ])("a stored session the library cannot read (%s) is kept aside before it is dropped or replaced", async (_kind, stored) => {
    await storage.setItem(SESSION_KEY, stored);
    await start({ signedIn: false, signIn: "none" });
    replies = [true];
    expect(await handler().handleDeepLink(LINKS.otp.live)).toMatchObject({ handledSuccessfully: true });
    expect(storedUser()).toBe("stranger");
    const aside = [...storage.values].filter(([key]) => key.startsWith(`${SESSION_KEY}.unreadable-`));
    expect(aside.map(([, value]) => value)).toEqual([stored]);
  });
});
