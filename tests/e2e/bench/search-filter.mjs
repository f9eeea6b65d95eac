// Type-to-search in the real app with the real keyboard: the time from a
// key's keydown in the page to the frame after the Notes list shows the
// Notes matching the query, with a large store of Notes ("to paint", the
// figure), and to the moment the list in the DOM has them ("to list").
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/search-filter.mjs [--count 10000] [--runs 5] [--smoke]
//
// Each run types one word a key at a time into the window (the first key
// opens the search), then closes the search with Escape twice.
// --smoke: one word in a small store; only checks that the figures come out.
// Needs the built app (QUILLORY_BINARY or build/host/quillory) and xdotool.
import { By } from "selenium-webdriver";
import { SMOKE, figure, quantile } from "../lib/figures.mjs";
import { createProfile, launchApp, waitFor } from "../lib/harness.mjs";
import { activate, appIdentifier, seedNotes, textNotes, waitForSmoothFrames, xdotool } from "../lib/x-input.mjs";

const GOAL_P95_MS = 100;
// The median's goal holds at 1,000 Notes; scripts/bench runs that size as well.
const GOAL_MEDIAN_MS_AT_1000 = 16;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const smoke = SMOKE;
const count = Number(option("count", smoke ? "500" : "10000"));
const runs = Number(option("runs", smoke ? "1" : "5"));

const ENTRY = "#notes-content .entries-list > .note-entry";
const words = (
  "note clipboard paste window selection prompt language sync keep draft meeting invoice address recipe " +
  "password reminder snippet quote link table"
).split(" ");
const texts = Array.from({ length: count }, (_, i) => {
  let text = `${i}:`;
  let seed = (i * 2654435761) >>> 0;
  for (let w = 0; text.length < 30 + ((i * 7919) % 200); w++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    text += ` ${words[(seed >>> 8) % words.length]}`;
  }
  return text;
});
// Words typed, a key at a time: from broad first letters to few matches.
const QUERIES = ["window", "sync", "draft", "clip", "lang", "keep", "4242", "prompt"];

// Runs in the page: times each keydown up to the frame after the list shows
// the expected number of results for the query typed so far.
function installProbe() {
  const probe = { samples: [], expected: null, start: null };
  window.__searchBench = probe;
  const content = document.getElementById("notes-content");
  const finish = () => {
    if (probe.start === null || probe.expected === null) return;
    const list = content.querySelector('.entries-list[data-search-active="true"]');
    if (list === null || list.getAttribute("data-search-results") !== String(probe.expected)) return;
    const start = probe.start;
    probe.start = null;
    const rendered = performance.now() - start;
    // The frame that paints it, and the task after it.
    requestAnimationFrame(() => setTimeout(() => probe.samples.push({ rendered, painted: performance.now() - start })));
  };
  new MutationObserver(finish).observe(content, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-search-results"] });
  window.addEventListener(
    "keydown",
    (event) => {
      if (event.key.length === 1 && probe.expected !== null) probe.start = performance.now();
    },
    { capture: true },
  );
}

const expectedCount = (query) => texts.filter((t) => t.toLowerCase().includes(query.toLowerCase())).length;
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
    timeout: 120000,
  });
  await app.driver.manage().setTimeouts({ script: 600000 });
  await app.page(installProbe);
  console.log(`type-to-search over ${count} Notes; ${runs} word(s) typed a key at a time`);
  console.log("query      results  to list  to paint");
  const samples = [];
  const scripted = [];
  for (let run = 0; run < runs; run++) {
    const word = QUERIES[run % QUERIES.length];
    await app.page(() => document.activeElement?.blur());
    await waitForSmoothFrames(app);
    await activate(app);
    for (let k = 1; k <= word.length; k++) {
      const query = word.slice(0, k);
      const expected = expectedCount(query);
      const before = await app.page((n) => {
        window.__searchBench.expected = n;
        return window.__searchBench.samples.length;
      }, expected);
      await xdotool("type", word[k - 1]);
      const sample = await waitFor(
        `the list for "${query}" (${expected} Notes)`,
        () => app.page((n) => window.__searchBench.samples[n] ?? null, before),
        { timeout: 60000, interval: 20 },
      );
      samples.push(sample.painted);
      scripted.push(sample.rendered);
      console.log(`${query.padEnd(10)} ${String(expected).padStart(7)} ${ms(sample.rendered)} ${ms(sample.painted)}`);
    }
    await app.page(() => (window.__searchBench.expected = null));
    await xdotool("key", "Escape");
    await xdotool("key", "Escape");
    await waitFor("the search to close", () => app.page(() => document.querySelector('#notes-content .entries-list[data-search-active="true"]') === null), {
      timeout: 60000,
    });
  }
  samples.sort((a, b) => a - b);
  scripted.sort((a, b) => a - b);
  const median = pick(samples, 0.5);
  const p95 = pick(samples, 0.95);
  console.log(`all keys: ${samples.length}, keydown to painted list median ${median?.toFixed(1)} ms, p95 ${p95?.toFixed(1)} ms (goal: p95 < ${GOAL_P95_MS} ms)`);
  const figures = [
    { name: `type-to-search keystroke to filtered list median (${count} Notes)`, value: median, goal: count === 1000 ? `< ${GOAL_MEDIAN_MS_AT_1000} ms` : "none" },
    { name: `type-to-search keystroke to filtered list p95 (${count} Notes)`, value: p95, goal: `< ${GOAL_P95_MS} ms` },
    { name: `type-to-search keystroke to list in the DOM median (${count} Notes, before its frame)`, value: pick(scripted, 0.5), goal: "none" },
  ];
  for (const { name, value, goal } of figures) {
    if (!Number.isFinite(value)) {
      failed = true;
      continue;
    }
    figure(name, value, "ms", goal);
  }
} finally {
  await app.close();
  await profile.remove();
}
if (failed) {
  console.error("search-filter: no figures were produced");
  process.exit(1);
}
