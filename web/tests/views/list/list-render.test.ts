import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCurrentLanguage, translate } from "../../../i18n/index";
import { uiStateStore } from "../../../stores/ui-state";
import { renderList, setSortableFactory, type RenderListOptions } from "../../../views/list/list-render";
import { computeListItemSignature } from "../../../views/list/list-signature";
import { renderNoteEntry, toNoteListItem, type NoteListItem, type ViewNote } from "../../../views/notes/note-entry";
import { destroyVirtualListsIn, scrollVirtualListToKey } from "../../../views/list/virtual-list";
import { mountViewShell, scrollArea } from "../fixture";

const textNote = (id: string, content = `text ${id}`, extra: Partial<ViewNote> = {}): ViewNote => ({
  id,
  timestamp: 1000 + Number(id.replace(/\D/g, "") || 0),
  content,
  contentType: "text",
  ...extra,
});

const container = () => document.getElementById("notes-content")!;
const list = () => container().querySelector<HTMLElement>(".entries-list")!;
const entries = () => [...list().querySelectorAll<HTMLElement>(".note-entry")];

function render(items: NoteListItem[], extra: Partial<RenderListOptions<NoteListItem>> = {}) {
  const renderItem = vi.fn(renderNoteEntry);
  renderList<NoteListItem>({
    container: container(),
    items,
    renderItem,
    getItemKey: (item) => item.id,
    titleActions: [{ type: "search", label: "Search", icon: "<svg xmlns='http://www.w3.org/2000/svg'></svg>", ariaLabel: "Search entries" }],
    context: "notes",
    ...extra,
  });
  return renderItem;
}

const items = (notes: ViewNote[], selected: string[] = [], current: ViewNote | null = null) =>
  notes.map((note) => toNoteListItem(note, current, selected));

beforeEach(() => {
  mountViewShell();
  uiStateStore.setState({ searchQuery: "" });
});
afterEach(() => {
  destroyVirtualListsIn(document.body);
  setSortableFactory(null);
});

describe("keyed reuse", () => {
  const notes = [textNote("1"), textNote("2"), textNote("3")];

  it("keeps every element for unchanged items and rebuilds only the changed one", () => {
    render(items(notes));
    const before = entries();

    const same = render(items(notes.map((n) => ({ ...n }))));
    expect(same).not.toHaveBeenCalled();
    expect(entries()).toEqual(before);
    entries().forEach((el, i) => expect(el).toBe(before[i]));

    const edited = render(items([notes[0]!, { ...notes[1]!, content: "changed" }, notes[2]!]));
    expect(edited).toHaveBeenCalledTimes(1);
    expect(entries()[0]).toBe(before[0]);
    expect(entries()[1]).not.toBe(before[1]);
    expect(entries()[1]!.textContent).toContain("changed");
    expect(entries()[2]).toBe(before[2]);
  });

  it("reads the texts of an unchanged Note no more once drawn, and those of a Note made anew again", () => {
    render(items(notes));
    let reads = 0;
    const watched = (list: NoteListItem[]) =>
      list.map((item) => {
        const copy = { ...item };
        Object.defineProperty(copy, "content", { get: () => (reads++, item.content), enumerable: true });
        return copy;
      });
    expect(render(watched(items(notes)))).not.toHaveBeenCalled();
    expect(reads).toBe(0);
    // The same texts in Notes made anew: compared, and the entries kept.
    expect(render(watched(items(notes.map((n) => ({ ...n })))))).not.toHaveBeenCalled();
    expect(reads).toBeGreaterThanOrEqual(notes.length);
  });

  it("rebuilds only the entry whose selection or clipboard mark changed", () => {
    render(items(notes));
    const before = entries();
    expect(render(items(notes, ["note-2"]))).toHaveBeenCalledTimes(1);
    expect(entries()[1]).not.toBe(before[1]);
    expect(entries()[1]!.classList.contains("is-selected")).toBe(true);
    expect([entries()[0], entries()[2]]).toEqual([before[0], before[2]]);

    const marked = render(items(notes, ["note-2"], notes[2]!));
    expect(marked).toHaveBeenCalledTimes(1);
    expect(entries()[2]!.classList.contains("selected")).toBe(true);
  });

  it("moves elements on a reorder without rebuilding any, and drops removed ones", () => {
    render(items(notes));
    const [a, b, c] = entries();
    expect(render(items([notes[2]!, notes[0]!, notes[1]!]))).not.toHaveBeenCalled();
    expect(entries()).toEqual([c, a, b]);
    render(items([notes[2]!, notes[1]!]));
    expect(entries()).toEqual([c, b]);
  });

  it("never puts image data into the signature, but an image change still rebuilds", () => {
    const pixels = `data:image/png;base64,${"A".repeat(2_000_000)}`;
    const image: ViewNote = {
      id: "img",
      timestamp: 5,
      content: "data:image/png;base64,thumb" + "B".repeat(5000),
      contentType: "image",
      metadata: { originalImageData: pixels, imageWidth: 10, imageHeight: 10 },
    };
    render(items([image]));
    const first = entries()[0]!;
    expect(first.dataset.version!.length).toBeLessThan(400);
    expect(computeListItemSignature(items([image])[0]).version).not.toContain("AAAA");

    expect(render(items([{ ...image, metadata: { ...image.metadata } }]))).not.toHaveBeenCalled();
    const replaced = `data:image/png;base64,${"C".repeat(2_000_000)}`;
    const changed = render(items([{ ...image, metadata: { ...image.metadata, originalImageData: replaced } }]));
    expect(changed).toHaveBeenCalledTimes(1);
    expect(entries()[0]).not.toBe(first);
  });
});

