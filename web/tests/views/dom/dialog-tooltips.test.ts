import { afterEach, describe, expect, it } from "vitest";
import { watchDialogTooltips } from "../../../views/dom/dialog-tooltips";

/** The page's scroll area as the engine lays it out: 600 px high, `scrollHeight` of content, scrolled to `top`. */
function scrollArea({ top, scrollHeight }: { top: number; scrollHeight: number }) {
  const area = document.querySelector<HTMLElement>(".app-scroll")!;
  const scrolls: { top: number; behavior: ScrollBehavior | undefined; room: string | null }[] = [];
  const room = () =>
    area.lastElementChild?.getAttribute("aria-hidden") === "true" ? (area.lastElementChild as HTMLElement).style.height : null;
  Object.defineProperty(area, "clientHeight", { configurable: true, get: () => 600 });
  Object.defineProperty(area, "scrollHeight", { configurable: true, get: () => scrollHeight });
  Object.defineProperty(area, "scrollTop", { configurable: true, get: () => top });
  area.scrollTo = ((options: ScrollToOptions) =>
    void scrolls.push({ top: options.top ?? 0, behavior: options.behavior, room: room() })) as typeof area.scrollTo;
  return { area, scrolls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
let stop: () => void = () => undefined;
afterEach(() => stop());

describe("tooltips while a menu or dialog is open", () => {
  it("are held back over the whole page, also for entries rendered meanwhile, and come back on close", async () => {
    document.body.innerHTML = `
      <div class="app-scroll"><div class="entry" title="Copy to clipboard, hide app and paste into previous window"></div></div>
      <dialog id="menu"><button title="Copy without pasting">Copy only</button></dialog>`;
    const { area: scroller, scrolls } = scrollArea({ top: 0, scrollHeight: 2000 });
    stop = watchDialogTooltips();
    const entry = document.querySelector(".entry")!;
    const menu = document.getElementById("menu") as HTMLDialogElement;
    expect(entry.getAttribute("title")).toBe("Copy to clipboard, hide app and paste into previous window");

    menu.showModal();
    await settle();
    expect(document.querySelectorAll("[title]")).toHaveLength(0);
    // The view is made to look under the pointer again.
    expect(scrolls).toEqual([
      { top: 1, behavior: "instant", room: null },
      { top: 0, behavior: "instant", room: null },
    ]);
    const rendered = document.createElement("div");
    rendered.title = "Generate result and copy to clipboard";
    scroller.append(rendered);
    await settle();
    expect(rendered.hasAttribute("title")).toBe(false);

    menu.close();
    await settle();
    expect(entry.getAttribute("title")).toBe("Copy to clipboard, hide app and paste into previous window");
    expect(menu.querySelector("button")!.getAttribute("title")).toBe("Copy without pasting");
    expect(rendered.getAttribute("title")).toBe("Generate result and copy to clipboard");
    expect(document.querySelectorAll("[data-held-title]")).toHaveLength(0);
  });

  // A long list scrolled down, and lists too short to scroll at all (1 or 4 Notes).
  it.each([
    ["scrolled down", 300, 2000, [299, 300], null],
    ["too short to scroll", 0, 600, [1, 0], "601px"],
    ["shorter than the window", 0, 200, [1, 0], "601px"],
  ])("%s: the view is scrolled a pixel and back at once, given room where it has none", async (_case, top, scrollHeight, tops, room) => {
    document.body.innerHTML = `<div class="app-scroll"><div class="entry" title="Paste"></div></div><dialog id="menu"></dialog>`;
    const { area, scrolls } = scrollArea({ top, scrollHeight });
    stop = watchDialogTooltips();
    (document.getElementById("menu") as HTMLDialogElement).showModal();
    await settle();
    expect(scrolls).toEqual(tops.map((at) => ({ top: at, behavior: "instant", room })));
    expect(area.children).toHaveLength(1);
  });
});
