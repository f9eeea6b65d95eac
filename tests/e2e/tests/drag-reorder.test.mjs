// Reordering Notes by dragging them with the real pointer (xdotool through
// XTEST, so WebKitGTK delivers the events a user's mouse makes): one entry,
// a Ctrl-selected block, and a drag held near the bottom edge of a long list.
import assert from "node:assert/strict";
import { test } from "node:test";
import { By } from "selenium-webdriver";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { activate, appIdentifier, calibrate, ctrlClick, drag, screenPointOf, seedNotes, textNotes, xdotool } from "../lib/x-input.mjs";
import { emptyClipboard } from "../lib/x11-peer.mjs";

const TIMEOUT = 15000;
const execFileP = promisify(execFile);
const ENTRY = "#notes-content .entries-list > .note-entry";

const noteTexts = (app) =>
  app.page((sel) => [...document.querySelectorAll(sel)].map((el) => el.querySelector(".entry-body").textContent), ENTRY);

const clipboardText = () =>
  execFileP("xclip", ["-selection", "clipboard", "-o"], { timeout: 5000 }).then((r) => r.stdout, () => "");

async function showNotes(app) {
  await app.waitForInteractive(TIMEOUT);
  await app.driver.findElement(By.css('#titlebar button[data-view="notes"]')).click();
  await waitFor("the Notes list", () => app.page((sel) => document.querySelectorAll(sel).length > 0, ENTRY), { timeout: TIMEOUT });
}

async function waitForTexts(app, expected, what) {
  await waitFor(what, async () => JSON.stringify(await noteTexts(app)) === JSON.stringify(expected), { timeout: TIMEOUT }).catch(
    async () => assert.deepEqual(await noteTexts(app), expected, what),
  );
}

const entryPoint = (app, offset, index) => screenPointOf(app, offset, ENTRY, index);

// Above the entry at `index`: its upper quarter, where the library puts the dragged entry before it.
async function aboveEntry(app, offset, index) {
  const box = await app.page(
    (sel, i) => {
      const r = document.querySelectorAll(sel)[i].getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height * 0.25 };
    },
    ENTRY,
    index,
  );
  return { x: Math.round(box.x + offset.dx), y: Math.round(box.y + offset.dy) };
}

// Quits through the tray's Quit, which runs the page's durable shutdown.
async function quit(app) {
  await app.clickTrayItem("Quit");
  return app.waitForExit(TIMEOUT).catch((error) => {
    error.message += `\n--- app output ---\n${app.output()}`;
    throw error;
  });
}

test("dragging the third Note above the first reorders the list, and the order is kept after a restart", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  seedNotes(profile.home, appIdentifier(), textNotes(["alpha", "bravo", "charlie", "delta"]));

  const first = await launchApp({ profile, statusArea: true });
  await showNotes(first);
  await waitForTexts(first, ["alpha", "bravo", "charlie", "delta"], "the seeded Notes");
  const offset = await calibrate(first);
  await drag(first, await entryPoint(first, offset, 2), await aboveEntry(first, offset, 0));
  await waitForTexts(first, ["charlie", "alpha", "bravo", "delta"], "the order after the drag");
  // The drop pastes nothing: the window is still there and the clipboard does not hold the Note.
  assert.equal(await first.page(() => document.getElementById("app").classList.contains("is-sorting")), false);
  await sleep(400);
  assert.notEqual(await clipboardText(), "charlie", "the dropped Note was not copied for a paste");
  assert.ok((await first.windows()).some((w) => w.viewable), "the window was not hidden for a paste");
  assert.equal(await quit(first), 0, first.output());
  await first.close();

  const second = await launchApp({ profile });
  await showNotes(second);
  await waitForTexts(second, ["charlie", "alpha", "bravo", "delta"], "the order after a restart");
});

