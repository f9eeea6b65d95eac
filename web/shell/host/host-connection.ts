// The guarded host: every request, answer and event is checked against the
// contract, disposal waits for requests in flight, and the first breach of
// the event stream is latched for the life of the connection.
import { hostErrorKind } from "./host-error";
import {
  contractViolation,
  describeFailure,
  errorResult,
  HOST_EVENT_JOURNAL_SIZE,
  HOST_FACTORY_CREATE,
  isPresentationProfile,
  okResult,
  validateHostFactory,
  type HostAdapter,
  type HostAdapterConnection,
  type HostEvent,
  type HostEventListener,
  type HostEventType,
  type HostFactory,
  type HostPresentationProfile,
  type HostRequest,
  type HostRequestOptions,
  type HostResult,
} from "./host-contract";
import { validateHostEvent, validateHostRequest, validateHostResponse } from "./host-capabilities";
import { isHostResult } from "./host-validators";

export interface QuilloryHost {
  readonly profile: HostPresentationProfile;
  request(request: HostRequest, options?: HostRequestOptions): Promise<HostResult<unknown>>;
  dispose(): Promise<HostResult<undefined>>;
}

const WAITS_ON_USER: ReadonlySet<HostRequest["type"]> = new Set(["dialog.alert", "dialog.confirm"]);

type GatePhase = "connecting" | "connected" | "disposing" | "disposed";

interface JournalEntry {
  ordinal: number;
  type: HostEventType;
  sequence: number;
}

class HostEventGate {
  #phase: GatePhase = "connecting";
  #accepted = 0;
  #lastSequence = 0;
  #violation: string | null = null;
  readonly #journal: JournalEntry[] = [];

  constructor(private readonly listener?: HostEventListener) {}

  get phase(): GatePhase {
    return this.#phase;
  }

