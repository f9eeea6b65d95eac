// What the Notes store's actions share: its lists, how they are set, and the
// clock and id source the store was made with.
import type { ScratchpadData } from "./notes-state";

export interface NotesContext {
  data(): ScratchpadData;
  set(next: Partial<ScratchpadData>): void;
  /** Changes nothing (and writes nothing) when every list is the one it was. */
  commit(next: Partial<ScratchpadData>): void;
  /** Throws until the stored Notes are loaded. */
  ready(): void;
  now(): number;
  randomId(): string;
}
