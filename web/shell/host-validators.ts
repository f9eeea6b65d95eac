// Pure checks of the records, results and events of the host contract.
import {
  APP_PLATFORMS,
  AUTH_PROVIDERS,
  HOST_ERROR_CODES,
  HOST_EVENT_TYPES,
  UPDATE_STATUSES,
  type HostEventType,
  type HostPreference,
  type HostResult,
  type SourceSnapshot,
} from "./host-records";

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

export function isAppInfo(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["version", "platform", "deviceName", "installation"])) return false;
  if (!("version" in x) || !(x.version === null || isNonBlankString(x.version))) return false;
  if (!includes(APP_PLATFORMS, x.platform) || !isNonBlankString(x.deviceName)) return false;
  return x.installation === undefined || isInstallDiagnostics(x.installation);
}

export function matchesPreference(name: HostPreference, value: unknown): boolean {
  return name === "pollingInterval" ? isPositiveNumber(value) : typeof value === "boolean";
}

// ---- events ------------------------------------------------------------------

type EventRule = { keys: readonly string[]; check: (e: Rec) => boolean; message: (type: HostEventType) => string };

const invalidPayload = (type: HostEventType) => `Host event ${type} contains an invalid payload.`;

const EVENT_RULES: Record<HostEventType, EventRule> = {
  "host.connected": { keys: [], check: () => true, message: invalidPayload },
  "host.disposing": { keys: [], check: () => true, message: invalidPayload },
  "host.disposed": { keys: [], check: () => true, message: invalidPayload },
  "source.permission-error": { keys: [], check: () => true, message: invalidPayload },
  "source.changed": {
    keys: ["snapshot"],
    check: (e) => "snapshot" in e && (e.snapshot === null || isSourceSnapshot(e.snapshot)),
    message: () => "Host event source.changed contains an invalid snapshot.",
  },
  "source.selection-captured": {
    keys: ["snapshot"],
    check: (e) => isSourceSnapshot(e.snapshot) && e.snapshot.metadata?.origin === "selection",
    message: () => "Host event source.selection-captured contains an invalid snapshot.",
  },
  "source.selection-capture-error": {
    keys: ["message"],
    check: (e) => isNonBlankString(e.message),
    message: () => "Host event source.selection-capture-error requires a non-empty message.",
  },
  "output.paste-error": {
    keys: ["message"],
    check: (e) => isNonBlankString(e.message),
    message: () => "Host event output.paste-error requires a non-empty message.",
  },
  "window.focus-changed": {
    keys: ["focused"],
    check: (e) => typeof e.focused === "boolean",
    message: () => "Host event window.focus-changed requires a boolean focused value.",
  },
  "deep-link.received": {
    keys: ["url"],
    check: (e) => isAbsoluteUrl(e.url),
    message: () => "Host event deep-link.received requires an absolute URL.",
  },
  "update.status": {
    keys: ["status", "message"],
    check: (e) => includes(UPDATE_STATUSES, e.status) && isOptional(e.message, (v) => typeof v === "string"),
    message: () => "Host event update.status contains an invalid status payload.",
  },
};

export function validateHostEvent(event: unknown): string | null {
  if (!isRecord(event) || !includes(HOST_EVENT_TYPES, event.type)) {
    return "Host adapter emitted an event with an unknown type.";
  }
  const type = event.type;
  if (!Number.isSafeInteger(event.sequence) || (event.sequence as number) <= 0) {
    return `Host event ${type} requires a positive safe-integer sequence.`;
  }
  const rule = EVENT_RULES[type];
  return hasOnlyKeys(event, ["type", "sequence", ...rule.keys]) && rule.check(event) ? null : rule.message(type);
}