  readonly emit = (event: HostEvent): void => {
    if (this.#violation !== null) return;
    const breach = this.#check(event);
    if (breach !== null) {
      this.#violation = breach;
      return;
    }
    this.#accepted += 1;
    this.#lastSequence = event.sequence;
    this.#journal.push({ ordinal: this.#accepted, type: event.type, sequence: event.sequence });
    if (this.#journal.length > HOST_EVENT_JOURNAL_SIZE) this.#journal.shift();
    try {
      this.listener?.(event);
    } catch {
      // A listener's failure is its own; the host's stream goes on.
    }
  };

  #check(event: HostEvent): string | null {
    const invalid = validateHostEvent(event);
    if (invalid !== null) return invalid;
    if (event.sequence <= this.#lastSequence) return "Host event sequence must increase monotonically.";
    switch (event.type) {
      case "host.connected":
        return this.#phase === "connecting" && this.#accepted === 0 ? null : "Host adapter emitted host.connected outside initial connection.";
      case "host.disposing":
      case "host.disposed":
        if (this.#phase !== "disposing") return `Host adapter emitted ${event.type} outside disposal.`;
        if (event.type === "host.disposed" && this.#journal.at(-1)?.type !== "host.disposing") {
          return "Host adapter emitted host.disposed before host.disposing.";
        }
        return null;
      default:
        return this.#phase === "connected" ? null : `Host adapter emitted ${event.type} while not connected.`;
    }
  }

  beginDisposal(): number {
    this.#phase = "disposing";
    return this.#accepted;
  }
  finishDisposal(): void {
    this.#phase = "disposed";
  }
  cancelDisposal(): void {
    this.#phase = "connected";
  }
  markConnected(): void {
    this.#phase = "connected";
  }
  markDisposed(): void {
    this.#phase = "disposed";
  }

  /** Types accepted after `ordinal`, or null when the journal no longer reaches back. */
  eventTypesSince(ordinal: number): HostEventType[] | null {
    if (ordinal < this.#accepted - this.#journal.length) return null;
    return this.#journal.filter((entry) => entry.ordinal > ordinal).map((entry) => entry.type);
  }

  violation(): string | null {
    return this.#violation;
  }
}

const sameTypes = (actual: readonly string[] | null, expected: readonly string[]) =>
  actual !== null && actual.length === expected.length && actual.every((type, i) => type === expected[i]);

async function disposeFailedConnection(gate: HostEventGate, value: unknown): Promise<void> {
  if (value === null || typeof value !== "object") return;
  const dispose = (value as { dispose?: unknown }).dispose;
  if (typeof dispose !== "function") return;
  gate.beginDisposal();
  try {
    await dispose.call(value);
  } catch {
    // The connection already failed; its teardown error adds nothing.
  }
  gate.markDisposed();
}

export async function connectHost(factory: HostFactory, options: { onEvent?: HostEventListener } = {}): Promise<HostResult<QuilloryHost>> {
  const valid = validateHostFactory(factory);
  if (!valid.ok) return valid;

  let adapter: HostAdapter;
  try {
    adapter = await factory[HOST_FACTORY_CREATE]();
  } catch (error) {
    return errorResult("internal", describeFailure("Host adapter construction failed", error), false);
  }
  if (adapter === null || typeof adapter !== "object" || typeof adapter.connect !== "function") {
    return contractViolation("Host factory created an invalid adapter.");
  }
  if (!isPresentationProfile(adapter.profile)) return contractViolation("Host adapter has an invalid presentation profile.");
  if (adapter.profile.windowControls !== factory.profile.windowControls) {
    return contractViolation("Host factory and adapter presentation profiles do not match.");
  }

  const gate = new HostEventGate(options.onEvent);
  let connected: unknown;
  try {
    connected = await adapter.connect(gate.emit);
  } catch (error) {
    return errorResult("internal", describeFailure("Host adapter connection failed", error), true);
  }
  if (!isHostResult(connected)) return contractViolation("Host adapter connect() returned no explicit HostResult.");
  if (!connected.ok) return connected;

  const connection = connected.value as Partial<HostAdapterConnection> | null;
  if (
    connection === null ||
    typeof connection !== "object" ||
    typeof connection.request !== "function" ||
    typeof connection.dispose !== "function"
  ) {
    await disposeFailedConnection(gate, connection);
    return contractViolation("Host adapter connect() returned an invalid connection.");
  }
  const latched = gate.violation();
  if (latched !== null || !sameTypes(gate.eventTypesSince(0), ["host.connected"])) {
    await disposeFailedConnection(gate, connection);
    return contractViolation(latched ?? "Host adapter must emit host.connected exactly once during connect().");
  }
  gate.markConnected();
  return okResult(createGuardedHost(factory.profile, connection as HostAdapterConnection, gate));
}

function createGuardedHost(profile: HostPresentationProfile, connection: HostAdapterConnection, gate: HostEventGate): QuilloryHost {
  let state: "active" | "disposing" | "disposed" = "active";
  let inFlight = 0;
  let drained: (() => void) | null = null;
  let pendingDisposal: Promise<HostResult<undefined>> | null = null;

  const request = async (req: HostRequest, options?: HostRequestOptions): Promise<HostResult<unknown>> => {
    if (state === "disposing") return errorResult("disposed", "Quillory host is disposing and accepts no new requests.");
    if (state === "disposed") return errorResult("disposed", "Quillory host has already been disposed.");
    const before = gate.violation();
    if (before !== null) return contractViolation(before);
    const invalid = validateHostRequest(req);
    if (invalid !== null) return errorResult("invalid-input", invalid);
    if (options?.signal?.aborted === true) return errorResult("cancelled", "Host request was cancelled before it started.");

    // A message or a question waits on the user, not on the host: a disposal
    // (the quit's) does not wait for it, or one opened as the quit began holds it.
    const holdsDisposal = !WAITS_ON_USER.has(req.type);
    if (holdsDisposal) inFlight += 1;
    let answer: unknown;
    try {
      answer = await connection.request(req, options);
    } catch (error) {
      const failed = errorResult("internal", describeFailure("Host request failed", error), true);
      // The native host's kind of failure travels on, so the page can tell a full disk from a read-only folder.
      const kind = hostErrorKind(error);
      if (kind !== undefined) failed.error.kind = kind;
      return failed;
    } finally {
      if (holdsDisposal) inFlight -= 1;
      if (holdsDisposal && inFlight === 0 && drained !== null) {
        const release = drained;
        drained = null;
        release();
      }
    }
    const after = gate.violation();
    if (after !== null) return contractViolation(after);
    if (!isHostResult(answer)) return contractViolation(`Host capability ${req.type} returned no explicit HostResult.`);
    if (answer.ok) {
      const misfit = validateHostResponse(req, answer.value);
      if (misfit !== null) return contractViolation(`Host capability ${req.type} ${misfit}`);
    }
    return answer;
  };

  const failedDisposal = (failure: HostResult<undefined>, ordinal: number): HostResult<undefined> => {
    const since = gate.eventTypesSince(ordinal);
    if (since?.includes("host.disposed") === true) {
      state = "disposed";
      gate.markDisposed();
    } else {
      state = "active";
      gate.cancelDisposal();
    }
    const latched = gate.violation();
    if (latched !== null) return contractViolation(latched);
    if (since === null || since.length > 0) {
      return contractViolation("Failed disposal must not emit host.disposing or host.disposed lifecycle events.");
    }
    return failure;
  };

  const runDisposal = async (): Promise<HostResult<undefined>> => {
    if (inFlight > 0) await new Promise<void>((resolve) => (drained = resolve));
    const ordinal = gate.beginDisposal();
    let answer: unknown;
    try {
      answer = await connection.dispose();
    } catch (error) {
      return failedDisposal(errorResult("internal", describeFailure("Host disposal failed", error), true), ordinal);
    }
    if (!isHostResult(answer)) {
      state = "disposed";
      gate.markDisposed();
      return contractViolation("Host dispose() returned no explicit HostResult.");
    }
    if (!answer.ok) return failedDisposal(answer, ordinal);
    state = "disposed";
    gate.finishDisposal();
    const latched = gate.violation();
    if (latched !== null) return contractViolation(latched);
    if (!sameTypes(gate.eventTypesSince(ordinal), ["host.disposing", "host.disposed"])) {
      return contractViolation("Successful disposal must emit host.disposing followed by host.disposed.");
    }
    return answer as HostResult<undefined>;
  };

  const dispose = (): Promise<HostResult<undefined>> => {
    if (state === "disposed") return Promise.resolve(errorResult("disposed", "Quillory host has already been disposed."));
    if (pendingDisposal !== null) return pendingDisposal;
    state = "disposing";
    pendingDisposal = runDisposal().finally(() => {
      pendingDisposal = null;
    });
    return pendingDisposal;
  };

  return Object.freeze({ profile, request, dispose });
}
