// The dock under the lists keeps one height whatever the clipboard holds: its
// height is a property of the whole view, and a change of it on every copy had
// the engine restyle and lay out everything again, keeping memory each time.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { launchReadyApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { png } from "../lib/figures.mjs";
import { XCLIP, putPngOnClipboard, putTextOnClipboard, requireTools } from "../lib/x11-peer.mjs";

const VIEWS = ["prompts", "notes"];

// The height of the dock in each view, once `shown` holds in the view's preview.
async function dockHeights(app, shown) {
  const heights = {};
  for (const view of VIEWS) {
    await app.page((name) => document.querySelector(`#titlebar button[data-view="${name}"]`).click(), view);
    heights[view] = await waitFor(`the ${view} dock to show the clipboard`, () =>
      app.page(
        (name, { kind, text }) => {
          const preview = document.getElementById(name === "notes" ? "quick-add-preview" : "quick-prompt-preview");
          if (preview === null || !preview.classList.contains(`is-${kind}`)) return null;
          const content = preview.querySelector(".current-clipboard-preview-content");
          if (kind === "text" && !content.textContent.startsWith(text)) return null;
          if (kind === "image" && !(content.querySelector("img")?.naturalWidth > 0)) return null;
          return document.querySelector(".app-dock").getBoundingClientRect().height;
        },
        view,
        shown,
      ),
    );
  }
  return heights;
}

test("the dock keeps its height for a picture, one line and many lines", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP])) return;
  const work = mkdtempSync(join(tmpdir(), "quillory-dock-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const picture = join(work, "picture.png");
  writeFileSync(picture, png(640, 360));
  const app = await launchReadyApp(t);

  const cases = [
    ["one line", () => putTextOnClipboard("one short line"), { kind: "text", text: "one short line" }],
    ["a picture", () => putPngOnClipboard(picture), { kind: "image" }],
    ["many lines", () => putTextOnClipboard("first of many lines\n".repeat(40)), { kind: "text", text: "first of many lines" }],
  ];
  const seen = {};
  for (const [name, copy, shown] of cases) {
    await copy();
    seen[name] = await dockHeights(app, shown);
  }
  for (const view of VIEWS) {
    const heights = Object.entries(seen).map(([name, byView]) => `${name}: ${byView[view]}`);
    assert.equal(new Set(Object.values(seen).map((byView) => byView[view])).size, 1, `${view} dock: ${heights.join(", ")}`);
  }
});
