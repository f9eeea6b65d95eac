// Whether the resident app's memory stays flat through a day of copying: the
// clipboard changes over and over, alternating a new text (1–100 KB) and a new
// 1920×1080 PNG, with the shortest polling interval, and the PSS of the app's
// own processes is read after the first 100 changes, after the last, and after
// a minute of idle.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/clipboard-soak.mjs [--smoke]
//
// QUILLORY_SOAK_CHANGES sets the number of changes (1,200; 40 with --smoke);
// QUILLORY_SOAK_KIND=text or image keeps to one kind, to tell their costs apart.
// The owner of each change is xclip, as a user's copy from another app.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { footprint, killTree, printFootprint, sandbox, startQuillory } from "../lib/app-process.mjs";
import { SMOKE, figure } from "../lib/figures.mjs";
import { sleep } from "../lib/harness.mjs";
import { encodeRgbaPng } from "../lib/png.mjs";

const CHANGES = Number(process.env.QUILLORY_SOAK_CHANGES ?? (SMOKE ? 40 : 1200));
const FIRST = Math.min(100, Math.floor(CHANGES / 4));
const POLL_MS = 500;
// Long enough for a poll to see each change and the page to take it in.
const CHANGE_EVERY_MS = POLL_MS + 250;
const IDLE_MS = SMOKE ? 6000 : 60000;
const KIND = process.env.QUILLORY_SOAK_KIND ?? "both";
if (!["both", "text", "image"].includes(KIND)) throw new Error(`QUILLORY_SOAK_KIND: both, text or image, not ${KIND}`);
const [WIDTH, HEIGHT] = [1920, 1080];

// A screenshot-like picture that differs from every other one: a band of
// pixels carries the change's number.
const base = Buffer.alloc(WIDTH * HEIGHT * 4);
for (let y = 0; y < HEIGHT; y++) {
  for (let x = 0; x < WIDTH; x++) {
    const i = (y * WIDTH + x) * 4;
    const panel = ((x >> 6) + (y >> 6)) & 3;
    base[i] = panel === 0 ? 240 : (x * 255) / WIDTH;
    base[i + 1] = panel === 1 ? 240 : (y * 255) / HEIGHT;
    base[i + 2] = (x ^ y) & 0x1f ? 200 : 40;
    base[i + 3] = 255;
  }
}
function uniquePng(n) {
  const rgba = Buffer.from(base);
  for (let x = 0; x < WIDTH; x++) {
    const i = ((n % HEIGHT) * WIDTH + x) * 4;
    rgba.writeUInt32BE(((n * 2654435761) ^ (x * 40503)) >>> 0, i);
  }
  return encodeRgbaPng(WIDTH, HEIGHT, rgba, { level: 1 });
}

function uniqueText(n) {
  const size = 1024 + ((n * 7919) % 100) * 1024;
  const line = `change ${n}: the quick brown fox jumps over the lazy dog ${n * 31}\n`;
  return line.repeat(Math.ceil(size / line.length)).slice(0, size);
}

// xclip serves the selection from a child of its own until another owner takes it.
function own(env, file, type) {
  return new Promise((resolve, reject) => {
    const child = spawn("xclip", ["-selection", "clipboard", "-t", type, "-i", file], { env, stdio: "ignore" });
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited ${code}`))));
  });
}

// The store as the app saves it, seeded with the shortest polling interval.
function seedSettings(box) {
  const dir = join(box.env.XDG_DATA_HOME, "app.quillory.desktop");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const settings = { state: { pollingInterval: POLL_MS }, version: 0 };
  writeFileSync(join(dir, "app-store.json"), JSON.stringify({ "settings-store": JSON.stringify(settings) }));
}

const reading = (app, what) => {
  const memory = footprint(app.pid);
  printFootprint("quillory", what, memory);
  return memory.alone ?? memory.total;
};

const work = mkdtempSync(join(tmpdir(), "quillory-soak-"));
const box = await sandbox("soak");
let app = null;
try {
  seedSettings(box);
  app = startQuillory(box);
  await sleep(SMOKE ? 3000 : 8000);
  console.log(`soak: ${CHANGES} changes (${KIND}), one every ${CHANGE_EVERY_MS} ms, polling every ${POLL_MS} ms`);
  let first = null;
  const began = performance.now();
  for (let n = 1; n <= CHANGES; n++) {
    const start = performance.now();
    const image = KIND === "both" ? n % 2 === 0 : KIND === "image";
    const file = join(work, image ? "change.png" : "change.txt");
    writeFileSync(file, image ? uniquePng(n) : uniqueText(n));
    await own(box.env, file, image ? "image/png" : "UTF8_STRING");
    await sleep(Math.max(0, CHANGE_EVERY_MS - (performance.now() - start)));
    if (app.child.exitCode !== null) throw new Error(`the app exited during the soak:\n${app.output().slice(-2000)}`);
    if (n === FIRST) first = reading(app, `after ${FIRST} changes`);
  }
  const last = reading(app, `after ${CHANGES} changes`);
  console.log(`soak: ${CHANGES} changes in ${((performance.now() - began) / 1000).toFixed(0)} s`);
  await sleep(IDLE_MS);
  const idle = reading(app, `${IDLE_MS / 1000} s after the last change`);
  console.log(`soak: PSS ${first.toFixed(0)} MB after ${FIRST} changes, ${last.toFixed(0)} MB after ${CHANGES}, ${idle.toFixed(0)} MB idle`);
  figure("soak: memory (PSS, its own processes) after the first 100 clipboard changes", first, "MB");
  figure("soak: memory growth, first 100 changes → last of 1,200", last - first, "MB", "≤ 30");
  figure("soak: memory growth, first 100 changes → 60 s idle after the last", idle - first, "MB", "≤ 10");
} finally {
  if (app) await killTree(app.pid, app.child);
  await box.remove();
  rmSync(work, { recursive: true, force: true });
}
