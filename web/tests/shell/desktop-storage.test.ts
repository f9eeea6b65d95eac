import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDesktopStorage, STORAGE_SAVE_DEBOUNCE_MS, type StoreFileHandle } from "../../shell/desktop-storage";
import type { StorageProblem } from "../../shell/storage-problems";

// The key-value store component as the page sees it: memory plus explicit saves.
function fakeStoreFile() {
  const memory = new Map<string, unknown>();
  const file = { saved: new Map<string, unknown>(), saves: 0, scopes: [] as (readonly string[] | undefined)[] };
  const failures: unknown[] = [];
  const handle: StoreFileHandle = {
    get: async (key) => memory.get(key) ?? null,
    set: async (key, value) => void memory.set(key, value),
    delete: async (key) => memory.delete(key),
    save: async (keys) => {
      file.saves += 1;
      file.scopes.push(keys);
      const failure = failures.shift();
      if (failure !== undefined) throw failure;
      file.saved = new Map(memory);
    },
  };
  return { memory, file, handle, failNextSave: (error: unknown) => failures.push(error) };
}

const READ_AT = new Date("2025-01-31T08:00:00.000Z");

function setup(open?: () => Promise<StoreFileHandle>) {
  const store = fakeStoreFile();
  const lines: string[] = [];
  const errors: string[] = [];
  const problems: StorageProblem[] = [];
  const storage = createDesktopStorage({
    isDesktop: () => true,
    openStore: open ?? (async () => store.handle),
    log: (line) => lines.push(line),
    logError: (line) => errors.push(line),
    report: (problem) => problems.push(problem),
    now: () => READ_AT,
  });
  return { ...store, ...storage, lines, errors, problems };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("immediate keys", () => {
  it("saves two identical writes once and reports the second as unchanged", async () => {
    const s = setup();
    await s.adapter.setItem("scratchpad-store", '{"state":1}');
    await s.adapter.setItem("scratchpad-store", '{"state":1}');
    expect(s.file.saves).toBe(1);
    expect(s.lines).toEqual(["[STORAGE] setItem(scratchpad-store): persisted", "[STORAGE] setItem(scratchpad-store): unchanged"]);
  });

  it("reports a removal of an immediate key already absent as unchanged, not deleted", async () => {
    const s = setup();
    expect(await s.adapter.getItem("scratchpad-store")).toBeNull();
    await s.adapter.removeItem("scratchpad-store");
    expect(s.file.saves).toBe(0);
    await s.adapter.setItem("scratchpad-store", "v");
    await s.adapter.removeItem("scratchpad-store");
    expect(s.file.saved.has("scratchpad-store")).toBe(false);
    expect(s.lines).toEqual([
      "[STORAGE] getItem(scratchpad-store): null",
      "[STORAGE] removeItem(scratchpad-store): unchanged",
      "[STORAGE] setItem(scratchpad-store): persisted",
      "[STORAGE] removeItem(scratchpad-store): deleted",
    ]);
  });

  it("skips a write equal to what was read", async () => {
    const s = setup();
    s.memory.set("prompts-store-v4", "P");
    expect(await s.adapter.getItem("prompts-store-v4")).toBe("P");
    await s.adapter.setItem("prompts-store-v4", "P");
    expect(s.file.saves).toBe(0);
  });

  it("runs the writes of one key one at a time, in order", async () => {
    const s = setup();
    const order: string[] = [];
    let running = 0;
    const original = s.handle.save;
    s.handle.save = async () => {
      running += 1;
      expect(running).toBe(1);
      order.push(String(s.memory.get("scratchpad-store") ?? ""));
      await Promise.resolve();
      running -= 1;
      return original();
    };
    await Promise.all(["a", "b", "c"].map((v) => s.adapter.setItem("scratchpad-store", v)));
    expect(order).toEqual(["a", "b", "c"]);
  });

  it("fails every flush while a failed write cannot land, and the flush after the disk recovers lands it", async () => {
    const s = setup();
    const failure = new Error("disk full");
    s.failNextSave(failure);
    await expect(s.adapter.setItem("prompts-store-v4", "A")).rejects.toBe(failure);
    s.failNextSave(failure);
    await expect(s.flush()).rejects.toBe(failure);
    expect(s.file.saved.get("prompts-store-v4")).toBeUndefined();
    await expect(s.flush()).resolves.toBeUndefined();
    expect(s.file.saved.get("prompts-store-v4")).toBe("A");
  });

  it("writes again after a failure even when the value returns to the saved one", async () => {
    // A saved, B fails after the component took it, the user goes back to A.
    const s = setup();
    await s.adapter.setItem("scratchpad-store", "A");
    s.failNextSave(new Error("disk full"));
    await expect(s.adapter.setItem("scratchpad-store", "B")).rejects.toThrow("disk full");
    expect(s.memory.get("scratchpad-store")).toBe("B");

    await s.adapter.setItem("scratchpad-store", "A");
    expect(s.lines.at(-1)).toBe("[STORAGE] setItem(scratchpad-store): persisted");
    expect(s.memory.get("scratchpad-store")).toBe("A");
    expect(s.file.saved.get("scratchpad-store")).toBe("A");
    await expect(s.flush()).resolves.toBeUndefined();
  });

  it("retries only the latest failed write, and not once it was superseded", async () => {
    const s = setup();
    s.failNextSave(new Error("one"));
    await expect(s.adapter.setItem("scratchpad-store", "A")).rejects.toThrow("one");
    await s.coordinator.retryFailedWrites();
    expect(s.file.saved.get("scratchpad-store")).toBe("A");

    s.failNextSave(new Error("two"));
    await expect(s.adapter.setItem("scratchpad-store", "B")).rejects.toThrow("two");
    await s.adapter.setItem("scratchpad-store", "C");
    const saves = s.file.saves;
    await s.coordinator.retryFailedWrites();
    expect(s.file.saves).toBe(saves);
    expect(s.file.saved.get("scratchpad-store")).toBe("C");
  });

  it("refuses a debounced key", async () => {
    const s = setup();
    await expect(s.coordinator.persist("settings-store", "x", async () => undefined)).rejects.toThrow(
      "Persist coordinator received non-immediate key: settings-store",
    );
  });
});

// A value the host could not write (a sealed one without its key) fails the
// saves made for its key; a Note's write answers for the Note alone.
it("asks each immediate write's save for its own key, and every other save for all", async () => {
  const s = setup();
  await s.adapter.setItem("scratchpad-store", "N");
  await s.adapter.removeItem("prompts-store-v4");
  await s.adapter.setItem("quillory-auth-token", "T");
  await s.flush();
  await s.adapter.removeItem("quillory.sync.error");
  expect(s.file.scopes).toEqual([["scratchpad-store"], ["prompts-store-v4"], undefined, undefined]);
});

describe("debounced keys", () => {
  it("saves a burst once, a full second after its last write", async () => {
    const s = setup();
    await s.adapter.setItem("settings-store", "1");
    await vi.advanceTimersByTimeAsync(600);
    await s.adapter.setItem("settings-store", "2");
    await vi.advanceTimersByTimeAsync(STORAGE_SAVE_DEBOUNCE_MS - 1);
    expect(s.file.saves).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.file.saves).toBe(1);
    expect(s.file.saved.get("settings-store")).toBe("2");
  });

  it("flush saves at once and cancels the timer", async () => {
    const s = setup();
    await s.adapter.setItem("quillory.sync.device-id", "dev-1");
    await s.flush();
    expect(s.file.saves).toBe(1);
    await vi.advanceTimersByTimeAsync(5 * STORAGE_SAVE_DEBOUNCE_MS);
    expect(s.file.saves).toBe(1);
  });

  it("a failed timer save is saved again and reported by the next flush until a save succeeds", async () => {
    const s = setup();
    const heard: [string, string[]][] = [];
    s.watchSaveFailures((error, keys) => heard.push([(error as Error).message, [...keys]]));
    await s.adapter.setItem("quillory-auth-token", '{"secret":"value"}');
    s.failNextSave(new Error("read-only"));
    await vi.advanceTimersByTimeAsync(STORAGE_SAVE_DEBOUNCE_MS);
    expect(s.file.saves).toBe(1);
    // Told when it happens, with the keys it left unsaved; logged as an error.
    expect(heard).toEqual([["read-only", ["quillory-auth-token"]]]);
    expect(s.errors).toEqual(["[STORAGE] Debounced save failed: read-only"]);
    await s.adapter.setItem("settings-store", "{}");
    s.failNextSave(new Error("no space"));
    await vi.advanceTimersByTimeAsync(STORAGE_SAVE_DEBOUNCE_MS);
    expect(heard[1]).toEqual(["no space", ["quillory-auth-token", "settings-store"]]);

    s.failNextSave(new Error("still read-only"));
    await expect(s.flush()).rejects.toThrow("still read-only");
    await s.flush();
    expect(s.file.saved.get("quillory-auth-token")).toBe('{"secret":"value"}');
    await s.flush();
    expect(s.file.saves).toBe(4);
    expect(heard).toHaveLength(2);
    expect(s.lines.join("\n")).not.toContain("secret");
  });

  it("removing a debounced key saves at once", async () => {
    const s = setup();
    s.memory.set("quillory.sync.error", "{}");
    await s.adapter.removeItem("quillory.sync.error");
    expect(s.file.saves).toBe(1);
    expect(s.file.saved.has("quillory.sync.error")).toBe(false);
    expect(s.lines).toEqual(["[STORAGE] removeItem(quillory.sync.error): deleted"]);
  });
});

