// Which Notes an account sees and who owns them, their display order and
// reorder plans.
import type { Note } from "./note-record";

export const noteOwner = (note: Note): string | undefined => note.metadata?.syncOwnerUserId;

export function isNoteVisibleTo(note: Note, userId: string | null | undefined): boolean {
  const owner = noteOwner(note);
  if (owner === undefined) return true;
  return userId !== null && userId !== undefined && userId !== "" && owner === userId;
}

export function compareNotes(a: Note, b: Note): number {
  const aHas = a.sortOrder !== undefined;
  const bHas = b.sortOrder !== undefined;
  if (aHas && bHas) return (a.sortOrder as number) - (b.sortOrder as number);
  if (aHas) return -1;
  if (bHas) return 1;
  return b.timestamp - a.timestamp;
}

interface NoteReorderPlan {
  notes: Note[];
  changedIds: string[];
}

export function planNoteReorder(notes: Note[], orderedIds: readonly string[]): NoteReorderPlan {
  const sorted = [...notes].sort(compareNotes);
  const known = new Set(sorted.map((note) => note.id));
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const id of orderedIds) {
    if (known.has(id) && !seen.has(id)) {
      seen.add(id);
      kept.push(id);
    }
  }
  const byId = new Map(sorted.map((note) => [note.id, note]));
  let next = 0;
  const sequence = sorted.map((note) => (seen.has(note.id) ? (byId.get(kept[next++] as string) as Note) : note));
  const position = new Map(sequence.map((note, index) => [note.id, index]));

  const changedIds: string[] = [];
  const renumbered = notes.map((note) => {
    const sortOrder = position.get(note.id) as number;
    if (note.sortOrder === sortOrder) return note;
    changedIds.push(note.id);
    return { ...note, sortOrder };
  });
  return changedIds.length === 0 ? { notes, changedIds } : { notes: renumbered, changedIds };
}

/** Gives a Note its owner; an owned Note never changes hands. */
export function stampOwner(notes: Note[], noteId: string, userId: string): Note[] {
  const index = notes.findIndex((note) => note.id === noteId);
  if (index < 0) return notes;
  const note = notes[index] as Note;
  const owner = noteOwner(note);
  if (owner === userId) return notes;
  if (owner !== undefined) throw new Error(`Note ${noteId} belongs to another sync user`);
  const next = [...notes];
  next[index] = { ...note, metadata: { ...note.metadata, syncOwnerUserId: userId } };
  return next;
}
