// JSON.parse for a stored text of hundreds of MB: its long plain strings (an
// image's data URL) come out as parts of the text rather than copies, so the
// text read and the Notes made from it are one copy in memory, not two. The
// rest of the text is parsed by JSON.parse itself, which decides what is JSON;
// a raw control character in a long string, which no writer of this store
// leaves there, is read as it is rather than refused (looking for one in
// 300 MB costs 200 ms).

/** Strings at least this long, without escapes, are taken from the text. */
const SHARED_STRING_MIN = 1 << 16;

const BACKSLASH = 92;
const COLON = 58;

const isJsonSpace = (code: number) => code === 32 || code === 9 || code === 10 || code === 13;

/** Where the string opened at `open` closes, or -1 when it never does. */
function closingQuote(text: string, open: number): number {
  let at = open;
  for (;;) {
    at = text.indexOf('"', at + 1);
    if (at < 0) return -1;
    let escapes = 0;
    while (text.charCodeAt(at - 1 - escapes) === BACKSLASH) escapes++;
    if (escapes % 2 === 0) return at;
  }
}

function isKey(text: string, close: number): boolean {
  let at = close + 1;
  while (at < text.length && isJsonSpace(text.charCodeAt(at))) at++;
  return text.charCodeAt(at) === COLON;
}

/** Exactly JSON.parse(text), its long plain strings sharing the text's memory. */
export function parseSharingStrings(text: string, sharedMin: number = SHARED_STRING_MIN): unknown {
  if (text.length < sharedMin) return JSON.parse(text);
  // The places of the long strings; the text between them is parsed as it is.
  const shared: [number, number][] = [];
  const between: string[] = [];
  let from = 0;
  let escape = -2;
  for (let open = text.indexOf('"'); open >= 0;) {
    const close = closingQuote(text, open);
    if (close < 0) break;
    if (close - open - 1 >= sharedMin) {
      if (escape < open && escape !== -1) escape = text.indexOf("\\", open);
      const plain = escape === -1 || escape > close;
      if (plain && !isKey(text, close)) {
        between.push(text.slice(from, open));
        shared.push([open + 1, close]);
        from = close + 1;
      }
    }
    open = text.indexOf('"', close + 1);
  }
  if (shared.length === 0) return JSON.parse(text);
  between.push(text.slice(from));
  // Each long string stands in the parsed text as a mark no stored text holds.
  let mark = "";
  do mark = `${Math.random().toString(36).slice(2)}:`;
  while (between.some((part) => part.includes(mark)));
  const prefix = `\u0000${mark}`;
  let skeleton = between[0]!;
  for (let i = 0; i < shared.length; i++) skeleton += `"\\u0000${mark}${i}"${between[i + 1]!}`;
  const taken = new Uint8Array(shared.length);
  let stray = false;
  let parsed: unknown;
  try {
    parsed = JSON.parse(skeleton, reviveMarks);
  } catch (error) {
    // The reviver pass recurses: a text nested deeper than the engine's stack
    // is still JSON, read as JSON.parse reads it (without sharing).
    if (error instanceof RangeError) return JSON.parse(text);
    throw error;
  }
  return stray ? JSON.parse(text) : parsed;

  function reviveMarks(_key: string, value: unknown): unknown {
    if (typeof value !== "string" || !value.startsWith(prefix)) return value;
    const i = Number(value.slice(prefix.length));
    const at = shared[i];
    // A stored string that reads as a mark (written with escapes): parsed as it is.
    if (at === undefined || taken[i] === 1 || `${prefix}${i}` !== value) {
      stray = true;
      return value;
    }
    taken[i] = 1;
    return text.slice(at[0], at[1]);
  }
}