describe("store file", () => {
  it("opens once, and again after a failed open", async () => {
    const store = fakeStoreFile();
    const open = vi
      .fn<() => Promise<StoreFileHandle>>()
      .mockRejectedValueOnce(new Error("Store channel unavailable"))
      .mockResolvedValue(store.handle);
    const storage = createDesktopStorage({ isDesktop: () => true, openStore: open, log: () => undefined });
    await expect(storage.adapter.getItem("settings-store")).rejects.toThrow("Store channel unavailable");
    await storage.adapter.getItem("settings-store");
    await storage.adapter.getItem("settings-store");
    expect(open).toHaveBeenCalledTimes(2);
  });

  it("outside the desktop host uses local storage and flushes nothing", async () => {
    const open = vi.fn();
    const storage = createDesktopStorage({ isDesktop: () => false, openStore: open, local: () => window.localStorage });
    await storage.adapter.setItem("scratchpad-store", "v");
    expect(window.localStorage.getItem("scratchpad-store")).toBe("v");
    expect(await storage.adapter.getItem("scratchpad-store")).toBe("v");
    await storage.adapter.removeItem("scratchpad-store");
    expect(await storage.adapter.getItem("scratchpad-store")).toBeNull();
    await storage.flush();
    expect(open).not.toHaveBeenCalled();
  });
});

