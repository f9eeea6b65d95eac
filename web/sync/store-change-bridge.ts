// Local Note and prompt changes are classified and handed to the sync sink.
// Changes that came from the cloud are recognised and not sent back.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import type { Note } from "../stores/note-record";
import { scratchpadStore, type ScratchpadState } from "../stores/notes-store";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import { getCachedAuthState } from "./account-state";
import type { SyncPrompt } from "./synced-payloads";

type ChangeAction = "none" | "create" | "update" | "delete";

type SyncedFields = Pick<NonNullable<SyncPrompt["metadata"]>, "isSynced" | "cloudUpdatedAt">;

interface ClassifiableNote {
  id: string;
  content: string;
  contentType: string;
  sortOrder?: number;
  metadata?: SyncedFields & Record<string, unknown>;
}

/** The bridge reads only the synced fields of a prompt's metadata; the rest may be anything. */
type ClassifiablePrompt = Omit<SyncPrompt, "metadata"> & { metadata?: SyncedFields & Record<string, unknown> };

interface ItemChange {
  action: ChangeAction;
  itemType: ItemType;
  itemId: string;
  reason: string;
  payload?: Record<string, unknown>;
}

/** Where local changes go; the sync manager installs the real one. */
interface StoreSyncSink {
  syncScratchpadNote(note: Note): Promise<unknown>;
  syncPrompt(prompt: SyncPrompt): Promise<unknown>;
  deleteSyncedItem(id: string, itemType: ItemType): Promise<unknown>;
}

const NO_SYNC: StoreSyncSink = {
  syncScratchpadNote: () => Promise.resolve(),
  syncPrompt: () => Promise.resolve(),
  deleteSyncedItem: () => Promise.resolve(),
};

let syncSink: StoreSyncSink = NO_SYNC;

export function setStoreSyncSink(sink: StoreSyncSink | null): void {
  syncSink = sink ?? NO_SYNC;
}

interface Reasons {
  bothUndefined: string;
  newSynced: string;
  created: string;
  deleted: string;
  remoteApplied: string;
  changed: string;
  unchanged: string;
}

const NOTE_REASONS: Reasons = {
  bothUndefined: "both states undefined",
  newSynced: "new note already synced (from remote)",
  created: "new scratchpad note created locally",
  deleted: "scratchpad note deleted",
  remoteApplied: "remote scratchpad note update already applied locally",
  changed: "scratchpad note content changed",
  unchanged: "no meaningful change to scratchpad note",
};

const PROMPT_REASONS: Reasons = {
  bothUndefined: "both states undefined",
  newSynced: "new prompt already synced (from remote)",
  created: "new prompt created locally",
  deleted: "prompt deleted",
  remoteApplied: "remote prompt update already applied locally",
  changed: "prompt content changed",
  unchanged: "no meaningful change to prompt",
};

function classify<T extends { id: string; metadata?: SyncedFields }>(
  previous: T | undefined,
  next: T | undefined,
  itemType: ItemType,
  reasons: Reasons,
  compared: ReadonlyArray<keyof T>,
  payload: (item: T) => Record<string, unknown>,
): ItemChange {
  const itemId = next?.id ?? previous?.id ?? "";
  const change = (action: ChangeAction, reason: string, item?: T): ItemChange =>
    item === undefined ? { action, itemType, itemId, reason } : { action, itemType, itemId, reason, payload: payload(item) };
  if (previous === undefined && next === undefined) return change("none", reasons.bothUndefined);
  if (previous === undefined) {
    return next!.metadata?.isSynced === true ? change("none", reasons.newSynced) : change("create", reasons.created, next);
  }
  if (next === undefined) return change("delete", reasons.deleted);
  const cloudUpdatedAt = next.metadata?.cloudUpdatedAt;
  if (next.metadata?.isSynced === true && cloudUpdatedAt !== undefined && cloudUpdatedAt !== previous.metadata?.cloudUpdatedAt) {
    return change("none", reasons.remoteApplied);
  }
  if (compared.some((field) => previous[field] !== next[field])) return change("update", reasons.changed, next);
  return change("none", reasons.unchanged);
}

export function classifyNoteChange(previous: ClassifiableNote | undefined, next: ClassifiableNote | undefined): ItemChange {
  return classify(previous, next, ITEM_TYPES.SCRATCHPAD_NOTE, NOTE_REASONS, ["content", "contentType", "sortOrder"], (note) => ({
    id: note.id,
    content: note.content,
    contentType: note.contentType,
    sortOrder: note.sortOrder,
    metadata: note.metadata,
  }));
}

