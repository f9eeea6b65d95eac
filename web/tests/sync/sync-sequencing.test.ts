import { describe, expect, it, vi } from "vitest";
import { createSyncIntentController, createSyncQueue } from "../../sync/sync-sequencing";

describe("sync queue", () => {
  it("runs tasks in order, one at a time, and a failure reaches only its caller", async () => {
    const queue = createSyncQueue();
    const seen: string[] = [];
    const first = queue.enqueue(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      seen.push("first");
      return 1;
    });
    const failing = queue.enqueue(() => {
      seen.push("failing");
      throw new Error("boom");
    });
    const third = queue.enqueue(() => (seen.push("third"), 3));
    await expect(first).resolves.toBe(1);
    await expect(failing).rejects.toThrow("boom");
    await expect(third).resolves.toBe(3);
    expect(seen).toEqual(["first", "failing", "third"]);
  });

  it("flush waits for tasks appended while it waits", async () => {
    const queue = createSyncQueue();
    const seen: number[] = [];
    void queue.enqueue(async () => {
      seen.push(1);
      void queue.enqueue(async () => {
        await new Promise((resolve) => setTimeout(resolve, 5));
        seen.push(2);
      });
    });
    await queue.flush();
    expect(seen).toEqual([1, 2]);
  });

  it("enqueueWhenReady runs nothing when the gate says no", async () => {
    const queue = createSyncQueue();
    const task = vi.fn(() => "ran");
    await expect(queue.enqueueWhenReady(() => false, task)).resolves.toBeUndefined();
    await expect(queue.enqueueWhenReady(async () => true, task)).resolves.toBe("ran");
    expect(task).toHaveBeenCalledTimes(1);
  });
});

describe("intent controller", () => {
  it("skips a serialized task whose intent was overtaken before its turn", async () => {
    const intents = createSyncIntentController();
    const first = intents.claimEnable("u1");
    const second = intents.claimEnable("u1");
    expect(second.generation).toBe(first.generation + 1);
    const task = vi.fn(() => "ran");
    await expect(intents.serialize(first, task)).resolves.toBeUndefined();
    await expect(intents.serialize(second, task)).resolves.toBe("ran");
    expect(task).toHaveBeenCalledTimes(1);
    expect(intents.claimDisable()).toMatchObject({ desired: "disabled", expectedUserId: null });
  });
});
