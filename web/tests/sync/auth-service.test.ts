import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { okResult } from "../../shell/host/host-contract";
import { bindRuntimeHost } from "../../shell/host/host-runtime";
import * as account from "../../sync/account-state";
import {
  AuthService,
  INITIAL_SESSION_WAIT_MS,
  PROVIDER_SIGN_IN_WINDOW_MS,
  claimProviderSignIn,
  completeOAuthCallback,
  resetAuthServiceForTests,
} from "../../sync/auth-service";
import { FakeHost, flushMicrotasks } from "../support/fake-host";

type Callback = (event: string, session: unknown) => void;

const fake = vi.hoisted(() => {
  const state: { callback: ((event: string, session: unknown) => void) | null; verifierForgotten: number } = {
    callback: null,
    verifierForgotten: 0,
  };
  const auth = {
    onAuthStateChange: (callback: (event: string, session: unknown) => void) => {
      state.callback = callback;
      return { data: { subscription: { unsubscribe: () => (state.callback = null) } } };
    },
    signInWithOAuth: async () => ({ data: { url: "https://backend.test/auth/v1/authorize?provider=google" }, error: null }),
    exchangeCodeForSession: async (_code: string) => ({ data: {}, error: null as null | Error }),
    setSession: async (_tokens: unknown) => ({ data: { user: null, session: null }, error: null as null | Error }),
    signInWithIdToken: async (_args: unknown) => ({ data: {}, error: null as null | Error }),
    signOut: async () => ({ error: null as null | Error }),
  };
  return { state, client: { auth } };
});

vi.mock("../../sync/supabase-client", () => ({
  getSupabaseClient: () => fake.client,
  requireSupabaseClient: () => fake.client,
  forgetCodeVerifier: async () => void (fake.state.verifierForgotten += 1),
}));

const host = new FakeHost();
bindRuntimeHost(host);

const session = (id: string) => ({ user: { id, email: `${id}@example.test`, created_at: "2024-01-02T00:00:00Z" } });
const emit = (event: string, userId: string | null) => (fake.state.callback as Callback)(event, userId === null ? null : session(userId));

function gate() {
  let open: () => void = () => undefined;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { open, opened };
}

let heard: (string | null)[];

async function startSignedIn(userId: string | null) {
  const initializing = AuthService.initialize();
  emit("INITIAL_SESSION", userId);
  await initializing;
}

beforeEach(() => {
  account.resetAccountStateForTests();
  resetAuthServiceForTests();
  heard = [];
  AuthService.onAuthStateChange((user) => {
    heard.push(user?.id ?? null);
  });
  host.requests.length = 0;
  host.override = null;
  fake.state.verifierForgotten = 0;
});

afterEach(() => vi.restoreAllMocks());