describe("states of a list", () => {
  it("shows the empty state with its icon and action, and the loading state", () => {
    render([], {
      emptyMessage: "No notes yet.",
      emptyIcon: "<svg xmlns='http://www.w3.org/2000/svg' class='empty'></svg>",
      emptyAction: { label: "Add", onClick: "add-note" },
    });
    const status = container().querySelector('[role="status"]')!;
    expect(status.getAttribute("aria-label")).toBe("No notes yet.");
    expect(status.querySelector(".empty-state-icon svg")).not.toBeNull();
    expect(status.querySelector(".empty-state")!.textContent).toContain("No notes yet.");
    expect(status.querySelector<HTMLButtonElement>("button.empty-action-btn")!.dataset.action).toBe("add-note");

    render([], { isLoading: true, title: "Notes" });
    expect(container().querySelector(".loading-pulse")!.textContent).toBe("Loading...");
    expect(container().querySelector('[role="status"]')!.getAttribute("aria-label")).toBe("Loading Notes");
  });

  it("announces no results with the query as typed and the view's word", () => {
    render(items([textNote("1")]), { searchQuery: "Zebra ", items: [] });
    expect(list().textContent).toBe('No notes found for "Zebra "');
    expect(document.getElementById("search-results-announcement")!.textContent).toBe('No notes found for "Zebra "');
    expect(list().dataset.searchActive).toBe("true");
    expect(list().classList.contains("sortable-list")).toBe(false);
  });

  it("keeps the focused search field through re-renders and leaves search mode cleanly", () => {
    const notes = [textNote("1", "apple"), textNote("2", "apricot")];
    render(items(notes));
    const input = container().querySelector<HTMLInputElement>("input[data-inline-search-input]")!;
    input.focus();
    input.value = "ap";
    uiStateStore.setState({ searchQuery: "ap" });
    render(items(notes), { searchQuery: "ap" });
    expect(container().querySelector("input[data-inline-search-input]")).toBe(input);
    expect(document.activeElement).toBe(input);
    expect(container().querySelector(".list-title-actions")!.classList.contains("search-active")).toBe(true);
    expect(document.getElementById("search-results-announcement")!.textContent).toBe("2 results found");
    // One result reads as one, in the page's language.
    for (const [language, text] of [
      ["en", "1 result found"],
      ["es", "1 resultado encontrado"],
      ["pt", "1 resultado encontrado"],
    ] as const) {
      setCurrentLanguage(language);
      render(items(notes), { searchQuery: "apr" });
      render(items([notes[1]!]), { searchQuery: "apr" });
      expect(document.getElementById("search-results-announcement")!.textContent, language).toBe(text);
    }
    setCurrentLanguage("en");

    input.blur();
    uiStateStore.setState({ searchQuery: "" });
    render(items(notes), { sortable: true, onReorder: () => undefined });
    expect(container().querySelector("input[data-inline-search-input]")).not.toBe(input);
    expect(list().hasAttribute("data-search-active")).toBe(false);
    expect(list().classList.contains("sortable-list")).toBe(true);
  });

  it("attaches drag-and-drop only to plain lists that ask for it", () => {
    const destroy = vi.fn();
    const factory = vi.fn(() => ({ destroy }));
    setSortableFactory(factory);
    const notes = items([textNote("1"), textNote("2")]);
    render(notes, { sortable: true, onReorder: () => undefined });
    render(notes, { sortable: true, onReorder: () => undefined });
    expect(factory).toHaveBeenCalledTimes(1);
    render(notes, { searchQuery: "text" });
    expect(destroy).toHaveBeenCalledTimes(1);
    expect(list().classList.contains("sortable-list")).toBe(false);
  });
});