test("two Ctrl-selected Notes move as one block when one of them is dragged", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  seedNotes(profile.home, appIdentifier(), textNotes(["one", "two", "three", "four", "five"]));
  const app = await launchApp({ profile });
  await showNotes(app);
  const offset = await calibrate(app);

  await ctrlClick(app, await entryPoint(app, offset, 1));
  await ctrlClick(app, await entryPoint(app, offset, 2));
  await waitFor("two selected entries", () => app.page((sel) => document.querySelectorAll(`${sel}.is-selected`).length === 2, ENTRY), {
    timeout: TIMEOUT,
  });
  // "three" goes above "one"; "two" comes along in front of it.
  await drag(app, await entryPoint(app, offset, 2), await aboveEntry(app, offset, 0));
  await waitForTexts(app, ["two", "three", "one", "four", "five"], "the block after the drag");
});

test("a drag held near the bottom edge scrolls a long list and drops far down it", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const texts = Array.from({ length: 60 }, (_, i) => `long list ${String(i).padStart(2, "0")}`);
  seedNotes(profile.home, appIdentifier(), textNotes(texts));
  const app = await launchApp({ profile });
  await showNotes(app);
  await activate(app);
  const offset = await calibrate(app);

  const geometry = await app.page(() => {
    const scroller = document.querySelector(".app-scroll");
    const rect = scroller.getBoundingClientRect();
    const dock = document.querySelector(".app-dock");
    const dockHeight = dock === null ? 0 : Math.ceil(dock.getBoundingClientRect().height);
    const entries = document.querySelectorAll("#notes-content .entries-list > .note-entry");
    const pitch = entries[1].getBoundingClientRect().top - entries[0].getBoundingClientRect().top;
    return { bottom: rect.bottom - dockHeight, range: scroller.scrollHeight - scroller.clientHeight, pitch };
  });
  assert.ok(geometry.range > 1000, `the list overflows its scroll area (range ${geometry.range})`);
  const from = await entryPoint(app, offset, 0);
  // 24 px above the dock: deep in the bottom zone, so the list scrolls while the pointer rests.
  const to = { x: from.x, y: Math.round(geometry.bottom - 24 + offset.dy) };
  // The pointer rests in the zone until the list has scrolled well past the first screenful.
  const hold = () =>
    waitFor(
      "the list to scroll while the pointer rests",
      () => app.page(() => document.querySelector(".app-scroll").scrollTop >= 800 && document.getElementById("app").classList.contains("is-sorting")),
      { timeout: 60000, interval: 50 },
    );
  await drag(app, from, to, { stepPx: 6, pauseMs: 16, hold });

  // The dragged Note followed the scrolling content: it landed below what the first screenful showed.
  const order = await waitFor(
    "the order to change",
    async () => {
      const now = await noteTexts(app);
      return now[0] !== texts[0] ? now : null;
    },
    { timeout: TIMEOUT },
  );
  const firstScreenful = Math.ceil(geometry.bottom / geometry.pitch);
  const landed = order.indexOf(texts[0]);
  assert.ok(landed > firstScreenful + 5, `the dragged Note landed at ${landed}, past the ${firstScreenful} entries first shown`);
  assert.deepEqual(order.filter((text) => text !== texts[0]), texts.slice(1), "the others kept their order");
});

// What a drag leaves behind on the page: the library's floating copy, and entries still marked as dragged.
const dragLeftovers = (app) =>
  app.page(() => ({
    floating: document.querySelectorAll(".sortable-fallback").length,
    marked: document.querySelectorAll(".sortable-ghost, .sortable-chosen, .sortable-dragging").length,
    sorting: document.getElementById("app").classList.contains("is-sorting"),
  }));

// The app on the Notes view with four short Notes, all in sight.
async function launchWithFourNotes(t) {
  const profile = createProfile();
  t.after(() => profile.remove());
  seedNotes(profile.home, appIdentifier(), textNotes(["alpha", "bravo", "charlie", "delta"]));
  // The dock of a clipboard left by an earlier test would cover the last entry.
  await emptyClipboard();
  const app = await launchApp({ profile });
  await showNotes(app);
  return app;
}

