// Pure checks of the records and results of the host contract.
import { APP_PLATFORMS, AUTH_PROVIDERS, HOST_ERROR_CODES, type HostPreference, type HostResult, type SourceSnapshot } from "./host-records";

type Rec = Record<string, unknown>;

const includes = <T extends string>(list: readonly T[], value: unknown): value is T =>
  typeof value === "string" && (list as readonly string[]).includes(value);

export function isRecord(x: unknown): x is Rec {
  return x !== null && typeof x === "object" && !Array.isArray(x);
}

export function isNonBlankString(x: unknown): x is string {
  return typeof x === "string" && x.trim().length > 0;
}

/** Every own enumerable key is allowed; allowed keys may be missing. */
function hasOnlyKeys(x: unknown, allowed: readonly string[]): boolean {
  return isRecord(x) && Object.keys(x).every((key) => allowed.includes(key));
}

export function isAbsoluteUrl(x: unknown): x is string {
  if (!isNonBlankString(x)) return false;
  try {
    return new URL(x).protocol.length > 1;
  } catch {
    return false;
  }
}

export const isPositiveNumber = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x) && x > 0;
const isOptional = (x: unknown, check: (v: unknown) => boolean) => x === undefined || check(x);
export const isImageDataUrl = (x: unknown): x is string => typeof x === "string" && x.startsWith("data:image/");

export function isHostResult(x: unknown): x is HostResult<unknown> {
  if (x === null || typeof x !== "object") return false;
  const r = x as Rec;
  if (r.ok === true) return Object.prototype.hasOwnProperty.call(r, "value");
  if (r.ok !== false) return false;
  const error = r.error;
  if (error === null || typeof error !== "object") return false;
  const e = error as Rec;
  return includes(HOST_ERROR_CODES, e.code) && isNonBlankString(e.message) && typeof e.retryable === "boolean";
}

const METADATA_KEYS = ["mimeType", "width", "height", "origin", "originalContent", "isThumbnail", "thumbnailSize", "originalSize"] as const;

function isSnapshotMetadata(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, METADATA_KEYS)) return false;
  return (
    isOptional(x.mimeType, isNonBlankString) &&
    isOptional(x.width, isPositiveNumber) &&
    isOptional(x.height, isPositiveNumber) &&
    isOptional(x.origin, (v) => v === "selection" || v === "clipboard") &&
    isOptional(x.originalContent, isImageDataUrl) &&
    isOptional(x.isThumbnail, (v) => typeof v === "boolean") &&
    isOptional(x.thumbnailSize, isPositiveNumber) &&
    isOptional(x.originalSize, isPositiveNumber)
  );
}

export function isSourceSnapshot(x: unknown): x is SourceSnapshot {
  if (!isRecord(x) || !hasOnlyKeys(x, ["contentType", "content", "metadata"])) return false;
  if (x.contentType !== "text" && x.contentType !== "image") return false;
  if (typeof x.content !== "string") return false;
  return !("metadata" in x) || x.metadata === undefined || isSnapshotMetadata(x.metadata);
}

export function isAuthorizationChallenge(x: unknown): boolean {
  return (
    hasOnlyKeys(x, ["provider", "authorizationUrl", "callbackUrl"]) &&
    includes(AUTH_PROVIDERS, (x as Rec).provider) &&
    isAbsoluteUrl((x as Rec).authorizationUrl) &&
    isAbsoluteUrl((x as Rec).callbackUrl)
  );
}

export function isAuthenticationProof(x: unknown): boolean {
  if (!isRecord(x)) return false;
  switch (x.kind) {
    case "callback-url":
      return hasOnlyKeys(x, ["kind", "url"]) && isAbsoluteUrl(x.url);
    case "id-token":
      return hasOnlyKeys(x, ["kind", "token"]) && isNonBlankString(x.token);
    case "pending":
      return hasOnlyKeys(x, ["kind"]);
    default:
      return false;
  }
}

export function isUpdateMetadata(x: unknown): boolean {
  return hasOnlyKeys(x, ["version", "currentVersion"]) && isNonBlankString((x as Rec).version) && isNonBlankString((x as Rec).currentVersion);
}

function isInstallDiagnostics(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["executablePath", "isRemovableVolume", "signingAuthority"])) return false;
  return (
    isNonBlankString(x.executablePath) &&
    typeof x.isRemovableVolume === "boolean" &&
    (x.signingAuthority === null || isNonBlankString(x.signingAuthority))
  );
}

export function isWebSandboxStatus(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["sandboxed", "asRoot", "reason"])) return false;
  return typeof x.sandboxed === "boolean" && typeof x.asRoot === "boolean" && typeof x.reason === "string";
}

export function isAppInfo(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["version", "platform", "deviceName", "installation", "webSandbox"])) return false;
  if (!("version" in x) || !(x.version === null || isNonBlankString(x.version))) return false;
  if (!includes(APP_PLATFORMS, x.platform) || !isNonBlankString(x.deviceName)) return false;
  if (x.webSandbox !== undefined && !isWebSandboxStatus(x.webSandbox)) return false;
  return x.installation === undefined || isInstallDiagnostics(x.installation);
}

export function matchesPreference(name: HostPreference, value: unknown): boolean {
  return name === "pollingInterval" ? isPositiveNumber(value) : typeof value === "boolean";
}
