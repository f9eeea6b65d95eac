// The prompt store's state, actions and options, as types only: the store and
// the parts it is put together from all read them here.
import type { Language } from "../i18n";
import type { TextStorage } from "../shell/storage/storage-keys";
import type { StoredEnvelopeOptions } from "../stores/stored-envelope";
import type { SyncCloudPrompt } from "../sync/synced-payloads";
import type { PersistedPrompt, Prompt, PromptMetadata } from "./prompt-record";

export interface PromptsData {
  prompts: Prompt[];
  pendingDeletedPromptIds: string[];
  pendingPromptDeletionOwners: Record<string, string>;
  pendingPromptDeletionFences: Record<string, string | null>;
  defaultsInitialized: boolean;
}

export interface PersistedPromptsData extends Omit<PromptsData, "prompts"> {
  prompts: PersistedPrompt[];
}

// The cloud row's shape is sync's: the store takes exactly what sync hands it.
type CloudPrompt = SyncCloudPrompt;

interface DeletePromptOptions {
  syncUserId?: string | null;
  suppressSyncDeletion?: boolean;
}

export interface PromptsActions {
  addPrompt(description: string, content: string, id?: string, metadata?: PromptMetadata): Prompt;
  updatePrompt(id: string, description: string, content: string, metadata?: PromptMetadata): boolean;
  applyCloudPrompt(cloud: CloudPrompt, userId: string): boolean;
  markPromptSynced(id: string, uploaded: string, userId: string, cloudUpdatedAt: string, syncId?: string): boolean;
  deletePrompt(id: string, options?: DeletePromptOptions): boolean;
  clearPendingDeletedPrompt(id: string, ownerId: string): boolean;
  advancePendingDeletedPromptFence(id: string, fence: string, ownerId: string): boolean;
  hasPendingDeletedPrompt(id: string, ownerId: string): boolean;
  getPendingDeletedPromptIds(ownerId: string): string[];
  getPendingDeletedPromptFence(id: string, ownerId: string): string | null | undefined;
  getPromptById(id: string, userId?: string | null): Prompt | undefined;
  getPrompts(userId?: string | null): Prompt[];
  claimUnownedPrompts(userId: string): number;
  reorderPrompts(orderedIds: readonly string[], userId?: string | null): void;
  setExecuting(id: string, isExecuting: boolean, abortController?: AbortController): void;
  setError(id: string, message?: string): void;
  clearExecutingState(id: string): void;
  clearAllErrors(): void;
  ensureBuiltInPrompts(): void;
  importDefaultPrompts(): void;
}

export type PromptsState = PromptsData & PromptsActions;

/** The part of the Web Locks API the write chain uses. */
export interface WriteLocks {
  request<T>(name: string, options: { mode: "exclusive" }, callback: () => Promise<T>): Promise<T>;
}

export interface PromptsStoreOptions {
  storage: TextStorage;
  hostFlush: () => Promise<unknown>;
  name?: string;
  /** null: the platform has no Web Locks. */
  locks?: WriteLocks | null;
  language?: () => Language;
  now?: () => number;
  randomId?: () => string;
  /** Where unreadable stored prompts are reported; the page's storage problems by default. */
  unreadable?: Omit<StoredEnvelopeOptions, "checkState">;
}