describe("account generation and leases", () => {
  it.each([
    {
      name: "two quick events for different users: only the second is adopted, the listener is called once",
      run: async () => {
        emit("SIGNED_IN", "b");
        emit("SIGNED_IN", "c");
        await account.runInExecutionBoundary(() => undefined);
        expect(AuthService.getCachedAuthState().userId).toBe("c");
        expect(heard).toEqual(["c"]);
      },
    },
    {
      name: "a lease held by running boundary work stays current across another user's event",
      run: async () => {
        const lease = AuthService.captureAccountLease();
        const inside = gate();
        const seen: boolean[] = [];
        const work = account.runInExecutionBoundary(
          async () => {
            await inside.opened;
            seen.push(lease.isCurrent, lease.isStrictlyCurrent);
          },
          { accountLease: lease },
        );
        await flushMicrotasks();
        emit("SIGNED_IN", "b");
        inside.open();
        await work;
        expect(seen).toEqual([true, false]);
      },
    },
    {
      name: "work queued behind the adoption finds the older lease no longer current",
      run: async () => {
        const lease = AuthService.captureAccountLease();
        emit("SIGNED_IN", "b");
        const seen = await account.runInExecutionBoundary(() => lease.isCurrent, { accountLease: lease });
        expect(seen).toBe(false);
        expect(AuthService.getCachedAuthState().userId).toBe("b");
      },
    },
    {
      name: "a lease captured between an event and its adoption carries the new user and becomes current after it",
      run: async () => {
        const blocker = gate();
        const blocked = account.runInExecutionBoundary(() => blocker.opened);
        emit("SIGNED_IN", "b");
        const lease = AuthService.captureAccountLease();
        expect([lease.userId, lease.isCurrent]).toEqual(["b", false]);
        blocker.open();
        await blocked;
        await account.runInExecutionBoundary(() => undefined);
        expect(lease.isCurrent).toBe(true);
      },
    },
  ])("$name", async ({ run }) => {
    await startSignedIn("a");
    heard.length = 0;
    await run();
  });

  it("TOKEN_REFRESHED for the current user reaches the listener at once, with the lane busy", async () => {
    await startSignedIn("a");
    heard.length = 0;
    const blocker = gate();
    const blocked = account.runInExecutionBoundary(() => blocker.opened);
    // The library awaits what its callback returns: nothing, so it never waits on the lane.
    expect(emit("TOKEN_REFRESHED", "a")).toBeUndefined();
    expect(emit("SIGNED_IN", "b")).toBeUndefined();
    await flushMicrotasks();
    expect(heard).toEqual(["a"]);
    blocker.open();
    await blocked;
  });

  it("SIGNED_OUT clears the account, notifies null and moves the generation", async () => {
    await startSignedIn("a");
    const before = AuthService.getCachedAuthState().generation;
    emit("SIGNED_OUT", null);
    await vi.waitFor(() => expect(heard).toEqual(["a", null]));
    expect(AuthService.getCachedAuthState()).toMatchObject({ isAuthenticated: false, generation: before + 1 });
  });

  it("a sign-in landing right after a sign-out keeps its user and the listener hears it last", async () => {
    await startSignedIn("a");
    // The sign-in lands while the sign-out's clean-up is still to run.
    AuthService.onAuthStateChange((user) => {
      heard.push(user?.id ?? null);
      if (user === null) emit("SIGNED_IN", "b");
    });
    emit("SIGNED_OUT", null);
    await vi.waitFor(() => expect(heard).toEqual(["a", null, "b"]));
    for (let round = 0; round < 5; round += 1) await account.runInExecutionBoundary(() => undefined);
    expect(AuthService.getCachedAuthState()).toMatchObject({ isAuthenticated: true, userId: "b" });
  });

  it("initialize returns even when the adoption throws, and after cleanup late events do nothing", async () => {
    AuthService.onAuthStateChange(() => {
      throw new Error("listener broke");
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await startSignedIn("a");
    expect(errors.mock.calls.flat().join(" ")).toContain("[AUTH] Failed to initialize session:");
    const late = fake.state.callback as Callback;
    await AuthService.cleanup();
    expect(AuthService.getCachedAuthState().isAuthenticated).toBe(false);
    late("SIGNED_IN", session("b"));
    await account.runInExecutionBoundary(() => undefined);
    expect(AuthService.getCachedAuthState().isAuthenticated).toBe(false);
  });

  it("start-up does not wait forever for the initial session; a late one is still adopted", async () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      const initializing = AuthService.initialize();
      await vi.advanceTimersByTimeAsync(INITIAL_SESSION_WAIT_MS);
      await initializing;
      expect(AuthService.getCachedAuthState().isAuthenticated).toBe(false);
      emit("INITIAL_SESSION", "a");
      await vi.waitFor(() => expect(AuthService.getCachedAuthState().userId).toBe("a"));
      expect(heard).toEqual(["a"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the lane is first-in-first-out and a failing task neither blocks it nor loses its error", async () => {
    const order: number[] = [];
    const slow = gate();
    const first = account.runInExecutionBoundary(async () => {
      await slow.opened;
      order.push(1);
    });
    const failing = account.runInExecutionBoundary(() => {
      order.push(2);
      throw new Error("task failed");
    });
    const third = account.runInExecutionBoundary(() => {
      order.push(3);
      return "third";
    });
    slow.open();
    await first;
    await expect(failing).rejects.toThrow("task failed");
    await expect(third).resolves.toBe("third");
    expect(order).toEqual([1, 2, 3]);
  });

  it("a cancel while a task waits for its turn ends the wait at once; the task never runs and the order holds", async () => {
    const order: number[] = [];
    const slow = gate();
    const first = account.runInExecutionBoundary(async () => {
      await slow.opened;
      order.push(1);
    });
    const cancel = new AbortController();
    const waiting = account.runInExecutionBoundary(() => void order.push(2), { signal: cancel.signal });
    const third = account.runInExecutionBoundary(() => void order.push(3));
    cancel.abort();
    await expect(waiting).rejects.toMatchObject({ name: "AbortError" });
    await Promise.resolve();
    expect(order).toEqual([]);
    slow.open();
    await first;
    await third;
    expect(order).toEqual([1, 3]);
  });
});

describe("provider sign-in and OAuth callbacks", () => {
  it.each([
    { proof: { kind: "pending" }, pending: true, called: null },
    { proof: { kind: "callback-url", url: "quillory://auth/callback?code=abc" }, pending: false, called: "exchangeCodeForSession" },
    { proof: { kind: "id-token", token: "id-token" }, pending: false, called: "signInWithIdToken" },
  ] as const)("proof $proof.kind", async ({ proof, pending, called }) => {
    host.override = (request) => (request.type === "auth.authorize" ? okResult(proof) : undefined);
    const spies = {
      exchangeCodeForSession: vi.spyOn(fake.client.auth, "exchangeCodeForSession"),
      signInWithIdToken: vi.spyOn(fake.client.auth, "signInWithIdToken"),
    };
    await AuthService.signInWithGoogle();
    expect(host.of("auth.authorize")[0]?.challenge).toEqual({
      provider: "google",
      authorizationUrl: "https://backend.test/auth/v1/authorize?provider=google",
      callbackUrl: "quillory://auth/callback",
    });
    for (const [name, spy] of Object.entries(spies)) expect(spy.mock.calls.length).toBe(name === called ? 1 : 0);
    // Only a browser sign-in still on its way leaves room for callback tokens, and only once.
    expect(claimProviderSignIn() !== null).toBe(pending);
    expect(claimProviderSignIn()).toBeNull();
  });

  it("a sign-in in progress ends after its window with its verifier, also when a failed claim gives it back late", async () => {
    vi.useFakeTimers();
    try {
      host.override = (request) => (request.type === "auth.authorize" ? okResult({ kind: "pending" }) : undefined);
      await AuthService.signInWithGoogle();
      const claim = claimProviderSignIn();
      vi.advanceTimersByTime(PROVIDER_SIGN_IN_WINDOW_MS + 1);
      expect(fake.state.verifierForgotten).toBe(0);
      claim?.release();
      expect(fake.state.verifierForgotten).toBe(1);
      expect(claimProviderSignIn()).toBeNull();

      await AuthService.signInWithGoogle();
      vi.advanceTimersByTime(PROVIDER_SIGN_IN_WINDOW_MS);
      expect(fake.state.verifierForgotten).toBe(2);
      expect(claimProviderSignIn()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("start-up forgets a verifier an earlier run left: no sign-in is in progress", async () => {
    await startSignedIn(null);
    expect(fake.state.verifierForgotten).toBe(1);
  });

  it("a refused authorize request ends the sign-in in progress", async () => {
    host.override = (request) =>
      request.type === "auth.authorize" ? ({ ok: false, error: { code: "unsupported", message: "no", retryable: false } } as never) : undefined;
    await expect(AuthService.signInWithApple()).rejects.toThrow();
    expect(claimProviderSignIn()).toBeNull();
  });

  it.each([
    { url: "quillory://auth/callback?code=c1", call: "exchangeCodeForSession", args: ["c1"] },
    {
      url: "quillory://auth/callback#access_token=at&refresh_token=rt",
      call: "setSession",
      args: [{ access_token: "at", refresh_token: "rt" }],
    },
  ] as const)("completeOAuthCallback: $call", async ({ url, call, args }) => {
    const spy = vi.spyOn(fake.client.auth, call);
    await completeOAuthCallback(fake.client as never, url);
    expect(spy).toHaveBeenCalledWith(...args);
  });

  it.each([
    { url: "quillory://auth/callback", error: "No auth code or tokens in OAuth callback URL" },
    { url: "quillory://auth/callback#access_token=at", error: "No auth code or tokens in OAuth callback URL" },
  ])("completeOAuthCallback refuses $url", async ({ url, error }) => {
    await expect(completeOAuthCallback(fake.client as never, url)).rejects.toThrow(error);
  });

  it("a backend error of the exchange is thrown", async () => {
    vi.spyOn(fake.client.auth, "exchangeCodeForSession").mockResolvedValue({ data: {}, error: new Error("invalid grant") });
    await expect(completeOAuthCallback(fake.client as never, "quillory://auth/callback?code=x")).rejects.toThrow("invalid grant");
  });

  it("a failed sign-out keeps the account signed in", async () => {
    await startSignedIn("a");
    vi.spyOn(fake.client.auth, "signOut").mockResolvedValue({ error: new Error("offline") });
    const { error } = await AuthService.signOut();
    expect(error?.message).toBe("offline");
    expect(AuthService.getCachedAuthState().userId).toBe("a");
  });

  it("setSessionFromTokens refuses a blank token before the backend", async () => {
    const spy = vi.spyOn(fake.client.auth, "setSession");
    const result = await AuthService.setSessionFromTokens("  ", "rt");
    expect(result).toMatchObject({ user: null, session: null, error: { type: "MISSING_ACCESS_TOKEN" } });
    expect(spy).not.toHaveBeenCalled();
  });
});
