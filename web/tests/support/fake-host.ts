// A bound host that answers the capabilities the clipboard flows use and
// records what the page asked for.
import {
  errorResult,
  okResult,
  type HostErrorCode,
  type HostFactory,
  type HostRequest,
  type HostResult,
  type SourceSnapshot,
} from "../../shell/host/host-contract";
import type { QuilloryHost } from "../../shell/host/host-connection";

type FakeHandler = (request: HostRequest) => HostResult<unknown> | Promise<HostResult<unknown>> | undefined;

export class FakeHost implements QuilloryHost {
  readonly profile = { windowControls: "shown" as const };
  readonly requests: HostRequest[] = [];
  readonly storage = new Map<string, string>();
  clipboard: SourceSnapshot | null = null;
  failWrites: HostErrorCode | null = null;
  /** The native host's kind of a failed write ("no-space", ...), when it gives one. */
  failWritesKind: string | null = null;
  commitFailure: { code: HostErrorCode; message: string } | null = null;
  confirmAnswer = true;
  override: FakeHandler | null = null;
  /** What the next disposals answer, in turn; then success. */
  readonly disposals: Array<HostResult<undefined>> = [];

  of<T extends HostRequest["type"]>(type: T): Extract<HostRequest, { type: T }>[] {
    return this.requests.filter((request) => request.type === type) as Extract<HostRequest, { type: T }>[];
  }

  async request(request: HostRequest): Promise<HostResult<unknown>> {
    this.requests.push(request);
    const overridden = await this.override?.(request);
    if (overridden !== undefined) return overridden;
    switch (request.type) {
      case "storage.read":
        return okResult(this.storage.get(request.key) ?? null);
      case "storage.write":
        if (this.failWrites !== null) {
          const failed = errorResult(this.failWrites, "disk full", true);
          if (this.failWritesKind !== null) failed.error.kind = this.failWritesKind;
          return failed;
        }
        this.storage.set(request.key, request.value);
        return okResult(undefined);
      case "source.read":
        return okResult(this.clipboard);
      case "output.commit":
        if (this.commitFailure !== null) return errorResult(this.commitFailure.code, this.commitFailure.message);
        this.clipboard = request.snapshot;
        return okResult(undefined);
      case "app.info":
        return okResult({ version: "0.4.2", platform: "linux", deviceName: "test" });
      case "accessibility.read":
        return okResult(true);
      case "dialog.confirm":
        return okResult(this.confirmAnswer);
      default:
        return okResult(undefined);
    }
  }

  async dispose(): Promise<HostResult<undefined>> {
    return this.disposals.shift() ?? okResult(undefined);
  }
}

/**
 * A factory whose adapter is `host`, for code that connects a host itself:
 * connecting announces "host.connected", a disposal that succeeds
 * "host.disposing" and "host.disposed". The contract is imported when called,
 * so a test that resets its modules gets a factory the fresh ones accept.
 */
export async function fakeHostFactory(host: FakeHost): Promise<HostFactory> {
  const { defineQuilloryHostFactory } = await import("../../shell/host/host-contract");
  return defineQuilloryHostFactory({
    profile: host.profile,
    createAdapter: () => ({
      profile: host.profile,
      connect(emit) {
        let sequence = 0;
        emit({ type: "host.connected", sequence: ++sequence });
        return okResult({
          request: (request: HostRequest) => host.request(request),
          async dispose() {
            const result = await host.dispose();
            if (result.ok) {
              emit({ type: "host.disposing", sequence: ++sequence });
              emit({ type: "host.disposed", sequence: ++sequence });
            }
            return result;
          },
        });
      },
    }),
  });
}

export const flushMicrotasks = async (turns = 20) => {
  for (let i = 0; i < turns; i += 1) await Promise.resolve();
};
