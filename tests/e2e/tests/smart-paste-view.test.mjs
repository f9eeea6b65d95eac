// A fresh profile opens on the Smart Paste view with the seven built-in
// prompts listed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchApp, requireEngine } from "../lib/harness.mjs";

const TIMEOUT = 15000;
const BUILT_INS = [
  "Summarize this text",
  "Fix grammar and spelling",
  "Make this concise",
  "Extract action items",
  "Improve this content",
  "Translate to Spanish",
  "Get text from image",
];

const listed = (app) =>
  app.page(() => ({
    view: document.getElementById("app").dataset.view,
    descriptions: [...document.querySelectorAll("#prompts-content .prompt-entry .prompt-description")].map((el) => el.textContent),
  }));

test("a fresh profile opens on the Smart Paste view with the built-in prompts", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  await app.driver
    .wait(async () => (await listed(app)).descriptions.length === BUILT_INS.length, TIMEOUT)
    .catch(() => undefined);
  const shown = await listed(app);
  assert.equal(shown.view, "prompts");
  assert.deepEqual(shown.descriptions, BUILT_INS);
});
