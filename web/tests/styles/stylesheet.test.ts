// Static checks on the hand-written stylesheet: the two dark blocks agree,
// colours come from tokens, hover looks stay behind the hover media query,
// and every token a rule reads is declared.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import postcss, { type AtRule, type Declaration, type Root, type Rule } from "postcss";
import { describe, expect, it } from "vitest";

const STYLES = resolve(__dirname, "..", "..", "styles");
const files = readdirSync(STYLES).filter((name) => name.endsWith(".css"));
const sheets = new Map<string, Root>(files.map((name) => [name, postcss.parse(readFileSync(join(STYLES, name), "utf8"), { from: name })]));

function atRuleAncestors(node: postcss.Node): AtRule[] {
  const out: AtRule[] = [];
  for (let p = node.parent; p !== undefined && p.type !== "root"; p = p.parent as postcss.Container) {
    if (p.type === "atrule") out.push(p as AtRule);
  }
  return out;
}

const ruleOf = (decl: Declaration): Rule | null => (decl.parent?.type === "rule" ? (decl.parent as Rule) : null);

function declarations(rule: Rule): Array<[string, string]> {
  return rule.nodes.filter((n): n is Declaration => n.type === "decl").map((d) => [d.prop, d.value]);
}

/** The one rule of `selector` (under `mediaParams`), or of those the one that declares `holding`. */
function topRule(root: Root, selector: string, mediaParams: string | null, holding?: string): Rule {
  const found: Rule[] = [];
  root.walkRules((rule) => {
    const media = atRuleAncestors(rule).find((a) => a.name === "media");
    if (rule.selector !== selector || (media?.params ?? null) !== mediaParams) return;
    if (holding === undefined || declarations(rule).some(([prop]) => prop === holding)) found.push(rule);
  });
  expect(found, `${selector} in ${mediaParams ?? "no media"}`).toHaveLength(1);
  return found[0]!;
}

// Hex, functional and named colours in a value; custom property names and
// url() payloads (mask shapes) are not colours.
const NAMED = /\b(white|black|red|green|blue|gray|grey|orange|yellow|purple|pink|silver|navy|teal)\b/i;
function colourLiteral(value: string): string | null {
  const cleaned = value.replace(/url\([^)]*\)/g, "url()").replace(/--[\w-]+/g, "");
  const match = /#[0-9a-f]{3,8}\b/i.exec(cleaned) ?? /\b(rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(/i.exec(cleaned) ?? NAMED.exec(cleaned);
  return match ? match[0] : null;
}

// The places a literal colour is part of the design: the sign-in provider
// buttons keep their brands' colours and the active title-bar tab is white.
const LITERAL_EXCEPTIONS = [/\.oauth-button/, /\.titlebar-tab\.active/];

