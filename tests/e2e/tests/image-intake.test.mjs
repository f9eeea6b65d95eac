// A large picture copied by another program becomes a Note and comes back
// from it pixel for pixel, semi-transparent pixels included.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { launchReadyApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { decodeRgbaPng, encodeRgbaPng } from "../lib/png.mjs";
import { PEER, XCLIP, putPngOnClipboard, putTextOnClipboard, requireTools, startPeer } from "../lib/x11-peer.mjs";

const execFileP = promisify(execFile);
const WIDTH = 3840;
const HEIGHT = 2160;

// Every alpha from clear to opaque, under colours that differ pixel to pixel.
function translucentPicture(width, height) {
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++, i += 4) {
      rgba[i] = x & 0xff;
      rgba[i + 1] = y & 0xff;
      rgba[i + 2] = (x * 7 + y * 13) & 0xff;
      rgba[i + 3] = (x + 3 * y) & 0xff;
    }
  }
  return rgba;
}

async function clipboardTargets() {
  const { stdout } = await execFileP("xclip", ["-selection", "clipboard", "-t", "TARGETS", "-o"], { timeout: 5000 });
  return stdout.split("\n");
}

async function clipboardPng() {
  const { stdout } = await execFileP("xclip", ["-selection", "clipboard", "-t", "image/png", "-o"], {
    encoding: "buffer",
    maxBuffer: 512 * 1024 * 1024,
    timeout: 20000,
  });
  return stdout;
}

test("a 4K picture copied elsewhere is kept as a Note and copied back with the same pixels", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP, PEER])) return;
  const work = mkdtempSync(join(tmpdir(), "quillory-image-intake-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const pixels = translucentPicture(WIDTH, HEIGHT);
  const file = join(work, "picture.png");
  writeFileSync(file, encodeRgbaPng(WIDTH, HEIGHT, pixels));

  await startPeer(t);
  const app = await launchReadyApp(t);

  await putPngOnClipboard(file);
  await waitFor(
    "the dock to show the picture",
    () => app.page(() => document.querySelector("#quick-add-preview.is-image #quick-add-preview-content img") !== null),
    { timeout: 30000 },
  );
  await app.page(() => document.getElementById("quick-add-submit").click());
  await app.page(() => document.querySelector('#titlebar button[data-view="notes"]').click());
  const noteId = await waitFor("the picture in the Notes list", () =>
    app.page(() => document.querySelector(".note-entry.image-entry[data-note-id]")?.getAttribute("data-note-id") ?? null),
  );
  const stored = await app.page(
    (id) => document.querySelector(`.note-entry[data-note-id="${CSS.escape(id)}"] img`)?.getAttribute("src")?.slice(0, 22),
    noteId,
  );
  assert.equal(stored, "data:image/png;base64,", "the list shows the Note's thumbnail");
  const thumbnail = await app.page(
    (id) => document.querySelector(`.note-entry[data-note-id="${CSS.escape(id)}"] img`).getAttribute("src"),
    noteId,
  );
  const preview = decodeRgbaPng(Buffer.from(thumbnail.slice(thumbnail.indexOf(",") + 1), "base64"));
  assert.deepEqual([preview.width, preview.height], [Math.round((WIDTH * 150) / HEIGHT), 150], "the thumbnail is 150 px high");

  // Something else on the clipboard, so only choosing the Note brings the picture back.
  await putTextOnClipboard("copied later elsewhere");
  await waitFor("the dock to show the later copy", () =>
    app.page(() => document.getElementById("quick-add-preview-content")?.textContent === "copied later elsewhere"),
  );
  await app.page((id) => document.querySelector(`.note-entry[data-note-id="${CSS.escape(id)}"]`).click(), noteId);
  await waitFor("the picture back on the clipboard", async () => (await clipboardTargets()).includes("image/png"), {
    timeout: 30000,
  });

  const back = decodeRgbaPng(await clipboardPng());
  assert.deepEqual([back.width, back.height], [WIDTH, HEIGHT]);
  let differing = 0;
  let first = -1;
  for (let i = 0; i < pixels.length; i++) {
    if (back.rgba[i] !== pixels[i]) {
      differing++;
      if (first < 0) first = i;
    }
  }
  assert.equal(differing, 0, `first difference at pixel ${first >> 2}: ${[...back.rgba.subarray(first & ~3, (first & ~3) + 4)]} for ${[...pixels.subarray(first & ~3, (first & ~3) + 4)]}`);
});
