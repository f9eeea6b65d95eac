import { describe, expect, it, vi } from "vitest";
import { singleFlight } from "../../shell/single-flight";

describe("singleFlight", () => {
  it("shares the run in progress and keeps a success", async () => {
    const start = vi.fn(async () => "done");
    const flight = singleFlight(start);
    const first = flight.run();
    expect(flight.run()).toBe(first);
    await first;
    expect(flight.run()).toBe(first);
    expect(start).toHaveBeenCalledTimes(1);
  });

  it("forgets a failed run so the next call starts again", async () => {
    const start = vi.fn().mockRejectedValueOnce(new Error("no")).mockResolvedValueOnce("yes");
    const flight = singleFlight<string>(start);
    await expect(flight.run()).rejects.toThrow("no");
    expect(flight.current()).toBeNull();
    await expect(flight.run()).resolves.toBe("yes");
    expect(start).toHaveBeenCalledTimes(2);
  });
});
