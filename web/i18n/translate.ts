// The page's one translation service: the current language and key lookup.
import { isSupportedLanguage, TRANSLATIONS, type Language } from "./translations";

export type TranslationParams = Readonly<Record<string, unknown>>;

let currentLanguage: Language = "en";

export const getCurrentLanguage = (): Language => currentLanguage;

// Own properties only: "errors.constructor" must not find Object.prototype.
const ownValue = (node: unknown, name: string): unknown =>
  node !== null && typeof node === "object" && Object.hasOwn(node, name) ? (node as Record<string, unknown>)[name] : undefined;

/** The text at a dotted key; a namespace or group is no text. */
export function lookupTranslation(table: unknown, key: string): string | undefined {
  let node: unknown = table;
  for (const segment of key.split(".")) {
    if (node === null || typeof node !== "object") return undefined;
    node = ownValue(node, segment);
  }
  return typeof node === "string" ? node : undefined;
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;

/** One pass: replaced values are never scanned again; unknown names stay. */
export function interpolate(text: string, params?: TranslationParams | null): string {
  if (params === undefined || params === null) return text;
  return text.replace(PLACEHOLDER, (placeholder, name: string) => {
    const value = ownValue(params, name);
    // A parameter given as undefined counts as absent.
    return value === undefined ? placeholder : String(value);
  });
}

export function translate(key: string, params?: TranslationParams | null): string {
  const own = lookupTranslation(TRANSLATIONS[currentLanguage], key);
  if (own !== undefined) return interpolate(own, params);
  if (currentLanguage !== "en") {
    const english = lookupTranslation(TRANSLATIONS.en, key);
    if (english !== undefined) return interpolate(english, params);
  }
  console.warn(`Translation not found for key: ${key}`);
  return key;
}

export function setCurrentLanguage(code: string): void {
  if (!isSupportedLanguage(code)) {
    console.error(`Language not supported: ${code}`);
    return;
  }
  currentLanguage = code;
  if (typeof document !== "undefined") document.documentElement.setAttribute("lang", code);
}

export function detectLanguage(browserLanguage: string | undefined = globalThis.navigator?.language): Language {
  const wanted = (browserLanguage ?? "").toLowerCase();
  if (isSupportedLanguage(wanted)) return wanted;
  const base = wanted.split("-")[0];
  return isSupportedLanguage(base) ? base : "en";
}

export function initLanguage(code?: string | null): void {
  setCurrentLanguage(typeof code === "string" && code !== "" ? code : detectLanguage());
}
