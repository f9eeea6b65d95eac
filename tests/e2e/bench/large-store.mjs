// A store of image Notes, as screenshots make one: launch to the first
// painted list, one Note saved (the submit to the file replaced on disk), the
// longest frame of the page while it saves, and the peak resident memory of
// all the app's processes meanwhile (each process's share printed beside it). Each size gets a store of its own, made
// here from noise PNGs (which do not compress) of about 10 MiB as data URLs.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/large-store.mjs [--sizes 30,300] [--saves 3] [--smoke]
//
// --smoke: the smallest size, one save.
//
// Needs the built app (QUILLORY_BINARY or build/host/quillory).
import { randomBytes } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { By, until } from "selenium-webdriver";
import { SMOKE, figure } from "../lib/figures.mjs";
import { createProfile, launchApp, sleep, waitFor } from "../lib/harness.mjs";
import { processTree } from "../lib/app-process.mjs";
import { encodeRgbaPng } from "../lib/png.mjs";
import { appIdentifier, seedNotes } from "../lib/x-input.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const sizes = SMOKE ? [30] : option("sizes", "30,300").split(",").map(Number);
const saves = SMOKE ? 1 : Number(option("saves", "3"));
const MIB = 1024 * 1024;
const TIMEOUT = 120000;
const TEXT_NOTES = 40;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// About 10 MiB of data URL: 1600×1200 of noise, stored without compression.
const [IMAGE_WIDTH, IMAGE_HEIGHT] = [1600, 1200];
const IMAGE_BYTES = ((IMAGE_WIDTH * 4 + 1) * IMAGE_HEIGHT * 4) / 3;
function imageDataUrl() {
  const [width, height] = [IMAGE_WIDTH, IMAGE_HEIGHT];
  return `data:image/png;base64,${encodeRgbaPng(width, height, randomBytes(width * height * 4), { level: 0 }).toString("base64")}`;
}

function seedStore(home, mib) {
  const notes = [];
  let bytes = 0;
  for (let i = 0; bytes < mib * MIB - IMAGE_BYTES / 2; i++) {
    const content = imageDataUrl();
    bytes += content.length;
    notes.push({
      id: `bench-image-${i}`,
      timestamp: 1_700_000_000_000 - i * 1000,
      content,
      contentType: "image",
      metadata: { width: 1600, height: 1200, mimeType: "image/png", isThumbnail: false, originalSize: content.length },
      sortOrder: i,
    });
  }
  for (let i = 0; i < TEXT_NOTES; i++) {
    notes.push({
      id: `bench-text-${i}`,
      timestamp: 1_600_000_000_000 - i * 1000,
      content: `text Note ${i}: ${"words of a note ".repeat(8)}`,
      contentType: "text",
      sortOrder: notes.length,
    });
  }
  seedNotes(home, appIdentifier(), notes);
  return { count: notes.length, file: join(home, ".local", "share", appIdentifier(), "app-store.json") };
}

// When the process started, in ms of the wall clock.
function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const bootSeconds = Number(/^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"))[1]);
  return bootSeconds * 1000 + ticks * 10;
}

