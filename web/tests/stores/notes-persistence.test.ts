import { describe, expect, it, vi } from "vitest";
import { pieceSplice, SPLICE_MIN_LENGTH } from "../../shell/host-bindings/text-splice";
import { joinedTexts } from "../../shell/host-bindings/store";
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

      const before = joinedTexts.take(stored);
      expect(before?.pieces.join("")).toBe(stored);
      const next = serializeScratchpad({ state: { ...empty, notes: [image("e", 9), ...state.notes] }, version: 0 });
      const change = pieceSplice(before!, joinedTexts.take(next)!);
      expect(apply(stored, change!.parts)).toBe(next);
      const sent = change!.parts.filter((part) => typeof part === "string").join("").length;
      expect(sent).toBeLessThan(next.length - stored.length + resent * SPLICE_MIN_LENGTH + 1000);
      expect(sent).toBeGreaterThan(resent * SPLICE_MIN_LENGTH * 0.5);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("saves one after another", () => {
  const empty = { pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] };
  const image = (id: string, i: number, fill = id): Note =>
    ({ id, timestamp: i, content: `data:image/png;base64,${fill.repeat(SPLICE_MIN_LENGTH / 2)}`, contentType: "image", sortOrder: i }) as Note;
  const text = (id: string, i: number, content = `text ${id}`): Note =>
    ({ id, timestamp: i, content, contentType: "text", sortOrder: i }) as Note;
  const apply = (base: string, parts: ([number, number] | string)[]) =>
    parts.map((part) => (typeof part === "string" ? part : base.slice(part[0], part[0] + part[1]))).join("");
  const swap = (list: Note[], a: number, b: number) => list.map((note, i) => (i === a ? list[b]! : i === b ? list[a]! : note));
  const reordered = (list: Note[]) => list.map((note, i) => ({ ...note, sortOrder: list.length - 1 - i }));

  type Step = [string, (notes: Note[]) => Note[], Partial<typeof empty>?];
  const steps: Step[] = [
    ["add a text Note", (notes) => [text("t2", 7), ...notes]],
    ["add an image Note", (notes) => [...notes, image("e", 8)]],
    ["change a text Note, its length kept", (notes) => notes.map((n) => (n.id === "t1" ? { ...n, content: "text T1" } : n))],
    ["change an image Note", (notes) => notes.map((n) => (n.id === "b" ? { ...n, content: image("b", 1, "x").content } : n))],
    ["move two Notes", (notes) => swap(notes, 0, notes.length - 1)],
    ["reorder all, every length kept", reordered],
    ["delete an image Note", (notes) => notes.filter((n) => n.id !== "a")],
    [
      "delete a text Note and owe its deletion",
      (notes) => notes.filter((n) => n.id !== "t1"),
      { pendingDeletedNoteIntents: [{ noteId: "t1", ownerUserId: null }] as never },
    ],
    ["delete every Note", () => []],
    ["add again", () => [image("f", 0), text("t3", 1)]],
  ];

  it("writes each state as JSON.stringify does, and each splice of the last text makes it", async () => {
    vi.useFakeTimers();
    try {
      let notes = [image("a", 0), image("b", 1), text("t1", 2), image("c", 3), image("d", 4)];
      let intents = empty;
      let text0 = JSON.stringify({ state: { notes, ...intents }, version: 0 });
      const written: string[] = [];
      const queue = {
        storage: { getItem: () => Promise.resolve(text0), setItem: (_key: string, value: string) => (written.push(value), Promise.resolve()) },
        failHydration: () => undefined,
      } as unknown as PersistenceQueue;
      const envelopes = { read: (_key: string, stored: string) => JSON.parse(stored) } as unknown as StoredEnvelopeGuard;
      const options = notesPersistOptions("scratchpad-store", queue, () => true, envelopes);
      const state = ((await options.storage!.getItem("scratchpad-store")) as { state: ScratchpadState }).state;
      options.onRehydrateStorage!(state)!(state, undefined);
      await vi.runAllTimersAsync();
      notes = state.notes;

      let base = joinedTexts.take(text0, true);
      expect(base?.pieces.join("")).toBe(text0);
      const spliced: string[] = [];
      for (const [name, change, owed] of steps) {
        notes = change(notes);
        intents = { ...empty, ...owed };
        const envelope = { state: { notes, ...intents }, version: 0 };
        options.storage!.setItem("scratchpad-store", envelope as never);
        const next = written.at(-1)!;
        expect(next, name).toBe(JSON.stringify(envelope));
        // A text below the splice size is sent whole.
        const pieces = joinedTexts.take(next);
        const splice = base !== null && pieces !== null ? pieceSplice(base, pieces) : null;
        if (splice !== null) expect(apply(text0, splice.parts), name).toBe(next);
        if (splice !== null) spliced.push(name);
        [text0, base] = [next, pieces];
      }
      // Every Note's text changed in a full reorder: that one is sent whole.
      expect(spliced).toEqual(steps.map(([name]) => name).filter((name) => !/reorder all|every Note|add again/.test(name)));
    } finally {
      vi.useRealTimers();
    }
  });

  it("writes nothing for a state that would write the same text again, until the key is removed", async () => {
    const written: string[] = [];
    const queue = {
      storage: {
        setItem: (_key: string, value: string) => (written.push(value), Promise.resolve()),
        removeItem: () => Promise.resolve(),
      },
    } as unknown as PersistenceQueue;
    const options = notesPersistOptions("scratchpad-store", queue, () => true, {} as StoredEnvelopeGuard);
    const notes = [image("a", 0), text("t1", 1)];
    const save = (list: Note[]) => options.storage!.setItem("scratchpad-store", { state: { notes: list, ...empty }, version: 0 } as never);
    save(notes);
    save([...notes]);
    expect(written).toHaveLength(1);
    save([notes[1]!, notes[0]!]);
    save([notes[1]!, notes[0]!]);
    expect(written).toHaveLength(2);
    await options.storage!.removeItem("scratchpad-store");
    save([notes[1]!, notes[0]!]);
    expect(written).toHaveLength(3);
  });
});
