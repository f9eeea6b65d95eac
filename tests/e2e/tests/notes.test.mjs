// Notes in the real app: cloud timestamps parsed in WebKit exactly as in the
// unit tests, and text copied by another program saved from the dock into the
// store file.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const TIMESTAMP_MODULES = `
  import { parseCloudTimestamp } from "./stores/cloud-timestamps";
  import { CLOUD_TIMESTAMP_CASES } from "./tests/stores/cloud-timestamp-cases";
  window.__e2eTimestamps = CLOUD_TIMESTAMP_CASES.map(({ input, nanos }) => {
    const parsed = parseCloudTimestamp(input);
    return { input: String(input), expected: nanos, actual: parsed === null ? null : parsed.toString() };
  });
`;

test("cloud timestamps parse to the same nanoseconds in WebKit", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await app.driver.executeScript(await bundlePageModules(TIMESTAMP_MODULES));
  const rows = await app.page(() => window.__e2eTimestamps);
  assert.ok(rows.length > 10);
  for (const row of rows) assert.equal(row.actual, row.expected, row.input);
});

function putTextOnClipboard(text) {
  return new Promise((resolve, reject) => {
    const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.once("error", reject);
    xclip.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    xclip.stdin.end(text);
  });
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

async function waitFor(what, probe, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = await probe();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

test("text copied by another program shows in the dock and is saved as a Note", async (t) => {
  if (!requireEngine(t)) return;
  if (!existsSync("/usr/bin/xclip")) {
    if (process.env.CI === "true") throw new Error("missing /usr/bin/xclip");
    t.skip("missing /usr/bin/xclip");
    return;
  }
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await waitFor("the loading overlay to go", () =>
    app.page(() => document.getElementById("loading-overlay")?.classList.contains("hidden") === true),
  );

  const text = `Quillory dock ${Date.now()} <b>not markup</b>`;
  await putTextOnClipboard(text);
  const preview = await waitFor("the dock to show the clipboard", async () => {
    const state = await app.page(() => ({
      hidden: document.getElementById("quick-add-container")?.hidden,
      text: document.getElementById("quick-add-preview-content")?.textContent,
      bold: document.querySelector("#quick-add-preview-content b") !== null,
    }));
    return state.text === text ? state : null;
  });
  assert.deepEqual(preview, { hidden: false, text, bold: false });

  await app.page(() => document.getElementById("quick-add-submit").click());
  await waitFor("the dock to hide once the Note is kept", () =>
    app.page(() => document.getElementById("quick-add-container")?.hidden === true),
  );

  // Saved, not just held: the store file on disk carries the Note.
  const file = await waitFor("the store file", () => findFile(app.dir, "app-store.json"));
  const notes = await waitFor("the Note in the store file", () => {
    const store = JSON.parse(readFileSync(file, "utf8"));
    const envelope = typeof store["scratchpad-store"] === "string" ? JSON.parse(store["scratchpad-store"]) : null;
    return envelope?.state?.notes?.length > 0 ? envelope.state.notes : null;
  });
  assert.equal(notes.length, 1);
  assert.equal(notes[0].content, text);
  assert.equal(notes[0].contentType, "text");
});
