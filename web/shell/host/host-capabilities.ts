// Every capability the page may ask of its host, once: its payload, what a
// success carries, and the fixed messages for either that does not fit. The
// request and answer types, their checks and the adapters' dispatch all come
// from this table; the events the host raises have their own table below it.
import { z } from "zod";
import {
  ALERT_KINDS,
  HOST_PREFERENCES,
  OUTPUT_MODES,
  STORAGE_DURABILITIES,
  WINDOW_ACTIONS,
  type AppInfo,
  type AuthenticationProof,
  type AuthorizationChallenge,
  type HostPreference,
  type HostPreferenceValues,
  type HostResult,
  UPDATE_STATUSES,
  type SourceSnapshot,
  type UpdateMetadata,
} from "./host-records";
import {
  isAbsoluteUrl,
  isAppInfo,
  isAuthenticationProof,
  isAuthorizationChallenge,
  isImageDataUrl,
  isNonBlankString,
  isPositiveNumber,
  isRecord,
  isSourceSnapshot,
  isUpdateMetadata,
  matchesPreference,
} from "./host-validators";

const nonBlank = z.custom<string>(isNonBlankString);
// A host failure: its text, and the kind the page decides on where it has one.
const failure = z.strictObject({ message: nonBlank, kind: z.string().optional() });
const absoluteUrl = z.custom<string>(isAbsoluteUrl);
const snapshot = z.custom<SourceSnapshot>(isSourceSnapshot);
const updateMetadata = z.custom<UpdateMetadata>(isUpdateMetadata);
const nothing = z.strictObject({});

const preferenceWrite = z.discriminatedUnion("name", [
  z.strictObject({ name: z.literal("autostart"), value: z.boolean() }),
  z.strictObject({ name: z.literal("stayOnTop"), value: z.boolean() }),
  z.strictObject({ name: z.literal("pollingInterval"), value: z.custom<number>(isPositiveNumber) }),
  z.strictObject({ name: z.literal("automaticUpdates"), value: z.boolean() }),
]);

const NO_VALUE = { result: z.undefined(), misfit: "must return undefined on success." } as const;
const BOOLEAN = { result: z.boolean(), misfit: "returned a non-boolean value." } as const;

interface CapabilityRow {
  /** The request's fields besides `type`. */
  readonly payload: z.ZodType;
  /** Why a request failed its payload check; absent where the capability takes none. */
  readonly invalid?: string;
  /** What a success carries; the request decides it where it is a function. */
  readonly result: z.ZodType | ((request: Record<string, unknown>) => z.ZodType);
  readonly misfit: string | ((request: Record<string, unknown>) => string);
}

const preferenceValue = (request: Record<string, unknown>) =>
  z.custom<HostPreferenceValues[HostPreference] | null>((value) => value === null || matchesPreference(request.name as HostPreference, value));

