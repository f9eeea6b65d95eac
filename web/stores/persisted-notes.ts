// The checks a persisted Notes state must pass before the store takes it.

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

const isPlainObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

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
      (fence === undefined || fence === null || isNonEmptyText(fence)) &&
      (intent.orderOnly === undefined || typeof intent.orderOnly === "boolean");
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
