import { beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEvent, HostEventListener } from "../../shell/host/host-contract";
import { DeepLinkHandler } from "../../sync/deep-link-handler";
import { toDeepLinkLogForm } from "../../sync/deep-link-routes";
import { HANDLED_DEEP_LINK_TTL_MS, MAX_HANDLED_DEEP_LINKS } from "../../sync/handled-deep-links";
import { flushMicrotasks } from "../support/fake-host";
import { AuthApiError } from "@supabase/supabase-js";

type BackendAnswer = { error: { name: string; message: string } | AuthApiError | null };
type Account = { userId: string | null; email: string | null };

const LINK_USER = { id: "link-user", email: "link@example.com" };

function makeWorld() {
  const world = {
    now: 1_000_000,
    dialogs: [] as { title: string; message: string }[],
    questions: [] as { title: string; message: string }[],
    /** The user's answers, in turn; no answer is the dialog's default, No. */
    replies: [] as boolean[],
    calls: { exchange: [] as string[], verify: [] as unknown[], linkSetSession: [] as unknown[], setSession: [] as unknown[] },
    answers: [] as BackendAnswer[],
    exchangeGate: null as Promise<void> | null,
    /** A Google sign-in started here waits for its callback. */
    signInInProgress: true,
    verifierGiven: false,
    current: { userId: null, email: null } as Account,
    listener: null as HostEventListener | null,
    cleared: 0,
    verifierForgotten: 0,
  };
  const answer = async (): Promise<BackendAnswer> => world.answers.shift() ?? { error: null };
  const granted = async () => {
    const { error } = await answer();
    const session = { access_token: "granted-at", refresh_token: "granted-rt", user: LINK_USER };
    return error ? { data: { session: null, user: null }, error } : { data: { session, user: LINK_USER }, error: null };
  };
  const link = {
    exchangeCodeForSession: async (code: string) => {
      world.calls.exchange.push(code);
      if (world.exchangeGate) await world.exchangeGate;
      // As the library: without a verifier a PKCE code goes nowhere.
      if (!world.verifierGiven)
        return { data: { session: null, user: null }, error: { name: "AuthPKCECodeVerifierMissingError", message: "no verifier" } };
      return granted();
    },
    verifyOtp: async (args: unknown) => {
      world.calls.verify.push(args);
      return granted();
    },
    setSession: async (args: unknown) => {
      world.calls.linkSetSession.push(args);
      return granted();
    },
  };
  const client = {
    auth: {
      setSession: async (args: unknown) => {
        world.calls.setSession.push(args);
        return { data: {}, ...(await answer()) };
      },
    },
  };
  const handler = new DeepLinkHandler({
    clearAuthenticating: () => void (world.cleared += 1),
    getClient: () => client as never,
    withLinkClient: (task, options) => {
      world.verifierGiven = options?.withCodeVerifier === true;
      return task(link as never);
    },
    currentAccount: () => world.current,
    showError: async (title, message) => void world.dialogs.push({ title, message }),
    confirm: async (title, message) => {
      world.questions.push({ title, message });
      return world.replies.shift() ?? false;
    },
    translate: (key, params) => (params === undefined ? `t(${key})` : `t(${key}, ${JSON.stringify(params)})`),
    now: () => world.now,
    sleep: async () => undefined,
    subscribeHostEvents: (listener) => {
      world.listener = listener;
      return () => (world.listener = null);
    },
    claimProviderSignIn: () => {
      if (!world.signInInProgress) return null;
      world.signInInProgress = false;
      return { release: () => void (world.signInInProgress = true) };
    },
    endProviderSignIn: async () => {
      world.signInInProgress = false;
      world.verifierForgotten += 1;
    },
  });
  const deliver = (url: string) => world.listener?.({ type: "deep-link.received", url, sequence: 1 } as HostEvent);
  return { world, handler, deliver };
}

let w: ReturnType<typeof makeWorld>;

