// How the Notes store meets its file: what is written (never the original of
// a resized image), how a stored state is merged on load, and a storage that
// writes nothing before the stored Notes are loaded.
import type { PersistOptions, PersistStorage, StorageValue } from "zustand/middleware";
import { logger } from "../shell/diagnostics/logger";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { PERSISTED_STORE_VERSION } from "../shell/storage/storage-keys";
import { joinedTexts, type TextPieces } from "../shell/host-bindings";
import type { Note, NoteMetadata } from "./note-record";
import type { ScratchpadData, ScratchpadState } from "./notes-state";
import type { PersistenceQueue } from "./persistence-queue";
import type { StoredEnvelopeGuard } from "./stored-envelope";

export function withoutMember(metadata: NoteMetadata, member: string): NoteMetadata {
  const copy: NoteMetadata = { ...metadata };
  delete copy[member];
  return copy;
}

// The stored copy of a Note that holds its original, made once per Note so
// that its kept text below is reused too.
const storedCopies = new WeakMap<Note, Note>();

function persistedNotes(notes: Note[]): Note[] {
  return notes.map((note) => {
    if (note.metadata === undefined || !Object.hasOwn(note.metadata, "originalImageData")) return note;
    let copy = storedCopies.get(note);
    if (copy === undefined) {
      copy = { ...note, metadata: withoutMember(note.metadata, "originalImageData") };
      storedCopies.set(note, copy);
    }
    return copy;
  });
}

// The Notes envelope's fields, in the order the envelope holds them: the Notes
// first (the envelope's text is made and read with them at its head).
const ENVELOPE_FIELDS = ["notes", "pendingDeletedNoteIntents", "pendingUpsertNoteIntents"] as const satisfies readonly (keyof ScratchpadData)[];
type AfterNotes = Exclude<(typeof ENVELOPE_FIELDS)[number], "notes">;
const AFTER_NOTES = ENVELOPE_FIELDS.filter((field): field is AfterNotes => field !== "notes");

export function persistedScratchpad(state: ScratchpadData): ScratchpadData {
  const persisted = { notes: persistedNotes(state.notes) } as ScratchpadData;
  for (const field of AFTER_NOTES) persisted[field] = state[field];
  return persisted;
}

