// Decides whether an entry element may be reused for an item. The version
// text kept on the element is small; long strings (texts, image data URLs)
// stay out of it. Reuse is decided by the element's render key: the item's
// fields as last drawn, compared one by one (an unchanged Note's strings are
// the very same strings), plus the language its labels were drawn in. An item
// made from an unchanging record (a Note) names it as its `source`: while the
// source is the same, its long texts are not compared again.
import { getCurrentLanguage } from "../../i18n/index";

interface ListItemSignature {
  /** Stored as `data-version`: never holds a long text or image data. */
  readonly version: string;
  /** The long strings of the item, kept out of the version. */
  readonly refs: readonly string[];
}

/** Strings longer than this are kept out of the version. */
const INLINE_STRING_LIMIT = 256;

const EMPTY_SIGNATURE: ListItemSignature = Object.freeze({ version: "", refs: Object.freeze([]) });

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

/** The item as an entry element last showed it. */
interface RenderKey {
  readonly key: string;
  readonly language: string;
  /** The unchanging record the item was made from, if it names one: while it is the same, so are its long texts. */
  readonly source: unknown;
  readonly id: unknown;
  readonly stamp: unknown;
  readonly content: unknown;
  readonly contentType: unknown;
  readonly description: unknown;
  readonly sortOrder: unknown;
  /** Own entries of the metadata, shallow: values compared as they are, objects by their JSON. */
  readonly metadata: readonly unknown[] | null;
  readonly flags: number;
}

const renderKeys = new WeakMap<Element, RenderKey>();

function flagsOf(record: Record<string, unknown>): number {
  return (
    (record.isCurrent === true ? 1 : 0) |
    (record.isSelected === true ? 2 : 0) |
    (record.isExecuting === true ? 4 : 0) |
    (record.isOnClipboard === true ? 8 : 0)
  );
}

const comparable = (value: unknown) => (value !== null && typeof value === "object" ? JSON.stringify(value) : value);

function metadataEntries(metadata: unknown): unknown[] | null {
  if (metadata === null || typeof metadata !== "object") return null;
  const entries: unknown[] = [];
  for (const name in metadata) {
    if (!Object.hasOwn(metadata, name)) continue;
    entries.push(name, comparable((metadata as Record<string, unknown>)[name]));
  }
  return entries;
}

function sameMetadata(drawn: readonly unknown[] | null, metadata: unknown): boolean {
  if (metadata === null || typeof metadata !== "object") return drawn === null;
  if (drawn === null) return false;
  let at = 0;
  for (const name in metadata) {
    if (!Object.hasOwn(metadata, name)) continue;
    if (drawn[at] !== name || !Object.is(drawn[at + 1], comparable((metadata as Record<string, unknown>)[name]))) return false;
    at += 2;
  }
  return at === drawn.length;
}

/** Marks a freshly rendered entry with its key, its version and what it shows. */
export function stampListEntry(element: HTMLElement, key: string, item: unknown): void {
  element.setAttribute("data-key", key);
  element.setAttribute("data-version", computeListItemSignature(item).version);
  const record = item !== null && typeof item === "object" ? (item as Record<string, unknown>) : {};
  renderKeys.set(element, {
    key,
    language: getCurrentLanguage(),
    source: record.source,
    id: record.id,
    stamp: record.updatedAt ?? record.timestamp,
    content: record.content,
    contentType: record.contentType,
    description: record.description,
    sortOrder: record.sortOrder,
    metadata: metadataEntries(record.metadata),
    flags: flagsOf(record),
  });
}

/** The key an entry was stamped with; none for elements this module did not stamp. */
export function listEntryKey(element: Element): string | undefined {
  return renderKeys.get(element)?.key;
}

/** True when the element still shows the item exactly as it would be drawn now. */
export function entryShowsItem(element: Element, key: string, item: unknown): boolean {
  const drawn = renderKeys.get(element);
  if (drawn === undefined || drawn.key !== key || drawn.language !== getCurrentLanguage()) return false;
  const record = item !== null && typeof item === "object" ? (item as Record<string, unknown>) : {};
  // Two long texts that are one string still compare by their characters
  // (an image's data URL: a millisecond each, at every render).
  const sameSource = drawn.source !== undefined && drawn.source === record.source;
  return (
    drawn.flags === flagsOf(record) &&
    drawn.id === record.id &&
    drawn.stamp === (record.updatedAt ?? record.timestamp) &&
    drawn.contentType === record.contentType &&
    drawn.sortOrder === record.sortOrder &&
    (sameSource ||
      (drawn.content === record.content && drawn.description === record.description && sameMetadata(drawn.metadata, record.metadata)))
  );
}
