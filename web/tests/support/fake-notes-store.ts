// A Notes store reduced to what the store subscriptions read. Use it as
// vi.mock("…/stores/notes-store", () => import("…/support/fake-notes-store")).
import { createStore } from "zustand/vanilla";

interface TestNote {
  id: string;
  content: string;
  contentType: "text" | "image";
  sortOrder?: number;
  metadata?: Record<string, unknown>;
}

/** Ids the fake store reports as deleted by the user and still to be deleted in the cloud. */
export const pendingDeleted = new Set<string>();

export const scratchpadStore = createStore<{
  notes: TestNote[];
  getVisibleNotesForUser(userId: string | null): TestNote[];
  hasAnyPendingDeletedNote(id: string): boolean;
}>()((_set, get) => ({
  notes: [],
  getVisibleNotesForUser: () => get().notes,
  hasAnyPendingDeletedNote: (id) => pendingDeleted.has(id),
}));

export const note = (id: string, fields: Partial<TestNote> = {}): TestNote => ({
  id,
  content: `text ${id}`,
  contentType: "text",
  sortOrder: 0,
  ...fields,
});

export const setNotes = (notes: TestNote[]) => scratchpadStore.setState({ notes });
