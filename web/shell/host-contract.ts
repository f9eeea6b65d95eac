// The closed vocabulary between the page and its host: error codes,
// preferences, records, results and the branded host factory; the capabilities
// and the events are the tables in host-capabilities.ts.
import type { HostEvent, HostRequest } from "./host-capabilities";

export const HOST_ERROR_CODES = [
  "unsupported",
  "permission-denied",
  "cancelled",
  "not-configured",
  "invalid-input",
  "unavailable",
  "conflict",
  "disposed",
  "contract-violation",
  "internal",
] as const;
export type HostErrorCode = (typeof HOST_ERROR_CODES)[number];

export const HOST_PREFERENCES = ["autostart", "stayOnTop", "pollingInterval", "automaticUpdates"] as const;
export type HostPreference = (typeof HOST_PREFERENCES)[number];

export const HOST_EVENT_JOURNAL_SIZE = 8;

export const STORAGE_DURABILITIES = ["eventual", "immediate"] as const;
export const OUTPUT_MODES = ["copy", "copy-and-paste", "insert"] as const;
export type OutputMode = (typeof OUTPUT_MODES)[number];
export const WINDOW_ACTIONS = ["show", "hide", "close", "exit", "minimize", "maximize"] as const;
export type WindowAction = (typeof WINDOW_ACTIONS)[number];
export const ALERT_KINDS = ["info", "warning", "error"] as const;
export type AlertKind = (typeof ALERT_KINDS)[number];
export const AUTH_PROVIDERS = ["google", "apple"] as const;
export type AuthProvider = (typeof AUTH_PROVIDERS)[number];
export const APP_PLATFORMS = ["macos", "windows", "linux", "chromium"] as const;
export type AppPlatform = (typeof APP_PLATFORMS)[number];
export const UPDATE_STATUSES = ["checking", "available", "installing", "current", "failed"] as const;

// ---- records ---------------------------------------------------------------

export interface SourceSnapshotMetadata {
  mimeType?: string;
  width?: number;
  height?: number;
  origin?: "selection" | "clipboard";
  originalContent?: string;
  isThumbnail?: boolean;
  thumbnailSize?: number;
  originalSize?: number;
}

export interface SourceSnapshot {
  contentType: "text" | "image";
  content: string;
  metadata?: SourceSnapshotMetadata;
}

export interface AuthorizationChallenge {
  provider: AuthProvider;
  authorizationUrl: string;
  callbackUrl: string;
}

export type AuthenticationProof = { kind: "callback-url"; url: string } | { kind: "id-token"; token: string } | { kind: "pending" };

interface InstallDiagnostics {
  executablePath: string;
  isRemovableVolume: boolean;
  signingAuthority: string | null;
}

export interface AppInfo {
  version: string | null;
  platform: AppPlatform;
  deviceName: string;
  installation?: InstallDiagnostics;
}

export interface UpdateMetadata {
  version: string;
  currentVersion: string;
}

export interface HostPreferenceValues {
  autostart: boolean;
  stayOnTop: boolean;
  pollingInterval: number;
  automaticUpdates: boolean;
}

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

// ---- results -----------------------------------------------------------------

export interface HostError {
  code: HostErrorCode;
  message: string;
  retryable: boolean;
}

export type HostResult<T> = { ok: true; value: T } | { ok: false; error: HostError };
type HostFailure = { ok: false; error: HostError };

export function okResult<T>(value: T): HostResult<T> {
  return { ok: true, value };
}

export function errorResult(code: HostErrorCode, message: string, retryable = false): HostFailure {
  return { ok: false, error: { code, message, retryable } };
}

export function contractViolation(message: string): HostFailure {
  return errorResult("contract-violation", message, false);
}

export function describeFailure(prefix: string, thrown: unknown): string {
  return `${prefix}: ${thrown instanceof Error ? thrown.message : String(thrown)}`;
}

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
