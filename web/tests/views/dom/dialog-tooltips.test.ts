import { afterEach, describe, expect, it } from "vitest";
import { watchDialogTooltips } from "../../../views/dom/dialog-tooltips";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
let stop: () => void = () => undefined;
afterEach(() => stop());

describe("tooltips while a menu or dialog is open", () => {
  it("are held back over the whole page, also for entries rendered meanwhile, and come back on close", async () => {
    document.body.innerHTML = `
      <div class="app-scroll"><div class="entry" title="Copy to clipboard, hide app and paste into previous window"></div></div>
      <dialog id="menu"><button title="Copy without pasting">Copy only</button></dialog>`;
    const scroller = document.querySelector<HTMLElement>(".app-scroll")!;
    const scrolls: number[] = [];
    Object.defineProperty(scroller, "scrollTop", {
      configurable: true,
      get: () => scrolls.at(-1) ?? 0,
      set: (value: number) => void scrolls.push(value),
    });
    stop = watchDialogTooltips();
    const entry = document.querySelector(".entry")!;
    const menu = document.getElementById("menu") as HTMLDialogElement;
    expect(entry.getAttribute("title")).toBe("Copy to clipboard, hide app and paste into previous window");

    menu.showModal();
    await settle();
    expect(document.querySelectorAll("[title]")).toHaveLength(0);
    // The view is made to look under the pointer again.
    expect(scrolls).toEqual([1, 0]);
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
});