test("a letter typed mid-drag re-renders the list as a search: the drag ends with nothing left floating, and later drags work", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWithFourNotes(t);
  await app.page(() => document.activeElement?.blur());
  await activate(app);
  const offset = await calibrate(app);

  const hold = async () => {
    await waitFor("the drag to start", () => app.page(() => document.querySelector(".sortable-fallback") !== null), { timeout: TIMEOUT });
    await xdotool("type", "a");
    await waitFor("the search list", () => app.page(() => document.querySelector("#notes-content .sortable-list") === null), { timeout: TIMEOUT });
  };
  await drag(app, await entryPoint(app, offset, 2), await aboveEntry(app, offset, 0), { hold });
  await sleep(300);
  assert.deepEqual(await dragLeftovers(app), { floating: 0, marked: 0, sorting: false });
  assert.ok((await noteTexts(app)).every((text) => text !== ""), "every entry shows its text");

  await xdotool("key", "Escape", "sleep", 0.2, "key", "Escape");
  await waitForTexts(app, ["alpha", "bravo", "charlie", "delta"], "the full list, unchanged, after the search");
  await drag(app, await entryPoint(app, offset, 3), await aboveEntry(app, offset, 0));
  await waitForTexts(app, ["delta", "alpha", "bravo", "charlie"], "the order after a later drag");
});

// The host's alert for a refused move, found by its title and answered with Return.
async function dismissMoveFailure(app) {
  const found = await waitFor(
    "the failed-move dialog",
    async () => {
      const search = ["search", "--all", "--pid", String(app.pid()), "--name", "^Couldn't move$"];
      const { stdout } = await execFileP("xdotool", search).catch(() => ({ stdout: "" }));
      return stdout.split(/\s+/).filter(Boolean)[0] ?? null;
    },
    { timeout: TIMEOUT },
  );
  await waitFor(
    "the failed-move dialog to close",
    async () => {
      await xdotool("windowactivate", "--sync", found).catch(() => {});
      await xdotool("key", "--clearmodifiers", "Return").catch(() => {});
      await sleep(200);
      const visible = ["search", "--all", "--onlyvisible", "--pid", String(app.pid()), "--name", "^Couldn't move$"];
      const { stdout } = await execFileP("xdotool", visible).catch(() => ({ stdout: "" }));
      return stdout.trim() === "";
    },
    { timeout: TIMEOUT },
  );
}

test("a reorder that throws shows the order the store holds, says the move failed, and leaves later drags working", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWithFourNotes(t);
  const offset = await calibrate(app);

  // The next write of the Notes store throws where the drop applies the new order.
  await app.page(() => {
    const stringify = JSON.stringify;
    let armed = true;
    JSON.stringify = function (value, ...rest) {
      // The Notes envelope, or the moved Note in its new place (an unchanged
      // Note's text is reused, and stored Notes' texts are made ahead).
      const note = value !== null && typeof value === "object" && value.content === "charlie" && value.sortOrder === 0;
      if (armed && value !== null && typeof value === "object" && (Array.isArray(value.state?.notes) || note)) {
        armed = false;
        throw new Error("injected write fault");
      }
      return stringify.call(this, value, ...rest);
    };
  });
  await drag(app, await entryPoint(app, offset, 2), await aboveEntry(app, offset, 0));
  // The store took the order before its write threw: the list shows that order, rendered from it.
  await waitForTexts(app, ["charlie", "alpha", "bravo", "delta"], "the order after the failing drop");
  assert.deepEqual(await dragLeftovers(app), { floating: 0, marked: 0, sorting: false });
  await dismissMoveFailure(app);
  await activate(app);
  await sleep(300);
  await drag(app, await entryPoint(app, offset, 3), await aboveEntry(app, offset, 0));
  await waitForTexts(app, ["delta", "charlie", "alpha", "bravo"], "the order after the next drag");
});
