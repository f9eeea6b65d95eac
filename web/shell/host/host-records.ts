// The records of the host contract: error codes, preferences, the records the
// host answers with and the result form. A leaf: the capability and event
// tables and their checks build on it, and host-contract.ts passes it on.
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

/** How the host runs the web view's process: its sandbox confines files and network (not X11). */
export interface WebSandboxStatus {
  sandboxed: boolean;
  asRoot: boolean;
  /** Why it runs without its sandbox (the host's words); empty when sandboxed. */
  reason: string;
}

export interface AppInfo {
  version: string | null;
  platform: AppPlatform;
  deviceName: string;
  installation?: InstallDiagnostics;
  webSandbox?: WebSandboxStatus;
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

// ---- results -----------------------------------------------------------------

export interface HostError {
  code: HostErrorCode;
  message: string;
  retryable: boolean;
  /** The kind the native host gave its failure ("no-space", "read-only", ...), when it gave one. */
  kind?: string;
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
