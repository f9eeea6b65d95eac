import { afterEach, describe, expect, it, vi } from "vitest";
import { applyDomTranslations, cleanupDomTranslations, initDomTranslations, setCurrentLanguage } from "../../i18n";
import * as translateModule from "../../i18n/translate";

afterEach(() => {
  cleanupDomTranslations();
  setCurrentLanguage("en");
  document.body.replaceChildren();
});

function markup(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body.firstElementChild as HTMLElement;
}

const changeLanguage = (language: string) => {
  setCurrentLanguage(language);
  window.dispatchEvent(new CustomEvent("language-changed", { detail: { language } }));
};

describe("applyDomTranslations", () => {
  it("fills text, placeholders of fields only, aria labels and titles", () => {
    markup(`<div>
      <span id="t" data-i18n="navigation.notes">x</span>
      <input id="i" data-i18n-placeholder="search.placeholder">
      <textarea id="a" data-i18n-placeholder="noteForm.contentPlaceholder"></textarea>
      <button id="b" data-i18n-placeholder="search.placeholder" data-i18n-aria="window.minimize" data-i18n-title="window.close"></button>
      <span id="e" data-i18n="">kept</span>
    </div>`);
    applyDomTranslations();
    const $ = (id: string) => document.getElementById(id) as HTMLElement & { placeholder?: string };
    expect($("t").textContent).toBe("Notes");
    expect(($("i") as HTMLInputElement).placeholder).toBe("Search");
    expect(($("a") as HTMLTextAreaElement).placeholder).toBe("Type your note here...");
    expect($("b").hasAttribute("placeholder")).toBe(false);
    expect($("b").getAttribute("aria-label")).toBe("Minimize");
    expect($("b").getAttribute("title")).toBe("Close");
    expect($("e").textContent).toBe("kept");
  });

  it("leaves a subtree root's own text alone and keeps child nodes whose text is already right", () => {
    const root = markup(
      `<section data-i18n="navigation.notes">root<b id="kept" data-i18n="navigation.prompts">Smart <i>Paste</i></b></section>`,
    );
    const italic = root.querySelector("i");
    applyDomTranslations(root);
    expect(root.firstChild?.textContent).toBe("root");
    expect(root.querySelector("i")).toBe(italic);
  });

  it("translates the document once per language change, however often it was initialised", () => {
    markup(`<span id="t" data-i18n="navigation.settings"></span>`);
    const translate = vi.spyOn(translateModule, "translate");
    initDomTranslations();
    initDomTranslations();
    translate.mockClear();
    changeLanguage("pt");
    expect(translate).toHaveBeenCalledTimes(1);
    expect(document.getElementById("t")?.textContent).toBe("Configurações");

    cleanupDomTranslations();
    changeLanguage("es");
    expect(document.getElementById("t")?.textContent).toBe("Configurações");
  });
});
