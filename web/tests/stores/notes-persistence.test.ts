import { describe, expect, it, vi } from "vitest";
import { pieceSplice, SPLICE_MIN_LENGTH, takeTextPieces } from "../../shell/host-bindings/text-splice";
import type { Note } from "../../stores/note-record";
import { notesPersistOptions, serializeScratchpad } from "../../stores/notes-persistence";
import type { ScratchpadState } from "../../stores/notes-store";
import type { PersistenceQueue } from "../../stores/persistence-queue";
import type { StoredEnvelopeGuard } from "../../stores/stored-envelope";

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

describe("a save after a load", () => {
  // Large enough to be spliced: images of half a MiB each.
  const image = (id: string, i: number): Note =>
    ({ id, timestamp: i, content: `data:image/png;base64,${id.repeat(SPLICE_MIN_LENGTH / 2)}`, contentType: "image", sortOrder: i }) as Note;
  const apply = (base: string, parts: ([number, number] | string)[]) =>
    parts.map((part) => (typeof part === "string" ? part : base.slice(part[0], part[0] + part[1]))).join("");

  it.each([
    ["as this version writes it", (text: string) => text, 0],
    ["with a tail of its own", (text: string) => text.replace(',"pendingDeletedNoteIntents":[]', ""), 0],
    // Read again from there on: that Note is sent whole.
    ["with its last Note written otherwise", (text: string) => text.replace('"timestamp":3,', '"timestamp":3.0,'), 1],
  ])("knows the stored Notes from the text read (%s) and sends only the change", async (_name, write, resent) => {
    vi.useFakeTimers();
    try {
      const empty = { pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] };
      const stored = write(
        JSON.stringify({ state: { notes: [image("a", 0), image("b", 1), image("c", 2), image("d", 3)], ...empty }, version: 0 }),
      );
      const queue = { storage: { getItem: () => Promise.resolve(stored) }, failHydration: () => undefined } as unknown as PersistenceQueue;
      const envelopes = { read: (_key: string, text: string) => JSON.parse(text) } as unknown as StoredEnvelopeGuard;
      const options = notesPersistOptions("scratchpad-store", queue, () => true, envelopes);
      const envelope = (await options.storage!.getItem("scratchpad-store")) as { state: ScratchpadState };
      const state = envelope.state;
      options.onRehydrateStorage!(state)!(state, undefined);
      await vi.runAllTimersAsync();

      const before = takeTextPieces(stored);
      expect(before?.pieces.join("")).toBe(stored);
      const next = serializeScratchpad({ state: { ...empty, notes: [image("e", 9), ...state.notes] }, version: 0 });
      const change = pieceSplice(before!, takeTextPieces(next)!);
      expect(apply(stored, change!.parts)).toBe(next);
      const sent = change!.parts.filter((part) => typeof part === "string").join("").length;
      expect(sent).toBeLessThan(next.length - stored.length + resent * SPLICE_MIN_LENGTH + 1000);
      expect(sent).toBeGreaterThan(resent * SPLICE_MIN_LENGTH * 0.5);
    } finally {
      vi.useRealTimers();
    }
  });
});
