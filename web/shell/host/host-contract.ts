// The closed vocabulary between the page and its host: error codes,
// preferences, records and results (host-records.ts), the requests and the
// events (the tables in host-capabilities.ts) and the branded host factory.
import type { HostEvent, HostRequest } from "./host-capabilities";
import { errorResult, okResult, type HostResult } from "./host-records";

export * from "./host-records";

// ---- requests and events: one table of each, in host-capabilities.ts ------------

export type {
  HostCapability,
  HostEvent,
  HostEventListener,
  HostEventType,
  HostRequest,
  HostRequestOf,
  HostResponseOf,
} from "./host-capabilities";

// ---- presentation profile and factory -------------------------------------------

export interface HostPresentationProfile {
  windowControls: "shown" | "hidden-reserve-space";
}

export interface HostRequestOptions {
  signal?: AbortSignal;
}

export interface HostAdapterConnection {
  request(request: HostRequest, options?: HostRequestOptions): HostResult<unknown> | Promise<HostResult<unknown>>;
  dispose(): HostResult<undefined> | Promise<HostResult<undefined>>;
}

export type HostEmit = (event: HostEvent) => void;

export interface HostAdapter {
  profile: HostPresentationProfile;
  connect(emit: HostEmit): HostResult<HostAdapterConnection> | Promise<HostResult<HostAdapterConnection>>;
}

const HOST_FACTORY_BRAND: unique symbol = Symbol("quillory.host-factory.brand");
export const HOST_FACTORY_CREATE: unique symbol = Symbol("quillory.host-factory.create");

export interface HostFactory {
  readonly profile: Readonly<HostPresentationProfile>;
  readonly [HOST_FACTORY_BRAND]: true;
  readonly [HOST_FACTORY_CREATE]: () => HostAdapter | Promise<HostAdapter>;
}

export function isPresentationProfile(x: unknown): x is HostPresentationProfile {
  if (x === null || typeof x !== "object") return false;
  const controls = (x as { windowControls?: unknown }).windowControls;
  return controls === "shown" || controls === "hidden-reserve-space";
}

export function defineQuilloryHostFactory(definition: {
  profile: HostPresentationProfile;
  createAdapter: () => HostAdapter | Promise<HostAdapter>;
}): HostFactory {
  if (!isPresentationProfile(definition.profile)) {
    throw new TypeError("Quillory host profile must declare shown or hidden-reserve-space window controls.");
  }
  if (typeof definition.createAdapter !== "function") {
    throw new TypeError("Quillory host factory requires createAdapter().");
  }
  return Object.freeze({
    profile: Object.freeze({ windowControls: definition.profile.windowControls }),
    [HOST_FACTORY_BRAND]: true as const,
    [HOST_FACTORY_CREATE]: definition.createAdapter,
  });
}

export function validateHostFactory(factory: unknown): HostResult<HostFactory> {
  if (factory === null || typeof factory !== "object" || (factory as Record<symbol, unknown>)[HOST_FACTORY_BRAND] !== true) {
    return errorResult("invalid-input", "Host factory must be created with defineQuilloryHostFactory().");
  }
  const candidate = factory as HostFactory;
  if (!isPresentationProfile(candidate.profile)) {
    return errorResult("invalid-input", "Host factory contains an invalid presentation profile.");
  }
  if (typeof candidate[HOST_FACTORY_CREATE] !== "function") {
    return errorResult("invalid-input", "Host factory contains no adapter constructor.");
  }
  return okResult(candidate);
}