beforeEach(() => {
  for (const level of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  w = makeWorld();
});

const CALLBACK = "quillory://auth/callback?code=c1";
const HANDLED = { handledSuccessfully: true, retryable: false, terminal: true };
const REFUSED = { handledSuccessfully: false, retryable: false, terminal: true };
const NEUTRAL = { handledSuccessfully: false, retryable: false, terminal: false };
const INVALID_LINK = [{ title: "t(errors.authFailed)", message: "t(errors.authInvalidLink)" }];
const ASK_TITLE = "t(account.linkSignIn.title)";
const asking = (email: string, signedInAs?: string) =>
  `${signedInAs === undefined ? "" : `t(account.linkSignIn.signedInAs, {"email":"${signedInAs}"}) `}t(account.linkSignIn.asAccount, {"email":"${email}"})\n\nt(account.linkSignIn.warning)`;

describe("one run per link", () => {
  it("the same link delivered by event and by the start-up drain is exchanged once", async () => {
    let open: () => void = () => undefined;
    w.world.exchangeGate = new Promise((resolve) => (open = resolve));
    const starting = w.handler.initialize({
      takePendingDeepLinks: async () => {
        w.deliver(CALLBACK);
        await flushMicrotasks();
        return [CALLBACK];
      },
    });
    await flushMicrotasks(40);
    open();
    await starting;
    expect(w.world.calls.exchange).toEqual(["c1"]);
    expect(w.world.dialogs).toEqual([]);
    // Remembered as handled: a third delivery does nothing.
    expect(await w.handler.handleDeepLink(CALLBACK)).toEqual(HANDLED);
    expect(w.world.calls.exchange).toHaveLength(1);
  });

  it("a retryable failure while a second delivery is pending gives exactly one more attempt", async () => {
    let open: () => void = () => undefined;
    w.world.exchangeGate = new Promise((resolve) => (open = resolve));
    w.world.answers = [{ error: { name: "AuthApiError", message: "network" } }, { error: { name: "AuthApiError", message: "network" } }];
    const first = w.handler.handleDeepLink(CALLBACK);
    const second = w.handler.handleDeepLink(CALLBACK);
    const third = w.handler.handleDeepLink(CALLBACK);
    expect(second).toBe(first);
    expect(third).toBe(first);
    open();
    expect(await first).toEqual({ handledSuccessfully: false, retryable: true, terminal: true });
    expect(w.world.calls.exchange).toHaveLength(2);
    expect(w.world.dialogs.map((d) => d.message)).toEqual(["t(errors.signInFailedMessage)", "t(errors.signInFailedMessage)"]);
  });

  it("cleanup during an exchange gives the neutral result and no dialog", async () => {
    let open: () => void = () => undefined;
    w.world.exchangeGate = new Promise((resolve) => (open = resolve));
    w.world.answers = [{ error: { name: "AuthApiError", message: "late" } }];
    const run = w.handler.handleDeepLink(CALLBACK);
    await flushMicrotasks();
    w.handler.cleanup();
    open();
    expect(await run).toEqual(NEUTRAL);
    expect(w.world.dialogs).toEqual([]);
  });
});

describe("routing", () => {
  it.each([
    { url: "QUILLORY://auth/callback?code=c1", result: HANDLED, dialogs: [], exchanged: 1 },
    { url: "quillory://auth/callback/?code=c1", result: HANDLED, dialogs: [], exchanged: 1 },
    { url: "https://auth/callback?code=c1", result: REFUSED, dialogs: [], exchanged: 0 },
    { url: "no url at all", result: REFUSED, dialogs: [], exchanged: 0 },
    { url: "quillory://notes/open", result: HANDLED, dialogs: [], exchanged: 0 },
    { url: "quillory://auth/otp?token_hash=h&type=signup", result: REFUSED, dialogs: INVALID_LINK, exchanged: 0 },
    { url: "quillory://auth/jwt?token=at&refreshToken=rt", result: REFUSED, dialogs: INVALID_LINK, exchanged: 0 },
    { url: "quillory://auth/callback", result: REFUSED, dialogs: INVALID_LINK, exchanged: 0 },
  ])("$url", async ({ url, result, dialogs, exchanged }) => {
    expect(await w.handler.handleDeepLink(url)).toEqual(result);
    expect(w.world.dialogs).toEqual(dialogs);
    expect(w.world.calls.exchange).toHaveLength(exchanged);
    expect(w.world.calls.setSession).toHaveLength(exchanged);
    expect(w.world.questions).toEqual([]);
  });

  it.each([
    { url: "quillory://auth/callback/?code=c1", host: "auth", path: "/callback/" },
    { url: "quillory:auth/otp", host: "", path: "auth/otp" },
    { url: "quillory://auth/sk-live-4f9a", host: "auth", path: "[13 characters]" },
    { url: "quillory://sk-live-4f9a/x", host: "[host]", path: "[2 characters]" },
    { url: "https://example.com/callback", host: "[host]", path: "[9 characters]" },
  ])("logs of $url only the parts it routes", async ({ url, host, path }) => {
    expect(toDeepLinkLogForm(url)).toMatchObject({ host, path });
    const lines: string[] = [];
    const keep = (...args: unknown[]) => void lines.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" "));
    for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(keep);
    await w.handler.handleDeepLink(url);
    expect(lines.some((line) => line.includes("[DEEP_LINK]"))).toBe(true);
    for (const line of lines) expect(line).not.toMatch(/sk-live|example\.com|c1/);
  });

  it.each(["email", "magiclink"])("a one-time link of type %s is verified, and adopted once the user says yes", async (type) => {
    w.world.replies = [true];
    expect(await w.handler.handleDeepLink(`quillory://auth/otp?token_hash=h1&type=${type}`)).toEqual(HANDLED);
    expect(w.world.calls.verify).toEqual([{ token_hash: "h1", type }]);
    expect(w.world.calls.setSession).toEqual([{ access_token: "granted-at", refresh_token: "granted-rt" }]);
    expect(w.world.cleared).toBe(1);
  });

  it.each([
    { name: "its own words", message: "Token has expired or is invalid" },
    // What the library makes of a 5xx with an empty body.
    { name: "an empty object", message: "{}" },
  ])("a backend refusal with $name shows the sign-in failure text and is retryable, so it is not remembered", async ({ message }) => {
    w.world.answers = [{ error: { name: "AuthApiError", message } }];
    w.world.replies = [true];
    const link = "quillory://auth/otp?token_hash=h1&type=email";
    expect(await w.handler.handleDeepLink(link)).toEqual({ handledSuccessfully: false, retryable: true, terminal: true });
    expect(w.world.dialogs).toEqual([{ title: "t(errors.authFailed)", message: "t(errors.signInFailedMessage)" }]);
    expect(await w.handler.handleDeepLink(link)).toEqual(HANDLED);
    expect(w.world.calls.verify).toHaveLength(2);
  });
});

