import { afterEach, describe, expect, it } from "vitest";
import { edgeScrollStep, isDragClickGuardActive, setSortableClock } from "../../views/sortable-list";

afterEach(() => setSortableClock(null));

describe("edgeScrollStep", () => {
  // A container from 0 to 600 with a 100 px dock: the bottom zone starts at 436.
  it.each([
    { name: "10 px above the dock (54 deep)", y: 490, step: 14 },
    { name: "on the dock", y: 560, step: 16 },
    { name: "the middle", y: 300, step: 0 },
    { name: "just inside the top zone", y: 63, step: -1 },
    { name: "the very top", y: 0, step: -16 },
  ])("$name scrolls $step", ({ y, step }) => {
    expect(edgeScrollStep(y, 0, 600, 100)).toBe(step);
  });
});

describe("isDragClickGuardActive", () => {
  it("is off with no drop seen", () => {
    setSortableClock(() => 1_000_000);
    expect(isDragClickGuardActive()).toBe(false);
  });
});
