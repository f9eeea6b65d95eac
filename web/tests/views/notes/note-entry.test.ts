import { describe, expect, it } from "vitest";
import { createElement } from "../../../views/dom/elements";
import { createIconElement, ICONS, renderIcon } from "../../../views/dom/icons";
import { renderNoteEntry, toNoteListItem, type ViewNote } from "../../../views/notes/note-entry";

const text = (content: string): ViewNote => ({ id: "n1", timestamp: 1, content, contentType: "text" });
const image = (content: string, metadata?: Record<string, unknown>): ViewNote => ({
  id: "i1",
  timestamp: 2,
  content,
  contentType: "image",
  ...(metadata ? { metadata } : {}),
});

describe("Note entries", () => {
  it("marks the Note that is on the clipboard", () => {
    const entry = renderNoteEntry(toNoteListItem(text("hello"), { content: "hello", contentType: "text" }));
    expect(entry.classList.contains("selected")).toBe(true);
    expect(entry.getAttribute("aria-label")).toBe("Note: hello, Currently in clipboard - Tab to navigate, Enter to copy and paste");
    const mark = entry.querySelector(".entry-status-gutter--right .entry-status-mark--current")!;
    expect(mark.getAttribute("aria-label")).toBe("Currently in clipboard");
    expect(mark.querySelector(".entry-status-watermark svg")).not.toBeNull();

    const other = renderNoteEntry(toNoteListItem(text("hello"), { content: "hello", contentType: "image" }));
    expect(other.classList.contains("selected")).toBe(false);
    expect(other.querySelector(".entry-status-gutter")).toBeNull();
  });

  it("compares image Notes by their data URL", () => {
    const note = image("data:image/png;base64,AAA", { originalImageData: "data:image/png;base64,FULL" });
    expect(toNoteListItem(note, { content: "data:image/png;base64,AAA", contentType: "image" }).isCurrent).toBe(true);
    expect(toNoteListItem(note, { content: "data:image/png;base64,AAB", contentType: "image" }).isCurrent).toBe(false);
    const item = toNoteListItem(note, null);
    expect(item.metadata).toMatchObject({ hasOriginalImageData: true });
    expect(note.metadata).not.toHaveProperty("hasOriginalImageData");
  });

  it("shows 200 characters of a long text and puts 30 in its label", () => {
    const long = "x".repeat(100) + "y".repeat(400);
    const entry = renderNoteEntry(toNoteListItem(text(long), null));
    expect(entry.querySelector("p.clamp-2-lines")!.textContent).toBe(long.slice(0, 200));
    expect(entry.getAttribute("aria-label")).toBe(`Note: ${"x".repeat(30)} - Tab to navigate, Enter to copy and paste`);
  });

  it("shows markup in a Note as text", () => {
    const markup = "<img src=x onerror=alert(1)>";
    const entry = renderNoteEntry(toNoteListItem(text(markup), null));
    expect(entry.querySelector("img")).toBeNull();
    expect(entry.querySelector("p")!.textContent).toBe(markup);
  });

  it("carries the data attributes of the entry and its selection", () => {
    const entry = renderNoteEntry(toNoteListItem(text("a"), null, ["note-n1"]));
    expect(entry.id).toBe("note-n1");
    expect(entry.tabIndex).toBe(0);
    expect(entry.className).toBe("entry-base note-entry is-selected");
    expect({ ...entry.dataset }).toEqual({
      action: "write-to-clipboard",
      noteId: "n1",
      selectionId: "note-n1",
      selectionScope: "notes",
      selected: "true",
    });
    expect(entry.getAttribute("aria-description")).toBe("Selected");
  });

  it("replaces a broken image with the failure text", () => {
    const entry = renderNoteEntry(toNoteListItem(image("data:image/png;base64,broken"), null));
    expect(entry.classList.contains("image-entry")).toBe(true);
    const img = entry.querySelector("img")!;
    expect(img.alt).toBe("Image on the clipboard");
    img.dispatchEvent(new Event("error"));
    expect(entry.querySelector("img")).toBeNull();
    expect(entry.querySelector(".entry-body")!.textContent).toBe("Couldn't load the clipboard image");
  });
});

describe("elements and icons", () => {
  it("skips absent children and sets a tab index of 0", () => {
    const el = createElement("div", { tabIndex: 0, dataset: { a: "1", b: undefined } }, false, null, undefined, "t");
    expect(el.getAttribute("tabindex")).toBe("0");
    expect(el.childNodes).toHaveLength(1);
    expect({ ...el.dataset }).toEqual({ a: "1" });
  });

  it.each([
    [
      { title: 'A "b" <c> & d' },
      ['role="img"', 'aria-label="A &quot;b&quot; &lt;c&gt; &amp; d"', '<title>A "b" &lt;c&gt; &amp; d</title>'],
      ["aria-hidden"],
    ],
    [{}, ['aria-hidden="true"'], ["role=", "<title>"]],
    [{ ariaHidden: false }, [], ["aria-hidden", "role=", "<title>"]],
  ])("renders icon markup for %j", (options, present, absent) => {
    const svg = renderIcon("Search", { size: 36, className: "x", ...options });
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="36" height="36" viewBox="0 0 24 24" class="x"/);
    for (const text of present) expect(svg).toContain(text);
    for (const text of absent) expect(svg).not.toContain(text);
    if ("title" in options) expect(svg.indexOf("<title>")).toBeLessThan(svg.indexOf("<g"));
  });

  it("has all 23 icons and parses only SVG markup", () => {
    expect(Object.keys(ICONS)).toHaveLength(23);
    expect(ICONS.Clipboard.body).toBe(ICONS.ClipboardPaste.body);
    expect(ICONS.Sparkles.body).toBe(ICONS.Zap.body);
    expect(createIconElement(`  ${ICONS.Add.svg}\n`).localName).toBe("svg");
    expect(() => createIconElement("<div>no</div>")).toThrow("Invalid SVG string provided to createIconElement");
  });
});
