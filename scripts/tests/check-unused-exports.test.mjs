// scripts/check-unused-exports over tiny page trees: exports another file
// names (by import or dynamic import) pass; one only its own file uses, or
// one nothing uses, fails and is named.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const checker = join(dirname(fileURLToPath(import.meta.url)), "..", "check-unused-exports");

const USED = {
  "shell/a.ts": `export const A = 1;\nexport interface Shape { a: number }\nexport async function load() {}\nconst b = 2;\nexport { b };`,
  "views/b.ts": `import { A, type Shape } from "../shell/a";\nexport const B: Shape = { a: A };`,
  "tests/b.test.ts": `const { B, b } = await import("../views/b");\nconst { load } = await import("../shell/a");\nvoid [B, b, load];`,
  "main.ts": `export const ENTRY = 1;`,
  "node_modules/x/index.ts": `export const NEVER_READ = 1;`,
};

// `beside` is laid out relative to the page folder (e.g. "../tests/e2e/...").
function runOn(files, beside = {}) {
  const root = mkdtempSync(join(tmpdir(), "check-unused-exports-"));
  try {
    const web = join(root, "web");
    for (const [path, text] of Object.entries({ ...files, ...beside })) {
      mkdirSync(dirname(join(web, path)), { recursive: true });
      writeFileSync(join(web, path), text);
    }
    const run = spawnSync(process.execPath, [checker, web], { encoding: "utf8" });
    return { code: run.status, stderr: run.stderr };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test("passes when every export is named by another file; entry points and node_modules are not read", () => {
  assert.equal(runOn(USED).code, 0);
});

test("counts a name the end-to-end tests beside web/ bundle into the page as used", () => {
  const page = { ...USED, "shell/c.ts": `export const bundled = 1;` };
  const e2e = { "../tests/e2e/tests/x.test.mjs": `bundlePageModules(\`import { bundled } from "./shell/c";\`);` };
  assert.equal(runOn(page).code, 1);
  assert.equal(runOn(page, e2e).code, 0);
});

for (const [name, file, text, reported] of [
  ["an export only its own file uses", "shell/c.ts", `export const helper = () => 1;\nexport const C = helper();`, "shell/c.ts: helper (used in its own file only)"],
  ["an export nothing uses", "shell/c.ts", `export type Unread = string;\nexport const C = 1;`, "shell/c.ts: Unread"],
  ["a name in an export list nothing uses", "shell/c.ts", `const hidden = 1;\nexport const C = hidden;\nexport { hidden as shown };`, "shell/c.ts: shown"],
]) {
  test(`fails on ${name}`, () => {
    const run = runOn({ ...USED, [file]: text, "views/uses-c.ts": `import { C } from "../shell/c";\nvoid C;` });
    assert.equal(run.code, 1);
    assert.match(run.stderr, new RegExp(reported.replace(/[()]/g, "\\$&")));
  });
}
