// The Note record and the pure rules the Notes store and sync build on:
// display order, reorder plans, cloud timestamps, cloud merges, pending sync
// intents and the checks a persisted Notes state must pass.

export type NoteContentType = "text" | "image";

export interface NoteMetadata {
  imageWidth?: number;
  imageHeight?: number;
  mimeType?: string;
  isThumbnail?: boolean;
  thumbnailSize?: number;
  originalSize?: number;
  /** Full-size image data URL; memory only, never persisted or uploaded. */
  originalImageData?: string;
  isSynced?: boolean;
  cloudUpdatedAt?: string;
  /** Absent: unowned, visible to every account. */
  syncOwnerUserId?: string;
  [member: string]: unknown;
}

export interface Note {
  id: string;
  timestamp: number;
  content: string;
  contentType: NoteContentType;
  metadata?: NoteMetadata;
  sortOrder?: number;
}

export interface PendingNoteIntent {
  noteId: string;
  ownerUserId: string | null;
  /** Deletions only: the cloud row must still carry this update time. */
  expectedCloudUpdatedAt?: string | null;
}

/** A Note as the cloud delivers it, with the row's update time. */
export interface CloudNote extends Note {
  cloudUpdatedAt?: string;
}

export const INTENT_OWNER_EMPTY_MESSAGE = "Pending Note intent owner user ID must not be empty";
export const DELETE_FENCE_EMPTY_MESSAGE = "Pending Note delete fence must not be empty";
export const conflictingIntentsMessage = (noteId: string) =>
  `Note ${noteId} has conflicting pending upsert and delete intents`;

// ---- visibility and order ------------------------------------------------------

export const noteOwner = (note: Note): string | undefined => note.metadata?.syncOwnerUserId;

export function isNoteVisibleTo(note: Note, userId: string | null | undefined): boolean {
  const owner = noteOwner(note);
  if (owner === undefined) return true;
  return userId !== null && userId !== undefined && userId !== "" && owner === userId;
}

export function compareNotes(a: Note, b: Note): number {
  const aHas = a.sortOrder !== undefined;
  const bHas = b.sortOrder !== undefined;
  if (aHas && bHas) return (a.sortOrder as number) - (b.sortOrder as number);
  if (aHas) return -1;
  if (bHas) return 1;
  return b.timestamp - a.timestamp;
}

export interface NoteReorderPlan {
  notes: Note[];
  changedIds: string[];
}

export function planNoteReorder(notes: Note[], orderedIds: readonly string[]): NoteReorderPlan {
  const sorted = [...notes].sort(compareNotes);
  const known = new Set(sorted.map((note) => note.id));
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const id of orderedIds) {
    if (known.has(id) && !seen.has(id)) {
      seen.add(id);
      kept.push(id);
    }
  }
  const byId = new Map(sorted.map((note) => [note.id, note]));
  let next = 0;
  const sequence = sorted.map((note) => (seen.has(note.id) ? (byId.get(kept[next++] as string) as Note) : note));
  const position = new Map(sequence.map((note, index) => [note.id, index]));

  const changedIds: string[] = [];
  const renumbered = notes.map((note) => {
    const sortOrder = position.get(note.id) as number;
    if (note.sortOrder === sortOrder) return note;
    changedIds.push(note.id);
    return { ...note, sortOrder };
  });
  return changedIds.length === 0 ? { notes, changedIds } : { notes: renumbered, changedIds };
}

// ---- cloud timestamps ------------------------------------------------------------
// Compared as whole nanoseconds: the backend keeps microseconds, which
// floating-point milliseconds cannot tell apart. Parsed by hand because the
// engines disagree on fractions beyond milliseconds and on offsets.

const ISO_DATE_TIME =
  /^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?)?$/;
const FRACTION_AT_END = /\.(\d+)(?:[Zz]|[+-]\d{2}:\d{2})$/;
const NANOS_PER_MILLI = 1000000n;

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

