import { beforeEach, describe, expect, it, vi } from "vitest";
import { currentClipboardStore } from "../../../clipboard/current-clipboard";
import { AUTH_STATE_CHANGED_EVENT, listenPageEvent } from "../../../shell/page/page-events";
import * as account from "../../../sync/account-state";
import { registerSyncControl, type SyncControlStatus } from "../../../sync/sync-control";

const auth = vi.hoisted(() => ({
  listener: null as ((user: unknown) => Promise<void>) | null,
  session: null as null | { user: { id: string; email: string } },
  sessionError: null as Error | null,
  sessionHangs: false,
}));

vi.mock("../../../sync/auth-service", async () => {
  const state = await import("../../../sync/account-state");
  return {
    AuthService: {
      getCachedAuthState: state.getCachedAuthState,
      captureAccountLease: state.captureAccountLease,
      getSession: async () => {
        if (auth.sessionHangs) return new Promise(() => undefined);
        if (auth.sessionError) throw auth.sessionError;
        return auth.session;
      },
      onAuthStateChange: (callback: (user: unknown) => Promise<void>) => (auth.listener = callback),
    },
    claimProviderSignIn: () => null,
    endProviderSignIn: () => undefined,
  };
});

const { AccountManager, SESSION_READ_TIMEOUT_MS } = await import("../../../views/account/account-manager");

let status: SyncControlStatus;
const calls: string[] = [];
const events: (string | null)[] = [];
listenPageEvent(AUTH_STATE_CHANGED_EVENT, (changed) => events.push(changed === undefined ? "(no detail)" : changed.userId));

const user = (id: string) => ({ id, email: `${id}@example.test`, created_at: null });

beforeEach(() => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  AccountManager.resetForTests();
  account.resetAccountStateForTests();
  auth.session = null;
  auth.sessionError = null;
  auth.sessionHangs = false;
  status = "disabled";
  calls.length = 0;
  events.length = 0;
  registerSyncControl({
    getStatus: () => status,
    enableSync: async (userId) => void calls.push(`enable:${userId}`),
    disableSync: async () => void calls.push("disable"),
  });
});

describe("account manager", () => {
  it("handles the start-up account once, then each change of user", async () => {
    await AccountManager.initialize();
    expect(events).toEqual([null]);
    currentClipboardStore.getState().setLastPromptResultId("p1", "text");
    await auth.listener?.(user("a"));
    expect(events).toEqual([null, "a"]);
    expect(currentClipboardStore.getState().lastPromptResultId).toBeUndefined();
    expect(calls).toEqual(["disable", "enable:a"]);
  });

  it("the same user again sends no event but re-enables sync when it is off", async () => {
    auth.session = { user: { id: "a", email: "a@example.test" } };
    await AccountManager.initialize({ claimUnownedPrompts: () => 2 });
    calls.length = 0;
    events.length = 0;
    await auth.listener?.(user("a"));
    status = "enabled";
    await auth.listener?.(user("a"));
    expect(events).toEqual([]);
    expect(calls).toEqual(["enable:a"]);
  });

  it("signing out while sync is on disables it", async () => {
    auth.session = { user: { id: "a", email: "a@example.test" } };
    await AccountManager.initialize();
    status = "enabled";
    calls.length = 0;
    await auth.listener?.(null);
    expect(events.at(-1)).toBeNull();
    expect(calls).toContain("disable");
  });

  it("a failed session read at start-up keeps the account already adopted", async () => {
    account.announceAuthEvent("a");
    account.adoptAccountUser({ id: "a", email: "a@example.test" });
    auth.sessionError = new Error("fetch failed");
    await AccountManager.initialize();
    expect(events).toEqual(["a"]);
    expect(calls).toEqual(["enable:a"]);
  });

  it("a session read that never answers holds the start-up only to its bound", async () => {
    vi.useFakeTimers();
    try {
      account.announceAuthEvent("a");
      account.adoptAccountUser({ id: "a", email: "a@example.test" });
      auth.sessionHangs = true;
      let done = false;
      const starting = AccountManager.initialize().then(() => (done = true));
      await vi.advanceTimersByTimeAsync(SESSION_READ_TIMEOUT_MS - 1);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await starting;
      expect(events).toEqual(["a"]);
      expect(calls).toEqual(["enable:a"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
