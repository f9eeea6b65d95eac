// "--hidden" (the start-at-login launch) keeps the window unmapped.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";

test("a normal start maps the main window", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const win = await app.mainWindow();
  assert.ok(win.width >= 640 && win.height >= 480, `window is ${win.width}x${win.height}`);
});

test("--hidden never maps the window", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp({ args: ["--hidden"] });
  t.after(() => app.close());
  await app.waitForPage();
  // Sample the map state for a while after the page has loaded.
  for (let i = 0; i < 20; i += 1) {
    const mapped = (await app.windows()).filter((w) => w.viewable);
    assert.deepEqual(mapped, [], `no window of the app is mapped (sample ${i})`);
    await sleep(100);
  }
  assert.equal(app.exitCode(), null, "the app keeps running hidden");
});
