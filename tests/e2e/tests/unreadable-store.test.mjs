// A store file, or a value in it, that the app cannot read: the app still
// starts and works, tells the user what failed and where, logs it, and never
// overwrites what it could not read.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { By, until } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);
const TIMEOUT = 15000;
const DIALOG_TITLE = "Quillory couldn't read its saved data";

function profileWithStore(t, contents, mode = 0o600) {
  const profile = createProfile();
  t.after(() => profile.remove());
  const dir = join(profile.home, ".local", "share", "app.quillory.desktop");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = join(dir, "app-store.json");
  writeFileSync(file, contents);
  chmodSync(file, mode);
  return { profile, dir, file };
}

async function dialogWindows(app) {
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--all", "--pid", String(app.pid()), "--name", `^${DIALOG_TITLE}$`]);
    return stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // nothing matched
  }
}

// The user reads the dialog and closes it.
async function closeProblemDialog(app) {
  const [id] = await waitFor("the dialog naming what could not be read", async () => {
    const found = await dialogWindows(app);
    return found.length > 0 ? found : null;
  });
  await app.requestClose(id);
  await waitFor("the dialog to close", async () => (await dialogWindows(app)).length === 0);
}

async function addNoteThroughDialog(app, text) {
  const { driver } = app;
  await driver.findElement(By.css(`#titlebar button[data-view="notes"]`)).click();
  await driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.sendKeys(text);
  await driver.findElement(By.id("note-submit-btn")).click();
  await waitFor("the Note to be listed", () =>
    app.page(
      (content) => [...document.querySelectorAll("#notes-content .note-entry .entry-body")].some((el) => el.textContent === content),
      text,
    ),
  );
}

async function quitByClose(app) {
  const win = await app.mainWindow();
  await app.requestClose(win.id);
  return app.waitForExit(TIMEOUT);
}

function assertLogged(output, lines) {
  for (const line of lines) assert.ok(output.includes(line), `the log holds "${line}"\n--- app output ---\n${output}`);
}

const readStore = (file) => JSON.parse(readFileSync(file, "utf8"));