function parseMillis(text: string): number | null {
  const match = ISO_DATE_TIME.exec(text);
  if (match === null) return null;
  const [, y, mo, d, h, mi, s, fraction, zone] = match;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (h === undefined) return dateUtc(year, month, day, 0, 0, 0, 0);
  const hour = Number(h);
  const minute = Number(mi);
  const second = s === undefined ? 0 : Number(s);
  if (hour > 23 || minute > 59 || second > 59) return null;
  const millis = fraction === undefined ? 0 : Number(fraction.slice(0, 3).padEnd(3, "0"));
  if (zone === undefined) {
    // A date-time without a zone is local time, as the engines read it.
    const local = new Date(year, month - 1, day, hour, minute, second, millis);
    local.setFullYear(year);
    return Number.isFinite(local.getTime()) ? local.getTime() : null;
  }
  let offsetMinutes = 0;
  if (zone !== "Z" && zone !== "z") {
    const digits = zone.slice(1).replace(":", "");
    const offsetHours = Number(digits.slice(0, 2));
    const offsetMins = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
    if (offsetHours > 23 || offsetMins > 59) return null;
    offsetMinutes = (zone.startsWith("-") ? -1 : 1) * (offsetHours * 60 + offsetMins);
  }
  const utc = dateUtc(year, month, day, hour, minute, second, millis);
  return utc === null ? null : utc - offsetMinutes * 60000;
}

function dateUtc(year: number, month: number, day: number, h: number, mi: number, s: number, ms: number): number | null {
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(h, mi, s, ms);
  const time = date.getTime();
  return Number.isFinite(time) ? time : null;
}

export function parseCloudTimestamp(value: unknown): bigint | null {
  if (typeof value !== "string" || value === "") return null;
  const millis = parseMillis(value);
  if (millis === null) return null;
  const fraction = FRACTION_AT_END.exec(value)?.[1];
  const subMillis = fraction === undefined ? 0n : BigInt(fraction.slice(3, 9).padEnd(6, "0"));
  return BigInt(millis) * NANOS_PER_MILLI + subMillis;
}

export function millisToCloudTimestamp(value: unknown): bigint | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return BigInt(Math.trunc(value)) * NANOS_PER_MILLI;
}

export function maxCloudTimestamp(current: bigint | null | undefined, candidate: bigint | null): bigint | null {
  if (candidate === null) return current ?? null;
  if (current === null || current === undefined || candidate > current) return candidate;
  return current;
}

// ---- cloud merge -------------------------------------------------------------------

export interface MergeCloudNoteOptions {
  force?: boolean;
  now?: () => number;
}

export function mergeCloudNote(notes: Note[], cloud: CloudNote, options: MergeCloudNoteOptions = {}): Note[] {
  const index = notes.findIndex((note) => note.id === cloud.id);
  const local = index >= 0 ? notes[index] : undefined;
  if (options.force !== true && local !== undefined) {
    const localTime = parseCloudTimestamp(local.metadata?.cloudUpdatedAt);
    const cloudTime = parseCloudTimestamp(cloud.cloudUpdatedAt);
    if (localTime !== null && cloudTime !== null && cloudTime <= localTime) return notes;
  }

  const metadata: NoteMetadata = { ...local?.metadata, ...cloud.metadata, isSynced: true };
  if (cloud.cloudUpdatedAt !== undefined) metadata.cloudUpdatedAt = cloud.cloudUpdatedAt;

  let timestamp: number;
  if (local !== undefined) timestamp = local.timestamp;
  else if (
    Number.isFinite(cloud.timestamp) &&
    cloud.timestamp !== 0 &&
    !notes.some((note) => note.timestamp === cloud.timestamp)
  ) {
    timestamp = cloud.timestamp;
  } else {
    const now = (options.now ?? Date.now)();
    timestamp = notes.reduce((largest, note) => Math.max(largest, note.timestamp + 1), now);
  }

  // Built over the local Note so its members keep their order in the comparison below.
  const merged: Note = { ...local, id: cloud.id, timestamp, content: cloud.content, contentType: cloud.contentType, metadata };
  if (cloud.sortOrder !== undefined) merged.sortOrder = cloud.sortOrder;
  else delete merged.sortOrder;

  if (local === undefined) return [...notes, merged];
  if (JSON.stringify(merged) === JSON.stringify(local)) return notes;
  const next = [...notes];
  next[index] = merged;
  return next;
}

// ---- pending intents ---------------------------------------------------------------

export function requireIntentOwner(userId: unknown): string {
  if (typeof userId !== "string" || userId === "") throw new Error(INTENT_OWNER_EMPTY_MESSAGE);
  return userId;
}

function optionalOwner(owner: string | null | undefined): string | null {
  if (owner === undefined || owner === null) return null;
  return requireIntentOwner(owner);
}

