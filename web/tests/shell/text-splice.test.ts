import { describe, expect, it } from "vitest";
import { SPLICE_MIN_LENGTH, textSplice } from "../../shell/host-bindings/text-splice";

const apply = (base: string, parts: ([number, number] | string)[]) =>
  parts.map((part) => (typeof part === "string" ? part : base.slice(part[0], part[0] + part[1]))).join("");

describe("textSplice", () => {
  // Large enough to be spliced, with noise so that a probe is found once only.
  let noise = "";
  for (let i = 0; noise.length < SPLICE_MIN_LENGTH * 2; i++) noise += ((i * 7919) % 1000003).toString(36);
  const base = `{"state":{"notes":[${noise}],"upserts":[]},"version":0}`;
  const at = (text: string, i: number, insert: string, remove = 0) => text.slice(0, i) + insert + text.slice(i + remove);
  const cases: [string, string, string, number][] = [
    [
      "a Note added first and its intent",
      base,
      at(base.replace('"notes":[', '"notes":[{"id":"new"},'), base.length + 1, '{"noteId":"new"}'),
      29,
    ],
    ["one character changed in the middle", base, at(base, 700000, "#", 1), 1],
    ["a Note removed from the middle", base, at(base, 900000, "", 300000), 0],
    ["appended", base, `${base}tail`, 4],
    ["a wide character kept whole", base, at(base, 100, "\u{1F600}"), 2],
    ["a pair changed in its second half", `😀${base}`, `😁${base}`, 2],
  ];
  it.each(cases)("%s: sends the change alone and the parts make the new text", (_name, from, next, sent) => {
    const change = textSplice(from, next);
    expect(change).not.toBeNull();
    const texts = change!.parts.filter((part) => typeof part === "string").join("");
    expect(texts.length).toBe(sent);
    expect(change!.baseLength).toBe(from.length);
    expect(apply(from, change!.parts)).toBe(next);
  });

  it("sends a small text, or one mostly changed, whole", () => {
    expect(textSplice("abc", "abd")).toBeNull();
    expect(textSplice(base, "z".repeat(base.length))).toBeNull();
  });
});