const HOST_CAPABILITY_TABLE = {
  "storage.read": {
    payload: z.strictObject({ key: nonBlank }),
    invalid: "storage.read requires a non-empty key.",
    result: z.string().nullable(),
    misfit: "returned a non-string storage value.",
  },
  "storage.write": {
    payload: z.strictObject({ key: nonBlank, value: z.string(), durability: z.enum(STORAGE_DURABILITIES) }),
    invalid: "storage.write requires a non-empty key, string value, and valid durability.",
    ...NO_VALUE,
  },
  "storage.remove": {
    payload: z.strictObject({ key: nonBlank, durability: z.enum(STORAGE_DURABILITIES) }),
    invalid: "storage.remove requires a non-empty key and valid durability.",
    ...NO_VALUE,
  },
  "storage.flush": { payload: nothing, ...NO_VALUE },
  "source.read": { payload: nothing, result: snapshot.nullable(), misfit: "returned an invalid source snapshot." },
  "source.selection-capture-ack": {
    payload: z.strictObject({ handled: z.boolean() }),
    invalid: "source.selection-capture-ack requires a boolean handled result.",
    ...NO_VALUE,
  },
  "output.commit": {
    payload: z.strictObject({ snapshot, mode: z.enum(OUTPUT_MODES) }),
    invalid: "output.commit requires a valid snapshot and output mode.",
    ...NO_VALUE,
  },
  "window.perform": {
    payload: z.strictObject({ action: z.enum(WINDOW_ACTIONS) }),
    invalid: "window.perform requires a known window action.",
    ...NO_VALUE,
  },
  "tray.feedback": { payload: nothing, ...NO_VALUE },
  "preference.read": {
    payload: z.strictObject({ name: z.enum(HOST_PREFERENCES) }),
    invalid: "preference.read requires a known preference name.",
    result: preferenceValue,
    misfit: (request: Record<string, unknown>) => `returned a value that does not match preference ${String(request.name)}.`,
  },
  "preference.write": {
    payload: preferenceWrite,
    invalid: "preference.write requires a value matching its preference name.",
    ...NO_VALUE,
  },
  "auth.authorize": {
    payload: z.strictObject({ challenge: z.custom<AuthorizationChallenge>(isAuthorizationChallenge) }),
    invalid: "auth.authorize requires a valid provider and absolute authorization URLs.",
    result: z.custom<AuthenticationProof>(isAuthenticationProof),
    misfit: "returned an invalid authentication proof.",
  },
  "external.open": { payload: z.strictObject({ url: absoluteUrl }), invalid: "external.open requires an absolute URL.", ...NO_VALUE },
  "dialog.confirm": {
    payload: z.strictObject({ title: nonBlank, message: nonBlank }),
    invalid: "dialog.confirm requires a non-empty title and message.",
    ...BOOLEAN,
  },
  "dialog.alert": {
    payload: z.strictObject({ title: nonBlank, message: nonBlank, kind: z.enum(ALERT_KINDS) }),
    invalid: "dialog.alert requires a non-empty title, message, and valid kind.",
    ...NO_VALUE,
  },
  "app.info": { payload: nothing, result: z.custom<AppInfo>(isAppInfo), misfit: "returned invalid application metadata." },
  "accessibility.read": { payload: nothing, ...BOOLEAN },
  "accessibility.request": { payload: nothing, ...BOOLEAN },
  "update.check": { payload: nothing, result: updateMetadata.nullable(), misfit: "returned invalid update metadata." },
  "update.install": {
    payload: z.strictObject({ update: updateMetadata }),
    invalid: "update.install requires valid update metadata.",
    ...NO_VALUE,
  },
  "file.save-image": {
    payload: z.strictObject({ dataUrl: z.custom<string>(isImageDataUrl), suggestedName: nonBlank }),
    invalid: "file.save-image requires an image data URL and suggested file name.",
    ...BOOLEAN,
  },
} as const satisfies Record<string, CapabilityRow>;

type Table = typeof HOST_CAPABILITY_TABLE;
export type HostCapability = keyof Table;

type ResultSchema<R> = R extends (request: never) => infer S ? S : R;

// A capability without a payload infers as an empty record, which would forbid `type` too.
type PayloadOf<S extends z.ZodType> = Record<string, never> extends z.infer<S> ? unknown : z.infer<S>;

export type HostRequest = { [K in HostCapability]: { type: K } & PayloadOf<Table[K]["payload"]> }[HostCapability];
export type HostRequestOf<T extends HostCapability> = Extract<HostRequest, { type: T }>;
export type HostResponseOf<T extends HostCapability> = z.infer<ResultSchema<Table[T]["result"]>>;

/** One answer for each capability: an adapter that misses one does not compile. */
export type CapabilityHandlers<Context> = {
  [K in HostCapability]: (request: HostRequestOf<K>, context: Context) => Promise<HostResult<HostResponseOf<K>>>;
};

/** Answers `request` with the handler of its capability. */
export function dispatchCapability<Context>(
  handlers: CapabilityHandlers<Context>,
  request: HostRequest,
  context: Context,
): Promise<HostResult<unknown>> {
  // The table ties each request to its handler; TypeScript cannot follow the pair through the union.
  const handler = handlers[request.type] as (request: HostRequest, context: Context) => Promise<HostResult<unknown>>;
  return handler(request, context);
}

