import { describe, expect, it, vi } from "vitest";
import { parseSharingStrings } from "../../stores/shared-json";

// Long here means 16 characters or more.
const MIN = 16;
const long = "data:image/png;base64,iVBORw0KGgo";

describe("parseSharingStrings", () => {
  it.each([
    ["a short text", '{"a":1}'],
    ["long values in objects and arrays", JSON.stringify({ notes: [{ id: "a", content: long }, { content: long + "2" }], tail: [long] })],
    ["a long key", JSON.stringify({ [long]: long, b: { [long + "k"]: 1 } })],
    ["long values with escapes", JSON.stringify([`${long}"quoted"`, `${long}\\`, `${long}\n\u0001`, `\\${long}\\\\`, `${long}😀é`])],
    ["escaped quotes ending strings", JSON.stringify(["x\\", `${long}\\\\`, '\\"', `"${long}"`, long])],
    ["space around the colons", `{ "${long}" \n: "${long}" , "b" :\t"${long}x" }`],
    ["a long string alone", JSON.stringify(long)],
    ["a string that reads as a mark", JSON.stringify([long, "\u0000abc:0", `\u0000${long}`])],
    ["nothing long", JSON.stringify(["short", { a: "b" }, 1, null, true])],
  ])("reads %s exactly as JSON.parse does", (_name, text) => {
    expect(parseSharingStrings(text, MIN)).toEqual(JSON.parse(text));
  });

  it.each([
    ["truncated in a long string", `{"a":"${long}`],
    ["missing a comma", `["${long}" "${long}"]`],
    ["a bare word", `{"a":"${long}",b}`],
    ["a trailing comma", `["${long}",]`],
  ])("refuses a text %s, as JSON.parse does", (_name, text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    expect(() => parseSharingStrings(text, MIN)).toThrow(SyntaxError);
  });

  it("reads a text nested deeper than the reviver's stack as JSON.parse does", () => {
    const depth = 100_000;
    const text = `{"notes":"${long}","deep":${"[".repeat(depth)}${"]".repeat(depth)}}`;
    expect(() => JSON.parse(text, (_k, v: unknown) => v)).toThrow(RangeError);
    const parsed = parseSharingStrings(text, MIN) as { notes: string; deep: unknown };
    expect(parsed.notes).toBe(long);
    let nested = 0;
    for (let at: unknown = parsed.deep; Array.isArray(at); at = at[0]) nested++;
    expect(nested).toBe(depth);
  });

  it("reads a stored string that spells its mark with escapes as that string", () => {
    // 0.5 makes the mark "i:"; the stored one is written \u0069: and so is not seen in the text.
    const random = vi.spyOn(Math, "random").mockReturnValue(0.5);
    try {
      const text = `["${long}","\\u0000\\u0069:0","${long}"]`;
      expect(JSON.parse(text)[1]).toBe("\u0000i:0");
      expect(parseSharingStrings(text, MIN)).toEqual(JSON.parse(text));
    } finally {
      random.mockRestore();
    }
  });

  it("reads a stored envelope of image Notes as JSON.parse does", () => {
    const notes = Array.from({ length: 5 }, (_, i) => ({
      id: `n${i}`,
      content: `${long}${"A".repeat(i * 40)}`,
      contentType: "image",
      sortOrder: i,
    }));
    const text = JSON.stringify({ state: { notes, pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] }, version: 0 });
    expect(parseSharingStrings(text, MIN)).toEqual(JSON.parse(text));
    expect(parseSharingStrings(text)).toEqual(JSON.parse(text));
  });
});
