// Notes list in the real web view: first render, keyed re-render (unchanged and
// after one edit) of the plain list, and scroll frame time of a virtualised
// list, with a tenth of the Notes images holding small thumbnails.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/notes-list.mjs [--counts 1000,5000,10000] [--runs 3] [--scroll-count 10000] [--smoke]
//
// --smoke: one run with a tenth of the Notes, under the same figure names (scripts/bench --smoke).
//
// Needs the built app (QUILLORY_BINARY or build/host/quillory).
import { execFileSync } from "node:child_process";
import { SMOKE, figure } from "../lib/figures.mjs";
import { launchApp } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const counts = option("counts", "1000,5000,10000").split(",").map(Number);
const runs = SMOKE ? 1 : Number(option("runs", "3"));
const scrollCount = Number(option("scroll-count", "10000"));
const scale = SMOKE ? 10 : 1;
const label = (count) => count.toLocaleString("en-US");

const bundleViews = () =>
  bundlePageModules(`import { createNotesView } from "./views/notes/notes-view";
    import { renderVirtualList, destroyVirtualList } from "./views/list/virtual-list";
    import { toNoteListItem } from "./views/notes/note-entry";
    import { renderNoteEntry } from "./views/notes/note-entry";
    const noop = () => undefined;
    const services = new Proxy({}, { get: () => noop });
    const { renderNotesView } = createNotesView(services);
    window.__notesBench = { renderNotesView, renderVirtualList, destroyVirtualList, toNoteListItem, renderNoteEntry };`);

// Resident memory of the app and every process under it (the web process included), in MB.
function treeRssMb(rootPid) {
  if (!rootPid) return null;
  const rows = execFileSync("ps", ["-eo", "pid=,ppid=,rss="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().split(/\s+/).map(Number));
  const inTree = new Set([Number(rootPid)]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of rows) if (inTree.has(ppid) && !inTree.has(pid)) (inTree.add(pid), (grew = true));
  }
  return rows.filter(([pid]) => inTree.has(pid)).reduce((sum, [, , rss]) => sum + rss, 0) / 1024;
}

// Runs in the page: builds the Notes once and keeps them for the render runs.
function makeNotes(count) {
  const canvas = document.createElement("canvas");
  canvas.width = 96;
  canvas.height = 54;
  const g = canvas.getContext("2d");
  const words = "note clipboard paste window selection prompt language sync keep draft".split(" ");
  const notes = [];
  for (let i = 0; i < count; i++) {
    const id = `bench-${i}`;
    if (i % 10 === 9) {
      g.fillStyle = `hsl(${(i * 37) % 360} 60% 50%)`;
      g.fillRect(0, 0, 96, 54);
      g.fillStyle = "#fff";
      g.fillText(String(i), 8, 30);
      notes.push({
        id,
        timestamp: 1_700_000_000_000 - i * 1000,
        content: canvas.toDataURL("image/png"),
        contentType: "image",
        metadata: { width: 1920, height: 1080, originalSize: 250_000 },
        sortOrder: i,
      });
    } else {
      const length = 40 + ((i * 7919) % 400);
      let text = "";
      for (let w = 0; text.length < length; w++) text += `${words[(i + w * 3) % words.length]} `;
      notes.push({ id, timestamp: 1_700_000_000_000 - i * 1000, content: `${i}: ${text}`, contentType: "text", sortOrder: i });
    }
  }
  window.__benchNotes = notes;
  return notes.filter((n) => n.contentType === "image").reduce((s, n) => s + n.content.length, 0);
}

