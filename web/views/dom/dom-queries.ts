// Element lookups typed by tag: null when the id names an element of another kind.
export function getTypedElement<K extends keyof HTMLElementTagNameMap>(id: string, tag: K): HTMLElementTagNameMap[K] | null {
  return document.querySelector<HTMLElementTagNameMap[K]>(`${tag}#${CSS.escape(id)}`);
}
