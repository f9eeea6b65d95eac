// The page's half of the host's exit handshake: every step runs at most once
// across attempts, and a failed attempt is retried from its first unfinished
// step by the next call.
import type { HostResult } from "./host-contract";
import { singleFlight } from "../async/single-flight";

/** The reason a running client start is aborted with when the page quits. */
export const CLIENT_SHUTDOWN_REASON = "Quillory is shutting down";
export const STARTUP_CANCELLED_REASON = "Quillory startup was cancelled";

export const isStartupAbort = (error: unknown): boolean =>
  error instanceof Error && (error.message === CLIENT_SHUTDOWN_REASON || error.message === STARTUP_CANCELLED_REASON);

interface DurableShutdownSteps {
  quiesceNativeCapture(): Promise<void> | void;
  drainClipboardEvents(): Promise<void> | void;
  cleanupClient(): Promise<void> | void;
  disposeHost(): Promise<HostResult<unknown>> | HostResult<unknown>;
  releaseRuntimeHost(): Promise<void> | void;
  invokeAuthorizedExit(): Promise<void> | void;
}

export interface DurableShutdown {
  shutdown(): Promise<void>;
  /** An attempt has begun. */
  isStarted(): boolean;
  /** An attempt ran every step, the exit included. */
  isCompleted(): boolean;
  isNativeCaptureQuiesced(): boolean;
  isClientCleaned(): boolean;
  isHostDisposed(): boolean;
}

export function durableFlushError(result: HostResult<unknown>): Error {
  const message = !result.ok && result.error.message.trim() !== "" ? result.error.message : "host disposal failed";
  return new Error(`Quillory could not flush durable state before exit: ${message}`);
}

export function createDurableShutdown(steps: DurableShutdownSteps): DurableShutdown {
  const done = {
    started: false,
    quiesced: false,
    firstDrain: false,
    clientCleaned: false,
    secondDrain: false,
    hostDisposed: false,
    runtimeReleased: false,
  };

  const once = async (flag: Exclude<keyof typeof done, "started">, step: () => unknown): Promise<void> => {
    if (done[flag]) return;
    await step();
    done[flag] = true;
  };

  const attempt = async (): Promise<void> => {
    done.started = true;
    await once("quiesced", () => steps.quiesceNativeCapture());
    await once("firstDrain", () => steps.drainClipboardEvents());
    await once("clientCleaned", () => steps.cleanupClient());
    await once("secondDrain", () => steps.drainClipboardEvents());
    await once("hostDisposed", async () => {
      const result = await steps.disposeHost();
      // Already disposed means the durable state went out with that disposal.
      if (!result.ok && result.error.code !== "disposed") throw durableFlushError(result);
    });
    await once("runtimeReleased", () => steps.releaseRuntimeHost());
    await steps.invokeAuthorizedExit();
    completed = true;
  };

  let completed = false;
  const attempts = singleFlight(attempt);
  // Everything durable went out already; a later quit only needs the exit.
  const shutdown = (): Promise<void> => (completed ? Promise.resolve().then(() => steps.invokeAuthorizedExit()) : attempts.run());

  return Object.freeze({
    shutdown,
    isStarted: () => done.started,
    isCompleted: () => completed,
    isNativeCaptureQuiesced: () => done.started && done.quiesced && done.firstDrain,
    isClientCleaned: () => done.clientCleaned,
    isHostDisposed: () => done.hostDisposed,
  });
}