// Runs in the page: one first render, one unchanged re-render, one re-render after an edit.
async function renderRound() {
  const bench = window.__notesBench;
  const notes = window.__benchNotes;
  const now = () => performance.now();
  const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const host = document.querySelector(".app-scroll");
  document.getElementById("bench-notes")?.remove();
  const container = document.createElement("div");
  container.id = "bench-notes";
  host.prepend(container);
  await painted();
  const heap = () => performance.memory?.usedJSHeapSize ?? null;
  const heapBefore = heap();

  const out = {};
  let t = now();
  bench.renderNotesView(container, notes, null);
  out.firstScript = now() - t;
  void container.offsetHeight;
  out.firstLayout = now() - t;
  await painted();
  out.firstPaint = now() - t;
  out.entries = container.querySelectorAll("[data-note-id]").length;
  const firstEntry = container.querySelector("[data-note-id]");
  // Thumbnails finish loading after the first frame, and each one loaded asks
  // for layout: the re-renders are timed on a settled list, not on that.
  const settle = Promise.all([...container.querySelectorAll("img")].map((img) => img.decode().catch(() => undefined)));
  await Promise.race([settle, new Promise((done) => setTimeout(done, 5000))]);
  await painted();

  t = now();
  bench.renderNotesView(container, notes, null);
  out.sameScript = now() - t;
  void container.offsetHeight;
  out.sameLayout = now() - t;
  out.reused = container.querySelector("[data-note-id]") === firstEntry;

  const edited = notes.slice();
  const middle = Math.floor(notes.length / 2) - (Math.floor(notes.length / 2) % 10);
  edited[middle] = { ...notes[middle], content: `${notes[middle].content} (edited)` };
  t = now();
  bench.renderNotesView(container, edited, null);
  out.editScript = now() - t;
  void container.offsetHeight;
  out.editLayout = now() - t;

  out.versionMb = [...container.querySelectorAll("[data-version]")].reduce((s, e) => s + e.getAttribute("data-version").length, 0) / 1048576;
  const heapAfter = heap();
  out.heapMb = heapBefore === null || heapAfter === null ? null : (heapAfter - heapBefore) / 1048576;
  return out;
}

function clearRender() {
  document.getElementById("bench-notes")?.remove();
}

