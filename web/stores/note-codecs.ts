// Cloud payloads of Notes. The serialized Note doubles as the
// upload fingerprint, so member order is fixed and nothing else varies.
import type { Note, NoteMetadata } from "./note-record";

/** Members never sent to the cloud: the full image stays local, the owner is the row's. */
const LOCAL_ONLY_METADATA = new Set(["originalImageData", "syncOwnerUserId"]);

export function toCloudNoteMetadata(metadata: NoteMetadata | undefined): NoteMetadata | undefined {
  if (metadata === undefined || metadata === null) return undefined;
  const cloud: NoteMetadata = {};
  for (const [member, value] of Object.entries(metadata)) {
    if (!LOCAL_ONLY_METADATA.has(member)) cloud[member] = value;
  }
  return cloud;
}

interface CloudNotePayload {
  id: string;
  timestamp?: number;
  content: string;
  contentType: Note["contentType"];
  metadata?: NoteMetadata;
  sortOrder?: number;
}

export function toCloudNote(note: Note, options: { includeTimestamp?: boolean } = {}): CloudNotePayload {
  const payload: CloudNotePayload =
    options.includeTimestamp === true
      ? { id: note.id, timestamp: note.timestamp, content: note.content, contentType: note.contentType }
      : { id: note.id, content: note.content, contentType: note.contentType };
  const metadata = toCloudNoteMetadata(note.metadata);
  if (metadata !== undefined) payload.metadata = metadata;
  if (note.sortOrder !== undefined) payload.sortOrder = note.sortOrder;
  return payload;
}

export function serializeNoteForSync(note: Note): string {
  return JSON.stringify(toCloudNote(note, { includeTimestamp: true }));
}
