import { describe, expect, it, vi } from "vitest";
import { sharedWhileRunning, singleFlight } from "../../../shell/async/single-flight";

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

describe("sharedWhileRunning", () => {
  it("shares the run in progress and starts again once it settled, however it ended", async () => {
    const start = vi.fn().mockRejectedValueOnce(new Error("no")).mockResolvedValueOnce("yes").mockResolvedValueOnce("again");
    const run = sharedWhileRunning<string>(start);
    const first = run();
    expect(run()).toBe(first);
    await expect(first).rejects.toThrow("no");
    await expect(run()).resolves.toBe("yes");
    await expect(run()).resolves.toBe("again");
    expect(start).toHaveBeenCalledTimes(3);
  });
});
