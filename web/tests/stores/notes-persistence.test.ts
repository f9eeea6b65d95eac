import { describe, expect, it } from "vitest";
import type { Note } from "../../stores/note-record";
import { serializeScratchpad } from "../../stores/notes-persistence";

describe("serializeScratchpad", () => {
  const large = "data:image/png;base64," + "iVBORw0KGgo".repeat(10000);
  const note = (id: string, content: string, extra: Partial<Note> = {}): Note =>
    ({ id, timestamp: 1, content, contentType: "text", sortOrder: 0, ...extra }) as Note;
  const notes = [
    note("image", large, { contentType: "image", metadata: { width: 1, mimeType: "image/png" } }),
    note("quoted", `${large}"with a quote\\ and a backslash`),
    note("wide", `${large}😀\u0001`),
    note("content first", "x", { metadata: { content: "" } } as Partial<Note>),
    note("small", 'a "small" one\n'),
  ];
  const envelope = (list: Note[]) => ({
    state: {
      notes: list,
      pendingDeletedNoteIntents: [{ noteId: "gone", ownerUserId: null, expectedCloudUpdatedAt: null }],
      pendingUpsertNoteIntents: [{ noteId: "image", ownerUserId: "u-1" }],
    },
    version: 0,
  });

  it("writes exactly what JSON.stringify writes, again and again as the Notes change", () => {
    for (const list of [[], notes, notes.slice(1), [note("new", "fresh"), ...notes]]) {
      expect(serializeScratchpad(envelope(list))).toBe(JSON.stringify(envelope(list)));
      expect(serializeScratchpad(envelope(list))).toBe(JSON.stringify(envelope(list)));
    }
  });
});