describe("virtual search results", () => {
  const many = (n: number) => items(Array.from({ length: n }, (_, i) => textNote(String(i), `match ${i}`)));

  beforeEach(() => {
    Object.defineProperty(scrollArea(), "clientHeight", { configurable: true, value: 600 });
  });

  it("stays a plain list at 80 results and virtualises 81", () => {
    render(many(80), { searchQuery: "match" });
    expect(list().hasAttribute("data-virtualized")).toBe(false);
    expect(entries()).toHaveLength(80);

    render(many(81), { searchQuery: "match" });
    expect(list().dataset.virtualized).toBe("true");
    expect(list().querySelectorAll(".list-virtual-spacer")).toHaveLength(2);
    expect(entries().length).toBeLessThan(81);
  });

  it("turns a long sortable plain list into search results and back, with one list and its drag-and-drop let go", () => {
    const destroy = vi.fn();
    const factory = vi.fn(() => ({ destroy }));
    setSortableFactory(factory);
    const all = many(200);
    render(all, { sortable: true, onReorder: () => undefined });
    expect(entries()).toHaveLength(200);

    render(all.slice(0, 150), { searchQuery: "match" });
    expect(destroy).toHaveBeenCalledTimes(1);
    expect(container().querySelectorAll(".entries-list")).toHaveLength(1);
    expect(list().dataset).toMatchObject({ virtualized: "true", searchActive: "true", searchResults: "150" });
    expect(list().classList.contains("sortable-list")).toBe(false);

    render(all, { sortable: true, onReorder: () => undefined });
    expect(container().querySelectorAll(".entries-list")).toHaveLength(1);
    expect(entries()).toHaveLength(200);
    expect(list().hasAttribute("data-search-active")).toBe(false);
    expect(factory).toHaveBeenCalledTimes(2);
  });

  it("renders the window plus overscan with spacers standing in for the rest", () => {
    render(many(100), { searchQuery: "match" });
    const keys = entries().map((el) => el.dataset.key);
    expect(keys).toEqual(Array.from({ length: 14 }, (_, i) => `note-${i}`));
    expect(list().firstElementChild!.classList.contains("list-virtual-spacer-top")).toBe(true);
    expect((list().firstElementChild as HTMLElement).style.height).toBe("0px");
    expect((list().lastElementChild as HTMLElement).style.height).toBe("7900px");
    expect(entries()[13]!.style.marginBottom).toBe("12px");
  });

  it("follows scrolling and brings a key into view", async () => {
    render(many(100), { searchQuery: "match" });
    const area = scrollArea();
    const rect = vi.spyOn(list(), "getBoundingClientRect").mockReturnValue({ top: -2000 } as DOMRect);
    area.scrollTop = 2000;
    area.dispatchEvent(new Event("scroll"));
    await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    const first = entries()[0]!.dataset.key;
    expect(first).toBe(`note-${Math.floor((2000 - 640) / 92)}`);

    area.scrollTo = vi.fn((options: ScrollToOptions) => {
      area.scrollTop = options.top!;
      rect.mockReturnValue({ top: -options.top! } as DOMRect);
    }) as never;
    const found = scrollVirtualListToKey(list(), "note-50");
    expect(found?.dataset.key).toBe("note-50");
    expect(scrollVirtualListToKey(list(), "note-missing")).toBeNull();
  });

  it("reads the list's position once a scroll frame and builds only the entries that come into view", async () => {
    const renderItem = render(many(400), { searchQuery: "match" });
    const area = scrollArea();
    const rect = vi.spyOn(list(), "getBoundingClientRect").mockReturnValue({ top: -2000 } as DOMRect);
    const shown = new Set(entries().map((el) => el.dataset.key));
    renderItem.mockClear();
    rect.mockClear();
    area.scrollTop = 2000;
    area.dispatchEvent(new Event("scroll"));
    await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    expect(rect).toHaveBeenCalledTimes(1);
    const built = renderItem.mock.calls.map(([item]) => (item as NoteListItem).id);
    expect(built.length).toBeGreaterThan(0);
    expect(built.filter((key) => shown.has(key))).toEqual([]);
    expect(entries()[0]!.dataset.key).toBe(`note-${Math.floor((2000 - 640) / 92)}`);
  });

  it("leaves no listeners behind once the search is cleared", async () => {
    const area = scrollArea();
    const added = vi.spyOn(area, "addEventListener");
    const removed = vi.spyOn(area, "removeEventListener");
    render(many(120), { searchQuery: "match" });
    const scrollListener = added.mock.calls.find(([type]) => type === "scroll")![1];
    expect(added.mock.calls.find(([type]) => type === "scroll")![2]).toMatchObject({ passive: true });

    const renderItem = render(many(3));
    expect(removed).toHaveBeenCalledWith("scroll", scrollListener);
    expect(list().hasAttribute("data-virtualized")).toBe(false);
    expect(entries()).toHaveLength(3);
    renderItem.mockClear();
    area.dispatchEvent(new Event("scroll"));
    await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    expect(entries()).toHaveLength(3);
    expect(list().querySelector(".list-virtual-spacer")).toBeNull();
  });

  it.each([
    ["a narrower search", { searchQuery: "match" }],
    ["the cleared search", {}],
  ])("leaves no inline margin on entries that %s reuses", (_name, next) => {
    render(many(100), { searchQuery: "match" });
    const reused = entries().slice(0, 5);
    expect(reused[0]!.style.marginBottom).toBe("12px");
    render(many(5), next);
    entries().forEach((entry, i) => expect(entry).toBe(reused[i]));
    for (const entry of entries()) expect(entry.style.marginBottom, entry.dataset.key).toBe("");
  });

  it("keeps the visible item in place when items are inserted above it", () => {
    const area = scrollArea();
    render(many(100), { searchQuery: "match" });
    vi.spyOn(list(), "getBoundingClientRect").mockReturnValue({ top: -2000 } as DOMRect);
    area.scrollTop = 2000;
    render(many(100), { searchQuery: "match" });
    const anchor = entries()[0]!.dataset.key;
    const inserted = [...items([textNote("900", "match new"), textNote("901", "match new")]), ...many(100)];
    render(inserted, { searchQuery: "match" });
    expect(area.scrollTop).toBe(2000 + 2 * 92);
    expect(entries().map((el) => el.dataset.key)).toContain(anchor);
  });
});

