// What changed between two large texts, as the host's store splices it: the
// parts of the old text kept (as ranges) and the new text between them. Kept
// runs are found and grown a block at a time (a block compare runs at memory
// speed), so a Note added to hundreds of MB of Notes costs milliseconds.
import type { TextSplice } from "./wire";

/** Below this a text is simply sent whole. */
export const SPLICE_MIN_LENGTH = 1 << 20;
const BLOCK = 1 << 16;
// Changes found apart from each other, at most: a Note and its sync intent are two.
const MAX_DEPTH = 4;

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/** Units equal from a[ai] and b[bi] on, at most `max`. */
function matchForward(a: string, ai: number, b: string, bi: number, max: number): number {
  let n = 0;
  while (n + BLOCK <= max && a.slice(ai + n, ai + n + BLOCK) === b.slice(bi + n, bi + n + BLOCK)) n += BLOCK;
  const end = Math.min(max, n + BLOCK);
  while (n < end && a.charCodeAt(ai + n) === b.charCodeAt(bi + n)) n++;
  return n;
}

/** Units equal before a[aEnd] and b[bEnd], at most `max`. */
function matchBackward(a: string, aEnd: number, b: string, bEnd: number, max: number): number {
  let n = 0;
  while (n + BLOCK <= max && a.slice(aEnd - n - BLOCK, aEnd - n) === b.slice(bEnd - n - BLOCK, bEnd - n)) n += BLOCK;
  const end = Math.min(max, n + BLOCK);
  while (n < end && a.charCodeAt(aEnd - 1 - n) === b.charCodeAt(bEnd - 1 - n)) n++;
  return n;
}

type Part = [number, number] | string;

interface Run {
  base: number;
  next: number;
  length: number;
}

// A run of `base[bFrom, bTo)` found again in `next[nFrom, nTo)`, grown both ways.
function findRun(base: string, bFrom: number, bTo: number, next: string, nFrom: number, nTo: number): Run | null {
  if (bTo - bFrom < BLOCK || nTo - nFrom < BLOCK) return null;
  const window = next.slice(nFrom, nTo);
  for (const probeAt of [bFrom, bTo - BLOCK, bFrom + Math.floor((bTo - bFrom - BLOCK) / 2)]) {
    const found = window.indexOf(base.slice(probeAt, probeAt + BLOCK));
    if (found < 0) continue;
    const at = nFrom + found;
    const back = matchBackward(base, probeAt, next, at, Math.min(probeAt - bFrom, at - nFrom));
    const ahead = matchForward(base, probeAt, next, at, Math.min(bTo - probeAt, nTo - at));
    return { base: probeAt - back, next: at - back, length: back + ahead };
  }
  return null;
}

// Kept runs never end between the halves of a pair: the texts carry whole characters.
function wholeCharacters(next: string, run: Run): Run {
  let { base, next: at, length } = run;
  if (length > 0 && isLowSurrogate(next.charCodeAt(at))) [base, at, length] = [base + 1, at + 1, length - 1];
  if (length > 0 && isHighSurrogate(next.charCodeAt(at + length - 1))) length--;
  return { base, next: at, length };
}

function describe(base: string, bFrom: number, bTo: number, next: string, nFrom: number, nTo: number, depth: number, out: Part[]): void {
  const max = Math.min(bTo - bFrom, nTo - nFrom);
  const head = wholeCharacters(next, { base: bFrom, next: nFrom, length: matchForward(base, bFrom, next, nFrom, max) });
  const tailLength = matchBackward(base, bTo, next, nTo, max - head.length);
  const tail = wholeCharacters(next, { base: bTo - tailLength, next: nTo - tailLength, length: tailLength });
  if (head.length > 0) out.push([head.base, head.length]);
  const [b0, b1, n0, n1] = [head.base + head.length, tail.base, head.next + head.length, tail.next];
  const run = depth < MAX_DEPTH ? findRun(base, b0, b1, next, n0, n1) : null;
  if (run === null) {
    if (n1 > n0) out.push(next.slice(n0, n1));
  } else {
    const kept = wholeCharacters(next, run);
    describe(base, b0, kept.base, next, n0, kept.next, depth + 1, out);
    if (kept.length > 0) out.push([kept.base, kept.length]);
    describe(base, kept.base + kept.length, b1, next, kept.next + kept.length, n1, depth + 1, out);
  }
  if (tail.length > 0) out.push([tail.base, tail.length]);
}

/** How `next` is made of `base` and new text, or null when sending it whole costs about as much. */
export function textSplice(base: string, next: string): TextSplice | null {
  if (next.length < SPLICE_MIN_LENGTH) return null;
  const parts: Part[] = [];
  describe(base, 0, base.length, next, 0, next.length, 0, parts);
  const sent = parts.reduce((sum, part) => sum + (typeof part === "string" ? part.length : 0), 0);
  if (sent > next.length / 2) return null;
  return { baseLength: base.length, parts };
}

// Texts that were joined from known pieces, latest last: the Notes' envelope
// is made of each Note's kept text, so what changed between two of them is
// known from the pieces without comparing hundreds of MB. Each piece has an
// identity: the object it was made from (compared as such, so a large piece
// is never read), or for a small one the text itself.
export interface TextPieces {
  readonly pieces: readonly string[];
  readonly identities: readonly unknown[];
}

// Below this a piece not in its old place is sent rather than looked for.
const SOUGHT_PIECE = 1024;

/**
 * How the text joined from `next` is made of the one joined from `base`: a
 * piece of the same identity found in `base` is sent as its range, any other
 * as text. Null when sending it whole costs about as much.
 */
export function pieceSplice(base: TextPieces, next: TextPieces): TextSplice | null {
  const starts: number[] = [];
  let baseLength = 0;
  for (const piece of base.pieces) {
    starts.push(baseLength);
    baseLength += piece.length;
  }
  const parts: Part[] = [];
  let nextLength = 0;
  let sent = 0;
  let cursor = 0;
  const keep = (start: number, length: number) => {
    const last = parts[parts.length - 1];
    if (Array.isArray(last) && last[0] + last[1] === start) last[1] += length;
    else parts.push([start, length]);
  };
  const send = (text: string) => {
    sent += text.length;
    const last = parts.length - 1;
    if (typeof parts[last] === "string") parts[last] += text;
    else parts.push(text);
  };
  const same = (i: number, identity: unknown, length: number) => base.identities[i] === identity && base.pieces[i]!.length === length;
  next.pieces.forEach((piece, j) => {
    nextLength += piece.length;
    if (piece.length === 0) return;
    const identity = next.identities[j];
    // Mostly in the same order: the piece after the last one kept, else anywhere.
    let found = cursor < base.pieces.length && same(cursor, identity, piece.length) ? cursor : -1;
    if (piece.length >= SOUGHT_PIECE) {
      for (let i = 0; found < 0 && i < base.pieces.length; i++) if (same(i, identity, piece.length)) found = i;
    }
    if (found < 0) {
      send(piece);
      return;
    }
    keep(starts[found]!, piece.length);
    cursor = found + 1;
  });
  if (nextLength < SPLICE_MIN_LENGTH || sent > nextLength / 2) return null;
  return { baseLength, parts };
}
