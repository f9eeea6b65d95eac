// Decides whether an entry element may be reused for an item. The version
// text kept on the element is small; long strings (texts, image data URLs)
// are compared by value beside it, where an unchanged Note's string is the
// very same string and compares at once.
export interface ListItemSignature {
  /** Stored as `data-version`: never holds a long text or image data. */
  readonly version: string;
  /** The long strings of the item, compared one by one. */
  readonly refs: readonly string[];
}

/** Strings longer than this are compared beside the version, not inside it. */
export const INLINE_STRING_LIMIT = 256;

const EMPTY_SIGNATURE: ListItemSignature = Object.freeze({ version: "", refs: Object.freeze([]) });
const signatures = new WeakMap<Element, readonly string[]>();

const text = (value: unknown) => (value === undefined || value === null ? "" : String(value));
const flag = (value: unknown) => (value === true ? "true" : "false");

function inlineOrRef(value: unknown, refs: string[]): string {
  if (typeof value === "string" && value.length > INLINE_STRING_LIMIT) {
    refs.push(value);
    return `#${value.length}`;
  }
  return text(value);
}

function metadataPart(metadata: unknown, refs: string[]): string {
  if (metadata === null || typeof metadata !== "object") return "";
  const parts: string[] = [];
  for (const [name, value] of Object.entries(metadata)) {
    if (typeof value === "string" && value.length > INLINE_STRING_LIMIT) {
      refs.push(value);
      parts.push(`${name}=#${value.length}`);
    } else {
      parts.push(`${name}=${JSON.stringify(value) ?? ""}`);
    }
  }
  return `{${parts.join(",")}}`;
}

export function computeListItemSignature(item: unknown): ListItemSignature {
  if (item === null || typeof item !== "object") return EMPTY_SIGNATURE;
  const record = item as Record<string, unknown>;
  const refs: string[] = [];
  const fields = [
    text(record.id),
    text(record.updatedAt ?? record.timestamp),
    inlineOrRef(record.content, refs),
    text(record.contentType),
    inlineOrRef(record.description, refs),
    text(record.sortOrder),
    metadataPart(record.metadata, refs),
    flag(record.isCurrent),
    flag(record.isSelected),
    flag(record.isExecuting),
    flag(record.isOnClipboard),
  ];
  return { version: fields.join(":"), refs };
}

export function stampSignature(element: HTMLElement, key: string, signature: ListItemSignature): void {
  element.dataset.key = key;
  element.dataset.version = signature.version;
  signatures.set(element, signature.refs);
}

export function matchesSignature(element: Element, signature: ListItemSignature): boolean {
  if (element.getAttribute("data-version") !== signature.version) return false;
  const refs = signatures.get(element);
  if (refs === undefined || refs.length !== signature.refs.length) return false;
  for (let i = 0; i < refs.length; i += 1) if (refs[i] !== signature.refs[i]) return false;
  return true;
}
