import { describe, expect, it, vi } from "vitest";
import { createDurableShutdown, durableFlushError } from "../../../shell/host/durable-shutdown";
import { errorResult, okResult, type HostResult } from "../../../shell/host/host-contract";
import { parseStartupWatchdogMs, startLoadingOverlayWatchdog } from "../../../shell/diagnostics/startup-telemetry";

function steps(dispose: Array<HostResult<unknown>> = []) {
  const log: string[] = [];
  const step = (name: string) => async () => {
    log.push(name);
  };
  return {
    log,
    steps: {
      quiesceNativeCapture: step("quiesce"),
      drainClipboardEvents: step("drain"),
      cleanupClient: step("cleanup"),
      disposeHost: async () => {
        log.push("dispose");
        return dispose.shift() ?? okResult(undefined);
      },
      releaseRuntimeHost: step("release"),
      invokeAuthorizedExit: step("exit"),
    },
  };
}

describe("createDurableShutdown", () => {
  it("runs the seven steps in order, once for concurrent callers; a later quit only exits again", async () => {
    const { log, steps: s } = steps();
    const durable = createDurableShutdown(s);
    const first = durable.shutdown();
    expect(durable.shutdown()).toBe(first);
    await first;
    expect(log).toEqual(["quiesce", "drain", "cleanup", "drain", "dispose", "release", "exit"]);
    expect([durable.isNativeCaptureQuiesced(), durable.isClientCleaned(), durable.isHostDisposed()]).toEqual([true, true, true]);
    await durable.shutdown();
    expect(log).toEqual(["quiesce", "drain", "cleanup", "drain", "dispose", "release", "exit", "exit"]);
  });

  it.each<[string, HostResult<unknown>, boolean]>([
    ["already disposed", errorResult("disposed", "Quillory host has already been disposed."), true],
    ["a failed flush", errorResult("internal", "Desktop storage flush failed: disk full", true), false],
  ])("treats %s as %s", async (_, result, exits) => {
    const { log, steps: s } = steps([result]);
    const durable = createDurableShutdown(s);
    const attempt = durable.shutdown();
    if (exits) await attempt;
    else await expect(attempt).rejects.toThrow("Quillory could not flush durable state before exit: Desktop storage flush failed: disk full");
    expect(log.includes("exit")).toBe(exits);
    expect(durable.isHostDisposed()).toBe(exits);
    if (!exits) {
      await durable.shutdown();
      expect(log).toEqual(["quiesce", "drain", "cleanup", "drain", "dispose", "dispose", "release", "exit"]);
    }
  });

  it("names host disposal when the failure has no message", () => {
    expect(durableFlushError(errorResult("internal", " ")).message).toBe(
      "Quillory could not flush durable state before exit: host disposal failed",
    );
  });
});

describe("startLoadingOverlayWatchdog", () => {
  it.each<[string | undefined, number]>([
    [undefined, 12000],
    ["", 12000],
    ["soon", 12000],
    ["-5", 12000],
    ["0", 0],
    ["3000", 3000],
  ])("takes the setting %j as %i ms", (raw, ms) => {
    expect(parseStartupWatchdogMs(raw)).toBe(ms);
  });

  it.each<[string, boolean, boolean]>([
    ["an overlay still shown", false, true],
    ["a hidden overlay", true, false],
  ])("after the threshold reports %s: %s", (_, hidden, reported) => {
    vi.useFakeTimers();
    document.body.innerHTML = `<div id="loading-overlay" class="${hidden ? "hidden" : ""}"></div>`;
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const report = vi.fn();
    startLoadingOverlayWatchdog({ enabled: true, thresholdMs: 12000, report });
    vi.advanceTimersByTime(11999);
    expect(report).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(report.mock.calls.length).toBe(reported ? 1 : 0);
    if (reported) {
      expect(report.mock.calls[0]?.[0]).toMatchObject({
        message: "Renderer startup loading overlay still visible",
        thresholdMs: 12000,
        tags: { operation: "startup_watchdog", phase: "loading_overlay", status: "timeout" },
      });
    }
    vi.useRealTimers();
  });

  it("reports nothing once stopped, and does not run while reporting is off", () => {
    vi.useFakeTimers();
    document.body.innerHTML = `<div id="loading-overlay"></div>`;
    const report = vi.fn();
    startLoadingOverlayWatchdog({ enabled: true, thresholdMs: 100, report }).stop();
    startLoadingOverlayWatchdog({ enabled: false, thresholdMs: 100, report });
    vi.advanceTimersByTime(1000);
    expect(report).not.toHaveBeenCalled();
    vi.useRealTimers();
  });
});
