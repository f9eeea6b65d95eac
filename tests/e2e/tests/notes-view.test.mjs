// The Notes view in the real app, driven the way a user drives it: add
// three Notes through the Note dialog, edit one and delete one from their
// actions dialogs, switch views and back, and read what the list shows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";

const MARKUP_NOTE = "<img src=x onerror=alert(1)>";
const TIMEOUT = 10000;

const noteTexts = (app) =>
  app.page(() => [...document.querySelectorAll("#notes-content .note-entry .entry-body")].map((el) => el.textContent));

async function waitForTexts(app, expected) {
  await app.driver
    .wait(async () => JSON.stringify(await noteTexts(app)) === JSON.stringify(expected), TIMEOUT)
    .catch(async () => {
      assert.deepEqual(await noteTexts(app), expected);
    });
}

async function openTab(app, view) {
  await app.driver.findElement(By.css(`#titlebar button[data-view="${view}"]`)).click();
  await app.driver.wait(async () => (await app.page(() => document.getElementById("app").dataset.view)) === view, TIMEOUT, `the view did not switch to ${view}`);
}

async function submitNoteDialog(app, text) {
  const { driver } = app;
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.clear();
  await field.sendKeys(text);
  await driver.findElement(By.id("note-submit-btn")).click();
  await driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT, "the Note dialog stayed open");
}

async function addNote(app, text) {
  await app.driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  await submitNoteDialog(app, text);
}

async function entryAction(app, text, action) {
  const { driver } = app;
  const entries = await driver.findElements(By.css("#notes-content .note-entry"));
  let target = null;
  for (const entry of entries) if ((await entry.getText()).includes(text)) target = entry;
  assert.ok(target, `an entry shows "${text}"`);
  await driver.actions({ async: true }).contextClick(target).perform();
  const button = await driver.wait(until.elementLocated(By.css(`#entry-actions-modal-content button[data-action="${action}"]`)), TIMEOUT);
  await driver.wait(until.elementIsVisible(button), TIMEOUT);
  await button.click();
}

test("Notes are added, edited, deleted and listed as text across view switches", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  await app.page(() => {
    window.alert = () => {
      window.__e2eAlerted = true;
    };
  });

  await openTab(app, "notes");
  await addNote(app, "first note");
  await addNote(app, "second note");
  await addNote(app, MARKUP_NOTE);
  await waitForTexts(app, ["first note", "second note", MARKUP_NOTE]);

  await entryAction(app, "second note", "edit-note");
  const field = await app.driver.findElement(By.id("note-content"));
  assert.equal(await field.getAttribute("value"), "second note");
  await submitNoteDialog(app, "second note, edited");
  await entryAction(app, "first note", "delete-note");
  await waitForTexts(app, ["second note, edited", MARKUP_NOTE]);

  await openTab(app, "prompts");
  await openTab(app, "notes");
  await sleep(100);
  await waitForTexts(app, ["second note, edited", MARKUP_NOTE]);

  const markup = await app.page(() => ({
    images: document.querySelectorAll("#notes-content .note-entry img").length,
    alerted: window.__e2eAlerted === true,
  }));
  assert.equal(markup.images, 0, "the markup Note made no element");
  assert.equal(markup.alerted, false);
});

// Adding a Note to a list longer than the window: the list stays where it
// was, so the Add button the user clicked is still there for the next click.
test("a Note added from the list's Add button leaves that button where it was", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  await openTab(app, "notes");
  for (let i = 1; i <= 12; i += 1) await addNote(app, `note ${i} ${"words ".repeat(20)}`);
  await waitForTexts(app, (await noteTexts(app)).slice(0, 12));
  const addButtonTop = () =>
    app.page(() => Math.round(document.querySelector("#notes-content button.add-note-btn").getBoundingClientRect().top));
  await app.page(() => document.querySelector(".app-scroll").scrollTo({ top: 0, behavior: "instant" }));
  const before = await addButtonTop();
  await addNote(app, "the thirteenth");
  await app.driver.wait(async () => (await noteTexts(app)).includes("the thirteenth"), TIMEOUT);
  await sleep(600); // any smooth scroll the add started has run by now
  assert.ok(await app.page(() => document.querySelector(".app-scroll").scrollHeight > document.querySelector(".app-scroll").clientHeight));
  assert.equal(await addButtonTop(), before, "the Add button moved");
});
