// Cloud payloads of Notes and prompts. The serialized Note doubles as the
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

/** The members of a prompt the cloud payload reads. */
interface CloudPromptSource {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
  metadata?: { templateId?: string; createdAt?: string; updatedAt?: string };
}

interface CloudPromptPayload {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
}

export function toCloudPrompt(prompt: CloudPromptSource, syncId: string = prompt.id): CloudPromptPayload {
  const payload: CloudPromptPayload = { id: syncId, description: prompt.description, content: prompt.content };
  if (prompt.sortOrder !== undefined) payload.sortOrder = prompt.sortOrder;
  for (const member of ["templateId", "createdAt", "updatedAt"] as const) {
    const own = prompt[member];
    const value = typeof own === "string" && own !== "" ? own : prompt.metadata?.[member];
    if (typeof value === "string" && value !== "") payload[member] = value;
  }
  return payload;
}
