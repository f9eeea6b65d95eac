// Pure checks of requests, answers and events against the host contract.
import {
  ALERT_KINDS,
  APP_PLATFORMS,
  AUTH_PROVIDERS,
  HOST_CAPABILITIES,
  HOST_ERROR_CODES,
  HOST_EVENT_TYPES,
  HOST_PREFERENCES,
  OUTPUT_MODES,
  STORAGE_DURABILITIES,
  UPDATE_STATUSES,
  WINDOW_ACTIONS,
  type HostCapability,
  type HostEventType,
  type HostPreference,
  type HostResult,
  type SourceSnapshot,
} from "./host-contract";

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
export function hasOnlyKeys(x: unknown, allowed: readonly string[]): boolean {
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

const isPositiveNumber = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x) && x > 0;
const isOptional = (x: unknown, check: (v: unknown) => boolean) => x === undefined || check(x);
const isImageDataUrl = (x: unknown): x is string => typeof x === "string" && x.startsWith("data:image/");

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

const METADATA_KEYS = [
  "mimeType",
  "width",
  "height",
  "origin",
  "originalContent",
  "isThumbnail",
  "thumbnailSize",
  "originalSize",
] as const;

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

function isAuthorizationChallenge(x: unknown): boolean {
  return (
    hasOnlyKeys(x, ["provider", "authorizationUrl", "callbackUrl"]) &&
    includes(AUTH_PROVIDERS, (x as Rec).provider) &&
    isAbsoluteUrl((x as Rec).authorizationUrl) &&
    isAbsoluteUrl((x as Rec).callbackUrl)
  );
}

function isAuthenticationProof(x: unknown): boolean {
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

function isUpdateMetadata(x: unknown): boolean {
  return (
    hasOnlyKeys(x, ["version", "currentVersion"]) &&
    isNonBlankString((x as Rec).version) &&
    isNonBlankString((x as Rec).currentVersion)
  );
}

function isInstallDiagnostics(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["executablePath", "isRemovableVolume", "signingAuthority"])) return false;
  return (
    isNonBlankString(x.executablePath) &&
    typeof x.isRemovableVolume === "boolean" &&
    (x.signingAuthority === null || isNonBlankString(x.signingAuthority))
  );
}

function isAppInfo(x: unknown): boolean {
  if (!isRecord(x) || !hasOnlyKeys(x, ["version", "platform", "deviceName", "installation"])) return false;
  if (!("version" in x) || !(x.version === null || isNonBlankString(x.version))) return false;
  if (!includes(APP_PLATFORMS, x.platform) || !isNonBlankString(x.deviceName)) return false;
  return x.installation === undefined || isInstallDiagnostics(x.installation);
}

export function matchesPreference(name: HostPreference, value: unknown): boolean {
  return name === "pollingInterval" ? isPositiveNumber(value) : typeof value === "boolean";
}

// ---- requests ----------------------------------------------------------------

const NO_PAYLOAD: readonly HostCapability[] = [
  "storage.flush",
  "source.read",
  "app.info",
  "accessibility.read",
  "accessibility.request",
  "update.check",
  "tray.feedback",
];

type RequestRule = { keys: readonly string[]; check: (r: Rec) => boolean; message: string };

