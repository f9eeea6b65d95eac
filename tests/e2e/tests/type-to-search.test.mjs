// Keys typed on the real keyboard (xdotool through XTEST into the focused
// window): letters typed anywhere open the Notes search with them, and
// Shift+Enter on an entry opens its actions instead of pasting it, also
// while other Notes are selected.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { By } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { activate, appIdentifier, calibrate, ctrlClick, pointerRecord, screenPointOf, seedNotes, textNotes, xdotool } from "../lib/x-input.mjs";

const execFileP = promisify(execFile);
const TIMEOUT = 15000;
const ENTRY = "#notes-content .entries-list > .note-entry";
const TEXTS = ["abc first", "nothing here", "xyzabcxyz", "ab only", "ABC upper"];

const visibleTexts = (app) =>
  app.page((sel) => [...document.querySelectorAll(sel)].map((el) => el.querySelector(".entry-body").textContent), ENTRY);

async function clipboardText() {
  return execFileP("xclip", ["-selection", "clipboard", "-o"], { timeout: 5000 })
    .then((r) => r.stdout)
    .catch(() => "");
}

async function start(t) {
  const profile = createProfile();
  t.after(() => profile.remove());
  seedNotes(profile.home, appIdentifier(), textNotes(TEXTS));
  const app = await launchApp({ profile });
  await app.waitForInteractive(TIMEOUT);
  await app.driver.findElement(By.css('#titlebar button[data-view="notes"]')).click();
  await waitFor("the Notes list", async () => (await visibleTexts(app)).length === TEXTS.length, { timeout: TIMEOUT });
  // Nothing focused in the page: the keys go to the document.
  await app.page(() => document.activeElement?.blur());
  await activate(app);
  return app;
}

test('typing "abc" in the window opens the Notes search filtered to the Notes containing it', async (t) => {
  if (!requireEngine(t)) return;
  const app = await start(t);

  await xdotool("type", "--delay", 60, "abc");
  const search = await waitFor(
    "the search with the typed text",
    async () => {
      const state = await app.page(() => {
        const input = document.querySelector('#notes-content input[data-inline-search-input="true"]');
        return {
          value: input?.value,
          focused: document.activeElement === input,
          active: document.querySelector("#notes-content .list-title-actions")?.classList.contains("search-active"),
          marked: document.querySelector("#notes-content [data-search-auto-focused='true'] .entry-body")?.textContent ?? null,
        };
      });
      return state.value === "abc" && state.focused ? state : null;
    },
    { timeout: TIMEOUT },
  );
  assert.equal(search.active, true);
  await waitFor("the filtered list", async () => (await visibleTexts(app)).length === 3, { timeout: TIMEOUT }).catch(() => {});
  assert.deepEqual(await visibleTexts(app), ["abc first", "xyzabcxyz", "ABC upper"]);
  assert.equal(search.marked, "abc first", "the first result is marked for Enter");

  // Escape empties the field and keeps it open; a second Escape closes it and the full list is back.
  await xdotool("key", "Escape");
  await waitFor("an empty search", () => app.page(() => document.querySelector('#notes-content input[data-inline-search-input="true"]').value === ""), { timeout: TIMEOUT });
  await xdotool("key", "Escape");
  await waitFor("the full list", async () => (await visibleTexts(app)).length === TEXTS.length, { timeout: TIMEOUT });
});

test("Shift+Enter on a Note opens its actions and pastes nothing, with or without a selection", async (t) => {
  if (!requireEngine(t)) return;
  const app = await start(t);
  // Another test's program may still own the clipboard, so the check is that
  // this Note's text never reaches it.
  const noteText = await app.page((sel) => document.querySelectorAll(`${sel} .entry-body`)[1]?.textContent ?? null, ENTRY);
  assert.ok(noteText, "the second Note's text");
  const actionsOpen = () => app.page(() => document.getElementById("entry-actions-modal").open === true);
  const editButton = () =>
    app.page(() => document.querySelector('#entry-actions-modal-content button[data-action="edit-note"]') !== null);

  for (const withSelection of [false, true]) {
    if (withSelection) {
      const offset = await calibrate(app);
      // The first entry: an earlier test may leave text on the clipboard, and
      // the dock showing it covers the entries at the foot of the window.
      await ctrlClick(app, await screenPointOf(app, offset, ENTRY, 0));
      await waitFor("a selected Note", () => app.page((sel) => document.querySelectorAll(`${sel}.is-selected`).length === 1, ENTRY), {
        timeout: TIMEOUT,
      }).catch(async (error) => {
        error.message += ` (pointer: ${await pointerRecord(app)})`;
        throw error;
      });
    }
    await app.page((sel) => document.querySelectorAll(sel)[1].focus(), ENTRY);
    await activate(app);
    await xdotool("key", "shift+Return");
    await waitFor(`the actions dialog (${withSelection ? "with" : "without"} a selection)`, actionsOpen, { timeout: TIMEOUT });
    assert.equal(await editButton(), true);
    if (withSelection) {
      assert.equal(await app.page((sel) => document.querySelectorAll(`${sel}.is-selected`).length, ENTRY), 0, "the selection ended");
    }
    await sleep(300);
    assert.notEqual(await clipboardText(), noteText, "nothing was copied for a paste");
    assert.ok((await app.windows()).some((w) => w.viewable), "the window was not hidden for a paste");
    await xdotool("key", "Escape");
    await waitFor("the actions dialog to close", async () => !(await actionsOpen()), { timeout: TIMEOUT });
  }
});