describe("a link the backend refuses says why", () => {
  it.each([
    [
      "an e-mail link used twice",
      "quillory://auth/otp?token_hash=h1&type=email",
      new AuthApiError("Email link is invalid or has expired", 403, "otp_expired"),
      "t(errors.signInLinkExpired)",
    ],
    [
      "a callback code used twice",
      CALLBACK,
      new AuthApiError("invalid flow state", 404, "flow_state_not_found"),
      "t(errors.signInCallbackSpent)",
    ],
  ])("%s", async (_case, link, error, message) => {
    w.world.signInInProgress = true;
    w.world.answers = [{ error }];
    await w.handler.handleDeepLink(link);
    expect(w.world.dialogs).toEqual([{ title: "t(errors.authFailed)", message }]);
  });
});

describe("fragment tokens in the OAuth callback", () => {
  const FRAGMENT = "quillory://auth/callback#access_token=at&refresh_token=rt";

  it.each([true, false])("are checked on the link client and asked about (sign-in in progress: %s); No adopts nothing", async (inProgress) => {
    w.world.signInInProgress = inProgress;
    expect(await w.handler.handleDeepLink(FRAGMENT)).toEqual(REFUSED);
    expect(w.world.calls.linkSetSession).toEqual([{ access_token: "at", refresh_token: "rt" }]);
    expect(w.world.verifierGiven).toBe(false);
    expect(w.world.questions).toEqual([{ title: ASK_TITLE, message: asking(LINK_USER.email) }]);
    expect(w.world.calls.setSession).toEqual([]);
    expect(w.world.dialogs).toEqual([]);
    // The sign-in started here still waits for its code.
    expect(w.world.signInInProgress).toBe(inProgress);
  });

  it("are adopted as the link client checked them once the user says yes", async () => {
    w.world.replies = [true];
    expect(await w.handler.handleDeepLink(FRAGMENT)).toEqual(HANDLED);
    expect(w.world.calls.setSession).toEqual([{ access_token: "granted-at", refresh_token: "granted-rt" }]);
  });
});

describe("OAuth codes", () => {
  it("a completed sign-in ends it, so a later code gets no verifier and is refused without a question", async () => {
    expect(await w.handler.handleDeepLink(CALLBACK)).toEqual(HANDLED);
    expect(w.world.verifierForgotten).toBe(1);
    expect(await w.handler.handleDeepLink("quillory://auth/callback?code=c2")).toMatchObject({ handledSuccessfully: false });
    expect(w.world.verifierGiven).toBe(false);
    expect(w.world.questions).toEqual([]);
    expect(w.world.calls.setSession).toHaveLength(1);
  });
});

