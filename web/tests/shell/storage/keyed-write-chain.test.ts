import { describe, expect, it } from "vitest";
import { createKeyedWriteChain } from "../../../shell/storage/keyed-write-chain";

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe("keyed write chain", () => {
  it.each([
    { order: "all-keys" as const, landed: ["a", "b"] },
    { order: "per-key" as const, landed: ["b", "a"] },
  ])("with $order order, a slow write of one key lets the other land in the order $landed", async ({ order, landed }) => {
    const chain = createKeyedWriteChain({ order });
    const slow = deferred();
    const log: string[] = [];
    const a = chain.write("a", async () => {
      await slow.promise;
      log.push("a");
    });
    const b = chain.write("b", async () => void log.push("b"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    slow.resolve();
    await Promise.all([a, b]);
    expect(log).toEqual(landed);
    expect(chain.isBusy("a")).toBe(false);
  });

  it("remembers a failed write until its retry lands, and a newer write of the key replaces it", async () => {
    const chain = createKeyedWriteChain({ order: "all-keys" });
    let full = true;
    const written: string[] = [];
    const write = (value: string) => async () => {
      if (full) throw new Error("disk full");
      written.push(value);
    };
    await expect(chain.write("k", write("1"))).rejects.toThrow("disk full");
    const remembered = chain.failures();
    expect(chain.firstFailure()?.error).toEqual(new Error("disk full"));
    full = false;
    await Promise.all(chain.retryFailed(remembered));
    expect([written, chain.hasFailures()]).toEqual([["1"], false]);

    full = true;
    await expect(chain.write("k", write("2"))).rejects.toThrow();
    const stale = chain.failures();
    full = false;
    await chain.write("k", write("3"));
    await Promise.all(chain.retryFailed(stale));
    expect([written, chain.hasFailures()]).toEqual([["1", "3"], false]);
  });
});
