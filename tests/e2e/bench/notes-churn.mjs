// Whether the web process's memory stays flat as Notes come and go: cycles of
// Notes added through the Note dialog and deleted from their actions dialogs,
// the way a user does it, with the PSS of the app's own processes read after
// each cycle and after a minute of idle. In a test build each reading follows
// a full collection with freed memory handed back, so it shows what the cycles
// left behind, not how much garbage the collector had yet to reach.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/notes-churn.mjs [--smoke]
//
// QUILLORY_CHURN_CYCLES (5; 1 with --smoke) and QUILLORY_CHURN_NOTES (200; 20
// with --smoke) set the size; QUILLORY_CHURN_IDLE_MS the idle wait (60 s; 3 s
// with --smoke), QUILLORY_CHURN_SETTLE_MS the wait before each reading.
import { footprint, printFootprint } from "../lib/app-process.mjs";
import { SMOKE, figure } from "../lib/figures.mjs";
import { launchApp, sleep } from "../lib/harness.mjs";

const CYCLES = Number(process.env.QUILLORY_CHURN_CYCLES ?? (SMOKE ? 1 : 5));
const NOTES = Number(process.env.QUILLORY_CHURN_NOTES ?? (SMOKE ? 20 : 200));
const IDLE_MS = Number(process.env.QUILLORY_CHURN_IDLE_MS ?? (SMOKE ? 3000 : 60000));
const SETTLE_MS = Number(process.env.QUILLORY_CHURN_SETTLE_MS ?? (SMOKE ? 500 : 5000));
// The longest Note text; a short one tells the cost of the entries from that of their texts.
const TEXT_MAX = Number(process.env.QUILLORY_CHURN_TEXT_MAX ?? 1580);
// Notes per page call: a call stays well inside the driver's script timeout.
const BATCH = 20;

// Runs in the page: adds `count` Notes through the Note dialog, as a click on
// the add button, typing and a click on the submit button would.
async function addNotes(first, count, textMax) {
  const settle = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const until = async (what, test) => {
    for (let i = 0; i < 500; i += 1) {
      if (test()) return;
      await new Promise((done) => setTimeout(done, 10));
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const words = "note clipboard paste window selection prompt language sync keep draft".split(" ");
  for (let n = first; n < first + count; n += 1) {
    document.querySelector("#notes-content button.add-note-btn").click();
    const modal = document.getElementById("note-modal");
    await until("the Note dialog", () => modal.open);
    const length = Math.min(textMax, 80 + ((n * 7919) % 1500));
    let text = `churn ${n}:`;
    for (let w = 0; text.length < length; w += 1) text += ` ${words[(n + w * 3) % words.length]}${(n * 31 + w) % 97}`;
    const field = document.getElementById("note-content");
    field.value = text;
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    document.getElementById("note-submit-btn").click();
    await until("the Note dialog to close", () => !modal.open);
    await settle();
  }
  return document.querySelectorAll("#notes-content .note-entry").length;
}

// Runs in the page: deletes `count` Notes, first in the list first, from their
// actions dialogs (a right-click, then Delete).
async function deleteNotes(count) {
  const settle = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const until = async (what, test) => {
    for (let i = 0; i < 500; i += 1) {
      if (test()) return;
      await new Promise((done) => setTimeout(done, 10));
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  for (let n = 0; n < count; n += 1) {
    const entry = document.querySelector("#notes-content .note-entry");
    if (entry === null) break;
    const box = entry.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, button: 2, clientX: box.left + 20, clientY: box.top + 10 };
    entry.dispatchEvent(new MouseEvent("contextmenu", at));
    const dialog = document.getElementById("entry-actions-modal");
    await until("the actions dialog", () => dialog.open);
    dialog.querySelector('button[data-action="delete-note"]').click();
    await until("the Note to go", () => !entry.isConnected && !dialog.open);
    await settle();
  }
  return document.querySelectorAll("#notes-content .note-entry").length;
}

// A test build's page can run a full collection and hand freed memory back:
// with it a reading is of what stays, whenever the engine's own collector last ran.
const COLLECTED_WAIT_MS = 1000;
async function collectGarbage() {
  const done = await app.page(() => typeof window.__FW_COLLECT_GARBAGE__ === "function" && window.__FW_COLLECT_GARBAGE__() === true);
  if (!done) return false;
  await sleep(COLLECTED_WAIT_MS);
  // Again, for what the first one's finalizers and timers let go.
  await app.page(() => window.__FW_COLLECT_GARBAGE__());
  await sleep(COLLECTED_WAIT_MS);
  return true;
}

// The median of a few readings a second apart: a layer or buffer the engine
// drops a moment later does not count as what stays.
const READINGS = 3;
const reading = async (pid, what) => {
  collected = (await collectGarbage()) && collected;
  const memories = [];
  for (let i = 0; i < READINGS; i += 1) {
    if (i > 0) await sleep(COLLECTED_WAIT_MS);
    memories.push(footprint(pid));
  }
  const size = (memory) => memory.alone ?? memory.total;
  const memory = memories.sort((a, b) => size(a) - size(b))[READINGS >> 1];
  printFootprint("quillory", `${what} (median of ${READINGS})`, memory);
  return size(memory);
};

const app = await launchApp();
let collected = true;
try {
  await app.waitForInteractive(20000);
  await app.driver.manage().setTimeouts({ script: 120000 });
  await app.page(() => document.querySelector('#titlebar button[data-view="notes"]').click());
  await app.driver.wait(async () => (await app.page(() => document.getElementById("app").dataset.view)) === "notes", 10000, "the Notes view did not open");
  const pid = app.pid();
  await sleep(SMOKE ? 1000 : 5000);
  const start = await reading(pid, "at start");
  console.log(`churn: ${CYCLES} cycles of ${NOTES} Notes added and deleted`);
  const after = [];
  let serial = 0;
  for (let cycle = 1; cycle <= CYCLES; cycle += 1) {
    const began = performance.now();
    for (let done = 0; done < NOTES; done += BATCH) {
      await app.page(addNotes, serial, Math.min(BATCH, NOTES - done), TEXT_MAX);
      serial += Math.min(BATCH, NOTES - done);
    }
    for (let done = 0; done < NOTES; done += BATCH) await app.page(deleteNotes, Math.min(BATCH, NOTES - done));
    const left = await app.page(() => document.querySelectorAll("#notes-content .note-entry").length);
    if (left !== 0) throw new Error(`${left} Notes left after cycle ${cycle}`);
    // A moment for the page's own timers and the engine's collector.
    await sleep(SETTLE_MS);
    after.push(await reading(pid, `after cycle ${cycle}`));
    console.log(`churn: cycle ${cycle} in ${((performance.now() - began) / 1000).toFixed(0)} s, PSS ${after.at(-1).toFixed(1)} MB`);
  }
  await sleep(IDLE_MS);
  const idle = await reading(pid, `${IDLE_MS / 1000} s idle after the last cycle`);
  if (!collected) console.log("churn: this build cannot force a collection: the readings include garbage not yet collected");
  console.log(`churn: PSS ${start.toFixed(1)} MB at start, ${after.map((v) => v.toFixed(1)).join(" → ")} MB, ${idle.toFixed(1)} MB idle`);
  figure("Notes churn: memory (PSS, its own processes) after the first cycle", after[0], "MB");
  figure("Notes churn: memory growth, first cycle → last of 5 (200 Notes added and deleted each)", after.at(-1) - after[0], "MB", "≤ 15");
  figure("Notes churn: memory growth, first cycle → 60 s idle after the last", idle - after[0], "MB", "≤ 5");
} finally {
  await app.close();
}