describe("stylesheet", () => {
  const tokens = sheets.get("tokens.css")!;

  it("declares the dark theme twice with identical content, changing only semantic colours", () => {
    const underPreference = topRule(tokens, ':root:not([data-theme="light"]) body', "(prefers-color-scheme: dark)");
    const forced = topRule(tokens, '[data-theme="dark"] body', null);
    expect(declarations(forced)).toEqual(declarations(underPreference));

    const light = topRule(tokens, "body", null, "--bg-primary");
    const lightNames = new Set(declarations(light).map(([prop]) => prop));
    const darkNames = declarations(forced)
      .map(([prop]) => prop)
      .filter((p) => p.startsWith("--"));
    expect(darkNames.filter((p) => !lightNames.has(p))).toEqual([]);
    expect(darkNames.filter((p) => /^--(color-|space-|font-|z-|duration-|ease-)/.test(p))).toEqual([]);
    expect(darkNames).toEqual(expect.arrayContaining(["--bg-primary", "--text-primary", "--accent-primary", "--backdrop-color"]));
  });

  it("derives outlines, shadows and dark accent text from the theme colours", () => {
    const derived = Object.fromEntries(declarations(topRule(tokens, "body", null, "--box-shadow-pressed")));
    expect(derived["--color-primary"]).toBe("var(--text-primary)");
    expect(derived["--box-shadow-card"]).toContain("var(--color-primary)");
    const dark = Object.fromEntries(declarations(topRule(tokens, '[data-theme="dark"] body', null)));
    expect(dark["--accent-text"]).toBe("color-mix(in srgb, var(--accent-primary) 70%, white)");
  });

  // WebKitGTK restyles the root for every modal dialog and keeps memory for
  // each rebuild of the custom properties declared on it.
  it("declares no custom property on the root element", () => {
    const onRoot: string[] = [];
    for (const sheet of sheets.values()) {
      sheet.walkDecls(/^--/, (decl) => {
        const rule = ruleOf(decl);
        if (rule === null) return;
        // A selector whose subject (its last compound) is the root, or the element carrying the theme.
        const subjects = rule.selectors.map(
          (selector) =>
            selector
              .trim()
              .split(/\s*[\s>+~]\s*/)
              .pop() ?? "",
        );
        if (subjects.some((subject) => /^(:root|html|\[data-theme)/.test(subject))) onRoot.push(`${rule.selector} ${decl.prop}`);
      });
    }
    expect(onRoot).toEqual([]);
  });

  it.each([
    ["#fff", "#fff"],
    ["2px solid #c04a00", "#c04a00"],
    ["rgba(0, 0, 0, .15)", "rgba("],
    ["oklch(.5 .1 20)", "oklch("],
    ["color-mix(in srgb, var(--accent-primary) 70%, white)", "white"],
    ["var(--color-red-500)", null],
    ["2px solid var(--color-primary)", null],
    ["color-mix(in srgb, var(--bg-secondary) 85%, transparent)", null],
    ["url(\"data:image/svg+xml,%3Csvg stroke='%23000'%3E\") center", null],
  ])("the colour detector reads %s as %s", (value, expected) => {
    expect(colourLiteral(value)).toBe(expected);
  });

  it("uses no colour literal outside token declarations except the brand buttons and the active tab", () => {
    const offenders: string[] = [];
    for (const [name, root] of sheets) {
      root.walkDecls((decl) => {
        const literal = colourLiteral(decl.value);
        if (literal === null) return;
        const selector = ruleOf(decl)?.selector ?? "";
        if (name === "tokens.css" && decl.prop.startsWith("--")) return;
        if (LITERAL_EXCEPTIONS.some((re) => re.test(selector))) return;
        offenders.push(`${name}: ${selector} { ${decl.prop}: ${decl.value} }`);
      });
    }
    expect(offenders).toEqual([]);
  });

  it("keeps every hover look behind (hover: hover) and (pointer: fine)", () => {
    const outside: string[] = [];
    let hoverRules = 0;
    for (const [name, root] of sheets) {
      root.walkRules((rule) => {
        if (!rule.selector.includes(":hover")) return;
        hoverRules += 1;
        const guarded = atRuleAncestors(rule).some(
          (a) => a.name === "media" && a.params.replace(/\s+/g, " ") === "(hover: hover) and (pointer: fine)",
        );
        if (!guarded) outside.push(`${name}: ${rule.selector}`);
      });
    }
    expect(hoverRules).toBeGreaterThan(0);
    expect(outside).toEqual([]);
  });

  it("reads only declared tokens (a fallback covers the ones the page writes at run time)", () => {
    const declared = new Set<string>();
    const read: Array<[string, string]> = [];
    for (const [name, root] of sheets) {
      root.walkDecls((decl) => {
        if (decl.prop.startsWith("--")) declared.add(decl.prop);
        for (const m of decl.value.matchAll(/var\((--[\w-]+)\s*(,)?/g)) if (m[2] === undefined) read.push([name, m[1]!]);
      });
    }
    expect(read.filter(([, token]) => !declared.has(token))).toEqual([]);
  });

  it("sets no style through markup: the page's stylesheet is linked, never inline", () => {
    const html = readFileSync(resolve(STYLES, "..", "index.html"), "utf8");
    expect(html).toContain('<link rel="stylesheet" href="/styles/app.css" />');
    expect(html).not.toMatch(/<style|style="/);
  });
});
