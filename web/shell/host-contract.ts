// The closed vocabulary between the page and its host: capabilities, events,
// error codes, preferences, results and the branded host factory.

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

export const HOST_CAPABILITIES = [
  "storage.read",
  "storage.write",
  "storage.remove",
  "storage.flush",
  "source.read",
  "source.selection-capture-ack",
  "output.commit",
  "window.perform",
  "tray.feedback",
  "preference.read",
  "preference.write",
  "auth.authorize",
  "external.open",
  "dialog.confirm",
  "dialog.alert",
  "app.info",
  "accessibility.read",
  "accessibility.request",
  "update.check",
  "update.install",
  "file.save-image",
] as const;
export type HostCapability = (typeof HOST_CAPABILITIES)[number];

export const HOST_PREFERENCES = ["autostart", "stayOnTop", "pollingInterval", "automaticUpdates"] as const;
export type HostPreference = (typeof HOST_PREFERENCES)[number];

export const HOST_EVENT_TYPES = [
  "host.connected",
  "host.disposing",
  "host.disposed",
  "source.changed",
  "source.selection-captured",
  "source.selection-capture-error",
  "source.permission-error",
  "output.paste-error",
  "window.focus-changed",
  "deep-link.received",
  "update.status",
] as const;
export type HostEventType = (typeof HOST_EVENT_TYPES)[number];

export const HOST_EVENT_JOURNAL_SIZE = 8;

export const STORAGE_DURABILITIES = ["eventual", "immediate"] as const;
export type StorageDurability = (typeof STORAGE_DURABILITIES)[number];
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
export type UpdateStatus = (typeof UPDATE_STATUSES)[number];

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

export type AuthenticationProof =
  | { kind: "callback-url"; url: string }
  | { kind: "id-token"; token: string }
  | { kind: "pending" };

export interface InstallDiagnostics {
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

// ---- requests ----------------------------------------------------------------

export type HostRequest =
  | { type: "storage.read"; key: string }
  | { type: "storage.write"; key: string; value: string; durability: StorageDurability }
  | { type: "storage.remove"; key: string; durability: StorageDurability }
  | { type: "storage.flush" }
  | { type: "source.read" }
  | { type: "source.selection-capture-ack"; handled: boolean }
  | { type: "output.commit"; snapshot: SourceSnapshot; mode: OutputMode }
  | { type: "window.perform"; action: WindowAction }
  | { type: "tray.feedback" }
  | { type: "preference.read"; name: HostPreference }
  | { [N in HostPreference]: { type: "preference.write"; name: N; value: HostPreferenceValues[N] } }[HostPreference]
  | { type: "auth.authorize"; challenge: AuthorizationChallenge }
  | { type: "external.open"; url: string }
  | { type: "dialog.confirm"; title: string; message: string }
  | { type: "dialog.alert"; title: string; message: string; kind: AlertKind }
  | { type: "app.info" }
  | { type: "accessibility.read" }
  | { type: "accessibility.request" }
  | { type: "update.check" }
  | { type: "update.install"; update: UpdateMetadata }
  | { type: "file.save-image"; dataUrl: string; suggestedName: string };

export interface HostResponseValues {
  "storage.read": string | null;
  "storage.write": undefined;
  "storage.remove": undefined;
  "storage.flush": undefined;
  "source.read": SourceSnapshot | null;
  "source.selection-capture-ack": undefined;
  "output.commit": undefined;
  "window.perform": undefined;
  "tray.feedback": undefined;
  "preference.read": HostPreferenceValues[HostPreference] | null;
  "preference.write": undefined;
  "auth.authorize": AuthenticationProof;
  "external.open": undefined;
  "dialog.confirm": boolean;
  "dialog.alert": undefined;
  "app.info": AppInfo;
  "accessibility.read": boolean;
  "accessibility.request": boolean;
  "update.check": UpdateMetadata | null;
  "update.install": undefined;
  "file.save-image": boolean;
}

export type HostRequestOf<T extends HostCapability> = Extract<HostRequest, { type: T }>;
export type HostResponseOf<T extends HostCapability> = HostResponseValues[T];

// ---- events ------------------------------------------------------------------

type EventBody =
  | { type: "host.connected" }
  | { type: "host.disposing" }
  | { type: "host.disposed" }
  | { type: "source.changed"; snapshot: SourceSnapshot | null }
  | { type: "source.selection-captured"; snapshot: SourceSnapshot }
  | { type: "source.selection-capture-error"; message: string }
  | { type: "source.permission-error" }
  | { type: "output.paste-error"; message: string }
  | { type: "window.focus-changed"; focused: boolean }
  | { type: "deep-link.received"; url: string }
  | { type: "update.status"; status: UpdateStatus; message?: string };

export type HostEvent = EventBody & { sequence: number };
export type HostEventOf<T extends HostEventType> = Extract<HostEvent, { type: T }>;
export type HostEventListener = (event: HostEvent) => void;

// ---- results -----------------------------------------------------------------

export interface HostError {
  code: HostErrorCode;
  message: string;
  retryable: boolean;
}

export type HostResult<T> = { ok: true; value: T } | { ok: false; error: HostError };
export type HostFailure = { ok: false; error: HostError };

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

export const HOST_FACTORY_BRAND: unique symbol = Symbol("quillory.host-factory.brand");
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
