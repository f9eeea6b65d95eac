// Keys in the real web view: Ctrl+Tab moves between the list views, and
// Shift+Enter on a focused Note opens its actions instead of pasting it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { launchApp, requireEngine } from "../lib/harness.mjs";

const TIMEOUT = 10000;

const currentView = (app) => app.page(() => document.getElementById("app").dataset.view);

test("Ctrl+Tab cycles the list views and Shift+Enter opens a Note's actions", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  const { driver } = app;
  assert.equal(await currentView(app), "prompts");

  await driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys(Key.TAB).keyUp(Key.CONTROL).perform();
  await driver.wait(async () => (await currentView(app)) === "notes", TIMEOUT, "Ctrl+Tab did not show Notes");

  await driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.sendKeys("keyboard note");
  await driver.findElement(By.id("note-submit-btn")).click();
  const entry = await driver.wait(until.elementLocated(By.css("#notes-content .note-entry")), TIMEOUT);
  await driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT);

  await app.page(() => document.querySelector("#notes-content .note-entry").focus());
  await driver.actions({ async: true }).keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).perform();
  const edit = await driver.wait(
    until.elementLocated(By.css('#entry-actions-modal-content button[data-action="edit-note"]')),
    TIMEOUT,
  );
  await driver.wait(until.elementIsVisible(edit), TIMEOUT);
  assert.equal(await entry.getAttribute("class").then((c) => c.includes("entry-dialog-open")), true);

  // Escape closes the actions; with a dialog gone, Ctrl+Tab moves on again.
  await driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => !(await app.page(() => document.getElementById("entry-actions-modal").open)), TIMEOUT);
  await driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys(Key.TAB).keyUp(Key.CONTROL).perform();
  await driver.wait(async () => (await currentView(app)) === "prompts", TIMEOUT, "Ctrl+Tab did not go back to Smart Paste");
});
