import { invoke } from "./channel";
import { pieceSplice, SPLICE_MIN_LENGTH, textSplice, type TextPieces } from "./text-splice";
import { args, cmd, storeValueFromReply, type ResourceId } from "./wire";

export interface StoreOptions {
  defaults: Record<string, unknown>;
  autoSave: boolean;
}

const RECENT_PIECES = 4;

/**
 * The texts the page joined from known pieces, latest last: the Notes'
 * envelope is made of each Note's kept text, so when it is set the store
 * tells what changed from the pieces, without comparing hundreds of MB.
 */
export class JoinedTexts {
  readonly #recent: { text: string; made: TextPieces }[] = [];

  /** Records that `text` is `made.pieces` joined, so that a splice from or to it is made from them. */
  remember(text: string, made: TextPieces): void {
    if (text.length < SPLICE_MIN_LENGTH) return;
    this.#recent.push({ text, made });
    if (this.#recent.length > RECENT_PIECES) this.#recent.shift();
  }

  /**
   * The pieces `text` was joined from, when it was recorded. The record and
   * older ones are forgotten: the caller keeps what it needs. Records are
   * looked through from the latest, or with `older` from the oldest: two texts
   * of one length that are not the same string are compared by their contents,
   * which joins each (hundreds of MB), so the one most likely the very string
   * is tried first.
   */
  take(text: string, older = false): TextPieces | null {
    const count = this.#recent.length;
    for (let n = 0; n < count; n++) {
      const i = older ? n : count - 1 - n;
      const known = this.#recent[i]!;
      if (known.text.length === text.length && known.text === text) {
        this.#recent.splice(0, i + 1);
        return known.made;
      }
    }
    return null;
  }
}

/** The page's texts joined from pieces, read back by the stores it sets them in. */
export const joinedTexts = new JoinedTexts();

/** A key-value store file opened by the host, addressed by resource id. */
export class HostStore {
  // The text each key holds in the host, as far as this page knows: a large
  // text that changed in one place is sent as that change alone.
  readonly #texts = new Map<string, string>();
  readonly #pieces = new Map<string, TextPieces>();

  constructor(
    readonly rid: ResourceId,
    readonly joined: JoinedTexts = joinedTexts,
  ) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const value = storeValueFromReply(await invoke<unknown>(cmd.storeGet, args.storeKey(this.rid, key)));
    if (typeof value === "string") this.#texts.set(key, value);
    else this.#texts.delete(key);
    return value as T | undefined;
  }

  async set(key: string, value: unknown, options: { whole?: boolean } = {}): Promise<void> {
    const base = options.whole === true ? undefined : this.#texts.get(key);
    // The text the host holds was recorded before the one being set.
    const basePieces = this.#pieces.get(key) ?? (base !== undefined ? this.joined.take(base, true) : null) ?? undefined;
    // Unknown until the host answers: a failed write may or may not have landed.
    this.#texts.delete(key);
    this.#pieces.delete(key);
    const pieces = typeof value === "string" ? this.joined.take(value) : null;
    let change = null;
    if (typeof value === "string" && base !== undefined) {
      // Known pieces on both sides tell the change without reading the texts.
      change = basePieces !== undefined && pieces !== null ? pieceSplice(basePieces, pieces) : textSplice(base, value);
    }
    let spliced = false;
    if (change !== null) {
      // Refused when the host holds another text; then the whole text goes.
      spliced = await invoke<void>(cmd.storeSplice, args.storeSplice(this.rid, key, change)).then(
        () => true,
        () => false,
      );
    }
    if (!spliced) await invoke<void>(cmd.storeSet, args.storeSet(this.rid, key, value));
    if (typeof value === "string") this.#texts.set(key, value);
    if (pieces !== null) this.#pieces.set(key, pieces);
  }

  has(key: string): Promise<boolean> {
    return invoke<unknown>(cmd.storeHas, args.storeKey(this.rid, key)).then((v) => v === true);
  }

  delete(key: string): Promise<boolean> {
    this.#texts.delete(key);
    this.#pieces.delete(key);
    return invoke<unknown>(cmd.storeDelete, args.storeKey(this.rid, key)).then((v) => v === true);
  }

  keys(): Promise<string[]> {
    return invoke<string[]>(cmd.storeKeys, args.resource(this.rid));
  }

  /** With `keys`, fails only when a value of those keys could not be written. */
  save(keys?: readonly string[]): Promise<void> {
    return invoke<void>(cmd.storeSave, args.storeSave(this.rid, keys));
  }

  reload(): Promise<void> {
    this.#texts.clear();
    this.#pieces.clear();
    return invoke<void>(cmd.storeReload, args.resource(this.rid));
  }

  close(): Promise<void> {
    return invoke<void>(cmd.resourcesClose, args.resource(this.rid));
  }
}

export async function loadStore(path: string, options: StoreOptions): Promise<HostStore> {
  const rid = await invoke<unknown>(cmd.storeLoad, args.storeLoad(path, options));
  if (typeof rid !== "number") throw new Error(`Host returned no store resource for ${path}`);
  return new HostStore(rid);
}
