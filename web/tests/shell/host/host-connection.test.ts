import { describe, expect, it, vi } from "vitest";
import {
  defineQuilloryHostFactory,
  errorResult,
  okResult,
  type HostAdapterConnection,
  type HostEmit,
  type HostError,
  type HostEvent,
  type HostRequest,
  type HostResult,
} from "../../../shell/host/host-contract";
import { connectHost, type QuilloryHost } from "../../../shell/host/host-connection";
import {
  bindRuntimeHost,
  commitTextWithPasteFallback,
  dispatchHostEvent,
  HostCapabilityRequestError,
  requestHostCapability,
  subscribeHostEvents,
} from "../../../shell/host/host-runtime";

type Step = (emit: HostEmit, seq: () => number) => void;

interface FakeOptions {
  onConnect?: Step;
  request?: HostAdapterConnection["request"];
  dispose?: (emit: HostEmit, seq: () => number) => HostResult<undefined> | Promise<HostResult<undefined>>;
}

function fakeFactory(options: FakeOptions = {}) {
  let sequence = 0;
  const seq = () => ++sequence;
  const emitRef: { emit?: HostEmit } = {};
  const disposeSpy = vi.fn();
  const emitLifecycle = (emit: HostEmit) => {
    emit({ type: "host.disposing", sequence: seq() });
    emit({ type: "host.disposed", sequence: seq() });
  };
  const factory = defineQuilloryHostFactory({
    profile: { windowControls: "shown" },
    createAdapter: () => ({
      profile: { windowControls: "shown" },
      connect: (emit) => {
        emitRef.emit = emit;
        (options.onConnect ?? ((e, s) => e({ type: "host.connected", sequence: s() })))(emit, seq);
        return okResult<HostAdapterConnection>({
          request: options.request ?? (() => okResult(undefined)),
          dispose: () => {
            disposeSpy();
            if (options.dispose) return options.dispose(emit, seq);
            emitLifecycle(emit);
            return okResult(undefined);
          },
        });
      },
    }),
  });
  return {
    factory,
    disposeSpy,
    seq,
    emit: (event: Omit<HostEvent, "sequence"> & { sequence?: number }) => emitRef.emit?.({ sequence: seq(), ...event } as HostEvent),
  };
}

async function connected(options: FakeOptions = {}, onEvent?: (e: HostEvent) => void) {
  const fake = fakeFactory(options);
  const result = await connectHost(fake.factory, onEvent ? { onEvent } : {});
  if (!result.ok) throw new Error(result.error.message);
  return { ...fake, host: result.value };
}

const flush = { type: "storage.flush" } as const;

describe("connectHost", () => {
  it.each<[string, Step, string]>([
    [
      "connected twice",
      (e, s) => {
        e({ type: "host.connected", sequence: s() });
        e({ type: "host.connected", sequence: s() });
      },
      "Host adapter emitted host.connected outside initial connection.",
    ],
    ["never connected", () => undefined, "Host adapter must emit host.connected exactly once during connect()."],
    [
      "ordinary event first",
      (e, s) => e({ type: "source.permission-error", sequence: s() }),
      "Host adapter emitted source.permission-error while not connected.",
    ],
  ])("fails when the adapter is %s and disposes the connection", async (_name, onConnect, message) => {
    const fake = fakeFactory({ onConnect });
    const result = await connectHost(fake.factory);
    expect(result).toEqual(errorResult("contract-violation", message));
    expect(fake.disposeSpy).toHaveBeenCalledOnce();
  });

  it("turns a throwing adapter into internal failures, never exceptions", async () => {
    const throwing = defineQuilloryHostFactory({
      profile: { windowControls: "shown" },
      createAdapter: () => {
        throw new Error("no window");
      },
    });
    expect(await connectHost(throwing)).toEqual(errorResult("internal", "Host adapter construction failed: no window"));

    const { host } = await connected({
      request: () => {
        throw new Error("socket gone");
      },
    });
    expect(await host.request(flush)).toEqual(errorResult("internal", "Host request failed: socket gone", true));
  });

  it("keeps the native host's kind of a failure, so the page can say a disk is full", async () => {
    const { host } = await connected({
      request: () => Promise.reject(Object.assign(new Error("No space left on device"), { kind: "no-space" })),
    });
    const answer = await host.request(flush);
    expect(answer).toEqual({
      ok: false,
      error: { code: "internal", message: "Host request failed: No space left on device", retryable: true, kind: "no-space" },
    });
    expect(new HostCapabilityRequestError("storage.flush", (answer as { error: HostError }).error).kind).toBe("no-space");
  });

  it("refuses a profile that differs from the factory's", async () => {
    const factory = defineQuilloryHostFactory({
      profile: { windowControls: "shown" },
      createAdapter: () => ({ profile: { windowControls: "hidden-reserve-space" }, connect: () => okResult(null as never) }),
    });
    expect(await connectHost(factory)).toEqual(
      errorResult("contract-violation", "Host factory and adapter presentation profiles do not match."),
    );
  });
});