// Each Note's JSON text, kept while the Note lives: Notes are never changed in
// place, so an unchanged Note is not serialized again at every change. A large
// content that needs no escaping (an image's data URL) is joined in by
// reference, so the kept text costs no second copy of it.
const LARGE_CONTENT = 1 << 16;
// eslint-disable-next-line no-control-regex -- the characters JSON must escape
const NEEDS_NO_ESCAPE = /^[^"\\\u0000-\u001f\ud800-\udfff]*$/;
const CONTENT_MARK = `\u0000${Math.random().toString(36).slice(2)}\u0000`;
// A large content's text is kept as the parts around it, so that the stored
// text can be checked against it without joining them.
interface NoteText {
  readonly text: string;
  readonly around?: readonly [string, string];
}
const noteTexts = new WeakMap<Note, NoteText>();

function noteText(note: Note): NoteText {
  const known = noteTexts.get(note);
  if (known !== undefined) return known;
  let made: NoteText;
  if (typeof note.content === "string" && note.content.length >= LARGE_CONTENT && NEEDS_NO_ESCAPE.test(note.content)) {
    const shell = JSON.stringify({ ...note, content: CONTENT_MARK });
    const mark = JSON.stringify(CONTENT_MARK);
    const at = shell.indexOf(mark);
    const before = shell.slice(0, at) + '"';
    const after = '"' + shell.slice(at + mark.length);
    made = { text: before + note.content + after, around: [before, after] };
  } else {
    made = { text: JSON.stringify(note) };
  }
  noteTexts.set(note, made);
  return made;
}

const noteJson = (note: Note): string => noteText(note).text;

/** Whether `stored` holds the Note's text at `at`, read without joining its parts. */
function storedAt(note: Note, stored: string, at: number): boolean {
  const { text, around } = noteText(note);
  if (at + text.length > stored.length) return false;
  if (around === undefined) return stored.slice(at, at + text.length) === text;
  const [before, after] = around;
  const contentAt = at + before.length;
  const afterAt = contentAt + note.content.length;
  return (
    stored.slice(at, contentAt) === before &&
    stored.slice(contentAt, afterAt) === note.content &&
    stored.slice(afterAt, afterAt + after.length) === after
  );
}

const ENVELOPE_HEAD = `{"state":{"${ENVELOPE_FIELDS[0]}":[`;
const KNOWN_GAP = 4096;

// Stored Notes' texts are made ahead, one Note per task once the list is up,
// and found in the text read from the file: the first save then knows which
// stored Notes it keeps, as every later one does.
const TEXTS_AHEAD_DELAY_MS = 1000;

function keepNoteTextsAhead(notes: readonly Note[], stored: string | null): void {
  const pieces: string[] = [ENVELOPE_HEAD];
  const identities: unknown[] = [ENVELOPE_HEAD];
  let at = ENVELOPE_HEAD.length;
  let matching = stored?.startsWith(ENVELOPE_HEAD) === true;
  const found = matching;
  let next = 0;
  const finish = () => {
    if (!found || stored === null) return;
    const rest = stored.slice(at);
    pieces.push(rest);
    // Unread, the rest is its own: it is never taken for a piece of another text.
    identities.push(rest.length <= KNOWN_GAP ? rest : {});
    joinedTexts.remember(stored, { pieces, identities });
  };
  const step = () => {
    if (next >= notes.length) {
      finish();
      return;
    }
    const note = notes[next]!;
    const json = noteJson(note);
    if (matching && stored !== null) {
      const comma = next > 0 ? 1 : 0;
      if ((comma === 0 || stored.charCodeAt(at) === 44) && storedAt(note, stored, at + comma)) {
        if (comma === 1) {
          pieces.push(",");
          identities.push(",");
        }
        pieces.push(json);
        identities.push(note);
        at += comma + json.length;
      } else {
        matching = false;
      }
    }
    next++;
    setTimeout(step, 0);
  };
  setTimeout(step, TEXTS_AHEAD_DELAY_MS);
}

/** JSON.stringify of the stored envelope, reusing each unchanged Note's text. */
export function serializeScratchpad(value: StorageValue<ScratchpadData>): string {
  return serializedScratchpad(value).text;
}

function serializedScratchpad(value: StorageValue<ScratchpadData>): { text: string; made: TextPieces } {
  const { notes } = value.state;
  const head = ENVELOPE_HEAD;
  const tail = `]${AFTER_NOTES.map((field) => `,${JSON.stringify(field)}:${JSON.stringify(value.state[field])}`).join("")}},"version":${JSON.stringify(value.version)}}`;
  // Each Note's piece is known by the Note itself, so the next write can tell
  // which Notes it keeps without reading their texts.
  const pieces: string[] = [head];
  const identities: unknown[] = [head];
  // Joined with + rather than join(): the large contents stay shared.
  let text = head;
  notes.forEach((note, i) => {
    const json = noteJson(note);
    if (i > 0) {
      pieces.push(",");
      identities.push(",");
      text += ",";
    }
    pieces.push(json);
    identities.push(note);
    text += json;
  });
  pieces.push(tail);
  identities.push(tail);
  text += tail;
  const made = { pieces, identities };
  joinedTexts.remember(text, made);
  return { text, made };
}

// Made of the same pieces, the texts are the same: told without reading them.
function samePieces(a: TextPieces, b: TextPieces): boolean {
  return a.identities.length === b.identities.length && a.identities.every((identity, i) => identity === b.identities[i]);
}

function mergeStoredScratchpad(stored: unknown, current: ScratchpadState): ScratchpadState {
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const field of ENVELOPE_FIELDS) {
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
  // The text read from the file, until the Notes made from it are known.
  let stored: string | null = null;
  // The pieces of the last text written: a state that would write the same
  // text again (hundreds of MB, compared by its pieces) writes nothing.
  let written: TextPieces | null = null;
  const storage: PersistStorage<ScratchpadData> = {
    async getItem(key) {
      const text = await queue.storage.getItem(key);
      stored = text;
      return envelopes.read<ScratchpadData>(key, text);
    },
    setItem(key, value) {
      // Defaults or an unchecked stored state must never overwrite the file.
      if (!hydrated()) return;
      const { text, made } = serializedScratchpad(value);
      if (written !== null && samePieces(written, made)) return;
      written = made;
      // A failed write is recorded by the queue, tried again and reported by the next flush.
      void queue.storage.setItem(key, text).catch(() => undefined);
    },
    removeItem(key) {
      if (!hydrated()) return;
      written = null;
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
    onRehydrateStorage: () => (state, error) => {
      if (error === undefined) {
        if (state !== undefined) keepNoteTextsAhead(state.notes, stored);
        stored = null;
        return;
      }
      queue.failHydration(error);
      logger.error(`[SCRATCHPAD_STORE] Hydration failed: ${toErrorMessage(error)}`);
    },
  };
}
