import { describe, expect, it, vi } from "vitest";
import { createPersistenceQueue } from "../../stores/persistence-queue";
import type { TextStorage } from "../../shell/storage/storage-keys";

function backing() {
  const log: string[] = [];
  const failures = new Map<string, unknown>();
  let running = 0;
  const storage: TextStorage = {
    getItem: async (key) => {
      const failure = failures.get(`read:${key}`);
      if (failure !== undefined) throw failure;
      return null;
    },
    setItem: async (key, value) => {
      running += 1;
      if (running > 1) throw new Error("two writes at once");
      await new Promise((resolve) => setTimeout(resolve, 1));
      running -= 1;
      const failure = failures.get(value);
      if (failure !== undefined) {
        failures.delete(value);
        throw failure;
      }
      log.push(`${key}=${value}`);
    },
    removeItem: async (key) => void log.push(`-${key}`),
  };
  return { storage, log, failures };
}

describe("persistence queue", () => {
  it("runs writes one at a time in request order and flushes the host after them", async () => {
    const { storage, log } = backing();
    const hostFlush = vi.fn(async () => void log.push("flush"));
    const queue = createPersistenceQueue(storage, hostFlush);
    void queue.storage.setItem("scratchpad-store", "1");
    void queue.storage.setItem("prompts-store-v4", "2");
    void queue.storage.removeItem("scratchpad-store");
    await queue.flush();
    expect(log).toEqual(["scratchpad-store=1", "prompts-store-v4=2", "-scratchpad-store", "flush"]);
  });

  it("fails every flush while a write is owed, and resolves once each owed write landed", async () => {
    const { storage, failures } = backing();
    const queue = createPersistenceQueue(storage, async () => undefined, 0);
    failures.set("bad", new Error("first"));
    failures.set("worse", new Error("second"));
    const outcomes = await Promise.allSettled([queue.storage.setItem("a", "bad"), queue.storage.setItem("b", "worse")]);
    expect(outcomes.map((o) => o.status)).toEqual(["rejected", "rejected"]);
    await expect(queue.flush()).rejects.toThrow("first");
    await expect(queue.flush()).rejects.toThrow("first");
    await queue.storage.setItem("a", "good");
    await expect(queue.flush()).rejects.toThrow("second");
    await queue.retryFailedWrites();
    await expect(queue.flush()).resolves.toBeUndefined();
  });

  it("a background retry that fails again leaves the next flush failing, and the timer stops once all landed", async () => {
    vi.useFakeTimers();
    try {
      const { storage } = backing();
      let failing = true;
      let attempts = 0;
      const flaky: TextStorage = {
        ...storage,
        setItem: async (key, value) => {
          attempts += 1;
          if (failing) throw new Error("No space left on device");
          return storage.setItem(key, value);
        },
      };
      const queue = createPersistenceQueue(flaky, async () => undefined, 5000);
      await expect(queue.storage.setItem("scratchpad-store", "kept")).rejects.toThrow("No space");
      await vi.advanceTimersByTimeAsync(5000);
      expect(attempts).toBe(2);
      await expect(queue.flush()).rejects.toThrow("No space");

      failing = false;
      const landed = queue.storage.setItem("scratchpad-store", "newer").then(() => queue.flush());
      await vi.advanceTimersByTimeAsync(5);
      await expect(landed).resolves.toBeUndefined();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not report a failure that a later write of the same key has mended", async () => {
    const { storage, log, failures } = backing();
    const queue = createPersistenceQueue(storage, async () => undefined);
    failures.set("refused", new Error("Permission denied"));
    await expect(queue.storage.setItem("scratchpad-store", "refused")).rejects.toThrow("Permission denied");
    failures.set("also refused", new Error("Read-only file system"));
    await expect(queue.storage.setItem("prompts-store-v4", "also refused")).rejects.toThrow("Read-only file system");
    await queue.storage.setItem("scratchpad-store", "landed");
    // The prompts failure still stands, once; the mended one never shows.
    await expect(queue.flush()).rejects.toThrow("Read-only file system");
    await queue.storage.setItem("prompts-store-v4", "landed too");
    await expect(queue.flush()).resolves.toBeUndefined();
    expect(log).toEqual(["scratchpad-store=landed", "prompts-store-v4=landed too"]);
  });

  it("retries only the latest failed write of each key", async () => {
    const { storage, log, failures } = backing();
    const queue = createPersistenceQueue(storage, async () => undefined);
    failures.set("a1", new Error("a1"));
    failures.set("a2", new Error("a2"));
    failures.set("b1", new Error("b1"));
    await Promise.allSettled([queue.storage.setItem("a", "a1"), queue.storage.setItem("a", "a2"), queue.storage.setItem("b", "b1")]);
    await queue.flush().catch(() => undefined);
    // b was written again successfully meanwhile: its failed write is superseded.
    await queue.storage.setItem("b", "b2");
    await queue.retryFailedWrites();
    expect(log).toEqual(["b=b2", "a=a2"]);
  });

  it("tries a failed write again on its own until it lands", async () => {
    vi.useFakeTimers();
    try {
      const { storage, log } = backing();
      let attempts = 0;
      const failing: TextStorage = {
        ...storage,
        setItem: async (key, value) => {
          attempts += 1;
          if (attempts <= 2) throw new Error("No space left on device");
          return storage.setItem(key, value);
        },
      };
      const retrying = createPersistenceQueue(failing, async () => undefined, 5000);
      await expect(retrying.storage.setItem("scratchpad-store", "kept")).rejects.toThrow("No space");
      await vi.advanceTimersByTimeAsync(5000); // the second attempt fails too
      expect(attempts).toBe(2);
      await vi.advanceTimersByTimeAsync(5001); // the backing write itself takes 1 ms
      expect(log).toEqual(["scratchpad-store=kept"]);
      await vi.advanceTimersByTimeAsync(20000); // landed: no more attempts
      expect(attempts).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("rejects the hydration failure with the first read error only", async () => {
    const { storage, failures } = backing();
    const queue = createPersistenceQueue(storage, async () => undefined);
    failures.set("read:scratchpad-store", new Error("store file unreadable"));
    await expect(queue.storage.getItem("scratchpad-store")).rejects.toThrow("store file unreadable");
    queue.failHydration(new Error("later"));
    await expect(queue.hydrationFailure).rejects.toThrow("store file unreadable");
  });
});
