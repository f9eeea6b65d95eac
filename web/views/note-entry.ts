// A Note as a list item and as the entry element that shows it.
import { translate } from "../i18n";
import { createElement, createStatusGutter, createStatusMark } from "./elements";
import { createIconElement, ICONS } from "./icons";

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

export function renderNoteEntry(item: NoteListItem): HTMLDivElement {
  const isImage = item.contentType === "image";
  const classes = ["entry-base", "note-entry"];
  if (item.isCurrent) classes.push("selected");
  if (item.isSelected) classes.push("is-selected");
  if (isImage) classes.push("image-entry");

  const entry = createElement("div", {
    className: classes.join(" "),
    id: item.id,
    tabIndex: 0,
    role: "listitem",
    title: translate("actions.copyAndPasteTitle"),
    dataset: {
      action: "write-to-clipboard",
      noteId: item.noteId,
      selectionId: item.id,
      selectionScope: "notes",
      selected: item.isSelected ? "true" : undefined,
    },
  });

  const label = isImage
    ? translate("notes.imageLabel")
    : translate("notes.textLabel", { content: item.content.slice(0, LABEL_PREVIEW_LENGTH) });
  const current = item.isCurrent ? `, ${translate("notes.currentTitle")}` : "";
  entry.setAttribute("aria-label", `${label}${current} - ${translate("notes.navigationHint")}`);
  if (item.isSelected) entry.setAttribute("aria-description", translate("common.selected"));

  if (item.isCurrent) {
    const title = translate("notes.currentTitle");
    const mark = createStatusMark(title, title, createIconElement(ICONS.Clipboard.svg));
    mark.classList.add("entry-status-mark--current");
    entry.append(createStatusGutter([mark], "right"));
  }

  const body = createElement("div", { className: "entry-body" });
  if (isImage) {
    const image = createElement("img");
    image.alt = translate("currentClipboard.imageAlt");
    image.addEventListener(
      "error",
      () => image.replaceWith(createElement("div", {}, translate("currentClipboard.imageLoadFailed"))),
      { once: true },
    );
    image.src = item.content;
    body.append(image);
  } else {
    body.append(createElement("p", { className: "clamp-2-lines" }, item.content.slice(0, TEXT_PREVIEW_LENGTH)));
  }
  entry.append(body);

  return entry;
}
