// The local stores sync reads and writes. The Notes store sits below sync and
// is the default; the prompt store lives above it, so the app wires it in.
import type { Note } from "../stores/note-record";
import { flushScratchpadStore, scratchpadStore, type ScratchpadState } from "../stores/notes-store";
import type { SyncCloudPrompt, SyncPrompt } from "./synced-payloads";

/** The prompt store's actions sync uses. */
interface SyncPromptStore {
  getPrompts(userId?: string | null): SyncPrompt[];
  getPromptById(id: string, userId?: string | null): SyncPrompt | undefined;
  getPendingDeletedPromptIds(ownerId: string): string[];
  hasPendingDeletedPrompt(id: string, ownerId: string): boolean;
  getPendingDeletedPromptFence(id: string, ownerId: string): string | null | undefined;
  advancePendingDeletedPromptFence(id: string, fence: string, ownerId: string): boolean;
  clearPendingDeletedPrompt(id: string, ownerId: string): boolean;
  deletePrompt(id: string, options?: { syncUserId?: string | null; suppressSyncDeletion?: boolean }): boolean;
  applyCloudPrompt(cloud: SyncCloudPrompt, userId: string): boolean;
  /** Marks the prompt synced at the row's time while it is still exactly the uploaded payload. */
  markPromptSynced(id: string, uploaded: string, userId: string, cloudUpdatedAt: string, syncId?: string): boolean;
}

export type SyncNotesStore = Pick<
  ScratchpadState,
  | "getNotesForSync"
  | "getNoteById"
  | "getPendingDeletedNoteIds"
  | "getPendingUpsertNoteIds"
  | "getPendingDeletedNoteFence"
  | "hasPendingDeletedNote"
  | "hasPendingUpsertNote"
  | "isOrderOnlyUpsert"
  | "isPendingUpsertCurrent"
  | "clearPendingUpsertNote"
  | "clearPendingDeletedNote"
  | "advancePendingDeletedNoteFence"
  | "claimPendingNoteIntent"
  | "claimPendingNoteIntents"
  | "deleteNote"
  | "applyCloudNote"
>;

export interface SyncStores {
  notes(): SyncNotesStore;
  flushNotes(): Promise<void>;
  prompts(): SyncPromptStore;
  flushPrompts(): Promise<void>;
  /** The prompt's owner is this account (unowned and built-in prompts are not). */
  isPromptOwnedBy(prompt: SyncPrompt, userId: string): boolean;
}

interface SyncStoresConfig {
  notes?: () => SyncNotesStore;
  flushNotes?: () => Promise<void>;
  prompts: () => SyncPromptStore;
  flushPrompts: () => Promise<void>;
  isPromptOwnedBy(prompt: SyncPrompt, userId: string): boolean;
}

let configured: SyncStores | null = null;

export function configureSyncStores(config: SyncStoresConfig | null): void {
  configured =
    config === null
      ? null
      : {
          notes: config.notes ?? (() => scratchpadStore.getState()),
          flushNotes: config.flushNotes ?? flushScratchpadStore,
          prompts: config.prompts,
          flushPrompts: config.flushPrompts,
          isPromptOwnedBy: config.isPromptOwnedBy,
        };
}

export function getSyncStores(): SyncStores {
  if (configured === null) throw new Error("Sync stores are not configured");
  return configured;
}

export type { Note };
