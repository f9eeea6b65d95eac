// A Note as a list item and as the entry element that shows it.
import { getCurrentLanguage, interpolate, translate } from "../../i18n/index";
import { createElement, createStatusGutter, createStatusMark } from "../dom/elements";
import { getScrollContainer } from "../../shell/page/app-scroll";
import { createIconElement, ICONS } from "../dom/icons";
import { setImageSource } from "../dom/image-source";

/** The fields of a Note that the views read. */
export interface ViewNote {
  readonly id: string;
  readonly timestamp: number;
  readonly content: string;
  readonly contentType: "text" | "image";
  readonly metadata?: Readonly<Record<string, unknown>>;
  readonly sortOrder?: number;
}

/** What is on the clipboard now, as far as the views compare it. */
export interface ViewClipboardContent {
  readonly content: string;
  readonly contentType: "text" | "image";
}

export interface NoteListItem {
  id: string;
  /** The Note itself: Notes are never changed in place. */
  source: ViewNote;
  noteId: string;
  content: string;
  contentType: "text" | "image";
  timestamp: number;
  sortOrder?: number;
  isCurrent: boolean;
  isSelected: boolean;
  metadata?: Record<string, unknown> & { hasOriginalImageData: boolean };
}

export const NOTE_KEY_PREFIX = "note-";
const TEXT_PREVIEW_LENGTH = 200;
const LABEL_PREVIEW_LENGTH = 30;

export function toNoteListItem(
  note: ViewNote,
  current: ViewClipboardContent | null | undefined,
  selectedIds: readonly string[] | ReadonlySet<string> = [],
): NoteListItem {
  const id = `${NOTE_KEY_PREFIX}${note.id}`;
  const selected = selectedIds instanceof Set ? selectedIds.has(id) : (selectedIds as readonly string[]).includes(id);
  const item: NoteListItem = {
    id,
    source: note,
    noteId: note.id,
    content: note.content,
    contentType: note.contentType,
    timestamp: note.timestamp,
    isCurrent: current != null && current.contentType === note.contentType && current.content === note.content,
    isSelected: selected,
  };
  if (note.sortOrder !== undefined) item.sortOrder = note.sortOrder;
  if (note.metadata !== undefined) {
    item.metadata = { ...note.metadata, hasOriginalImageData: note.metadata.originalImageData !== undefined };
  }
  return item;
}

/** The texts every entry shows, translated once per language rather than once per entry. */
interface EntryTexts {
  readonly language: string;
  readonly copyAndPasteTitle: string;
  readonly imageLabel: string;
  readonly textLabel: string;
  readonly currentTitle: string;
  readonly navigationHint: string;
  readonly selected: string;
  readonly imageAlt: string;
  /** Entries are cloned from these: cloning one element tree beats building it node by node. */
  readonly textPrototype: HTMLDivElement;
  readonly imagePrototype: HTMLDivElement;
}

let entryTexts: EntryTexts | null = null;

function entryPrototype(title: string, image: boolean, imageAlt: string): HTMLDivElement {
  const entry = createElement("div", {
    className: image ? "entry-base note-entry image-entry" : "entry-base note-entry",
    tabIndex: 0,
    role: "listitem",
    title,
    dataset: { action: "write-to-clipboard", selectionScope: "notes" },
  });
  const body = createElement("div", { className: "entry-body" });
  if (image) {
    const picture = createElement("img");
    picture.alt = imageAlt;
    // A long list holds many thumbnails: only those near the viewport are
    // fetched and decoded, so building entries stays cheap. The entry's
    // height is fixed, so a thumbnail arriving later moves nothing.
    picture.loading = "lazy";
    picture.decoding = "async";
    body.append(picture);
  } else {
    body.append(createElement("p", { className: "clamp-2-lines" }));
  }
  entry.append(body);
  return entry;
}

function textsNow(): EntryTexts {
  const language = getCurrentLanguage();
  if (entryTexts !== null && entryTexts.language === language) return entryTexts;
  const copyAndPasteTitle = translate("actions.copyAndPasteTitle");
  const imageAlt = translate("currentClipboard.imageAlt");
  entryTexts = {
    language,
    copyAndPasteTitle,
    imageLabel: translate("notes.imageLabel"),
    textLabel: translate("notes.textLabel"),
    currentTitle: translate("notes.currentTitle"),
    navigationHint: translate("notes.navigationHint"),
    selected: translate("common.selected"),
    imageAlt,
    textPrototype: entryPrototype(copyAndPasteTitle, false, imageAlt),
    imagePrototype: entryPrototype(copyAndPasteTitle, true, imageAlt),
  };
  return entryTexts;
}