export const hasAnyIntent = (list: readonly PendingNoteIntent[], noteId: string): boolean =>
  list.some((intent) => intent.noteId === noteId);

export function addIntent(
  list: PendingNoteIntent[],
  noteId: string,
  owner?: string | null,
  fence?: string | null,
): PendingNoteIntent[] {
  const ownerUserId = optionalOwner(owner);
  if (hasAnyIntent(list, noteId)) return list;
  const intent: PendingNoteIntent = { noteId, ownerUserId };
  if (fence !== undefined) intent.expectedCloudUpdatedAt = fence;
  return [...list, intent];
}

export interface IntentMove {
  source: PendingNoteIntent[];
  destination: PendingNoteIntent[];
}

export function moveIntent(
  source: PendingNoteIntent[],
  destination: PendingNoteIntent[],
  noteId: string,
  owner?: string | null,
  fence?: string | null,
): IntentMove {
  const fallbackOwner = optionalOwner(owner);
  const inSource = source.find((intent) => intent.noteId === noteId);
  if (inSource !== undefined && hasAnyIntent(destination, noteId)) throw new Error(conflictingIntentsMessage(noteId));
  if (hasAnyIntent(destination, noteId)) return { source, destination };
  const nextSource = inSource === undefined ? source : source.filter((intent) => intent.noteId !== noteId);
  return {
    source: nextSource,
    destination: addIntent(destination, noteId, inSource?.ownerUserId ?? fallbackOwner, fence),
  };
}

export type IntentClaim = "claimed" | "already-owned" | "owned-by-another-user" | "not-pending";

export function claimIntent(
  list: PendingNoteIntent[],
  noteId: string,
  userId: string,
): { list: PendingNoteIntent[]; result: IntentClaim } {
  const owner = requireIntentOwner(userId);
  const index = list.findIndex((intent) => intent.noteId === noteId);
  if (index < 0) return { list, result: "not-pending" };
  const intent = list[index] as PendingNoteIntent;
  if (intent.ownerUserId === owner) return { list, result: "already-owned" };
  if (intent.ownerUserId !== null) return { list, result: "owned-by-another-user" };
  const next = [...list];
  next[index] = { ...intent, ownerUserId: owner };
  return { list: next, result: "claimed" };
}

export function claimAllIntents(list: PendingNoteIntent[], userId: string): { list: PendingNoteIntent[]; count: number } {
  const owner = requireIntentOwner(userId);
  let count = 0;
  const next = list.map((intent) => {
    if (intent.ownerUserId !== null) return intent;
    count += 1;
    return { ...intent, ownerUserId: owner };
  });
  return count === 0 ? { list, count } : { list: next, count };
}

const isUsersIntent = (intent: PendingNoteIntent, noteId: string, owner: string) =>
  intent.noteId === noteId && intent.ownerUserId === owner;

export function clearIntent(
  list: PendingNoteIntent[],
  noteId: string,
  userId: string,
): { list: PendingNoteIntent[]; removed: boolean } {
  const owner = requireIntentOwner(userId);
  if (!list.some((intent) => isUsersIntent(intent, noteId, owner))) return { list, removed: false };
  return { list: list.filter((intent) => !isUsersIntent(intent, noteId, owner)), removed: true };
}

export function ownedIntentIds(list: readonly PendingNoteIntent[], userId: string): string[] {
  const owner = requireIntentOwner(userId);
  return list.filter((intent) => intent.ownerUserId === owner).map((intent) => intent.noteId);
}

export function hasIntent(list: readonly PendingNoteIntent[], noteId: string, userId: string): boolean {
  const owner = requireIntentOwner(userId);
  return list.some((intent) => isUsersIntent(intent, noteId, owner));
}

export function fenceIntent(
  list: PendingNoteIntent[],
  noteId: string,
  userId: string,
  fence: string,
): { list: PendingNoteIntent[]; applied: boolean } {
  if (typeof fence !== "string" || fence === "") throw new Error(DELETE_FENCE_EMPTY_MESSAGE);
  const owner = requireIntentOwner(userId);
  const index = list.findIndex((intent) => isUsersIntent(intent, noteId, owner));
  if (index < 0) return { list, applied: false };
  const next = [...list];
  next[index] = { ...(list[index] as PendingNoteIntent), expectedCloudUpdatedAt: fence };
  return { list: next, applied: true };
}

