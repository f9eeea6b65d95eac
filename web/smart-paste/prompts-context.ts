// What the prompt store's actions share: its lists, how they are set (and
// which merge the write that follows must make), and the clock, id source and
// built-ins the store was made with.
import type { Prompt } from "./prompt-record";
import type { PromptsData } from "./prompts-state";

/** Marks the write a change causes at once: merged with the seeded built-ins, or claiming the unowned prompts for an account. */
export interface WriteFlags {
  seeded?: boolean;
  claimOwner?: string;
}

export interface PromptsContext {
  data(): PromptsData;
  set(next: Partial<PromptsData>): void;
  setWith(flags: WriteFlags, next: Partial<PromptsData>): void;
  now(): number;
  randomId(): string;
  builtIns(): Prompt[];
}
