import { describe, expect, it } from "vitest";
import { serializeNoteForSync, toCloudNote } from "../../stores/note-codecs";
import { toCloudPrompt } from "../../sync/synced-payloads";
import { mergeCloudNote } from "../../stores/cloud-merge";
import { maxCloudTimestamp, millisToCloudTimestamp, parseCloudTimestamp } from "../../stores/cloud-timestamps";
import { moveIntent } from "../../stores/note-intents";
import { compareNotes, planNoteReorder } from "../../stores/note-order";
import type { Note } from "../../stores/note-record";
import { validatePersistedScratchpad } from "../../stores/persisted-notes";
import { CLOUD_TIMESTAMP_CASES } from "./cloud-timestamp-cases";

const note = (id: string, extra: Partial<Note> = {}): Note => ({
  id,
  timestamp: 1000,
  content: `content ${id}`,
  contentType: "text",
  ...extra,
});

describe("parseCloudTimestamp", () => {
  it.each(CLOUD_TIMESTAMP_CASES)("$input", ({ input, nanos }) => {
    expect(parseCloudTimestamp(input)).toBe(nanos === null ? null : BigInt(nanos));
  });

  it("orders versions that differ only below the millisecond", () => {
    const earlier = parseCloudTimestamp("2024-05-01T10:00:00.123456+00:00") as bigint;
    const later = parseCloudTimestamp("2024-05-01T10:00:00.123457+00:00") as bigint;
    expect(later - earlier).toBe(1000n);
  });

  it("converts milliseconds and keeps the larger time", () => {
    expect(millisToCloudTimestamp(1.9)).toBe(1000000n);
    expect(millisToCloudTimestamp(Number.NaN)).toBeNull();
    expect(maxCloudTimestamp(undefined, null)).toBeNull();
    expect(maxCloudTimestamp(5n, null)).toBe(5n);
    expect(maxCloudTimestamp(5n, 3n)).toBe(5n);
    expect(maxCloudTimestamp(null, 3n)).toBe(3n);
    expect(maxCloudTimestamp(5n, 7n)).toBe(7n);
  });
});

describe("display order and reorder plans", () => {
  it("puts ordered Notes first, then the rest newest first", () => {
    const notes = [note("old", { timestamp: 1 }), note("b", { sortOrder: 2 }), note("new", { timestamp: 9 }), note("a", { sortOrder: 0 })];
    expect([...notes].sort(compareNotes).map((n) => n.id)).toEqual(["a", "b", "new", "old"]);
  });

  it("moves only the named Notes among their own positions", () => {
    const notes = [0, 1, 2, 3].map((i) => note(`n${i}`, { sortOrder: i }));
    const plan = planNoteReorder(notes, ["n3", "ghost", "n1", "n3"]);
    const order = [...plan.notes].sort(compareNotes).map((n) => n.id);
    expect(order).toEqual(["n0", "n3", "n2", "n1"]);
    expect(plan.changedIds).toEqual(["n1", "n3"]);
    expect(plan.notes[0]).toBe(notes[0]);
    expect(plan.notes[2]).toBe(notes[2]);
  });

  it("returns the same list when nothing changes, and numbers Notes without an order", () => {
    const notes = [note("a", { sortOrder: 0 }), note("b", { sortOrder: 1 })];
    expect(planNoteReorder(notes, ["a", "b"]).notes).toBe(notes);
    const unordered = [note("x", { timestamp: 2 }), note("y", { timestamp: 1 })];
    const plan = planNoteReorder(unordered, []);
    expect(plan.notes.map((n) => n.sortOrder)).toEqual([0, 1]);
    expect(plan.changedIds).toEqual(["x", "y"]);
  });
});