describe("DOM work of a re-render", () => {
  const many = (count: number) => Array.from({ length: count }, (_, i) => textNote(String(i + 1)));
  const searchAction = [
    { type: "search" as const, label: "Search", icon: "<svg xmlns='http://www.w3.org/2000/svg'></svg>", ariaLabel: "Search entries" },
  ];
  const renderSortable = (listItems: NoteListItem[]) =>
    render(listItems, { sortable: true, onReorder: () => undefined, titleActions: searchAction });

  function recording(run: () => void): MutationRecord[] {
    const observer = new MutationObserver(() => undefined);
    observer.observe(container(), { subtree: true, childList: true, attributes: true, characterData: true });
    run();
    const records = observer.takeRecords();
    observer.disconnect();
    return records;
  }
  const added = (records: MutationRecord[]) => records.flatMap((r) => [...r.addedNodes]);
  const removed = (records: MutationRecord[]) => records.flatMap((r) => [...r.removedNodes]);

  it("builds a new list off the document and adds it in one insertion", () => {
    const records = recording(() => renderSortable(items(many(50))));
    const inserts = records.filter((r) => r.type === "childList");
    expect(inserts.every((r) => r.target === container())).toBe(true);
    expect(added(inserts)).toEqual([container().firstElementChild, list()]);
    expect(entries()).toHaveLength(50);
  });

  it("touches nothing when nothing changed, title row and search field included", () => {
    const notes = many(200);
    renderSortable(items(notes, ["note-7"], notes[3]!));
    const records = recording(() =>
      expect(
        renderSortable(
          items(
            notes.map((n) => ({ ...n })),
            ["note-7"],
            notes[3]!,
          ),
        ),
      ).not.toHaveBeenCalled(),
    );
    expect(records).toEqual([]);
  });

  it("replaces exactly the edited entry in place, and removes or moves exactly one", () => {
    const notes = many(200);
    renderSortable(items(notes));
    const before = entries();

    const edited = notes.slice();
    edited[100] = { ...notes[100]!, content: "edited" };
    let records = recording(() => expect(renderSortable(items(edited))).toHaveBeenCalledTimes(1));
    expect(removed(records)).toEqual([before[100]]);
    expect(added(records)).toHaveLength(1);
    expect(entries()[100]!.textContent).toBe("edited");
    expect(entries().filter((el, i) => el !== before[i])).toEqual([entries()[100]]);

    const shown = entries();
    records = recording(() => renderSortable(items(edited.filter((_, i) => i !== 50))));
    expect(removed(records)).toEqual([shown[50]]);
    expect(added(records)).toEqual([]);

    const [first, ...rest] = edited.filter((_, i) => i !== 50);
    const remaining = entries();
    records = recording(() => expect(renderSortable(items([...rest, first!]))).not.toHaveBeenCalled());
    expect(added(records)).toEqual([remaining[0]]);
    expect(entries()).toEqual([...remaining.slice(1), remaining[0]]);
  });

  it("redraws entries in the new language after a language change", () => {
    const notes = many(3);
    render(items(notes));
    const before = entries();
    setCurrentLanguage("es");
    try {
      expect(render(items(notes))).toHaveBeenCalledTimes(3);
      expect(entries()[0]!.title).toBe(translate("actions.copyAndPasteTitle"));
      expect(entries()[0]!.title).not.toBe(before[0]!.title);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("ends in the items' order, reusing every unchanged entry, for any change of keys", () => {
    const key = fc.integer({ min: 0, max: 30 });
    fc.assert(
      fc.property(fc.uniqueArray(key, { maxLength: 30 }), fc.uniqueArray(key, { maxLength: 30 }), fc.uniqueArray(key), (was, now, edited) => {
        mountViewShell();
        const note = (n: number, version: string) => textNote(String(n), `text ${n} ${version}`);
        render(items(was.map((n) => note(n, "a"))), { sortable: true, onReorder: () => undefined });
        const drawn = new Map(entries().map((el) => [el.dataset.key, el]));
        const next = now.map((n) => note(n, edited.includes(n) ? "b" : "a"));
        render(items(next), { sortable: true, onReorder: () => undefined });
        if (next.length === 0) return;
        expect(entries().map((el) => el.dataset.key)).toEqual(now.map((n) => `note-${n}`));
        entries().forEach((el, i) => {
          const kept = was.includes(now[i]!) && !edited.includes(now[i]!);
          expect(el === drawn.get(el.dataset.key)).toBe(kept);
          expect(el.textContent).toBe(next[i]!.content);
        });
      }),
      { numRuns: 200 },
    );
  });
});