describe("flush and writes in flight", () => {
  it("saves a debounced value whose write to the host had not finished when the flush began", async () => {
    const s = setup();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const set = s.handle.set;
    s.handle.set = async (key, value) => {
      await gate;
      await set(key, value);
    };
    const write = s.adapter.setItem("settings-store", '{"state":{"language":"pt"},"version":0}');
    const flushed = s.flush();
    release();
    await write;
    await flushed;
    expect(s.file.saved.get("settings-store")).toBe('{"state":{"language":"pt"},"version":0}');
  });
});

describe("values that are not text", () => {
  const WRONG_TYPES: Array<[string, unknown]> = [
    ["a JSON object", { state: { notes: [{ id: "n1", content: "kept" }] }, version: 0 }],
    ["a JSON number", 42],
    ["a JSON array", ["n1"]],
    ["a JSON boolean", true],
  ];

  for (const key of ["scratchpad-store", "settings-store"]) {
    for (const [type, raw] of WRONG_TYPES) {
      it(`${key} holding ${type} reads as absent, is reported, and is kept aside before the key is written`, async () => {
        const s = setup();
        s.memory.set(key, raw);
        const asideKey = `${key}.unreadable-2025-01-31T08:00:00.000Z`;

        expect(await s.adapter.getItem(key)).toBeNull();
        expect(s.problems).toEqual([{ kind: "unreadable-value", key, asideKey, detail: `${key} holds ${type}, not text`, reason: "not-text" }]);
        expect(s.errors.join("\n")).toContain(asideKey);
        // Reading writes nothing.
        expect(s.file.saves).toBe(0);
        expect(s.memory.get(key)).toEqual(raw);

        await s.adapter.setItem(key, "new");
        await s.flush();
        expect(s.file.saved.get(key)).toBe("new");
        expect(s.file.saved.get(asideKey)).toEqual(raw);

        // Kept once: later writes and reads add no second copy or report.
        await s.adapter.setItem(key, "newer");
        await s.adapter.getItem(key);
        await s.flush();
        expect([...s.file.saved.keys()].filter((k) => k.startsWith(`${key}.unreadable-`))).toEqual([asideKey]);
        expect(s.problems).toHaveLength(1);
      });
    }
  }

  it("keeps aside a value that was never read before its key is written or removed", async () => {
    const s = setup();
    s.memory.set("quillory-auth-token", { session: "s3cr3t" });
    s.memory.set("prompts-store-v4", 7);
    await s.adapter.setItem("quillory-auth-token", "{}");
    await s.adapter.removeItem("prompts-store-v4");
    await s.flush();
    expect(s.file.saved.get("quillory-auth-token.unreadable-2025-01-31T08:00:00.000Z")).toEqual({ session: "s3cr3t" });
    expect(s.file.saved.get("prompts-store-v4.unreadable-2025-01-31T08:00:00.000Z")).toBe(7);
    expect(s.file.saved.has("prompts-store-v4")).toBe(false);
    // Log lines name keys and types, never values.
    expect(s.errors.join("\n")).not.toContain("s3cr3t");
  });

  it("reads text and absent values as before, with nothing reported", async () => {
    const s = setup();
    s.memory.set("scratchpad-store", '{"state":{},"version":0}');
    s.memory.set("settings-store", null);
    expect(await s.adapter.getItem("scratchpad-store")).toBe('{"state":{},"version":0}');
    expect(await s.adapter.getItem("settings-store")).toBeNull();
    expect(await s.adapter.getItem("quillory.sync.device-id")).toBeNull();
    expect(s.problems).toEqual([]);
  });
});

