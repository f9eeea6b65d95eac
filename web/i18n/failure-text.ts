// What a failure shows the user: a translated text chosen by the kind of
// failure. The technical wording (the host's or a library's, in English) is
// never the message itself; where it helps it follows as a marked detail.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { hostErrorKind } from "../shell/host/host-error";
import { HostCapabilityRequestError } from "../shell/host/host-runtime";
import { getCurrentLanguage, translate } from "./translate";
import { TRANSLATIONS, type Language } from "./translations";

/** `text`, then the technical wording marked as such; just `text` without one. */
export function withTechnicalDetail(text: string, detail: string | null | undefined): string {
  const wording = detail?.trim() ?? "";
  return wording === "" ? text : `${text}\n\n${translate("failures.technicalDetail", { detail: wording })}`;
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function tableTexts(node: unknown, into: string[] = []): string[] {
  for (const value of Object.values(node as Record<string, unknown>)) {
    if (typeof value === "string") into.push(value);
    else if (value !== null && typeof value === "object") tableTexts(value, into);
  }
  return into;
}

const matchers = new Map<Language, RegExp>();

/** Every text of the language's table, its placeholders standing for any words. */
function tableMatcher(language: Language): RegExp {
  let matcher = matchers.get(language);
  if (matcher === undefined) {
    const texts = tableTexts(TRANSLATIONS[language]).map((text) =>
      text
        .split(/\{\{\w+\}\}/)
        .map(escapeRegExp)
        .join("[\\s\\S]*?"),
    );
    matcher = new RegExp(`^(?:${texts.join("|")})$`);
    matchers.set(language, matcher);
  }
  return matcher;
}

/**
 * Whether `text` is a text of the current language's table, perhaps followed
 * by its marked detail (an error a caller already translated or described).
 */
export function isTranslatedText(text: string): boolean {
  const [detailHead] = TRANSLATIONS[getCurrentLanguage()].failures.technicalDetail.split("{{detail}}");
  const marked = text.indexOf(`\n\n${detailHead ?? ""}`);
  return tableMatcher(getCurrentLanguage()).test(marked === -1 ? text : text.slice(0, marked));
}

function kindKey(error: unknown): string | null {
  if (!(error instanceof HostCapabilityRequestError)) return null;
  switch (error.code) {
    case "disposed":
      return "failures.hostClosing";
    case "unavailable":
      return "failures.hostUnavailable";
    case "permission-denied":
      return "failures.permissionDenied";
    default:
      return null;
  }
}

/**
 * The dialog body for a failed action: a text the thrower already translated
 * as it is; otherwise the text of the failure's kind (`fallbackKey` when the
 * kind is not known) with the error's own wording as the detail.
 */
export function describeFailure(error: unknown, fallbackKey: string): string {
  const message = toErrorMessage(error);
  if (isTranslatedText(message)) return message;
  return withTechnicalDetail(translate(kindKey(error) ?? fallbackKey), message);
}

// Why the data file took no write, by the kind the host gave the failure.
const SAVE_CAUSE_KEYS: Readonly<Record<string, string>> = {
  "no-space": "failures.saveCauseNoSpace",
  "read-only": "failures.saveCauseReadOnly",
  "too-large": "failures.saveCauseTooLarge",
  "source-changed": "failures.saveCauseSourceChanged",
  unreadable: "failures.saveCauseUnreadable",
};

/** The text key of why a save failed, when the host said; null when it did not. */
export function saveCauseKey(error: unknown): string | null {
  const kind = hostErrorKind(error);
  return kind === undefined ? null : (SAVE_CAUSE_KEYS[kind] ?? null);
}

/**
 * The alert body for a change that did not reach the data file: why (the
 * host's kind of failure, when it gave one), what it means for the user's
 * data (`messageKey`), and the host's wording as the detail.
 */
export function describeSaveFailure(error: unknown, messageKey: string): string {
  const cause = saveCauseKey(error);
  const text = cause === null ? translate(messageKey) : `${translate(cause)}\n\n${translate(messageKey)}`;
  return withTechnicalDetail(text, error === undefined ? null : toErrorMessage(error));
}
