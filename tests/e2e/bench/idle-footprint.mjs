// What the resident app costs while nothing happens, and how soon it notices a
// copy: CPU ticks of all its processes while idle with text and with a 4K image
// on the clipboard, their memory (PSS from /proc/<pid>/smaps_rollup), how long
// a new text owner waits until the app asks for the text, how soon a copied
// text and a copied 4K image reach the page (its acknowledgement), and launch
// to the first painted frame. The same idle, memory and detection figures are
// taken from the peer clipboard manager (copyq) when it is installed; copyq
// has no page, so its acknowledgement figures are the moment it asks the
// owner for the content.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/idle-footprint.mjs [--smoke] [--no-peer]
//
// The app is started as a user starts it (no automation), with a HOME and a
// session bus of its own. Needs the built app and its X11 peer (host tests).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { arrivalsOf, footprint, killTree, printFootprint, processTree, sandbox, startQuillory } from "../lib/app-process.mjs";
import { SMOKE, figure, png } from "../lib/figures.mjs";
import { APP_BINARY, sleep, waitFor } from "../lib/harness.mjs";

const PEER = join(dirname(APP_BINARY), "clipboard", "tests", "native", "quillory_x11_peer");
const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
// Smoke runs keep the figures' names and units, measured over a tenth of the time.
const windowScale = SMOKE ? 0.1 : 1;
const SETTLE_MS = SMOKE ? 1500 : 6000;
const DETECTION_RUNS = SMOKE ? 1 : 5;
const ACK_RUNS = SMOKE ? 1 : 7;
const LAUNCH_RUNS = SMOKE ? 1 : 3;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function ticks(pids) {
  let sum = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      sum += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

// The X11 peer as the clipboard's owner: text first, then on request new text or a PNG.
function startOwner(args) {
  const child = spawn(PEER, args, { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  const asked = arrivalsOf(child.stdout, /^(ASKED |SERVED image\/png)/);
  return {
    asked,
    lines: () => out.split("\n"),
    count: (line) => out.split("\n").filter((l) => l === line).length,
    send: (line) => child.stdin.write(`${line}\n`),
    async ready() {
      await waitFor("the clipboard owner", () => out.includes("READY"));
    },
    async stop() {
      child.stdin.end();
      await Promise.race([new Promise((r) => child.once("exit", r)), sleep(2000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

// How long the owner of a new text waits until the watcher asks for it.
async function detection(owner, subject) {
  const samples = [];
  for (let i = 0; i < DETECTION_RUNS; i++) {
    const before = owner.lines().filter((l) => l.startsWith("ASKED ")).length;
    owner.send(`OWN ${subject} detection ${i} ${Date.now()}`);
    const asked = await waitFor(
      `${subject} to ask for the new text`,
      () => owner.lines().filter((l) => l.startsWith("ASKED "))[before],
      { timeout: 10000, interval: 20 },
    );
    samples.push(Number(asked.split(" ")[1]));
    await sleep(300);
  }
  return median(samples);
}

// From `act` (which changes the clipboard) to the next arrival that
// `arrivals` counts, median over the runs.
async function timeToArrival(what, arrivals, act, runs) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const before = arrivals().length;
    const begun = performance.now();
    act(i);
    const at = await waitFor(what, () => arrivals()[before], { timeout: 10000, interval: 2 });
    samples.push(at - begun);
    await sleep(400);
  }
  console.log(`${what}: ${samples.map((s) => s.toFixed(1)).join(", ")} ms`);
  return median(samples);
}

async function idleTicks(rootPid, seconds, subject, what) {
  const pids = processTree(rootPid);
  const start = pids.map((pid) => ticks([pid]));
  await sleep(seconds * 1000 * windowScale);
  const spent = pids.map((pid, i) => ticks([pid]) - start[i]);
  const comm = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      return String(pid);
    }
  };
  console.log(`${subject} idle ticks over ${seconds * windowScale} s, ${what}: ${pids.map((pid, i) => `${comm(pid)} ${spent[i]}`).join(", ")}`);
  return spent.reduce((a, b) => a + b, 0) / windowScale;
}

function visibleWindow(pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" }).trim() !== "";
  } catch {
    return false; // nothing matched yet
  }
}

// Launch to the moment the host logs the page's first painted frame; without
// that mark, the window's mapping stands in.
async function launchFigure() {
  const samples = [];
  let source = "first painted frame";
  for (let i = 0; i <= LAUNCH_RUNS; i++) {
    const box = await sandbox("launch");
    const begun = performance.now();
    const app = startQuillory(box);
    let mapped = null;
    let painted = null;
    await waitFor(
      "the app's window",
      () => {
        const now = performance.now() - begun;
        if (mapped === null && visibleWindow(app.pid)) mapped = now;
        if (painted === null && app.output().includes("first painted frame")) painted = now;
        return mapped !== null && (painted !== null || now > mapped + 3000);
      },
      { timeout: 30000, interval: 10 },
    );
    await killTree(app.pid, app.child);
    await box.remove();
    if (i === 0) continue; // the first launch warms the file cache
    if (painted === null) source = "mapped window (no first-paint mark)";
    samples.push(painted ?? mapped);
  }
  console.log(`launch: ${source}, median of ${samples.length}: ${median(samples).toFixed(0)} ms`);
  figure("launch → first painted frame", median(samples), "ms", "< 400");
}

async function measureSubject(subject, start, pngFile, otherPngFile) {
  const owner = startOwner(["--own", `${subject} idle text`]);
  await owner.ready();
  const box = await sandbox(subject);
  const app = await start(box);
  const extra = subject === "quillory" ? {} : { subject };
  try {
    await sleep(SETTLE_MS);
    figure("text change → the owner asked for it", await detection(owner, subject), "ms", null, extra);
    await sleep(SETTLE_MS);
    // Quillory's page confirms what it read; copyq has what it asked for.
    const textArrivals = app.acknowledged ?? owner.asked;
    const textAck = await timeToArrival(`${subject}: text copied → acknowledged`, textArrivals, (i) => owner.send(`OWN ${subject} acknowledged ${i} ${Date.now()}`), ACK_RUNS);
    figure("text copied → the page's acknowledgement", textAck, "ms", "< 50", extra);
    await sleep(SETTLE_MS);
    const logBefore = app.output?.().length ?? 0;
    const textTicks = await idleTicks(app.pid, 20, subject, "text");
    if (app.output) {
      const logged = app.output().slice(logBefore).split("\n").filter(Boolean);
      console.log(`${subject} log lines while idle with text: ${logged.length}${logged.length ? `, e.g. ${logged[0]}` : ""}`);
    }
    figure("idle CPU, text on the clipboard", textTicks, "ticks / 20 s", "≤ 1", extra);
    const textMemory = footprint(app.pid);
    printFootprint(subject, "text on the clipboard", textMemory);
    figure("memory (PSS, all processes), text on the clipboard", textMemory.total, "MB", "≤ 200", extra);
    if (textMemory.alone !== null)
      figure("memory (PSS among its own processes alone), text on the clipboard", textMemory.alone, "MB", "≤ 200", extra);

    await owner.stop();
    const imageOwner = startOwner(["--own-png", pngFile]);
    await imageOwner.ready();
    await sleep(SETTLE_MS * 2);
    const servedBefore = imageOwner.count("SERVED image/png");
    const imageTicks = await idleTicks(app.pid, 30, subject, "4K image");
    const servedDuring = imageOwner.count("SERVED image/png") - servedBefore;
    figure("idle CPU, 4K image on the clipboard", imageTicks, "ticks / 30 s", "≤ 2", extra);
    figure("idle, 4K image: image reads of its owner", servedDuring / windowScale, "per 30 s", "≤ 0", extra);
    const imageMemory = footprint(app.pid);
    printFootprint(subject, "4K image on the clipboard", imageMemory);
    figure("memory (PSS, all processes), 4K image on the clipboard", imageMemory.total, "MB", "≤ 260", extra);
    if (imageMemory.alone !== null)
      figure("memory (PSS among its own processes alone), 4K image on the clipboard", imageMemory.alone, "MB", "≤ 200", extra);

    // Two owners of different 4K pictures take the clipboard in turn.
    const otherOwner = startOwner(["--own-png", otherPngFile]);
    await otherOwner.ready();
    await sleep(SETTLE_MS);
    const owners = [imageOwner, otherOwner];
    const imageArrivals = app.acknowledged ?? (() => owners.flatMap((o) => o.asked()).sort((a, b) => a - b));
    const imageAck = await timeToArrival(`${subject}: 4K image copied → acknowledged`, imageArrivals, (i) => owners[i % 2].send("REOWN"), ACK_RUNS);
    figure("4K image copied → the page's acknowledgement", imageAck, "ms", "< 250", extra);
    await otherOwner.stop();
    await imageOwner.stop();
  } finally {
    await owner.stop();
    await killTree(app.pid, app.child);
    await box.remove();
  }
}

async function startCopyq(box) {
  const child = spawn("copyq", [], { env: box.env, stdio: ["ignore", "ignore", "ignore"] });
  await waitFor(
    "copyq's server",
    () => {
      try {
        execFileSync("copyq", ["size"], { env: box.env, stdio: "ignore", timeout: 5000 });
        return true;
      } catch {
        return false;
      }
    },
    { timeout: 30000, interval: 300 },
  );
  return { child, pid: child.pid };
}

const work = mkdtempSync(join(tmpdir(), "quillory-bench-images-"));
try {
  const pngFile = join(work, "4k.png");
  const [w, h] = SMOKE ? [384, 216] : [3840, 2160];
  writeFileSync(pngFile, png(w, h));
  const otherPngFile = join(work, "4k-other.png");
  writeFileSync(otherPngFile, png(w, h, 1));
  console.log(`idle image: ${w}x${h} PNG, ${(readFileSync(pngFile).length / 1048576).toFixed(1)} MB; ${TICKS_PER_SECOND} ticks a second`);
  if (!existsSync(PEER)) throw new Error(`no X11 peer at ${PEER} (build the host tests)`);

  await launchFigure();
  await measureSubject("quillory", async (box) => startQuillory(box), pngFile, otherPngFile);
  if (!process.argv.includes("--no-peer")) {
    try {
      execFileSync("copyq", ["--version"], { stdio: "ignore" });
      await measureSubject("copyq", startCopyq, pngFile, otherPngFile);
    } catch (error) {
      if (error.code === "ENOENT") console.log("copyq is not installed: no peer figures");
      else throw error;
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