describe("mergeCloudNote", () => {
  const local = note("a", { metadata: { cloudUpdatedAt: "2024-05-01T10:00:00.000001Z", isSynced: true } });

  it.each([
    { case: "equal time, not forced", cloudAt: "2024-05-01T10:00:00.000001Z", force: false, applied: false },
    { case: "equal time, forced", cloudAt: "2024-05-01T10:00:00.000001Z", force: true, applied: true },
    { case: "older by a microsecond", cloudAt: "2024-05-01T10:00:00Z", force: false, applied: false },
    { case: "newer by a microsecond", cloudAt: "2024-05-01T10:00:00.000002Z", force: false, applied: true },
    { case: "unparsable cloud time", cloudAt: "yesterday", force: false, applied: true },
  ])("$case", ({ cloudAt, force, applied }) => {
    const notes = [local];
    const merged = mergeCloudNote(notes, { ...note("a"), content: "from cloud", cloudUpdatedAt: cloudAt }, { force });
    expect(merged !== notes).toBe(applied);
    if (applied) {
      expect(merged[0]).toMatchObject({
        content: "from cloud",
        timestamp: local.timestamp,
        metadata: { isSynced: true, cloudUpdatedAt: cloudAt },
      });
    }
  });

  it("applies over a local Note without a cloud time", () => {
    const notes = [note("a")];
    expect(mergeCloudNote(notes, { ...note("a"), content: "x", cloudUpdatedAt: "2024-01-01T00:00:00Z" })[0]?.content).toBe("x");
  });

  it("returns the same list for an identical Note", () => {
    const synced = note("a", { sortOrder: 1, metadata: { isSynced: true, cloudUpdatedAt: "2024-01-01T00:00:00Z" } });
    const notes = [synced];
    expect(mergeCloudNote(notes, { ...synced, metadata: { isSynced: true } }, { force: true })).toBe(notes);
  });

  it("gives a new Note a timestamp no local Note has", () => {
    const notes = [note("a", { timestamp: 5000 }), note("b", { timestamp: 7000 })];
    const collide = mergeCloudNote(notes, { ...note("c"), timestamp: 5000 }, { now: () => 100 });
    expect(collide[2]?.timestamp).toBe(7001);
    const zero = mergeCloudNote(notes, { ...note("c"), timestamp: 0 }, { now: () => 9000 });
    expect(zero[2]?.timestamp).toBe(9000);
    const free = mergeCloudNote(notes, { ...note("c"), timestamp: 6000 });
    expect(free[2]?.timestamp).toBe(6000);
  });
});

describe("intent moves", () => {
  it("refuses a Note with intents in both lists", () => {
    const intent = { noteId: "a", ownerUserId: null };
    expect(() => moveIntent([intent], [intent], "a")).toThrow("Note a has conflicting pending upsert and delete intents");
    expect(() => moveIntent([], [], "a", "")).toThrow("Pending Note intent owner user ID must not be empty");
  });

  it("keeps the source intent's owner and adds the fence", () => {
    const moved = moveIntent([{ noteId: "a", ownerUserId: "u1" }], [], "a", "u2", null);
    expect(moved).toEqual({ source: [], destination: [{ noteId: "a", ownerUserId: "u1", expectedCloudUpdatedAt: null }] });
  });
});

describe("cloud payloads", () => {
  const image = note("img", {
    contentType: "image",
    content: "data:image/png;base64,AAA",
    sortOrder: 3,
    metadata: { imageWidth: 10, originalImageData: "data:image/png;base64,FULL", syncOwnerUserId: "u1", isThumbnail: true },
  });

  it("serializes with a fixed member order and no local-only metadata", () => {
    expect(serializeNoteForSync(image)).toBe(
      '{"id":"img","timestamp":1000,"content":"data:image/png;base64,AAA","contentType":"image","metadata":{"imageWidth":10,"isThumbnail":true},"sortOrder":3}',
    );
    const reordered: Note = { sortOrder: 3, metadata: image.metadata, contentType: "image", content: image.content, timestamp: 1000, id: "img" };
    expect(serializeNoteForSync(reordered)).toBe(serializeNoteForSync(image));
  });

  it("keeps emptied metadata as an object and omits what is absent", () => {
    expect(toCloudNote(note("a", { metadata: { syncOwnerUserId: "u" } }))).toEqual({
      id: "a",
      content: "content a",
      contentType: "text",
      metadata: {},
    });
    expect(JSON.stringify(toCloudNote(note("a")))).toBe('{"id":"a","content":"content a","contentType":"text"}');
  });

  it("builds a prompt payload from the prompt or its metadata", () => {
    const payload = toCloudPrompt(
      { id: "p", description: "d", content: "c", createdAt: "", metadata: { templateId: "t1", createdAt: "2024" } },
      "sync-p",
    );
    expect(JSON.stringify(payload)).toBe('{"id":"sync-p","description":"d","content":"c","templateId":"t1","createdAt":"2024"}');
  });
});

