// scripts/check-layers over tiny page trees: a clean stack passes, an upward
// import, a mutual pair, a folder with no floor or a file of shell/ outside its
// rooms fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const checker = join(dirname(fileURLToPath(import.meta.url)), "..", "check-layers");

const STACK = {
  "shell/page/page-events.ts": `export const EVENT = "x";`,
  "shell/host/host.ts": `import { EVENT } from "../page/page-events";\nexport const host = EVENT;`,
  "i18n/index.ts": `import { host } from "../shell/host/host";\nexport const t = host;`,
  "stores/notes.ts": `import { t } from "../i18n";\nexport const notes = t;`,
  "sync/sync.ts": `import type { notes } from "../stores/notes";\nexport type N = typeof notes;`,
  "clipboard/flows.ts": `import { notes } from "../stores/notes";\nexport const flows = notes;`,
  "views/list.ts": `import {\n  flows,\n} from "../clipboard/flows";\nexport const list = flows;`,
  "smart-paste/run.ts": `import { list } from "../views/list";\nexport const run = list;`,
  "app/client.ts": `export const load = () => import("../smart-paste/run");`,
  "main.ts": `import "./app/client";`,
  "tests/any.test.ts": `import { load } from "../app/client";\nvoid load;`,
  "vite.config.ts": `export default {};`,
};

function runOn(files) {
  const root = mkdtempSync(join(tmpdir(), "check-layers-"));
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const run = spawnSync(process.execPath, [checker, root], { encoding: "utf8" });
    return { code: run.status, stderr: run.stderr };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test("a tree whose folders form a stack passes", () => {
  const { code, stderr } = runOn(STACK);
  assert.equal(code, 0, stderr);
});

test("each kind of break fails with the file and the arrow named", () => {
  const cases = [
    ["an upward import", { "shell/host/host.ts": `import { list } from "../../views/list";\nexport const host = list;` },
      /shell\/host\/host\.ts imports \.\.\/\.\.\/views\/list: shell\/ must not import views\//],
    ["an upward type-only import", { "stores/notes.ts": `import type { N } from "../sync/sync";\nexport const notes = 1 as unknown as N;` },
      /stores\/ must not import sync\/ \(the two folders import each other\)/],
    ["the forbidden direction on a shared floor", { "i18n/index.ts": `import { notes } from "../stores/notes";\nexport const t = notes;` },
      /i18n\/ must not import stores\//],
    ["views importing smart-paste", { "views/list.ts": `export const list = () => import("../smart-paste/run");` },
      /views\/ must not import smart-paste\//],
    ["a page file importing a test", { "views/list.ts": `import "../tests/any.test";\nexport const list = 1;` },
      /imports \.\.\/tests\/any\.test from tests\//],
    ["a folder with no floor", { "widgets/w.ts": `export const w = 1;` }, /folder widgets\/ has no floor/],
    ["an import of no file", { "views/list.ts": `import { gone } from "./gone";\nexport const list = gone;` },
      /imports \.\/gone, which is no file/],
    ["a file at the top of shell/", { "shell/loose.ts": `export const loose = 1;` }, /shell\/loose\.ts: shell\/ keeps its files in its rooms/],
    ["a room of shell/ not listed", { "shell/misc/m.ts": `export const m = 1;` }, /shell\/misc\/m\.ts: misc\/ is no room of shell\//],
  ];
  for (const [name, change, message] of cases) {
    const { code, stderr } = runOn({ ...STACK, ...change });
    assert.equal(code, 1, `${name}: expected a failure`);
    assert.match(stderr, message, name);
  }
});

test("imports named only in comments are not arrows", () => {
  const { code, stderr } = runOn({
    ...STACK,
    "shell/host/host.ts": `// import { list } from "../../views/list";\n/* import("../app/client") */\nexport const host = "see https://example.com";`,
  });
  assert.equal(code, 0, stderr);
});