// Runs in the page: a virtualised list scrolled top to bottom, one step a frame.
async function scrollRound(steps, stepPx) {
  const bench = window.__notesBench;
  const notes = window.__benchNotes;
  const scroller = document.querySelector(".app-scroll");
  if (scroller === null) return { error: "no .app-scroll in the page" };
  document.getElementById("bench-virtual")?.remove();
  const list = document.createElement("div");
  list.id = "bench-virtual";
  scroller.prepend(list);
  // The shell's styles may leave the scroll area unbounded; bound it to the window here.
  const savedStyle = scroller.style.cssText;
  if (scroller.clientHeight === 0 || getComputedStyle(scroller).overflowY === "visible")
    scroller.style.cssText += `;height:${innerHeight}px;overflow-y:auto`;
  // Each frame moves the full step: a smooth-scroll animation would move less and hide the cost.
  scroller.style.scrollBehavior = "auto";
  scroller.scrollTop = 0;
  const items = notes.map((n) => bench.toNoteListItem(n, null));
  let renderTotal = 0;
  const renderItem = (item) => {
    const start = performance.now();
    const entry = bench.renderNoteEntry(item);
    renderTotal += performance.now() - start;
    return entry;
  };
  let t = performance.now();
  bench.renderVirtualList({ container: list, items, renderItem, getItemKey: (item) => item.id });
  const mount = performance.now() - t;
  const frames = [];
  // A frame's own work: from its start to the first task after its rendering
  // update. The interval between frames cannot drop below the display's
  // refresh period, whatever a frame costs.
  const work = [];
  const channel = new MessageChannel();
  let last = await new Promise((done) => requestAnimationFrame(done));
  for (let i = 0; i < steps; i++) {
    scroller.scrollTop += stepPx;
    const stamp = await new Promise((done) =>
      requestAnimationFrame((at) => {
        channel.port1.onmessage = () => work.push(performance.now() - at);
        channel.port2.postMessage(null);
        done(at);
      }),
    );
    frames.push(stamp - last);
    last = stamp;
  }
  await new Promise((done) => setTimeout(done, 50));
  channel.port1.close();
  const alive = list.children.length;
  const result = { scrolledTo: scroller.scrollTop, viewport: scroller.clientHeight };
  bench.destroyVirtualList(list);
  list.remove();
  scroller.style.cssText = savedStyle;
  frames.sort((a, b) => a - b);
  work.sort((a, b) => a - b);
  const pick = (q, values = frames) => values[Math.min(values.length - 1, Math.floor(values.length * q))];
  return {
    workP50: pick(0.5, work),
    workP95: pick(0.95, work),
    workMax: work[work.length - 1],
    mount,
    frames: frames.length,
    p50: pick(0.5),
    p95: pick(0.95),
    max: frames[frames.length - 1],
    over17: frames.filter((f) => f > 17).length,
    entryRenderMs: renderTotal,
    alive,
    ...result,
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => v.toFixed(1).padStart(8);

const app = await launchApp();
try {
  await app.waitForPage();
  // The shell and its lists are mounted and the loading overlay is gone.
  await app.driver.wait(
    () =>
      app.page(() => {
        const overlay = document.getElementById("loading-overlay");
        return document.querySelector(".app-scroll") !== null && (overlay === null || overlay.classList.contains("hidden"));
      }),
    60000,
    "the page never became interactive",
  );
  await app.driver.manage().setTimeouts({ script: 600000 });
  await app.driver.executeScript(await bundleViews());
  const hasHeap = await app.page(() => performance.memory !== undefined);
  console.log(`performance.memory: ${hasHeap ? "available" : "not available (heap figures skipped; process RSS shown)"}`);
  console.log(`runs per size: ${runs} (medians)`);
  console.log(
    "notes   entries  first:script  +layout  +paint   same:script +layout reused  edit:script +layout  data-version MB  RSS MB (before→after)" +
      (hasHeap ? "  heap MB" : ""),
  );
  for (const count of counts) {
    await app.page(makeNotes, count / scale);
    const rssBefore = treeRssMb(app.pid());
    const rounds = [];
    for (let i = 0; i < runs; i++) rounds.push(await app.page(renderRound));
    const rssAfter = treeRssMb(app.pid());
    const m = (key) => median(rounds.map((r) => r[key]));
    console.log(
      `${String(count).padEnd(7)} ${String(rounds[0].entries).padStart(7)}  ${ms(m("firstScript"))}  ${ms(m("firstLayout"))} ${ms(m("firstPaint"))}` +
        `   ${ms(m("sameScript"))} ${ms(m("sameLayout"))} ${String(rounds.every((r) => r.reused)).padStart(6)}` +
        `  ${ms(m("editScript"))} ${ms(m("editLayout"))}  ${m("versionMb").toFixed(2).padStart(15)}` +
        `  ${rssBefore?.toFixed(0)}→${rssAfter?.toFixed(0)}` +
        (hasHeap ? `  ${m("heapMb")?.toFixed(1)}` : ""),
    );
    if (count === 1000 || count === 10000) figure(`Notes list: first render of ${label(count)}`, m("firstPaint"), "ms", count === 1000 ? "< 100" : "< 500");
    if (count === 10000) {
      figure("Notes list: keyed re-render of 10,000, unchanged", m("sameLayout"), "ms", "< 50");
      figure("Notes list: keyed re-render of 10,000 after one edit", m("editLayout"), "ms", "< 33");
    }
    await app.page(clearRender);
  }
  console.log("targets: keyed re-render of 10000 unchanged < 50 ms; first render of 1000 < 100 ms");

  await app.page(makeNotes, scrollCount / scale);
  const scroll = await app.page(scrollRound, SMOKE ? 30 : 240, 400);
  if (!scroll.error) {
    figure(`Notes list: virtual list of ${label(scrollCount)}, scroll frame p95`, scroll.p95, "ms", "< 16.7");
    figure(`Notes list: virtual list of ${label(scrollCount)}, scroll frame work p95`, scroll.workP95, "ms", "< 16.7");
  }
  if (scroll.error) console.log(`virtual scroll: ${scroll.error}`);
  else
    console.log(
      `virtual list of ${scrollCount}: mount ${scroll.mount.toFixed(1)} ms; ${scroll.frames} frames scrolling 400 px each:` +
        ` p50 ${scroll.p50.toFixed(1)} ms, p95 ${scroll.p95.toFixed(1)} ms, max ${scroll.max.toFixed(1)} ms, ${scroll.over17} over 17 ms;` +
        ` work a frame p50 ${scroll.workP50.toFixed(1)} ms, p95 ${scroll.workP95.toFixed(1)} ms, max ${scroll.workMax.toFixed(1)} ms;` +
        ` entry builds ${scroll.entryRenderMs.toFixed(0)} ms in all; ${scroll.alive} children alive; scrolled to ${scroll.scrolledTo} px in a ${scroll.viewport} px viewport`,
    );
} finally {
  await app.close();
}