describe("a store file changed under the host", () => {
  it("sends every text the page holds whole and saves again, once", async () => {
    const s = setup();
    const sets: [string, unknown, unknown][] = [];
    const set = s.handle.set;
    s.handle.set = async (key, value, options) => {
      sets.push([key, value, options]);
      await set(key, value, options);
    };
    s.memory.set("prompts-store-v4", "prompts as read");
    expect(await s.adapter.getItem("prompts-store-v4")).toBe("prompts as read");
    await s.adapter.setItem("scratchpad-store", "notes v1");
    sets.length = 0;
    const changed = Object.assign(new Error("Failed to save store: the store file was changed"), { kind: "source-changed" });
    s.failNextSave(changed);
    await s.adapter.setItem("scratchpad-store", "notes v2");
    expect(sets).toEqual([
      ["scratchpad-store", "notes v2", undefined],
      ["prompts-store-v4", "prompts as read", { whole: true }],
      ["scratchpad-store", "notes v2", { whole: true }],
    ]);
    expect(s.file.saved.get("scratchpad-store")).toBe("notes v2");
    expect(s.errors.join("\n")).toContain("changed under the host");
    await expect(s.flush()).resolves.toBeUndefined();

    // Any other failure is the caller's, as before.
    s.failNextSave(Object.assign(new Error("No space left on device"), { kind: "no-space" }));
    await expect(s.adapter.setItem("scratchpad-store", "notes v3")).rejects.toThrow("No space");
    expect(s.file.saves).toBe(4);
  });
});

describe("a store file the host cannot read", () => {
  for (const [detail, kind] of [
    ["Failed to parse store /home/u/.local/share/q/app-store.json: invalid JSON", "unreadable"],
    ["Failed to parse store /home/u/.local/share/q/app-store.json: not a JSON object", "unreadable"],
    ["Failed to read store /home/u/.local/share/q/app-store.json: Permission denied", "unreadable"],
    ["Store /home/u/.local/share/q/app-store.json is larger than 1073741824 bytes", "too-large"],
  ] as const) {
    it(`works in memory and never opens the file again: ${detail.split(": ").at(-1)}`, async () => {
      const open = vi.fn<() => Promise<StoreFileHandle>>().mockRejectedValue(Object.assign(new Error(detail), { kind }));
      const s = setup(open);

      expect(await s.adapter.getItem("scratchpad-store")).toBeNull();
      expect(s.problems).toEqual([{ kind: "unreadable-file", detail, ...(kind === "too-large" ? { tooLarge: true } : {}) }]);
      expect(s.errors.join("\n")).toContain("/home/u/.local/share/q/app-store.json");

      await s.adapter.setItem("scratchpad-store", "in memory");
      await s.adapter.setItem("settings-store", "in memory too");
      expect(await s.adapter.getItem("scratchpad-store")).toBe("in memory");
      await vi.advanceTimersByTimeAsync(STORAGE_SAVE_DEBOUNCE_MS);
      await expect(s.flush()).resolves.toBeUndefined();
      await s.adapter.removeItem("settings-store");

      expect(open).toHaveBeenCalledTimes(1);
      expect(s.problems).toHaveLength(1);
    });
  }

  it("is told by the host's kind, not by the text: any other failed open is retried", async () => {
    const detail = "Failed to read store /home/u/.local/share/q/app-store.json: Too many open files";
    const open = vi
      .fn<() => Promise<StoreFileHandle>>()
      .mockRejectedValueOnce(detail)
      .mockRejectedValueOnce(Object.assign(new Error(detail), { kind: "no-space" }));
    const s = setup(open);
    await expect(s.adapter.getItem("scratchpad-store")).rejects.toBe(detail);
    await expect(s.adapter.getItem("scratchpad-store")).rejects.toThrow(detail);
    expect(s.problems).toEqual([]);
  });
});
