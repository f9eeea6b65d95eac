// How the Notes store meets its file: what is written (never the original of
// a resized image), how a stored state is merged on load, and a storage that
// writes nothing before the stored Notes are loaded.
import type { PersistOptions, PersistStorage } from "zustand/middleware";
import { logger } from "../shell/logger";
import { toErrorMessage } from "../shell/error-message";
import { PERSISTED_STORE_VERSION } from "../shell/storage-keys";
import type { Note, NoteMetadata } from "./note-record";
import type { ScratchpadData, ScratchpadState } from "./notes-state";
import type { PersistenceQueue } from "./persistence-queue";
import type { StoredEnvelopeGuard } from "./stored-envelope";

export function withoutMember(metadata: NoteMetadata, member: string): NoteMetadata {
  const copy: NoteMetadata = { ...metadata };
  delete copy[member];
  return copy;
}

function persistedNotes(notes: Note[]): Note[] {
  return notes.map((note) =>
    note.metadata === undefined || !Object.hasOwn(note.metadata, "originalImageData")
      ? note
      : { ...note, metadata: withoutMember(note.metadata, "originalImageData") },
  );
}

export function persistedScratchpad(state: ScratchpadData): ScratchpadData {
  return {
    notes: persistedNotes(state.notes),
    pendingDeletedNoteIntents: state.pendingDeletedNoteIntents,
    pendingUpsertNoteIntents: state.pendingUpsertNoteIntents,
  };
}

function mergeStoredScratchpad(stored: unknown, current: ScratchpadState): ScratchpadState {
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const field of ["notes", "pendingDeletedNoteIntents", "pendingUpsertNoteIntents"] as const) {
    const value = (stored as Record<string, unknown>)[field];
    if (value !== undefined) merged[field] = value;
  }
  return merged as unknown as ScratchpadState;
}

export function notesPersistOptions(
  name: string,
  queue: PersistenceQueue,
  hydrated: () => boolean,
  envelopes: StoredEnvelopeGuard,
): PersistOptions<ScratchpadState, ScratchpadData> {
  const storage: PersistStorage<ScratchpadData> = {
    async getItem(key) {
      return envelopes.read<ScratchpadData>(key, await queue.storage.getItem(key));
    },
    setItem(key, value) {
      // Defaults or an unchecked stored state must never overwrite the file.
      if (!hydrated()) return;
      // A failed write is recorded by the queue and reported by the next flush.
      void queue.storage.setItem(key, JSON.stringify(value)).catch(() => undefined);
    },
    removeItem(key) {
      if (!hydrated()) return;
      void queue.storage.removeItem(key).catch(() => undefined);
    },
  };

  return {
    name,
    version: PERSISTED_STORE_VERSION,
    storage,
    partialize: persistedScratchpad,
    merge: mergeStoredScratchpad,
    // A stored state that fails its checks never gets here: the envelope
    // guard reads it as absent and keeps it aside.
    onRehydrateStorage: () => (_state, error) => {
      if (error === undefined) return;
      queue.failHydration(error);
      logger.error(`[SCRATCHPAD_STORE] Hydration failed: ${toErrorMessage(error)}`);
    },
  };
}