describe("validatePersistedScratchpad", () => {
  const good = note("a", { sortOrder: 0 });
  it.each([
    { case: "an array", state: [], message: "Scratchpad persisted state must be an object" },
    { case: "notes not a list", state: { notes: {} }, message: "Scratchpad notes must be an array" },
    { case: "a note that is no object", state: { notes: [1] }, message: "Scratchpad persisted state must be an object" },
    { case: "fractional sortOrder", state: { notes: [{ ...good, sortOrder: 1.5 }] }, message: "Scratchpad notes contains an invalid Note" },
    { case: "negative sortOrder", state: { notes: [{ ...good, sortOrder: -1 }] }, message: "Scratchpad notes contains an invalid Note" },
    { case: "blank text", state: { notes: [{ ...good, content: "  " }] }, message: "Scratchpad notes contains an invalid Note" },
    { case: "duplicate ids", state: { notes: [good, good] }, message: "Scratchpad notes contains duplicate Note IDs" },
    { case: "metadata not an object", state: { notes: [{ ...good, metadata: "x" }] }, message: "Scratchpad persisted state must be an object" },
    {
      case: "metadata of the wrong type",
      state: { notes: [{ ...good, metadata: { imageWidth: Number.POSITIVE_INFINITY } }] },
      message: "Scratchpad Note metadata.imageWidth has an invalid persisted value",
    },
    {
      case: "empty Note owner",
      state: { notes: [{ ...good, metadata: { syncOwnerUserId: "" } }] },
      message: "Scratchpad notes contains an invalid Note owner",
    },
    {
      case: "intent list not a list",
      state: { pendingUpsertNoteIntents: "x" },
      message: "Scratchpad pendingUpsertNoteIntents must be an array",
    },
    {
      case: "intent with an empty owner",
      state: { pendingDeletedNoteIntents: [{ noteId: "a", ownerUserId: "" }] },
      message: "Scratchpad pendingDeletedNoteIntents contains an invalid Note intent",
    },
    {
      case: "duplicate intent",
      state: {
        pendingUpsertNoteIntents: [
          { noteId: "a", ownerUserId: null },
          { noteId: "a", ownerUserId: "u" },
        ],
      },
      message: "Scratchpad pendingUpsertNoteIntents contains a duplicate Note intent",
    },
    {
      case: "intent in both lists",
      state: { pendingDeletedNoteIntents: [{ noteId: "a", ownerUserId: null }], pendingUpsertNoteIntents: [{ noteId: "a", ownerUserId: null }] },
      message: "Scratchpad persisted state contains conflicting persisted sync intents",
    },
  ])("$case", ({ state, message }) => {
    expect(() => validatePersistedScratchpad(state)).toThrow(new Error(message));
  });

  it("accepts a sound state", () => {
    expect(() =>
      validatePersistedScratchpad({
        notes: [good, note("b", { metadata: { isSynced: true, cloudUpdatedAt: "2024-01-01T00:00:00Z" } })],
        pendingDeletedNoteIntents: [{ noteId: "gone", ownerUserId: "u", expectedCloudUpdatedAt: null }],
        pendingUpsertNoteIntents: [{ noteId: "b", ownerUserId: null }],
      }),
    ).not.toThrow();
  });
});
