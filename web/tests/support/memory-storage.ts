// The page's text storage over memory, recording what was written, and the real
// prompt store on it.
import type { TextStorage } from "../../shell/storage/storage-keys";
import { createPromptsStore, type PromptsStoreHandle } from "../../smart-paste/prompts-store";

export class MemoryStorage implements TextStorage {
  readonly values = new Map<string, string>();
  /** Every value written, in order, and the key each went to. */
  readonly writes: string[] = [];
  readonly writtenKeys: string[] = [];
  failWrites = false;
  readError: Error | null = null;
  /** Writes in progress; `overlapped` turns true when two ran at once. */
  active = 0;
  overlapped = false;

  /** `writeDelayMs` keeps each write pending that long, so overlapping writes show. */
  constructor(private readonly options: { writeDelayMs?: number } = {}) {}

  async getItem(key: string) {
    if (this.readError !== null) throw this.readError;
    return this.values.get(key) ?? null;
  }
  async setItem(key: string, value: string) {
    const delay = this.options.writeDelayMs ?? 0;
    if (delay > 0) {
      this.active += 1;
      if (this.active > 1) this.overlapped = true;
      await new Promise((resolve) => setTimeout(resolve, delay));
      this.active -= 1;
    }
    if (this.failWrites) throw new Error("disk full");
    this.writes.push(value);
    this.writtenKeys.push(key);
    this.values.set(key, value);
  }
  async removeItem(key: string) {
    this.values.delete(key);
  }
}

/** The real prompt store over memory, without the host's flush or locks. */
export function memoryPromptsStore(): PromptsStoreHandle {
  return createPromptsStore({ storage: new MemoryStorage(), hostFlush: async () => undefined, locks: null });
}