test("a Notes value that is not text: the app starts, says so, and the first Note keeps the old value aside", async (t) => {
  if (!requireEngine(t)) return;
  const stored = { state: { notes: [{ id: "n-old", timestamp: 1, content: "written by an older tool", contentType: "text" }] }, version: 0 };
  const { profile, file } = profileWithStore(t, JSON.stringify({ "scratchpad-store": stored }));

  const app = await launchApp({ profile });
  await app.waitForInteractive(TIMEOUT);
  await closeProblemDialog(app);
  const text = `added after the unreadable value ${Date.now()}`;
  await addNoteThroughDialog(app, text);

  const store = await waitFor("the new Note in the store file", () => {
    const current = readStore(file);
    return typeof current["scratchpad-store"] === "string" && current["scratchpad-store"].includes(text) ? current : null;
  });
  const aside = Object.keys(store).filter((key) => key.startsWith("scratchpad-store.unreadable-"));
  assert.equal(aside.length, 1, JSON.stringify(store));
  assert.match(aside[0], /^scratchpad-store\.unreadable-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(store[aside[0]], stored, "the unreadable value is kept as it was");
  assert.deepEqual(JSON.parse(store["scratchpad-store"]).state.notes.map((n) => n.content), [text]);

  assertLogged(app.output(), [`[STORAGE] Unreadable value, read as absent and kept as ${aside[0]}: scratchpad-store holds a JSON object, not text`]);
  assert.equal(await quitByClose(app), 0, app.output());
  assert.deepEqual(readStore(file)[aside[0]], stored);
});

const UNREADABLE_FILES = [
  { name: "truncated", contents: '{"scratchpad-store":"{\\"state\\":{\\"notes\\":[', reason: "invalid JSON" },
  { name: "wrong-shape", contents: '["scratchpad-store", "settings-store"]', reason: "not a JSON object" },
  { name: "mode-000", contents: '{"scratchpad-store":"{}"}', mode: 0o000, reason: "Permission denied" },
];

for (const { name, contents, mode = 0o600, reason } of UNREADABLE_FILES) {
  test(`a ${name} store file: the app works in memory, says what failed and where, and leaves the file untouched`, async (t) => {
    if (!requireEngine(t)) return;
    const { profile, dir, file } = profileWithStore(t, contents, mode);
    const before = statSync(file);

    const app = await launchApp({ profile, env: { QUILLORY_E2E_NO_FILE_OVERRIDE: "1" } });
    await app.waitForInteractive(TIMEOUT);
    await closeProblemDialog(app);
    const text = `kept in memory ${Date.now()}`;
    await addNoteThroughDialog(app, text);
    const output = app.output();
    const failure = reason === "Permission denied" ? `Failed to read store ${file}: cannot read ${file}: ${reason}` : `Failed to parse store ${file}: ${reason}`;
    assertLogged(output, [
      `[STORE] Could not open store: ${failure}`,
      `[STORAGE] Store file unreadable, keeping changes in memory only: ${failure}`,
      "[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ===",
      "[CLIPBOARD_POLLER] Polling started",
    ]);

    assert.equal(await quitByClose(app), 0, app.output());
    const after = statSync(file);
    assert.equal(after.mode & 0o777, mode, "the file's mode is unchanged");
    assert.equal(after.ino, before.ino, "the file was not replaced");
    chmodSync(file, 0o600);
    assert.equal(readFileSync(file, "utf8"), contents, "the file's contents are unchanged");
    assert.deepEqual(readdirSync(dir).filter((entry) => entry.includes("app-store")), ["app-store.json"]);
  });
}

// Text values that are not this version's stored state: each loads as
// nothing, the app works, and the first write of its key keeps it aside.
const OLD_NOTE = { id: "n-old", timestamp: 1, content: "written by another version", contentType: "text" };
const UNREADABLE_STATES = [
  { name: "a Notes envelope of another version", key: "scratchpad-store", value: JSON.stringify({ state: { notes: [OLD_NOTE] }, version: 1 }) },
  { name: "Notes as JSON null", key: "scratchpad-store", value: "null" },
  { name: "Notes as an array", key: "scratchpad-store", value: JSON.stringify([OLD_NOTE]) },
  { name: "a Notes state that is not an object", key: "scratchpad-store", value: JSON.stringify({ state: "notes", version: 0 }) },
  { name: "a Notes envelope that is not JSON", key: "scratchpad-store", value: '{"state":{"notes":[' },
  { name: 'Notes "notes":"oops"', key: "scratchpad-store", value: JSON.stringify({ state: { notes: "oops" }, version: 0 }) },
  { name: "a Note whose timestamp is text", key: "scratchpad-store", value: JSON.stringify({ state: { notes: [{ ...OLD_NOTE, timestamp: "1" }] }, version: 0 }) },
  { name: 'prompts {"state":5}', key: "prompts-store-v4", value: JSON.stringify({ state: 5 }) },
];

for (const { name, key, value } of UNREADABLE_STATES) {
  test(`${name}: the app starts, a Note can be added, and the stored text is kept aside`, async (t) => {
    if (!requireEngine(t)) return;
    const { profile, file } = profileWithStore(t, JSON.stringify({ [key]: value }));

    const app = await launchApp({ profile });
    await app.waitForInteractive(TIMEOUT);
    await closeProblemDialog(app);
    const text = `added over an unreadable state ${Date.now()}`;
    await addNoteThroughDialog(app, text);
    assert.equal(await quitByClose(app), 0, app.output());

    const store = readStore(file);
    const aside = Object.keys(store).filter((member) => member.startsWith(`${key}.unreadable-`));
    assert.equal(aside.length, 1, JSON.stringify(store));
    assert.equal(store[aside[0]], value, "the unreadable value is kept as it was");
    assert.deepEqual(JSON.parse(store["scratchpad-store"]).state.notes.map((n) => n.content), [text]);
    const output = app.output();
    assertLogged(output, [`[STORAGE] Unreadable value, read as absent and kept as ${aside[0]}: ${key} holds `]);
    assert.ok(!output.includes("Application Error"), output);
  });
}
