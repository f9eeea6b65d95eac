// Element lookups typed by tag: null when the id names an element of another kind.
export function getTypedElement<K extends keyof HTMLElementTagNameMap>(id: string, tag: K): HTMLElementTagNameMap[K] | null {
  return document.querySelector<HTMLElementTagNameMap[K]>(`${tag}#${CSS.escape(id)}`);
}

/** The first element under `root` of kind `tag` that matches `selector` (written right after the tag). */
export function queryTypedElement<K extends keyof HTMLElementTagNameMap>(
  root: ParentNode,
  selector: string,
  tag: K,
): HTMLElementTagNameMap[K] | null {
  return root.querySelector<HTMLElementTagNameMap[K]>(`${tag}${selector}`);
}