export function classifyPromptChange(previous: ClassifiablePrompt | undefined, next: ClassifiablePrompt | undefined): ItemChange {
  return classify(previous, next, ITEM_TYPES.AI_PROMPT, PROMPT_REASONS, ["description", "content", "sortOrder"], (prompt) => ({
    id: prompt.id,
    description: prompt.description,
    content: prompt.content,
    sortOrder: prompt.sortOrder,
  }));
}

/** Ids whose item object was replaced or removed: new order first, then the removed ones. */
export function changedIds<T extends { id: string }>(previous: readonly T[], next: readonly T[]): string[] {
  const before = new Map(previous.map((item) => [item.id, item]));
  const present = new Set<string>();
  const changed: string[] = [];
  for (const item of next) {
    present.add(item.id);
    if (before.get(item.id) !== item) changed.push(item.id);
  }
  for (const item of previous) if (!present.has(item.id)) changed.push(item.id);
  return changed;
}

const byId = <T extends { id: string }>(items: readonly T[]) => new Map(items.map((item) => [item.id, item]));

function handleChange(change: ItemChange, label: "Note" | "Prompt", write: () => Promise<unknown>): void {
  if (change.action === "none") {
    logger.debug(`[APP_SUBSCRIPTIONS] ${change.reason} (${change.itemId})`);
    return;
  }
  logger.debug(`[APP_SUBSCRIPTIONS] ${label} ${change.action} (${change.itemId}): ${change.reason}`);
  const deleting = change.action === "delete";
  const failure = `[APP_SUBSCRIPTIONS] ${label} sync ${deleting ? "delete" : "write"} failed:`;
  const started = deleting ? syncSink.deleteSyncedItem(change.itemId, change.itemType) : write();
  started.catch((error: unknown) => logger.error(`${failure} ${toErrorMessage(error)}`));
}

/** The prompt store, once it exists, plugs in here; its prompts are sync's records. */
export interface PromptStoreSource {
  subscribe(listener: (state: { prompts: readonly SyncPrompt[] }, previous: { prompts: readonly SyncPrompt[] }) => void): () => void;
  getPrompts(userId: string | null): readonly SyncPrompt[];
  isSameOwner(prompt: SyncPrompt, userId: string): boolean;
}

let promptSource: PromptStoreSource | null = null;

export function setPromptStoreSource(source: PromptStoreSource | null): void {
  promptSource = source;
}

/** The prompt store the page runs with, if any; the views react to it too. */
export const getPromptStoreSource = (): PromptStoreSource | null => promptSource;

const userId = () => getCachedAuthState().userId;

function onNotesChanged(state: ScratchpadState, previous: ScratchpadState): void {
  if (state.notes === previous.notes) return;
  const before = byId<Note>(previous.notes);
  const after = byId<Note>(state.notes);
  for (const id of changedIds(previous.notes, state.notes)) {
    const next = after.get(id);
    if (next === undefined && !state.hasAnyPendingDeletedNote(id)) {
      logger.debug(`[APP_SUBSCRIPTIONS] Remote Note deletion already applied locally (${id})`);
      continue;
    }
    handleChange(classifyNoteChange(before.get(id), next), "Note", () => syncSink.syncScratchpadNote(next!));
  }
}

function onPromptsChanged(
  source: PromptStoreSource,
  state: { prompts: readonly SyncPrompt[] },
  previous: { prompts: readonly SyncPrompt[] },
): void {
  if (state.prompts === previous.prompts) return;
  const user = userId();
  const before = byId(previous.prompts);
  const after = byId(state.prompts);
  for (const id of changedIds(previous.prompts, state.prompts)) {
    const next = after.get(id);
    const prev = before.get(id);
    // Prompts of nobody or of another account never leave this device from here.
    if (!source.isSameOwner((next ?? prev)!, user ?? "")) continue;
    handleChange(classifyPromptChange(prev, next), "Prompt", () => syncSink.syncPrompt(next!));
  }
}

/** Subscribes the sync half to the stores; returns the function that ends it. */
export function initStoreSync(): () => void {
  const source = promptSource;
  const unsubscribers = [
    scratchpadStore.subscribe(onNotesChanged),
    source === null ? () => undefined : source.subscribe((state, previous) => onPromptsChanged(source, state, previous)),
  ];
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    for (const unsubscribe of unsubscribers) unsubscribe();
  };
}