function treeRssMb(pid) {
  let kb = 0;
  for (const p of processTree(pid)) {
    try {
      kb += Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

// Each process of the tree above a few MB: VmRSS with its anonymous, file and
// shared-memory parts, and PSS (which shares the libraries out among them).
function memoryByProcess(pid) {
  const rows = [];
  for (const p of processTree(pid)) {
    try {
      const status = readFileSync(`/proc/${p}/status`, "utf8");
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      const mb = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0) / 1024;
      const row = {
        name: readFileSync(`/proc/${p}/comm`, "utf8").trim(),
        rss: mb(status, "VmRSS"),
        anon: mb(status, "RssAnon"),
        file: mb(status, "RssFile"),
        shmem: mb(status, "RssShmem"),
        pss: mb(rollup, "Pss"),
      };
      if (row.rss >= 8) rows.push(row);
    } catch {
      // gone meanwhile
    }
  }
  return rows;
}

const describeMemory = (rows) =>
  rows
    .map((r) => `${r.name} ${r.rss.toFixed(0)} (anon ${r.anon.toFixed(0)}, file ${r.file.toFixed(0)}, shmem ${r.shmem.toFixed(0)}; PSS ${r.pss.toFixed(0)})`)
    .join("; ");

// Runs in the page: resolves, with the wall clock, once `count` Notes are
// listed and painted (the Notes view is opened as soon as the page takes input).
function listPainted(count, done) {
  let opened = false;
  const check = () => {
    const overlay = document.getElementById("loading-overlay");
    const tab = document.querySelector(`#titlebar button[data-view="notes"]`);
    if (overlay === null || overlay.classList.contains("hidden")) {
      if (tab !== null && !opened) {
        opened = true;
        if (!tab.classList.contains("active")) tab.click();
      }
    }
    const listed = document.querySelectorAll("#notes-content .note-entry").length;
    if (listed >= count) requestAnimationFrame(() => setTimeout(() => done(Date.now()), 0));
    else requestAnimationFrame(check);
  };
  check();
}

// Runs in the page: frame intervals from now until stopFrames().
function startFrames() {
  const state = { last: performance.now(), longest: 0, running: true };
  window.__benchFrames = state;
  const tick = (at) => {
    state.longest = Math.max(state.longest, at - state.last);
    state.last = at;
    if (state.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
function stopFrames() {
  const state = window.__benchFrames;
  state.running = false;
  return Math.max(state.longest, performance.now() - state.last);
}

async function openNoteDialog(app) {
  const { driver } = app;
  // The last save scrolled its new Note into view; the add button heads the list.
  await sleep(1000);
  await app.page(() => {
    const area = document.querySelector(".app-scroll");
    area.style.scrollBehavior = "auto";
    area.scrollTop = 0;
  });
  await driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  return field;
}

// Waits until the file has not been replaced for `quietMs`.
async function fileSettled(file, quietMs = 1500) {
  let last = statSync(file).ino;
  let since = performance.now();
  while (performance.now() - since < quietMs) {
    await sleep(50);
    const ino = statSync(file).ino;
    if (ino !== last) [last, since] = [ino, performance.now()];
  }
  return last;
}

async function measureSave(app, file, round) {
  const field = await openNoteDialog(app);
  const text = `bench Note ${round} ${Date.now()}`;
  await field.sendKeys(text);
  const before = await fileSettled(file);
  const pid = app.pid();
  await app.page(startFrames);
  let peak = treeRssMb(pid);
  let peakRows = memoryByProcess(pid);
  const submitted = performance.now();
  const click = app.driver.findElement(By.id("note-submit-btn")).click();
  // The first file put in place that holds the new Note (a save already
  // running at the click may land first without it).
  let replaced = null;
  let seen = before;
  while (replaced === null && performance.now() - submitted < TIMEOUT) {
    const now = treeRssMb(pid);
    if (now > peak) [peak, peakRows] = [now, memoryByProcess(pid)];
    const ino = statSync(file).ino;
    if (ino !== seen) {
      const at = performance.now() - submitted;
      seen = ino;
      if (readFileSync(file).includes(text)) replaced = at;
    } else await sleep(5);
  }
  await click;
  const longestFrame = await app.page(stopFrames);
  await app.driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT);
  peak = Math.max(peak, treeRssMb(pid));
  if (replaced === null) throw new Error("the save never reached the file");
  console.log(`  save ${round + 1}: ${replaced.toFixed(0)} ms, longest frame ${longestFrame.toFixed(0)} ms, peak RSS ${peak.toFixed(0)} MB`);
  return { saveMs: replaced, longestFrame, peakMb: peak, peakRows };
}

for (const mib of sizes) {
  const profile = createProfile();
  try {
    const { count, file } = seedStore(profile.home, mib);
    const storeMb = statSync(file).size / MIB;
    const app = await launchApp({ profile });
    const launched = startedAtMs(app.pid());
    await app.driver.manage().setTimeouts({ script: TIMEOUT });
    await app.driver.wait(until.elementLocated(By.css(`#titlebar button[data-view="notes"]`)), TIMEOUT);
    const painted = await app.driver.executeAsyncScript(
      `(${listPainted.toString()}).apply(null, arguments)`,
      count,
    );
    const launchMs = painted - launched;
    await app.mainWindow();
    const idleMb = treeRssMb(app.pid());
    const idleRows = memoryByProcess(app.pid());
    const rounds = [];
    for (let i = 0; i < saves; i++) rounds.push(await measureSave(app, file, i));
    const saveMs = median(rounds.map((r) => r.saveMs));
    const frameMs = Math.max(...rounds.map((r) => r.longestFrame));
    const peakMb = Math.max(...rounds.map((r) => r.peakMb));
    console.log(
      `${mib} MiB store (${storeMb.toFixed(0)} MiB, ${count} Notes): first painted list ${launchMs.toFixed(0)} ms;` +
        ` saves ${rounds.map((r) => r.saveMs.toFixed(0)).join(", ")} ms; longest frame ${frameMs.toFixed(0)} ms;` +
        ` RSS idle ${idleMb.toFixed(0)} MB, peak while saving ${peakMb.toFixed(0)} MB (${(peakMb / storeMb).toFixed(2)}× the store)`,
    );
    const peakRound = rounds.reduce((a, b) => (b.peakMb > a.peakMb ? b : a));
    console.log(`  RSS by process, MB, idle: ${describeMemory(idleRows)}`);
    console.log(`  RSS by process, MB, at the peak: ${describeMemory(peakRound.peakRows)}`);
    const at = `store of ${mib} MiB`;
    const big = mib >= 300;
    figure(`${at}: launch → first painted list`, launchMs, "ms", big ? "≤ 3000" : null);
    figure(`${at}: Note save, change → on disk`, saveMs, "ms", big ? "≤ 2000" : null);
    figure(`${at}: longest page frame during a save`, frameMs, "ms", "≤ 100");
    // Summed RSS counts each shared library once per process: kept, without a goal.
    figure(`${at}: peak RSS during a save, × the store`, peakMb / storeMb, "×", null);
    // Summed RSS counts the engine's shared libraries once per process; PSS
    // shares each page among the processes that map it.
    const peakPss = peakRound.peakRows.reduce((sum, r) => sum + r.pss, 0);
    figure(`${at}: PSS at the save's RSS peak, × the store`, peakPss / storeMb, "×", big ? "≤ 2" : null);
    await app.close();
  } finally {
    await profile.remove();
  }
}