export function isUpsertStillCurrent(
  list: readonly PendingNoteIntent[],
  noteId: string,
  userId: string,
  noteOwnerUserId: string | undefined,
  serializedNote: string | undefined,
  expectedSerialized: string,
): boolean {
  const owner = requireIntentOwner(userId);
  return noteOwnerUserId === owner && serializedNote === expectedSerialized && hasIntent(list, noteId, owner);
}

// ---- persisted-state checks ------------------------------------------------------------

export type PersistedFieldType = "number" | "string" | "boolean";

export function validatePersistedFields(
  value: Record<string, unknown>,
  label: string,
  types: Readonly<Record<string, PersistedFieldType>>,
): void {
  for (const [field, type] of Object.entries(types)) {
    const member = value[field];
    if (member === undefined) continue;
    const valid = type === "number" ? typeof member === "number" && Number.isFinite(member) : typeof member === type;
    if (!valid) throw new Error(`${label}.${field} has an invalid persisted value`);
  }
}

const NOTE_METADATA_TYPES: Readonly<Record<string, PersistedFieldType>> = Object.freeze({
  imageWidth: "number",
  imageHeight: "number",
  thumbnailSize: "number",
  originalSize: "number",
  mimeType: "string",
  originalImageData: "string",
  cloudUpdatedAt: "string",
  syncOwnerUserId: "string",
  isThumbnail: "boolean",
  isSynced: "boolean",
});

const NOT_AN_OBJECT = "Scratchpad persisted state must be an object";

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const isNonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

function isValidNoteShape(note: Record<string, unknown>): boolean {
  if (!isNonEmptyText(note.id)) return false;
  if (typeof note.timestamp !== "number" || !Number.isFinite(note.timestamp)) return false;
  if (!isNonEmptyText(note.content)) return false;
  if (note.contentType !== "text" && note.contentType !== "image") return false;
  if (note.contentType === "text" && note.content.trim() === "") return false;
  if (note.sortOrder !== undefined) {
    const order = note.sortOrder;
    if (typeof order !== "number" || !Number.isInteger(order) || order < 0) return false;
  }
  return true;
}

function validateIntentList(list: unknown, name: string): Set<string> {
  const ids = new Set<string>();
  if (list === undefined) return ids;
  if (!Array.isArray(list)) throw new Error(`Scratchpad ${name} must be an array`);
  for (const intent of list) {
    if (!isPlainObject(intent)) throw new Error(NOT_AN_OBJECT);
    const fence = intent.expectedCloudUpdatedAt;
    const valid =
      isNonEmptyText(intent.noteId) &&
      (intent.ownerUserId === null || isNonEmptyText(intent.ownerUserId)) &&
      (fence === undefined || fence === null || isNonEmptyText(fence));
    if (!valid) throw new Error(`Scratchpad ${name} contains an invalid Note intent`);
    if (ids.has(intent.noteId as string)) throw new Error(`Scratchpad ${name} contains a duplicate Note intent`);
    ids.add(intent.noteId as string);
  }
  return ids;
}

export function validatePersistedScratchpad(state: unknown): void {
  if (!isPlainObject(state)) throw new Error(NOT_AN_OBJECT);
  if (state.notes !== undefined) {
    if (!Array.isArray(state.notes)) throw new Error("Scratchpad notes must be an array");
    const ids = new Set<string>();
    for (const note of state.notes) {
      if (!isPlainObject(note)) throw new Error(NOT_AN_OBJECT);
      if (!isValidNoteShape(note)) throw new Error("Scratchpad notes contains an invalid Note");
      if (ids.has(note.id as string)) throw new Error("Scratchpad notes contains duplicate Note IDs");
      ids.add(note.id as string);
      if (note.metadata === undefined) continue;
      if (!isPlainObject(note.metadata)) throw new Error(NOT_AN_OBJECT);
      validatePersistedFields(note.metadata, "Scratchpad Note metadata", NOTE_METADATA_TYPES);
      if (note.metadata.syncOwnerUserId === "") throw new Error("Scratchpad notes contains an invalid Note owner");
    }
  }
  const deleted = validateIntentList(state.pendingDeletedNoteIntents, "pendingDeletedNoteIntents");
  const upserts = validateIntentList(state.pendingUpsertNoteIntents, "pendingUpsertNoteIntents");
  for (const id of deleted) {
    if (upserts.has(id)) throw new Error("Scratchpad persisted state contains conflicting persisted sync intents");
  }
}
