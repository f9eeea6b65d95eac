// The Note record and its pending sync intent, the shapes the Notes store, its
// pure rules (note-order, cloud-timestamps, cloud-merge, note-intents,
// persisted-notes) and sync build on.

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
  /** Upserts only: the Note was only moved in the list; its text is still the synced one. */
  orderOnly?: boolean;
}

/** A Note as the cloud delivers it, with the row's update time. */
export interface CloudNote extends Note {
  cloudUpdatedAt?: string;
}

export const INTENT_OWNER_EMPTY_MESSAGE = "Pending Note intent owner user ID must not be empty";
export const DELETE_FENCE_EMPTY_MESSAGE = "Pending Note delete fence must not be empty";
export const conflictingIntentsMessage = (noteId: string) => `Note ${noteId} has conflicting pending upsert and delete intents`;
