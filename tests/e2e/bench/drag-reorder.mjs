// Dragging a Note in the real app with the real pointer: frame intervals
// (requestAnimationFrame deltas) from the drag's start to its drop, while
// the pointer moves down a list of Notes and then rests in the bottom edge
// zone so the list scrolls under it.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/drag-reorder.mjs [--count 1000] [--runs 3] [--scroll 3000] [--smoke]
//
// --smoke: one short drag in a small list; only checks that the figures come out.
// Needs the built app (QUILLORY_BINARY or build/host/quillory) and xdotool.
import { By } from "selenium-webdriver";
import { SMOKE, figure, quantile } from "../lib/figures.mjs";
import { createProfile, launchApp, waitFor } from "../lib/harness.mjs";
import { appIdentifier, calibrate, drag, screenPointOf, seedNotes, textNotes, waitForSmoothFrames } from "../lib/x-input.mjs";

const GOAL_MEDIAN_MS = 16.7;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const smoke = SMOKE;
const count = Number(option("count", smoke ? "120" : "1000"));
const runs = Number(option("runs", smoke ? "1" : "3"));
// How far the list scrolls under the resting pointer before the drop.
const scrollPx = Number(option("scroll", smoke ? "300" : "3000"));

const ENTRY = "#notes-content .entries-list > .note-entry";
const words = "note clipboard paste window selection prompt language sync keep draft".split(" ");
const texts = Array.from({ length: count }, (_, i) => {
  let text = `${i}:`;
  for (let w = 0; text.length < 40 + ((i * 7919) % 200); w++) text += ` ${words[(i + w * 3) % words.length]}`;
  return text;
});

// Runs in the page: frame intervals while #app carries "is-sorting".
function startFrameRecorder() {
  const app = document.getElementById("app");
  const scroller = document.querySelector(".app-scroll");
  const record = { deltas: [], scrolledFrom: scroller.scrollTop, scrolledTo: scroller.scrollTop, sorting: false, done: false };
  let last = null;
  const frame = (now) => {
    const sorting = app.classList.contains("is-sorting");
    if (sorting) {
      if (last !== null) record.deltas.push(now - last);
      last = now;
      record.sorting = true;
      record.scrolledTo = scroller.scrollTop;
    } else if (record.sorting) {
      record.done = true;
      return;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  window.__dragBench = record;
}

// Runs in the page: frame intervals while the list is scrolled by script at
// the edge scroller's fastest pace, no drag: what this machine's frames cost
// for the same scrolling, to read the drag's figures against.
function scrollBaseline(frames, stepPx) {
  return new Promise((done) => {
    const scroller = document.querySelector(".app-scroll");
    scroller.scrollTop = 0;
    const deltas = [];
    let last = null;
    const frame = (now) => {
      if (last !== null) deltas.push(now - last);
      last = now;
      scroller.scrollTop += stepPx;
      if (deltas.length < frames) requestAnimationFrame(frame);
      else {
        scroller.scrollTop = 0;
        done(deltas);
      }
    };
    requestAnimationFrame(frame);
  });
}

const pick = quantile;
const ms = (v) => v.toFixed(1).padStart(7);

const profile = createProfile();
seedNotes(profile.home, appIdentifier(), textNotes(texts));
const app = await launchApp({ profile });
let failed = false;
try {
  await app.waitForInteractive(60000);
  await app.driver.findElement(By.css('#titlebar button[data-view="notes"]')).click();
  await waitFor("the Notes list", () => app.page((sel, n) => document.querySelectorAll(sel).length === n, ENTRY, count), {
    timeout: 60000,
  });
  await app.driver.manage().setTimeouts({ script: 600000 });
  console.log(`drag in a list of ${count} Notes; ${runs} drag(s), each resting in the bottom zone until the list scrolled ${scrollPx} px`);
  console.log("run  frames  median     p95     max  >17ms  scrolled px  px/s");
  const all = [];
  for (let run = 0; run < runs; run++) {
    await app.page(() => (document.querySelector(".app-scroll").scrollTop = 0));
    await waitForSmoothFrames(app);
    const offset = await calibrate(app);
    const zone = await app.page(() => {
      const scroller = document.querySelector(".app-scroll");
      const dock = document.querySelector(".app-dock");
      return scroller.getBoundingClientRect().bottom - (dock === null ? 0 : Math.ceil(dock.getBoundingClientRect().height));
    });
    const from = await screenPointOf(app, offset, ENTRY, 0);
    // 10 px above the dock: 54 px into the 64 px zone, 14 px a frame.
    const to = { x: from.x, y: Math.round(zone - 10 + offset.dy) };
    await app.page(startFrameRecorder);
    const started = Date.now();
    await drag(app, from, to, {
      stepPx: 4,
      pauseMs: 16,
      hold: () =>
        waitFor(
          "the list to scroll under the resting pointer",
          () => app.page((px) => window.__dragBench.scrolledTo - window.__dragBench.scrolledFrom >= px, scrollPx),
          { timeout: 120000, interval: 50 },
        ),
    });
    const seconds = (Date.now() - started) / 1000;
    const record = await waitFor("the drop", () => app.page(() => (window.__dragBench.done ? window.__dragBench : null)), {
      timeout: 30000,
    });
    const sorted = [...record.deltas].sort((a, b) => a - b);
    const scrolled = record.scrolledTo - record.scrolledFrom;
    all.push(...record.deltas);
    console.log(
      `${String(run + 1).padStart(3)}  ${String(sorted.length).padStart(6)} ${ms(pick(sorted, 0.5))} ${ms(pick(sorted, 0.95))} ${ms(sorted[sorted.length - 1])}` +
        `  ${String(sorted.filter((d) => d > 17).length).padStart(5)}  ${String(Math.round(scrolled)).padStart(11)}  ${Math.round(scrolled / seconds)}`,
    );
  }
  await waitForSmoothFrames(app);
  const baseline = (await app.page(scrollBaseline, smoke ? 30 : 200, 14)).sort((a, b) => a - b);
  console.log(
    `scrolling by script, no drag (14 px a frame): ${baseline.length} frames, median ${pick(baseline, 0.5).toFixed(1)} ms, p95 ${pick(baseline, 0.95).toFixed(1)} ms`,
  );
  all.sort((a, b) => a - b);
  const median = pick(all, 0.5);
  const p95 = pick(all, 0.95);
  console.log(`all drags: ${all.length} frames, median ${median?.toFixed(1)} ms, p95 ${p95?.toFixed(1)} ms (goal: median ≤ ${GOAL_MEDIAN_MS} ms)`);
  const figures = [
    { name: `drag reorder frame interval median (${count} Notes, edge scrolling)`, value: median, goal: `≤ ${GOAL_MEDIAN_MS} ms` },
    { name: `drag reorder frame interval p95 (${count} Notes, edge scrolling)`, value: p95, goal: "none" },
    { name: `scroll frame interval median, no drag (${count} Notes, baseline)`, value: pick(baseline, 0.5), goal: "none" },
  ];
  for (const { name, value, goal } of figures) {
    if (!Number.isFinite(value)) {
      failed = true;
      continue;
    }
    figure(name, value, "ms", goal);
  }
  if (smoke && all.length === 0) failed = true;
} finally {
  await app.close();
  await profile.remove();
}
if (failed) {
  console.error("drag-reorder: no frame figures were produced");
  process.exit(1);
}
