// Properties of the checks and codecs of what the page stores: they hold for
// any input, not only for the cases in the other tables.
import fc from "fast-check";
import { describe, expect, it, vi } from "vitest";
import { serializeNoteForSync, toCloudNote } from "../../stores/note-codecs";
import { millisToCloudTimestamp, parseCloudTimestamp } from "../../stores/cloud-timestamps";
import type { Note } from "../../stores/note-record";
import { validatePersistedScratchpad } from "../../stores/persisted-notes";
import { clampPollingInterval, createSettingsStore, defaultSettings, persistedSettings, POLLING_LIMITS } from "../../stores/settings-store";

const RUNS = { numRuns: 300 };

// Throws only the validator's own errors, never a TypeError from bad input.
function verdict(state: unknown): "accepted" | "refused" {
  try {
    validatePersistedScratchpad(state);
    return "accepted";
  } catch (error) {
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(TypeError);
    expect(error).not.toBeInstanceOf(RangeError);
    return "refused";
  }
}

const text = fc.string({ minLength: 1 }).filter((s) => s.trim() !== "");
const note: fc.Arbitrary<Note> = fc.record(
  {
    id: text,
    timestamp: fc.double({ noNaN: true, noDefaultInfinity: true }),
    content: text,
    contentType: fc.constantFrom("text" as const, "image" as const),
    sortOrder: fc.nat(),
    metadata: fc.record(
      {
        imageWidth: fc.nat(),
        mimeType: fc.string(),
        isSynced: fc.boolean(),
        cloudUpdatedAt: fc.string(),
        syncOwnerUserId: text,
        originalImageData: fc.string(),
      },
      { requiredKeys: [] },
    ),
  },
  { requiredKeys: ["id", "timestamp", "content", "contentType"] },
);
const notes = fc.uniqueArray(note, { selector: (n) => n.id, maxLength: 8 });
const intents = (ids: fc.Arbitrary<string>) =>
  fc.uniqueArray(fc.record({ noteId: ids, ownerUserId: fc.option(text, { nil: null }) }), {
    selector: (i) => i.noteId,
    maxLength: 4,
  });

describe("persisted Notes state", () => {
  it("never throws anything but its own error on arbitrary JSON", () => {
    fc.assert(
      fc.property(fc.jsonValue(), (value) => {
        verdict(value);
        verdict({ notes: [value] });
        verdict({ notes: [], pendingUpsertNoteIntents: [value] });
      }),
      RUNS,
    );
  });

  it("accepts well-formed states, and what it accepts still passes after a store round trip", () => {
    fc.assert(
      fc.property(notes, intents(fc.constantFrom("a", "b", "c")), (list, upserts) => {
        const state = { notes: list, pendingUpsertNoteIntents: upserts, pendingDeletedNoteIntents: [] };
        expect(verdict(state)).toBe("accepted");
        expect(verdict(JSON.parse(JSON.stringify(state)))).toBe("accepted");
      }),
      RUNS,
    );
  });

  it("refuses a Note whose members are replaced by arbitrary values consistently", () => {
    fc.assert(
      fc.property(note, fc.constantFrom("id", "timestamp", "content", "contentType"), fc.jsonValue(), (n, key, value) => {
        const state = { notes: [{ ...n, [key]: value }] };
        const first = verdict(state);
        expect(verdict(JSON.parse(JSON.stringify(state)))).toBe(first);
      }),
      RUNS,
    );
  });
});

describe("cloud Note payload", () => {
  it("is plain JSON of the Note without its local-only members, the same every time", () => {
    fc.assert(
      fc.property(note, (n) => {
        const text = serializeNoteForSync(n);
        expect(serializeNoteForSync(structuredClone(n))).toBe(text);
        const decoded = JSON.parse(text);
        expect(decoded).toEqual(JSON.parse(JSON.stringify(toCloudNote(n, { includeTimestamp: true }))));
        expect(decoded.id).toBe(n.id);
        expect(decoded.content).toBe(n.content);
        expect(decoded.metadata?.originalImageData).toBeUndefined();
        expect(decoded.metadata?.syncOwnerUserId).toBeUndefined();
      }),
      RUNS,
    );
  });
});

describe("cloud timestamps", () => {
  it("never throw, and answer null or a bigint", () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.jsonValue(), fc.double()), (value) => {
        const parsed = parseCloudTimestamp(value);
        expect(parsed === null || typeof parsed === "bigint").toBe(true);
        const millis = millisToCloudTimestamp(value);
        expect(millis === null || typeof millis === "bigint").toBe(true);
      }),
      RUNS,
    );
  });

  it("read an ISO time back to the milliseconds it was written from", () => {
    const dates = fc.date({ min: new Date("0001-01-01T00:00:00Z"), max: new Date("9999-12-31T23:59:59Z"), noInvalidDate: true });
    fc.assert(
      fc.property(dates, (date) => {
        expect(parseCloudTimestamp(date.toISOString())).toBe(millisToCloudTimestamp(date.getTime()));
      }),
      RUNS,
    );
  });

  it("keep the order of the times they encode", () => {
    fc.assert(
      fc.property(fc.integer({ min: 0, max: 4e12 }), fc.integer({ min: 0, max: 4e12 }), (a, b) => {
        const ta = parseCloudTimestamp(new Date(a).toISOString())!;
        const tb = parseCloudTimestamp(new Date(b).toISOString())!;
        expect(ta < tb).toBe(a < b);
      }),
      RUNS,
    );
  });
});

describe("settings", () => {
  it("clamp any polling interval into its range", () => {
    fc.assert(
      fc.property(fc.oneof(fc.double(), fc.jsonValue()), (value) => {
        const interval = clampPollingInterval(value);
        expect(interval).toBeGreaterThanOrEqual(POLLING_LIMITS.MIN_POLLING_INTERVAL);
        expect(interval).toBeLessThanOrEqual(POLLING_LIMITS.MAX_POLLING_INTERVAL);
      }),
      RUNS,
    );
  });

  it("hydrate from any stored value without losing a setter or a field", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await fc.assert(
      fc.asyncProperty(
        fc.oneof(fc.jsonValue(), fc.dictionary(fc.constantFrom("setLanguage", "language", "__proto__", "stayOnTop"), fc.jsonValue())),
        async (stored) => {
          const text = JSON.stringify({ state: stored, version: 0 });
          const storage = { getItem: () => text, setItem: () => undefined, removeItem: () => undefined };
          const { store } = createSettingsStore(storage, undefined, { report: () => undefined, logError: () => undefined });
          await vi.waitFor(() => expect(store.persist.hasHydrated()).toBe(true));
          const state = store.getState();
          expect(typeof state.setLanguage).toBe("function");
          expect(Object.keys(persistedSettings(state))).toEqual(Object.keys(defaultSettings()));
        },
      ),
      { numRuns: 100 },
    );
  });
});
