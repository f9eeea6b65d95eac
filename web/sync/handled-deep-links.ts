// Links already handled, so that a repeat within five minutes does nothing:
// bounded in age and in number, the oldest dropped first.

export const HANDLED_DEEP_LINK_TTL_MS = 300000;
export const MAX_HANDLED_DEEP_LINKS = 128;

export class HandledDeepLinks {
  readonly #now: () => number;
  readonly #handled = new Map<string, number>();

  constructor(now: () => number) {
    this.#now = now;
  }

  has(url: string): boolean {
    this.#prune();
    return this.#handled.has(url);
  }

  remember(url: string): void {
    this.#prune();
    this.#handled.delete(url);
    this.#handled.set(url, this.#now());
    while (this.#handled.size > MAX_HANDLED_DEEP_LINKS) {
      const first = this.#handled.keys().next().value as string;
      this.#handled.delete(first);
    }
  }

  #prune(): void {
    const oldest = this.#now() - HANDLED_DEEP_LINK_TTL_MS;
    for (const [link, at] of this.#handled) if (at < oldest) this.#handled.delete(link);
  }
}
