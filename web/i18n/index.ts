export { SUPPORTED_LANGUAGES, TRANSLATIONS, isSupportedLanguage, type Language, type TranslationTable } from "./translations";
export {
  detectLanguage,
  getCurrentLanguage,
  initLanguage,
  interpolate,
  lookupTranslation,
  setCurrentLanguage,
  translate,
  type TranslationParams,
} from "./translate";
export { describeFailure, describeSaveFailure, isTranslatedText, saveCauseKey, withTechnicalDetail } from "./failure-text";
export { applyDomTranslations, cleanupDomTranslations, initDomTranslations } from "./dom-translations";