// Handing the engine a picture costs time in proportion to its size (even as
// its bytes, a full-size screenshot costs about 10 ms), paid on the spot even
// for a lazy image. Large sources are therefore attached only once their entry
// comes near the viewport, never while the list is first built; thumbnails
// are small and go in at once.
const DEFERRED_SOURCE_CHARS = 256 * 1024;
const SOURCE_MARGIN = "640px 0px";
const pendingSources = new WeakMap<Element, string>();
let sourceObserver: IntersectionObserver | null = null;
let sourceRoot: Element | null = null;

// Sources come near in groups (a list scrolled, a Note added above them) and
// go in one per task, after the frame that brought them near: no task of the
// page holds several, nor one and the frame's own work.
const arriving: HTMLImageElement[] = [];
let attaching = false;

function attachNextSource(): void {
  const image = arriving.shift();
  if (image === undefined) {
    attaching = false;
    return;
  }
  const source = pendingSources.get(image);
  pendingSources.delete(image);
  if (source !== undefined) setImageSource(image, source);
  setTimeout(attachNextSource, 0);
}

function nearViewport(entries: IntersectionObserverEntry[], observer: IntersectionObserver): void {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    const image = entry.target as HTMLImageElement;
    observer.unobserve(image);
    arriving.push(image);
  }
  if (!attaching && arriving.length > 0) {
    attaching = true;
    setTimeout(attachNextSource, 0);
  }
}

function attachImageSource(image: HTMLImageElement, source: string): void {
  if (source.length <= DEFERRED_SOURCE_CHARS || typeof IntersectionObserver !== "function") {
    image.src = source;
    return;
  }
  // The margin reaches past the scroll area's own edge only when it is the root.
  let root: Element | null = null;
  try {
    root = getScrollContainer();
  } catch {
    // no scroll area (a bare page): the viewport
  }
  if (sourceObserver === null || sourceRoot !== root) {
    sourceRoot = root;
    sourceObserver = new IntersectionObserver(nearViewport, { root, rootMargin: SOURCE_MARGIN });
  }
  pendingSources.set(image, source);
  sourceObserver.observe(image);
}

export function renderNoteEntry(item: NoteListItem): HTMLDivElement {
  const texts = textsNow();
  const isImage = item.contentType === "image";
  const entry = (isImage ? texts.imagePrototype : texts.textPrototype).cloneNode(true) as HTMLDivElement;
  if (item.isCurrent || item.isSelected) {
    const classes = ["entry-base", "note-entry"];
    if (item.isCurrent) classes.push("selected");
    if (item.isSelected) classes.push("is-selected");
    if (isImage) classes.push("image-entry");
    entry.className = classes.join(" ");
  }
  entry.id = item.id;
  entry.setAttribute("data-note-id", item.noteId);
  entry.setAttribute("data-selection-id", item.id);
  if (item.isSelected) entry.setAttribute("data-selected", "true");

  const label = isImage ? texts.imageLabel : interpolate(texts.textLabel, { content: item.content.slice(0, LABEL_PREVIEW_LENGTH) });
  const current = item.isCurrent ? `, ${texts.currentTitle}` : "";
  entry.setAttribute("aria-label", `${label}${current} - ${texts.navigationHint}`);
  if (item.isSelected) entry.setAttribute("aria-description", texts.selected);

  if (item.isCurrent) {
    const mark = createStatusMark(texts.currentTitle, texts.currentTitle, createIconElement(ICONS.Clipboard.svg));
    mark.classList.add("entry-status-mark--current");
    entry.prepend(createStatusGutter([mark], "right"));
  }

  const body = entry.lastElementChild!;
  if (isImage) {
    const image = body.firstElementChild as HTMLImageElement;
    image.addEventListener("error", () => image.replaceWith(createElement("div", {}, translate("currentClipboard.imageLoadFailed"))), {
      once: true,
    });
    attachImageSource(image, item.content);
  } else {
    body.firstElementChild!.textContent = item.content.slice(0, TEXT_PREVIEW_LENGTH);
  }

  return entry;
}
