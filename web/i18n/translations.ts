import { en, type TranslationTable } from "./locales/en";
import { es } from "./locales/es";
import { pt } from "./locales/pt";

export const SUPPORTED_LANGUAGES = ["en", "es", "pt"] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export type { TranslationTable };

export const TRANSLATIONS: Readonly<Record<Language, TranslationTable>> = Object.freeze({ en, es, pt });

export function isSupportedLanguage(code: unknown): code is Language {
  return typeof code === "string" && (SUPPORTED_LANGUAGES as readonly string[]).includes(code);
}
