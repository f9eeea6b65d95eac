// The showing side of "every text from the tables": a dialog body is texts of
// the current language's table, the last one perhaps followed by the marked
// technical detail. A host's or a library's English wording passes only there.
import { expect } from "vitest";
import { getCurrentLanguage, TRANSLATIONS } from "../../i18n";

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function texts(node: unknown, into: string[] = []): string[] {
  for (const value of Object.values(node as Record<string, unknown>)) {
    if (typeof value === "string") into.push(value);
    else if (value !== null && typeof value === "object") texts(value, into);
  }
  return into;
}

function bodyPattern(): RegExp {
  const table = TRANSLATIONS[getCurrentLanguage()];
  const [detailHead] = table.failures.technicalDetail.split("{{detail}}");
  // A placeholder holds a name, a key or a number: one line of words.
  const own = texts(table)
    .filter((text) => text !== table.failures.technicalDetail)
    .map((text) =>
      text
        .split(/\{\{\w+\}\}/)
        .map(escape)
        .join("[^\\n]*?"),
    )
    .join("|");
  return new RegExp(`^(?:${own})(?:\\n\\n(?:${own}))*(?:\\n\\n${escape(detailHead ?? "")}[\\s\\S]+)?$`);
}

/**
 * Fails unless `body` comes from the tables, with at most a marked technical
 * detail at its end. `technical`, the failure's own wording, may appear only
 * in that detail: a placeholder filled with it would pass the pattern.
 */
export function expectShownFromTables(body: string, technical?: string): void {
  expect(bodyPattern().test(body), `not from the ${getCurrentLanguage()} table: ${JSON.stringify(body)}`).toBe(true);
  if (technical === undefined) return;
  const [detailHead] = TRANSLATIONS[getCurrentLanguage()].failures.technicalDetail.split("{{detail}}");
  const marked = body.indexOf(`\n\n${detailHead ?? ""}`);
  const own = marked === -1 ? body : body.slice(0, marked);
  expect(own.includes(technical), `the technical wording outside the marked detail: ${JSON.stringify(body)}`).toBe(false);
}