const REQUEST_RULES: Partial<Record<HostCapability, RequestRule>> = {
  "storage.read": { keys: ["key"], check: (r) => isNonBlankString(r.key), message: "storage.read requires a non-empty key." },
  "storage.write": {
    keys: ["key", "value", "durability"],
    check: (r) => isNonBlankString(r.key) && typeof r.value === "string" && includes(STORAGE_DURABILITIES, r.durability),
    message: "storage.write requires a non-empty key, string value, and valid durability.",
  },
  "storage.remove": {
    keys: ["key", "durability"],
    check: (r) => isNonBlankString(r.key) && includes(STORAGE_DURABILITIES, r.durability),
    message: "storage.remove requires a non-empty key and valid durability.",
  },
  "source.selection-capture-ack": {
    keys: ["handled"],
    check: (r) => typeof r.handled === "boolean",
    message: "source.selection-capture-ack requires a boolean handled result.",
  },
  "output.commit": {
    keys: ["snapshot", "mode"],
    check: (r) => isSourceSnapshot(r.snapshot) && includes(OUTPUT_MODES, r.mode),
    message: "output.commit requires a valid snapshot and output mode.",
  },
  "window.perform": {
    keys: ["action"],
    check: (r) => includes(WINDOW_ACTIONS, r.action),
    message: "window.perform requires a known window action.",
  },
  "preference.read": {
    keys: ["name"],
    check: (r) => includes(HOST_PREFERENCES, r.name),
    message: "preference.read requires a known preference name.",
  },
  "preference.write": {
    keys: ["name", "value"],
    check: (r) => includes(HOST_PREFERENCES, r.name) && matchesPreference(r.name, r.value),
    message: "preference.write requires a value matching its preference name.",
  },
  "auth.authorize": {
    keys: ["challenge"],
    check: (r) => isAuthorizationChallenge(r.challenge),
    message: "auth.authorize requires a valid provider and absolute authorization URLs.",
  },
  "external.open": { keys: ["url"], check: (r) => isAbsoluteUrl(r.url), message: "external.open requires an absolute URL." },
  "dialog.confirm": {
    keys: ["title", "message"],
    check: (r) => isNonBlankString(r.title) && isNonBlankString(r.message),
    message: "dialog.confirm requires a non-empty title and message.",
  },
  "dialog.alert": {
    keys: ["title", "message", "kind"],
    check: (r) => isNonBlankString(r.title) && isNonBlankString(r.message) && includes(ALERT_KINDS, r.kind),
    message: "dialog.alert requires a non-empty title, message, and valid kind.",
  },
  "update.install": {
    keys: ["update"],
    check: (r) => isUpdateMetadata(r.update),
    message: "update.install requires valid update metadata.",
  },
  "file.save-image": {
    keys: ["dataUrl", "suggestedName"],
    check: (r) => isImageDataUrl(r.dataUrl) && isNonBlankString(r.suggestedName),
    message: "file.save-image requires an image data URL and suggested file name.",
  },
};

export function validateHostRequest(request: unknown): string | null {
  if (!isRecord(request) || !includes(HOST_CAPABILITIES, request.type)) {
    return "Host request is missing a known capability type.";
  }
  const type = request.type;
  if (NO_PAYLOAD.includes(type)) {
    return hasOnlyKeys(request, ["type"]) ? null : `${type} accepts no payload.`;
  }
  const rule = REQUEST_RULES[type];
  if (rule === undefined) return `${type} accepts no payload.`;
  return hasOnlyKeys(request, ["type", ...rule.keys]) && rule.check(request) ? null : rule.message;
}

// ---- answers -----------------------------------------------------------------

const UNDEFINED_VALUE: readonly HostCapability[] = [
  "storage.write",
  "storage.remove",
  "storage.flush",
  "output.commit",
  "source.selection-capture-ack",
  "window.perform",
  "tray.feedback",
  "preference.write",
  "external.open",
  "dialog.alert",
  "update.install",
];

/** Message tail when a success value does not fit the request's capability. */
export function validateHostResponse(request: { type: HostCapability; name?: unknown }, value: unknown): string | null {
  const type = request.type;
  if (UNDEFINED_VALUE.includes(type)) return value === undefined ? null : "must return undefined on success.";
  switch (type) {
    case "storage.read":
      return value === null || typeof value === "string" ? null : "returned a non-string storage value.";
    case "source.read":
      return value === null || isSourceSnapshot(value) ? null : "returned an invalid source snapshot.";
    case "preference.read": {
      const name = request.name as HostPreference;
      return value === null || matchesPreference(name, value)
        ? null
        : `returned a value that does not match preference ${String(name)}.`;
    }
    case "auth.authorize":
      return isAuthenticationProof(value) ? null : "returned an invalid authentication proof.";
    case "dialog.confirm":
    case "accessibility.read":
    case "accessibility.request":
    case "file.save-image":
      return typeof value === "boolean" ? null : "returned a non-boolean value.";
    case "app.info":
      return isAppInfo(value) ? null : "returned invalid application metadata.";
    case "update.check":
      return value === null || isUpdateMetadata(value) ? null : "returned invalid update metadata.";
    default:
      return null;
  }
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
