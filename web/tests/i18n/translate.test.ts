import { afterEach, describe, expect, it, vi } from "vitest";
import {
  detectLanguage,
  getCurrentLanguage,
  initLanguage,
  interpolate,
  lookupTranslation,
  setCurrentLanguage,
  translate,
  TRANSLATIONS,
} from "../../i18n";

afterEach(() => setCurrentLanguage("en"));

describe("translate", () => {
  it.each<[string, string, Record<string, unknown> | undefined, string, boolean]>([
    ["es", "navigation.notes", undefined, "Notas", false],
    ["en", "search.resultsCount", { count: 3 }, "3 results found", false],
    ["en", "search.resultsCount", undefined, "{{count}} results found", false],
    ["en", "settings.theme", undefined, "settings.theme", true],
    ["en", "settings", undefined, "settings", true],
    ["en", "no.such.key", { count: 3 }, "no.such.key", true],
    ["es", "errors.constructor", undefined, "errors.constructor", true],
    ["en", "constructor", undefined, "constructor", true],
    ["en", "errors.toString", undefined, "errors.toString", true],
    ["en", "notes.__proto__", undefined, "notes.__proto__", true],
  ])("in %s, %s with %j gives %j", (language, key, params, text, warns) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    setCurrentLanguage(language);
    expect(translate(key, params)).toBe(text);
    if (warns) expect(warn).toHaveBeenCalledWith(`Translation not found for key: ${key}`);
    else expect(warn).not.toHaveBeenCalled();
  });

  it("falls back to English for a key missing from the current language", () => {
    const es = TRANSLATIONS.es.common as unknown as Record<string, string>;
    const saved = es.close;
    delete es.close;
    try {
      setCurrentLanguage("es");
      expect(translate("common.close")).toBe("Close");
    } finally {
      es.close = saved as string;
    }
  });

  it("finds no text at a namespace or a group", () => {
    expect(lookupTranslation(TRANSLATIONS.en, "settings")).toBeUndefined();
    expect(lookupTranslation(TRANSLATIONS.en, "settings.theme")).toBeUndefined();
    expect(lookupTranslation(TRANSLATIONS.en, "settings.theme.dark.extra")).toBeUndefined();
    expect(lookupTranslation(TRANSLATIONS.en, "settings.theme.dark")).toBe("Dark");
  });
});

describe("interpolate", () => {
  it.each<[string, Record<string, unknown> | undefined, string]>([
    ["{{count}} items", { count: 3 }, "3 items"],
    ["{{count}} items", undefined, "{{count}} items"],
    ["{{count}} items", { count: null }, "null items"],
    ["{{count}} items", { count: undefined }, "{{count}} items"],
    ["{{ count }} items", { count: 3 }, "{{ count }} items"],
    ["{{a}}{{b}}", { a: "{{b}}", b: "x" }, "{{b}}x"],
    ["{{n}} / {{ok}}", { n: 0.5, ok: false }, "0.5 / false"],
    ["{{missing}} {{count}}", { count: 1 }, "{{missing}} 1"],
    ["{{constructor}} {{toString}}", {}, "{{constructor}} {{toString}}"],
    ["{{v}}", { v: "$& $1" }, "$& $1"],
  ])("%j with %j gives %j", (text, params, expected) => {
    expect(interpolate(text, params)).toBe(expected);
  });
});

describe("language", () => {
  it("refuses an unsupported code and keeps the current language", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    setCurrentLanguage("es");
    setCurrentLanguage("fr");
    expect(getCurrentLanguage()).toBe("es");
    expect(document.documentElement.getAttribute("lang")).toBe("es");
    expect(error).toHaveBeenCalledWith("Language not supported: fr");
  });

  it.each<[string | undefined, string]>([
    ["pt-BR", "pt"],
    ["es-419", "es"],
    ["fr-FR", "en"],
    ["ES", "es"],
    ["pt", "pt"],
    ["", "en"],
    [undefined, "en"],
  ])("detects %j as %s", (browser, language) => {
    expect(detectLanguage(browser)).toBe(language);
  });

  it("takes a stored language, and detects one when none is stored", () => {
    const language = vi.spyOn(navigator, "language", "get").mockReturnValue("pt-BR");
    initLanguage("es");
    expect(getCurrentLanguage()).toBe("es");
    initLanguage("");
    expect(getCurrentLanguage()).toBe("pt");
    language.mockRestore();
  });
});
