// The one host bound for the page, the fan-out of its events, and the
// request path every other page subsystem uses.
import type {
  AlertKind,
  HostCapability,
  HostError,
  HostErrorCode,
  HostEvent,
  HostEventListener,
  HostRequest,
  HostRequestOptions,
  HostResponseOf,
  HostResult,
  OutputMode,
  SourceSnapshot,
} from "./host-contract";
import type { QuilloryHost } from "./host-connection";

export class HostCapabilityRequestError extends Error {
  override readonly name = "HostCapabilityRequestError";
  readonly capability: HostCapability;
  readonly code: HostErrorCode;
  readonly retryable: boolean;
  /** The native host's kind of failure, when it gave one (read by `hostErrorKind`). */
  readonly kind: string | undefined;

  constructor(capability: HostCapability, error: HostError) {
    super(`${capability} failed (${error.code}): ${error.message}`);
    this.capability = capability;
    this.code = error.code;
    this.retryable = error.retryable;
    this.kind = error.kind;
  }
}

let boundHost: QuilloryHost | null = null;
let bindingCount = 0;
const subscribers = new Set<HostEventListener>();

export function subscribeHostEvents(listener: HostEventListener): () => void {
  // A wrapper keeps each subscription distinct even for the same listener.
  const entry: HostEventListener = (event) => listener(event);
  subscribers.add(entry);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    subscribers.delete(entry);
  };
}

export function dispatchHostEvent(event: HostEvent): void {
  for (const subscriber of [...subscribers]) {
    try {
      subscriber(event);
    } catch {
      // One subscriber's failure must not starve the others.
    }
  }
}

export function bindRuntimeHost(host: QuilloryHost): () => void {
  if (boundHost !== null && boundHost !== host) throw new Error("A different Quillory runtime host is already bound.");
  boundHost = host;
  bindingCount += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (boundHost !== host) return;
    bindingCount -= 1;
    if (bindingCount === 0) boundHost = null;
  };
}

function requestBoundHost(request: HostRequest, options?: HostRequestOptions): Promise<HostResult<unknown>> | null {
  return boundHost === null ? null : boundHost.request(request, options);
}

export async function requestHostCapability<R extends HostRequest>(
  request: R,
  options?: HostRequestOptions,
): Promise<HostResponseOf<R["type"]>> {
  const pending = requestBoundHost(request, options);
  if (pending === null) {
    throw new HostCapabilityRequestError(request.type, {
      code: "unavailable",
      message: `Quillory host is not bound for ${request.type}.`,
      retryable: false,
    });
  }
  const result = await pending;
  if (!result.ok) throw new HostCapabilityRequestError(request.type, result.error);
  return result.value as HostResponseOf<R["type"]>;
}

async function requestIfBound(request: HostRequest): Promise<boolean> {
  const pending = requestBoundHost(request);
  if (pending === null) return false;
  const result = await pending;
  if (!result.ok) throw new HostCapabilityRequestError(request.type, result.error);
  return true;
}

export function showHostAlert(title: string, message: string, kind: AlertKind): Promise<boolean> {
  return requestIfBound({ type: "dialog.alert", title, message, kind });
}

export function commitSnapshot(snapshot: SourceSnapshot, mode: OutputMode): Promise<boolean> {
  return requestIfBound({ type: "output.commit", snapshot, mode });
}

function commitText(text: string, mode: OutputMode): Promise<boolean> {
  return commitSnapshot({ content: text, contentType: "text" }, mode);
}

interface PasteFallbackOutcome {
  committed: boolean;
  copiedAndPasted: boolean;
  fallbackFromUnsupported: boolean;
}

export async function commitTextWithPasteFallback(text: string, mode: OutputMode): Promise<PasteFallbackOutcome> {
  try {
    const committed = await commitText(text, mode);
    return { committed, copiedAndPasted: committed && mode === "copy-and-paste", fallbackFromUnsupported: false };
  } catch (error) {
    if (mode !== "copy-and-paste" || !(error instanceof HostCapabilityRequestError) || error.code !== "unsupported") {
      throw error;
    }
    const committed = await commitText(text, "copy");
    return { committed, copiedAndPasted: false, fallbackFromUnsupported: committed };
  }
}