describe("event gate", () => {
  it("accepts gaps in sequences and latches the first repeat", async () => {
    const seen: number[] = [];
    const { host, emit } = await connected({}, (e) => seen.push(e.sequence));
    emit({ type: "source.permission-error", sequence: 5 });
    emit({ type: "source.permission-error", sequence: 6 });
    emit({ type: "source.permission-error", sequence: 6 });
    emit({ type: "source.permission-error", sequence: 9 });
    expect(seen).toEqual([1, 5, 6]);
    expect(await host.request(flush)).toEqual(errorResult("contract-violation", "Host event sequence must increase monotonically."));
  });

  it("keeps going when the listener throws", async () => {
    const seen: string[] = [];
    const { emit } = await connected({}, (e) => {
      seen.push(e.type);
      throw new Error("listener bug");
    });
    emit({ type: "source.permission-error" });
    expect(seen).toEqual(["host.connected", "source.permission-error"]);
  });

  it("treats a lifecycle event outside disposal as a breach", async () => {
    const { host, emit } = await connected();
    emit({ type: "host.disposed" });
    expect((await host.request(flush)) as unknown).toEqual(
      errorResult("contract-violation", "Host adapter emitted host.disposed outside disposal."),
    );
  });
});

describe("requests and disposal", () => {
  it("checks requests before the host and answers after it", async () => {
    const request = vi.fn(async () => okResult<unknown>(null));
    const { host } = await connected({ request });
    expect(await host.request({ type: "storage.read", key: "" })).toEqual(
      errorResult("invalid-input", "storage.read requires a non-empty key."),
    );
    const aborted = AbortSignal.abort();
    expect(await host.request(flush, { signal: aborted })).toEqual(errorResult("cancelled", "Host request was cancelled before it started."));
    expect(request).not.toHaveBeenCalled();
    expect(await host.request(flush)).toEqual(
      errorResult("contract-violation", "Host capability storage.flush must return undefined on success."),
    );
    request.mockResolvedValueOnce({ ok: true } as never);
    expect(await host.request(flush)).toEqual(
      errorResult("contract-violation", "Host capability storage.flush returned no explicit HostResult."),
    );
    // A malformed answer fails only its own request.
    request.mockResolvedValueOnce(okResult(undefined));
    expect(await host.request(flush)).toEqual(okResult(undefined));
  });

  it("waits for requests in flight, refuses new ones and shares one disposal", async () => {
    let finish!: () => void;
    const order: string[] = [];
    const { host, disposeSpy } = await connected({
      request: () =>
        new Promise(
          (resolve) =>
            (finish = () => {
              order.push("request done");
              resolve(okResult(undefined));
            }),
        ),
      dispose: (emit, seq) => {
        order.push("host dispose");
        emit({ type: "host.disposing", sequence: seq() });
        emit({ type: "host.disposed", sequence: seq() });
        return okResult(undefined);
      },
    });
    const first = host.request(flush);
    const d1 = host.dispose();
    const d2 = host.dispose();
    expect(await host.request(flush)).toEqual(errorResult("disposed", "Quillory host is disposing and accepts no new requests."));
    await Promise.resolve();
    expect(disposeSpy).not.toHaveBeenCalled();
    finish();
    expect(await first).toEqual(okResult(undefined));
    expect(await d1).toEqual(okResult(undefined));
    expect(d2).toBe(d1);
    expect(order).toEqual(["request done", "host dispose"]);
    expect(await host.dispose()).toEqual(errorResult("disposed", "Quillory host has already been disposed."));
  });

  it("does not wait for a question or a message the user has not answered", async () => {
    const { host, disposeSpy } = await connected({
      request: () => new Promise(() => undefined),
      dispose: (emit, seq) => {
        emit({ type: "host.disposing", sequence: seq() });
        emit({ type: "host.disposed", sequence: seq() });
        return okResult(undefined);
      },
    });
    void host.request({ type: "dialog.confirm", title: "Quit anyway?", message: "Still open" });
    void host.request({ type: "dialog.alert", title: "Authentication failed", message: "Still open", kind: "error" });
    expect(await host.dispose()).toEqual(okResult(undefined));
    expect(disposeSpy).toHaveBeenCalledOnce();
  });

  it.each<[string, FakeOptions["dispose"], HostResult<undefined>, boolean]>([
    ["fails cleanly", () => errorResult("internal", "flush failed", true), errorResult("internal", "flush failed", true), true],
    [
      "fails after host.disposing",
      (emit, seq) => {
        emit({ type: "host.disposing", sequence: seq() });
        return errorResult("internal", "flush failed", true);
      },
      errorResult("contract-violation", "Failed disposal must not emit host.disposing or host.disposed lifecycle events."),
      true,
    ],
    [
      "fails after host.disposed",
      (emit, seq) => {
        emit({ type: "host.disposing", sequence: seq() });
        emit({ type: "host.disposed", sequence: seq() });
        return errorResult("internal", "flush failed", true);
      },
      errorResult("contract-violation", "Failed disposal must not emit host.disposing or host.disposed lifecycle events."),
      false,
    ],
    [
      "succeeds silently",
      () => okResult(undefined),
      errorResult("contract-violation", "Successful disposal must emit host.disposing followed by host.disposed."),
      false,
    ],
  ])("a disposal that %s", async (_name, dispose, expected, activeAfter) => {
    const { host } = await connected({ dispose });
    expect(await host.dispose()).toEqual(expected);
    const next = await host.request(flush);
    expect(next.ok).toBe(activeAfter);
  });
});

