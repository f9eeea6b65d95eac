// A store grown large by the user's Notes (image Notes reach tens of MB fast)
// opens again at the next start: whatever the app saves, it can read back.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { encodeRgbaPng } from "../lib/png.mjs";
import { appIdentifier, seedNotes } from "../lib/x-input.mjs";

const TIMEOUT = 60000;
const OLD_BOUND = 64 * 1024 * 1024;

async function addNoteThroughDialog(app, text, filler) {
  const { driver } = app;
  await driver.findElement(By.css(`#titlebar button[data-view="notes"]`)).click();
  await driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  // Typing it all would take the test's time (the field holds up to 10000); the last keys are typed.
  await app.page((n) => {
    document.getElementById("note-content").value = "y".repeat(n);
  }, filler);
  await field.sendKeys(text);
  await driver.findElement(By.id("note-submit-btn")).click();
  await driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT);
}

const listedCount = (app) => app.page(() => document.querySelectorAll("#notes-content .note-entry").length);

async function quitByClose(app) {
  const win = await app.mainWindow();
  await app.requestClose(win.id);
  return app.waitForExit(TIMEOUT);
}

test("a store grown past 64 MiB is saved, and every Note is there after a restart", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  // Screenshot-sized image Notes (noise does not compress), just under the
  // old bound, so that the next Note takes the file past it.
  const [width, height] = [1024, 400];
  const image = `data:image/png;base64,${encodeRgbaPng(width, height, randomBytes(width * height * 4)).toString("base64")}`;
  const count = Math.floor((OLD_BOUND - 1_000_000) / image.length);
  const notes = Array.from({ length: count }, (_, i) => ({
    id: `large-${i}`,
    timestamp: 1_700_000_000_000 - i * 1000,
    content: image,
    contentType: "image",
    metadata: { imageWidth: width, imageHeight: height, mimeType: "image/png" },
    sortOrder: i,
  }));
  const file = join(profile.home, ".local", "share", appIdentifier(), "app-store.json");
  // A text Note makes up the rest, so that one more ordinary Note crosses it.
  const seedWith = (padding) => {
    const pad = { id: "large-pad", timestamp: 1_600_000_000_000, content: `pad ${"p".repeat(padding)}`, contentType: "text", sortOrder: count };
    seedNotes(profile.home, appIdentifier(), [...notes, pad]);
    return statSync(file).size;
  };
  const seeded = seedWith(OLD_BOUND - 5_000 - seedWith(0));
  assert.ok(seeded < OLD_BOUND && seeded > OLD_BOUND - 8_000, `seeded ${seeded} bytes`);

  const first = await launchApp({ profile });
  await first.waitForInteractive(TIMEOUT);
  const text = `the Note that took the store past 64 MiB ${Date.now()}`;
  await addNoteThroughDialog(first, text, 9_000).catch((error) => {
    throw new Error(`${error.message}\n--- app output ---\n${first.output().slice(-6000)}`);
  });
  await waitFor("the grown store on disk", () => readFileSync(file, "utf8").includes(text), { timeout: TIMEOUT });
  assert.equal(await quitByClose(first), 0, first.output());
  await first.close();
  assert.ok(statSync(file).size > OLD_BOUND, `the store is ${statSync(file).size} bytes`);

  const second = await launchApp({ profile });
  await second.waitForInteractive(TIMEOUT);
  await second.driver.findElement(By.css(`#titlebar button[data-view="notes"]`)).click();
  await waitFor("every Note listed after the restart", async () => (await listedCount(second)) === count + 2, {
    timeout: TIMEOUT,
  }).catch(async () => assert.fail(`${await listedCount(second)} Notes listed\n--- app output ---\n${second.output()}`));
  const output = second.output();
  assert.ok(!output.includes("Could not open store"), output);
  assert.equal(await quitByClose(second), 0, second.output());
});
