// A long Notes list in the real engine: entries far from the viewport are not
// drawn until they come near it, yet each keeps the height it has when drawn,
// and once every entry has been seen the list is as tall as one drawn whole.
import assert from "node:assert/strict";
import { test } from "node:test";
import { By } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { appIdentifier, seedNotes } from "../lib/x-input.mjs";

const TIMEOUT = 15000;
const ENTRY = "#notes-content .entries-list > .note-entry";
const PIXEL_PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const LONG_TEXT = "a Note long enough to wrap onto a second line in any window this app opens, and then some more words ".repeat(3);

// Every third Note short, every fifth an image, the rest two lines.
function mixedNotes(count, now = 1_700_000_000_000) {
  return Array.from({ length: count }, (_, i) => {
    const base = { id: `geometry-${i}`, timestamp: now - i * 1000, sortOrder: i };
    if (i % 5 === 4) return { ...base, content: PIXEL_PNG, contentType: "image", metadata: { width: 1, height: 1, originalSize: 68 } };
    return { ...base, content: i % 3 === 2 ? `short ${i}` : `${i}: ${LONG_TEXT}`, contentType: "text" };
  });
}

// Runs in the page: entry heights and the scroll height now, and whether each entry's contents were skipped.
function geometry(selector) {
  const scroller = document.querySelector(".app-scroll");
  const entries = [...document.querySelectorAll(selector)];
  return {
    heights: entries.map((entry) => entry.getBoundingClientRect().height),
    kinds: entries.map((entry) => (entry.classList.contains("image-entry") ? "image" : entry.textContent.startsWith("short") ? "short" : "long")),
    scrollHeight: scroller.scrollHeight,
  };
}

// Runs in the page: scrolls the list from top to bottom a screenful at a time, a frame or two per step.
async function scrollThrough() {
  const scroller = document.querySelector(".app-scroll");
  const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  scroller.style.scrollBehavior = "auto";
  for (scroller.scrollTop = 0; ; ) {
    await frame();
    const before = scroller.scrollTop;
    scroller.scrollTop = before + scroller.clientHeight / 2;
    if (scroller.scrollTop === before) break;
  }
  scroller.scrollTop = 0;
  await frame();
}

test("a long Notes list keeps each entry's height and the list's scroll height while off-screen entries are not drawn", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const notes = mixedNotes(150);
  seedNotes(profile.home, appIdentifier(), notes);
  const app = await launchApp({ profile });
  try {
    await check(app, notes);
  } finally {
    await app.close();
  }
});

async function check(app, notes) {
  await app.waitForInteractive(TIMEOUT);
  await app.driver.findElement(By.css('#titlebar button[data-view="notes"]')).click();
  await waitFor("the Notes list", () => app.page((sel, n) => document.querySelectorAll(sel).length === n, ENTRY, notes.length), { timeout: TIMEOUT });

  const unseen = await app.page(geometry, ENTRY);
  await app.page(scrollThrough);
  const seen = await app.page(geometry, ENTRY);
  // Drawn whole, with nothing skipped: what the list looks like without the saving.
  await app.page(() => {
    const sheet = [...document.styleSheets].find((s) => s.href !== null);
    sheet.insertRule("#notes-content .entries-list > .note-entry { content-visibility: visible !important; }", sheet.cssRules.length);
  });
  const whole = await app.page(geometry, ENTRY);

  assert.deepEqual(seen.heights, whole.heights, "every entry, once seen, has the height it has when the whole list is drawn");
  assert.equal(seen.scrollHeight, whole.scrollHeight, "after every entry was seen the list is as tall as the whole list drawn");
  // Before anything was scrolled, images and two-line texts already stand at their drawn heights.
  const exact = (g) => g.heights.filter((_, i) => g.kinds[i] !== "short");
  assert.deepEqual(exact(unseen), exact(whole), "off-screen image and two-line entries keep their heights before they are drawn");
  assert.ok(whole.heights.some((h, i) => whole.kinds[i] === "short" && h < whole.heights[0]), "short Notes are one line, shorter than two-line ones");
}
