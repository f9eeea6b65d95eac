// The real Notes and prompt stores over memory, wired in as the stores sync uses.
import { expect, vi } from "vitest";
import { createScratchpadStore, type ScratchpadStoreHandle } from "../../stores/notes-store";
import { isSameOwner, promptOwner } from "../../smart-paste/prompt-record";
import { createPromptsStore, type PromptsStoreHandle } from "../../smart-paste/prompts-store";
import { configureSyncStores } from "../../sync/local-stores";
import { MemoryStorage } from "./memory-storage";

export interface SyncStoresFixture {
  notes: ScratchpadStoreHandle;
  prompts: PromptsStoreHandle;
  /** Called before each Notes flush resolves: lets a test change a Note "while" the flush runs. */
  onNotesFlush: { current: (() => void) | null };
}

/** `promptsNow`: the device's clock as the prompt store reads it. */
export async function openSyncStores(options: { promptsNow?: () => number } = {}): Promise<SyncStoresFixture> {
  let id = 0;
  const notes = createScratchpadStore({ storage: new MemoryStorage(), hostFlush: async () => undefined, randomId: () => `note-${++id}` });
  const prompts = createPromptsStore({
    storage: new MemoryStorage(),
    hostFlush: async () => undefined,
    locks: null,
    language: () => "en",
    ...(options.promptsNow === undefined ? {} : { now: options.promptsNow }),
  });
  await vi.waitFor(() => {
    expect(notes.store.persist.hasHydrated()).toBe(true);
    expect(prompts.store.persist.hasHydrated()).toBe(true);
  });
  const onNotesFlush: SyncStoresFixture["onNotesFlush"] = { current: null };
  configureSyncStores({
    notes: () => notes.store.getState(),
    flushNotes: async () => {
      await notes.flush();
      onNotesFlush.current?.();
    },
    prompts: () => prompts.store.getState(),
    flushPrompts: () => prompts.flush(),
    isPromptOwnedBy: (prompt, userId) => isSameOwner(promptOwner(prompt), userId),
  });
  return { notes, prompts, onNotesFlush };
}
