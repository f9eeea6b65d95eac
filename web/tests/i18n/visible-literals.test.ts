// @vitest-environment node
// Every text the page shows goes through the translation tables: this scans
// the page's sources for a literal text handed to a place the user sees it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const WEB = resolve(__dirname, "..", "..");
const SOURCE_DIRS = ["app", "clipboard", "i18n", "shell", "smart-paste", "stores", "sync", "views"];

// Calls whose text arguments reach a dialog, an entry or the screen reader.
const SHOWING_CALLS = new Set([
  "showError",
  "showFatalError",
  "showErrorDialog",
  "showWarning",
  "showConfirm",
  "requestConfirmation",
  "requestConfirmationWithTitle",
  "announce",
  "setPromptError",
  "setError",
  "alert",
]);
// Element properties and attributes the user sees or hears.
const SHOWN_PROPERTIES = new Set(["textContent", "innerText", "placeholder", "title", "ariaLabel", "alt"]);
const SHOWN_ATTRIBUTES = new Set(["aria-label", "title", "placeholder", "alt"]);
// Result objects whose `error` is shown as the failure's message.
const SHOWN_MEMBERS = new Set(["aria-label", "title", "placeholder", "alt", "ariaLabel", "error"]);
// Names are not translated.
const NAMES = new Set(["Quillory", "Smart Paste"]);

function sourceFiles(dir: string): string[] {
  const found: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (name === "locales" || name === "node_modules") continue;
    if (statSync(path).isDirectory()) found.push(...sourceFiles(path));
    else if (name.endsWith(".ts") && !name.endsWith(".d.ts")) found.push(path);
  }
  return found;
}

/** The literal words of a text expression, or null when it holds none. */
function literalWords(node: ts.Node): string | null {
  let text: string | null = null;
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) text = node.text;
  else if (ts.isTemplateExpression(node)) text = [node.head.text, ...node.templateSpans.map((span) => span.literal.text)].join(" ");
  else if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.PlusToken) {
    text = [literalWords(node.left), literalWords(node.right)].filter((part) => part !== null).join(" ") || null;
  } else if (ts.isConditionalExpression(node) || ts.isParenthesizedExpression(node)) {
    const parts = (ts.isConditionalExpression(node) ? [node.whenTrue, node.whenFalse] : [node.expression]).map(literalWords);
    text = parts.filter((part) => part !== null).join(" ") || null;
  } else if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.QuestionQuestionToken) {
    text = literalWords(node.right);
  }
  if (text === null) return null;
  const trimmed = text.trim();
  // A translation key is looked up elsewhere; a code such as "HTTP 500" has no words.
  if (/^[a-z]+(\.[A-Za-z]+)+$/.test(trimmed) || !/[a-z]{2,}/.test(trimmed) || NAMES.has(trimmed)) return null;
  return trimmed;
}

const calleeName = (call: ts.CallExpression) => {
  const callee = call.expression;
  if (ts.isIdentifier(callee)) return callee.text;
  if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
  return "";
};

function shownLiterals(file: string): string[] {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const found: string[] = [];
  const flag = (node: ts.Node, words: string | null) => {
    if (words === null) return;
    const line = source.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    found.push(`${relative(WEB, file)}:${line}: ${words}`);
  };
  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node)) {
      const name = calleeName(node);
      if (SHOWING_CALLS.has(name)) for (const argument of node.arguments) flag(argument, literalWords(argument));
      if (name === "setAttribute" && node.arguments.length === 2) {
        const [attribute, value] = node.arguments as unknown as [ts.Expression, ts.Expression];
        if (ts.isStringLiteral(attribute) && SHOWN_ATTRIBUTES.has(attribute.text)) flag(value, literalWords(value));
      }
    } else if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.EqualsToken) {
      if (ts.isPropertyAccessExpression(node.left) && SHOWN_PROPERTIES.has(node.left.name.text)) flag(node.right, literalWords(node.right));
    } else if (ts.isPropertyAssignment(node)) {
      const key = ts.isIdentifier(node.name) || ts.isStringLiteral(node.name) ? node.name.text : "";
      if (SHOWN_MEMBERS.has(key)) flag(node.initializer, literalWords(node.initializer));
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

describe("user-visible texts", () => {
  it("come from the translation tables, never from a literal in the code", () => {
    const files = SOURCE_DIRS.flatMap((dir) => sourceFiles(join(WEB, dir)));
    expect(files.length).toBeGreaterThan(50);
    expect(files.flatMap(shownLiterals)).toEqual([]);
  });

  it("catch a literal in each kind of place the user sees it", () => {
    const probe = join(WEB, "tests", "i18n", "visible-literals.fixture.ts");
    expect(shownLiterals(probe).map((hit) => hit.replace(/^[^:]+:\d+: /, ""))).toEqual([
      "Application Error",
      "Could not save",
      "Loading Quillory",
      "1 results found",
      "Sign out failed",
      "Prompt execution failed:",
    ]);
  });
});
