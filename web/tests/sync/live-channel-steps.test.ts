import { afterEach, describe, expect, it, vi } from "vitest";
import {
  classifyChannelStatus,
  createApplyWatermark,
  createRealtimeReadinessGate,
  decideRemoteDelete,
  probeAuthState,
  reconcileRealtimeSignal,
  runReconnectLoop,
  runSubscriptionStart,
} from "../../sync/live-channel-steps";
import { matchesChannelKey } from "../../sync/sync-sequencing";
import { RECONNECT_DELAYS_MS } from "../../sync/sync-retry";

afterEach(() => void vi.useRealTimers());

describe("readiness gate", () => {
  const ok = { extension: "postgres_changes", status: "ok", message: "Subscribed to PostgreSQL" };

  it.each([
    { name: "SUBSCRIBED then ok", steps: ["subscribed", "ok"] },
    { name: "ok before SUBSCRIBED", steps: ["ok", "subscribed"] },
  ])("becomes ready only with both marks: $name", async ({ steps }) => {
    vi.useFakeTimers();
    const gate = createRealtimeReadinessGate({ timeoutMs: 15000 });
    for (const [index, step] of steps.entries()) {
      if (step === "subscribed") gate.markChannelSubscribed();
      else expect(gate.handleSystem(ok)).toBe("postgres-ready");
      expect(gate.isReady()).toBe(index === steps.length - 1);
    }
    await expect(gate.ready).resolves.toBeUndefined();
  });

  it("fails with the timeout text when the changes service never confirms", async () => {
    vi.useFakeTimers();
    const gate = createRealtimeReadinessGate({ timeoutMs: 15000 });
    gate.markChannelSubscribed();
    const outcome = expect(gate.ready).rejects.toThrow("Realtime Postgres Changes was not ready after 15000ms");
    await vi.advanceTimersByTimeAsync(14999);
    expect(gate.isReady()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
  });

  it("an error before readiness fails the start with the message; after it, reports a runtime failure", async () => {
    const before = createRealtimeReadinessGate({ timeoutMs: 1000 });
    expect(before.handleSystem({ extension: "postgres_changes", status: "error", message: "slot gone" })).toBe("startup-failed");
    await expect(before.ready).rejects.toThrow("Realtime Postgres Changes subscription failed: slot gone");

    const after = createRealtimeReadinessGate({ timeoutMs: 1000 });
    after.markChannelSubscribed();
    after.handleSystem(ok);
    expect(after.handleSystem({ extension: "postgres_changes", status: "timeout" })).toBe("runtime-failed");
    expect(after.isReady()).toBe(false);
    expect(after.handleSystem({ extension: "broadcast", status: "error" })).toBe("ignore");
  });

  it("refuses a timeout that is not a positive number", () => {
    for (const timeoutMs of [0, -1, Number.NaN, Number.POSITIVE_INFINITY]) {
      expect(() => createRealtimeReadinessGate({ timeoutMs })).toThrow("Realtime readiness timeout must be a positive number");
    }
  });
});

describe("classifyChannelStatus", () => {
  it.each([
    ["SUBSCRIBED", false, false, "subscribed"],
    ["CLOSED", false, false, "startup-failed"],
    ["CHANNEL_ERROR", false, false, "startup-failed"],
    ["TIMED_OUT", false, false, "startup-failed"],
    ["CLOSED", true, false, "runtime-disconnected"],
    ["CHANNEL_ERROR", true, false, "runtime-disconnected"],
    ["TIMED_OUT", true, false, "runtime-disconnected"],
    ["CLOSED", true, true, "ignore"],
    ["SUBSCRIBED", false, true, "ignore"],
    ["JOINING", false, false, "pending"],
  ] as const)("%s (ready %s, failed %s) → %s", (status, ready, failed, expected) => {
    expect(classifyChannelStatus(status, ready, failed)).toBe(expected);
  });
});

describe("reconnect loop", () => {
  it("backs off from 1000 ms to five minutes, repeated, and reports the successful attempt", async () => {
    const waits: number[] = [];
    let attempts = 0;
    const result = await runReconnectLoop({
      delaysMs: RECONNECT_DELAYS_MS,
      isUserAuthenticated: () => true,
      isReconnectAllowed: () => true,
      sleep: async (ms) => void waits.push(ms),
      attemptReconnect: async () => {
        if (++attempts < 9) throw new Error("Failed to fetch");
      },
      isPermanentFailure: () => false,
    });
    expect(waits).toEqual([1000, 5000, 15000, 30000, 60000, 120000, 300000, 300000, 300000]);
    expect(result).toEqual({ outcome: "reconnected", successfulAttempt: 9 });
  });

  it("stops at a permanent failure, with it", async () => {
    const refused = Object.assign(new Error("JWT expired"), { status: 401 });
    const attempt = vi.fn(async (n: number) => {
      throw n === 1 ? new Error("Failed to fetch") : refused;
    });
    const result = await runReconnectLoop({
      delaysMs: RECONNECT_DELAYS_MS,
      isUserAuthenticated: () => true,
      isReconnectAllowed: () => true,
      sleep: async () => undefined,
      attemptReconnect: attempt,
      isPermanentFailure: (error) => (error as { status?: number }).status === 401,
    });
    expect(result).toEqual({ outcome: "failed", attempt: 2, error: refused });
    expect(attempt).toHaveBeenCalledTimes(2);
  });

  it.each([
    { when: "before the first wait", answers: [false], waits: [] },
    { when: "after a wait", answers: [true, false], waits: [1000] },
  ])("a signed-out probe $when aborts it", async ({ answers, waits }) => {
    const seen: number[] = [];
    const probes = [...answers];
    const attempt = vi.fn(async () => undefined);
    const result = await runReconnectLoop({
      delaysMs: RECONNECT_DELAYS_MS,
      isUserAuthenticated: () => probes.shift() ?? false,
      isReconnectAllowed: () => true,
      sleep: async (ms) => void seen.push(ms),
      attemptReconnect: attempt,
    });
    expect(result).toEqual({ outcome: "aborted" });
    expect(seen).toEqual(waits);
    expect(attempt).not.toHaveBeenCalled();
  });

  it("the auth probe tells a signed-out answer from an indeterminate one", async () => {
    const session = (id: string) => ({ data: { session: { user: { id } } }, error: null });
    expect(await probeAuthState("u1", async () => session("u1"))).toBe("authenticated");
    expect(await probeAuthState("u1", async () => session("u2"))).toBe("signed-out");
    expect(await probeAuthState("u1", async () => ({ data: { session: null }, error: null }))).toBe("signed-out");
    expect(await probeAuthState("u1", async () => ({ data: null, error: new Error("offline") }))).toBe("indeterminate");
    expect(await probeAuthState("u1", () => Promise.reject(new Error("threw")))).toBe("indeterminate");
  });
});

describe("subscription start", () => {
  it("rolls back when the snapshot fails, but not when subscribing itself failed", async () => {
    const rollback = vi.fn(async () => undefined);
    await expect(
      runSubscriptionStart({
        subscribe: async () => undefined,
        verifySubscription: () => undefined,
        reconcileSnapshot: () => Promise.reject(new Error("snap")),
        rollbackSubscription: rollback,
      }),
    ).rejects.toThrow("snap");
    expect(rollback).toHaveBeenCalledTimes(1);
    await expect(
      runSubscriptionStart({
        subscribe: () => Promise.reject(new Error("sub")),
        verifySubscription: () => undefined,
        reconcileSnapshot: async () => undefined,
        rollbackSubscription: rollback,
      }),
    ).rejects.toThrow("sub");
    expect(rollback).toHaveBeenCalledTimes(1);
  });
});

describe("watermark, signals and remote deletes", () => {
  it("applies an equal timestamp again and skips an older one", () => {
    const watermark = createApplyWatermark();
    expect(watermark.canApply("a", 10n)).toBe(true);
    watermark.markApplied("a", 10n);
    expect(watermark.canApply("a", 10n)).toBe(true);
    expect(watermark.canApply("a", 9n)).toBe(false);
    watermark.markApplied("a", 5n);
    expect(watermark.canApply("a", 9n)).toBe(false);
    expect(watermark.canApply("b", 1n)).toBe(true);
  });

  it("a signal for a missing row applies a deletion of the reported type; a changed type is refused", async () => {
    const deletion = vi.fn();
    const ops = (row: { type: string } | null) => ({
      assertCurrent: () => undefined,
      fetchCurrentRow: async () => row,
      getCurrentRowType: (r: { type: string }) => r.type as "ai-prompt",
      applyCurrentRow: vi.fn(),
      applyCurrentDeletion: deletion,
    });
    await expect(reconcileRealtimeSignal("n1", ops(null), "scratchpad-note")).resolves.toBe("current-deletion-applied");
    expect(deletion).toHaveBeenCalledWith("n1", "scratchpad-note");
    await expect(reconcileRealtimeSignal("n1", ops({ type: "ai-prompt" }), "scratchpad-note")).rejects.toThrow(
      "Realtime row n1 changed type from scratchpad-note to ai-prompt",
    );
  });

  it.each([
    [true, true, "defer-behind-local-upsert"],
    [false, true, "defer-behind-local-upsert"],
    [true, false, "preserve-local-delete"],
    [false, false, "apply-remote-delete"],
  ] as const)("remote delete with pending delete %s, pending upsert %s → %s", (hasPendingDelete, hasPendingUpsert, expected) => {
    expect(decideRemoteDelete({ hasPendingDelete, hasPendingUpsert })).toBe(expected);
  });

  it("channel keys match only a complete user and device", () => {
    expect(matchesChannelKey("u:d", "u", "d")).toBe(true);
    expect(matchesChannelKey("u:d", "u", null)).toBe(false);
    expect(matchesChannelKey(null, "u", "d")).toBe(false);
  });
});
