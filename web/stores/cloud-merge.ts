// Folding a Note from the cloud into the local list.
import { parseCloudTimestamp } from "./cloud-timestamps";
import type { CloudNote, Note, NoteMetadata } from "./note-record";

interface MergeCloudNoteOptions {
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
  else if (Number.isFinite(cloud.timestamp) && cloud.timestamp !== 0 && !notes.some((note) => note.timestamp === cloud.timestamp)) {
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