describe("runtime binding", () => {
  const stubHost = (answer: HostResult<unknown>): QuilloryHost =>
    Object.freeze({ profile: { windowControls: "shown" as const }, request: async () => answer, dispose: async () => okResult(undefined) });

  it("counts bindings of one host and refuses a second host", async () => {
    const a = stubHost(okResult(undefined));
    const releaseA1 = bindRuntimeHost(a);
    const releaseA2 = bindRuntimeHost(a);
    expect(() => bindRuntimeHost(stubHost(okResult(undefined)))).toThrow("A different Quillory runtime host is already bound.");
    releaseA1();
    releaseA1();
    await expect(requestHostCapability(flush)).resolves.toBeUndefined();
    releaseA2();
    await expect(requestHostCapability(flush)).rejects.toMatchObject({
      name: "HostCapabilityRequestError",
      code: "unavailable",
      message: "storage.flush failed (unavailable): Quillory host is not bound for storage.flush.",
    });
  });

  it("falls back to copy only for an unsupported copy-and-paste", async () => {
    const modes: string[] = [];
    const host: QuilloryHost = Object.freeze({
      profile: { windowControls: "shown" as const },
      request: async (req: HostRequest) => {
        if (req.type === "output.commit") modes.push(req.mode);
        return req.type === "output.commit" && req.mode !== "copy" ? errorResult("unsupported", "no paste") : okResult(undefined);
      },
      dispose: async () => okResult(undefined),
    });
    const release = bindRuntimeHost(host);
    expect(await commitTextWithPasteFallback("hi", "copy-and-paste")).toEqual({
      committed: true,
      copiedAndPasted: false,
      fallbackFromUnsupported: true,
    });
    await expect(commitTextWithPasteFallback("hi", "insert")).rejects.toBeInstanceOf(HostCapabilityRequestError);
    expect(modes).toEqual(["copy-and-paste", "copy", "insert"]);
    release();
  });

  it("delivers events to every subscriber despite one that throws", () => {
    const seen: string[] = [];
    const stopA = subscribeHostEvents(() => {
      throw new Error("bad");
    });
    const stopB = subscribeHostEvents((e) => seen.push(e.type));
    dispatchHostEvent({ type: "source.permission-error", sequence: 2 });
    stopB();
    stopB();
    dispatchHostEvent({ type: "source.permission-error", sequence: 3 });
    stopA();
    expect(seen).toEqual(["source.permission-error"]);
  });
});