describe("a sign-in link not asked for here", () => {
  const OTP = "quillory://auth/otp?token_hash=h1&type=magiclink";

  it("is asked about before anything is adopted; No, the default, changes nothing and shows no error", async () => {
    expect(await w.handler.handleDeepLink(OTP)).toEqual(REFUSED);
    expect(w.world.questions).toEqual([{ title: ASK_TITLE, message: asking(LINK_USER.email) }]);
    expect(w.world.calls.setSession).toEqual([]);
    expect(w.world.dialogs).toEqual([]);
    expect(w.world.cleared).toBe(0);
    // Remembered like any final outcome: the same link again asks nothing.
    expect(await w.handler.handleDeepLink(OTP)).toEqual(HANDLED);
    expect(w.world.questions).toHaveLength(1);
  });

  it("while an account is signed in names it too; the completion of a sign-in started here asks only then", async () => {
    w.world.current = { userId: "me", email: "me@example.com" };
    expect(await w.handler.handleDeepLink(OTP)).toEqual(REFUSED);
    expect(w.world.questions).toEqual([{ title: ASK_TITLE, message: asking(LINK_USER.email, "me@example.com") }]);

    // A code opens only with the verifier of a sign-in started here; into another account it still asks.
    w.world.replies = [true];
    expect(await w.handler.handleDeepLink(CALLBACK)).toEqual(HANDLED);
    expect(w.world.questions).toHaveLength(2);
    expect(w.world.calls.setSession).toEqual([{ access_token: "granted-at", refresh_token: "granted-rt" }]);
    expect(w.world.verifierForgotten).toBe(1);

    // The same account signing in again: nothing to ask.
    w.world.current = { userId: LINK_USER.id, email: LINK_USER.email };
    w.world.signInInProgress = true;
    expect(await w.handler.handleDeepLink("quillory://auth/callback?code=c2")).toEqual(HANDLED);
    expect(w.world.questions).toHaveLength(2);
  });

  it("a failed exchange keeps the sign-in in progress and its verifier", async () => {
    w.world.signInInProgress = true;
    w.world.answers = [{ error: { name: "AuthApiError", message: "invalid grant" } }];
    await w.handler.handleDeepLink("quillory://auth/callback?code=bogus");
    expect(w.world.verifierForgotten).toBe(0);
    expect(w.world.signInInProgress).toBe(true);
    expect(await w.handler.handleDeepLink(CALLBACK)).toEqual(HANDLED);
    expect(w.world.verifierForgotten).toBe(1);
    expect(w.world.signInInProgress).toBe(false);
  });
});

describe("handled links", () => {
  const JWT = "quillory://auth/jwt?token=at&refreshToken=rt";

  it("are skipped for five minutes, then handled again", async () => {
    await w.handler.handleDeepLink(JWT);
    w.world.now += HANDLED_DEEP_LINK_TTL_MS - 1;
    expect(await w.handler.handleDeepLink(JWT)).toEqual(HANDLED);
    expect(w.world.dialogs).toHaveLength(1);
    w.world.now += 2;
    await w.handler.handleDeepLink(JWT);
    expect(w.world.dialogs).toHaveLength(2);
  });

  it("the 129th distinct link evicts the oldest", async () => {
    await w.handler.handleDeepLink(JWT);
    for (let i = 1; i < MAX_HANDLED_DEEP_LINKS; i += 1) await w.handler.handleDeepLink(`quillory://other/${i}`);
    await w.handler.handleDeepLink(JWT);
    expect(w.world.dialogs).toHaveLength(1);
    await w.handler.handleDeepLink(`quillory://other/${MAX_HANDLED_DEEP_LINKS}`);
    await w.handler.handleDeepLink(JWT);
    expect(w.world.dialogs).toHaveLength(2);
  });
});

describe("start-up drain", () => {
  it("retries a failing drain and handles the links it gets", async () => {
    let attempts = 0;
    await w.handler.initialize({
      takePendingDeepLinks: async () => {
        attempts += 1;
        if (attempts < 3) throw new Error("bridge not ready");
        return [CALLBACK];
      },
    });
    expect(attempts).toBe(3);
    expect(w.world.calls.exchange).toEqual(["c1"]);
    expect(w.world.listener).not.toBeNull();
  });

  it("after the last failure throws and removes the host listener", async () => {
    await expect(
      w.handler.initialize({
        takePendingDeepLinks: () => Promise.reject("busy"),
      }),
    ).rejects.toThrow("Deep-link startup drain failed: busy");
    expect(w.world.listener).toBeNull();
  });

  it("refuses a maximum that is not a positive integer", async () => {
    await expect(w.handler.drainStartupDeepLinks(async () => [], undefined, 0)).rejects.toThrow(
      "Deep-link startup drain maxAttempts must be a positive integer.",
    );
  });
});
