import { describe, expect, it } from "vitest";
import { pieceSplice, SPLICE_MIN_LENGTH, textSplice } from "../../../shell/host-bindings/text-splice";
import { JoinedTexts } from "../../../shell/host-bindings/store";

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

describe("pieceSplice", () => {
  // Notes as objects with their kept texts, large enough to be spliced.
  const notes = ["a", "b", "c", "d"].map((id) => ({ id, json: `{"id":"${id}","content":"${id.repeat(SPLICE_MIN_LENGTH / 2)}"}` }));
  const joined = (list: typeof notes, tail = "]}") => {
    const pieces = ['{"notes":['];
    const identities: unknown[] = ['{"notes":['];
    const add = (piece: string, identity: unknown) => {
      pieces.push(piece);
      identities.push(identity);
    };
    list.forEach((note, i) => {
      if (i > 0) add(",", ",");
      add(note.json, note);
    });
    add(tail, tail);
    return { pieces, identities, text: pieces.join("") };
  };
  const [a, b, c, d] = notes as [(typeof notes)[0], (typeof notes)[0], (typeof notes)[0], (typeof notes)[0]];
  const fresh = { id: "new", json: '{"id":"new","content":"small"}' };
  // An equal text made anew is another Note: its identity, not its text, decides.
  const remade = { ...b, json: `${b.json}` };
  const cases: [string, typeof notes, typeof notes, string, number][] = [
    ["a Note added first", [a, b, c], [fresh, a, b, c], "]}", fresh.json.length + 1],
    ["a Note removed from the middle", [a, b, c], [a, c], "]}", 0],
    ["a Note moved", [a, b, c, d], [a, c, b, d], "]}", 0],
    ["the tail changed", [a, b], [a, b], '],"intents":[1]}', 16],
    ["a Note made anew", [a, b, c], [a, remade, c], "]}", b.json.length + 1],
  ];
  it.each(cases)("%s: only what changed is sent and the parts make the new text", (_name, from, to, tail, sent) => {
    const base = joined(from);
    const next = joined(to, tail);
    const change = pieceSplice(base, next);
    expect(change).not.toBeNull();
    expect(change!.baseLength).toBe(base.text.length);
    expect(apply(base.text, change!.parts)).toBe(next.text);
    expect(change!.parts.filter((part) => typeof part === "string").join("").length).toBe(sent);
  });

  it("sends a text mostly new whole", () => {
    expect(pieceSplice(joined([a]), joined([b, c]))).toBeNull();
  });

  it("knows the pieces of a recorded text once, and forgets older records", () => {
    const first = joined([a, b]);
    const second = joined([b, c]);
    const texts = new JoinedTexts();
    texts.remember(first.text, first);
    texts.remember(second.text, second);
    expect(texts.take(`${second.text}`)?.pieces).toEqual(second.pieces);
    expect(texts.take(first.text)).toBeNull();
    expect(texts.take(second.text)).toBeNull();
  });
});