const isCapability = (type: unknown): type is HostCapability =>
  typeof type === "string" && Object.prototype.hasOwnProperty.call(HOST_CAPABILITY_TABLE, type);

export function validateHostRequest(request: unknown): string | null {
  if (!isRecord(request) || !isCapability(request.type)) {
    return "Host request is missing a known capability type.";
  }
  const type = request.type;
  const row: CapabilityRow = HOST_CAPABILITY_TABLE[type];
  const payload = Object.fromEntries(Object.entries(request).filter(([key]) => key !== "type"));
  return row.payload.safeParse(payload).success ? null : (row.invalid ?? `${type} accepts no payload.`);
}

/** Message tail when a success value does not fit the request's capability. */
export function validateHostResponse(request: { type: HostCapability; name?: unknown }, value: unknown): string | null {
  const row: CapabilityRow | undefined = isCapability(request.type) ? HOST_CAPABILITY_TABLE[request.type] : undefined;
  if (row === undefined) return null;
  const schema = typeof row.result === "function" ? row.result(request) : row.result;
  if (schema.safeParse(value).success) return null;
  return typeof row.misfit === "function" ? row.misfit(request) : row.misfit;
}

// ---- events: one table, beside the capabilities -------------------------------

interface EventRow {
  /** The event's fields besides `type` and `sequence`. */
  readonly payload: z.ZodType;
  /** The message's tail for a payload that fails its check; absent where the event carries none. */
  readonly invalid?: string;
}

const HOST_EVENT_TABLE = {
  "host.connected": { payload: nothing },
  "host.disposing": { payload: nothing },
  "host.disposed": { payload: nothing },
  "source.changed": { payload: z.strictObject({ snapshot: snapshot.nullable() }), invalid: "contains an invalid snapshot." },
  "source.selection-captured": {
    payload: z.strictObject({ snapshot: snapshot.refine((captured) => captured.metadata?.origin === "selection") }),
    invalid: "contains an invalid snapshot.",
  },
  "source.selection-capture-error": { payload: failure, invalid: "requires a non-empty message." },
  "source.permission-error": { payload: nothing },
  "output.paste-error": { payload: failure, invalid: "requires a non-empty message." },
  "window.focus-changed": { payload: z.strictObject({ focused: z.boolean() }), invalid: "requires a boolean focused value." },
  "deep-link.received": { payload: z.strictObject({ url: absoluteUrl }), invalid: "requires an absolute URL." },
  "update.status": {
    payload: z.strictObject({ status: z.enum(UPDATE_STATUSES), message: z.string().optional() }),
    invalid: "contains an invalid status payload.",
  },
} as const satisfies Record<string, EventRow>;

type EventTable = typeof HOST_EVENT_TABLE;
export type HostEventType = keyof EventTable;

type EventBody = { [K in HostEventType]: { type: K } & PayloadOf<EventTable[K]["payload"]> }[HostEventType];
export type HostEvent = EventBody & { sequence: number };
export type HostEventListener = (event: HostEvent) => void;

const isEventType = (type: unknown): type is HostEventType =>
  typeof type === "string" && Object.prototype.hasOwnProperty.call(HOST_EVENT_TABLE, type);

export function validateHostEvent(event: unknown): string | null {
  if (!isRecord(event) || !isEventType(event.type)) {
    return "Host adapter emitted an event with an unknown type.";
  }
  const type = event.type;
  if (!Number.isSafeInteger(event.sequence) || (event.sequence as number) <= 0) {
    return `Host event ${type} requires a positive safe-integer sequence.`;
  }
  const row: EventRow = HOST_EVENT_TABLE[type];
  const payload = Object.fromEntries(Object.entries(event).filter(([key]) => key !== "type" && key !== "sequence"));
  return row.payload.safeParse(payload).success ? null : `Host event ${type} ${row.invalid ?? "contains an invalid payload."}`;
}
