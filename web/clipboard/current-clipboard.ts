// What is on the clipboard now, in the page's own shape, and the conversions
// to and from the host's snapshots. Memory only: nothing here is persisted.
import { createStore } from "zustand/vanilla";
import type { SourceSnapshot, SourceSnapshotMetadata } from "../shell/host/host-contract";
import type { NoteContentType, NoteMetadata } from "../stores/note-record";

export interface AppContent {
  contentType: NoteContentType;
  content: string;
  metadata?: NoteMetadata;
}

export interface CurrentClipboardState {
  currentClipboard: AppContent | null;
  lastPromptResultId: string | undefined;
  lastPromptResultContent: string | undefined;
  setCurrentClipboard(content: AppContent | null): void;
  setLastPromptResultId(id: string | undefined, content: string | undefined): void;
  getCurrentClipboard(): AppContent | null;
  getLastPromptResultId(): string | undefined;
}

const toLf = (text: string) => text.replace(/\r\n/g, "\n");

export const currentClipboardStore = createStore<CurrentClipboardState>()((set, get) => ({
  currentClipboard: null,
  lastPromptResultId: undefined,
  lastPromptResultContent: undefined,
  setCurrentClipboard(content) {
    const result = get().lastPromptResultContent;
    // A prompt result pasted back keeps its mark even after the target turned LF into CR LF.
    const keep = content?.contentType === "text" && result !== undefined && toLf(content.content) === toLf(result);
    set(keep ? { currentClipboard: content } : { currentClipboard: content, lastPromptResultId: undefined, lastPromptResultContent: undefined });
  },
  setLastPromptResultId(id, content) {
    set({ lastPromptResultId: id, lastPromptResultContent: content });
  },
  getCurrentClipboard: () => get().currentClipboard,
  getLastPromptResultId: () => get().lastPromptResultId,
}));

export function toAppContent(snapshot: SourceSnapshot): AppContent {
  if (snapshot.contentType !== "image") return { contentType: "text", content: snapshot.content };
  const source = snapshot.metadata ?? {};
  const metadata: NoteMetadata = {};
  if (source.mimeType !== undefined) metadata.mimeType = source.mimeType;
  if (source.width !== undefined) metadata.imageWidth = source.width;
  if (source.height !== undefined) metadata.imageHeight = source.height;
  if (source.originalContent !== undefined) metadata.originalImageData = source.originalContent;
  if (source.isThumbnail !== undefined) metadata.isThumbnail = source.isThumbnail;
  if (source.thumbnailSize !== undefined) metadata.thumbnailSize = source.thumbnailSize;
  if (source.originalSize !== undefined) metadata.originalSize = source.originalSize;
  return { contentType: "image", content: snapshot.content, metadata };
}

export function toHostSnapshot(content: AppContent): SourceSnapshot {
  if (content.contentType !== "image") return { contentType: "text", content: content.content };
  const source = content.metadata ?? {};
  const metadata: SourceSnapshotMetadata = {};
  if (source.mimeType) metadata.mimeType = source.mimeType;
  if (source.imageWidth) metadata.width = source.imageWidth;
  if (source.imageHeight) metadata.height = source.imageHeight;
  if (source.originalImageData) metadata.originalContent = source.originalImageData;
  if (source.thumbnailSize) metadata.thumbnailSize = source.thumbnailSize;
  if (source.originalSize) metadata.originalSize = source.originalSize;
  if (source.isThumbnail !== undefined) metadata.isThumbnail = source.isThumbnail;
  return { contentType: "image", content: content.content, metadata };
}
