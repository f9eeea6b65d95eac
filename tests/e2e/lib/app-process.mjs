// The app's process tree as the memory benchmarks read it: the processes, their
// PSS, a HOME and session bus of their own, start and stop.
import { spawn } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { APP_BINARY, sleep, startSessionBus } from "./harness.mjs";

export function processTree(rootPid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const tree = new Set([rootPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) if (tree.has(ppid) && !tree.has(pid)) (tree.add(pid), (grew = true));
  }
  return [...tree];
}

// PSS per process of the tree, in MB, with its anonymous and file-backed parts.
export function footprint(rootPid) {
  const rows = [];
  for (const pid of processTree(rootPid)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
      const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      const smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
      rows.push({
        pid,
        comm,
        pss: kb("Pss") / 1024,
        anon: kb("Pss_Anon") / 1024,
        file: kb("Pss_File") / 1024,
        // Unlike PSS, neither depends on what else on the machine maps the same libraries.
        rss: kb("Rss") / 1024,
        private: (kb("Private_Clean") + kb("Private_Dirty")) / 1024,
        mappings: largestMappings(smaps),
        smaps,
      });
    } catch {
      // gone meanwhile, or a kernel thread
    }
  }
  const alone = pssAmongThemselves(rows);
  for (const r of rows) r.alone = alone?.get(r.pid) ?? null;
  return { total: rows.reduce((s, r) => s + r.pss, 0), alone: alone && [...alone.values()].reduce((a, b) => a + b, 0), rows };
}

// PSS as it would be with no other process on the machine: each resident page
// shared among these processes only, read from the page frames in
// /proc/<pid>/pagemap (root only; null otherwise). PSS proper moves with
// whatever else maps the same libraries (other WebKit apps, tests running).
const PAGE = 4096;
function residentFrames(pid, smaps) {
  const frames = [];
  const ranges = [];
  let range = null;
  for (const line of smaps.split("\n")) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (header) range = [parseInt(header[1], 16), parseInt(header[2], 16)];
    else if (range && line.startsWith("Rss:") && Number(line.split(/\s+/)[1]) > 0) ranges.push(range);
  }
  const fd = openSync(`/proc/${pid}/pagemap`, "r");
  try {
    for (const [start, end] of ranges) {
      const pages = (end - start) / PAGE;
      const buffer = Buffer.alloc(pages * 8);
      readSync(fd, buffer, 0, buffer.length, (start / PAGE) * 8);
      for (let i = 0; i < pages; i++) {
        const entry = buffer.readBigUInt64LE(i * 8);
        if (entry >> 63n) frames.push(entry & ((1n << 55n) - 1n));
      }
    }
  } finally {
    closeSync(fd);
  }
  return frames;
}

function pssAmongThemselves(rows) {
  try {
    const framesOf = new Map(rows.map(({ pid, smaps }) => [pid, residentFrames(pid, smaps)]));
    if ([...framesOf.values()].some((frames) => frames.some((f) => f === 0n) && frames.every((f) => f === 0n))) return null;
    const sharers = new Map();
    for (const frames of framesOf.values()) for (const f of new Set(frames)) sharers.set(f, (sharers.get(f) ?? 0) + 1);
    return new Map(
      [...framesOf].map(([pid, frames]) => [pid, [...new Set(frames)].reduce((s, f) => s + PAGE / sharers.get(f), 0) / 1048576]),
    );
  } catch {
    return null; // not allowed to read page frames
  }
}

// Where a process's PSS lies: its mappings summed by what backs them (a file,
// [heap], [stack], or "anonymous"), largest first.
const MAPPINGS_SHOWN = 8;
function largestMappings(smaps) {
  const byName = new Map();
  let name = null;
  for (const line of smaps.split("\n")) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) name = header[1] || "anonymous";
    else if (name !== null && line.startsWith("Pss:")) {
      byName.set(name, (byName.get(name) ?? 0) + Number(line.split(/\s+/)[1]) / 1024);
    }
  }
  return [...byName].sort((a, b) => b[1] - a[1]).slice(0, MAPPINGS_SHOWN);
}

export function printFootprint(subject, what, { total, alone, rows }) {
  const aloneText = alone === null ? "" : `, ${alone.toFixed(0)} MB among its own processes alone`;
  console.log(`${subject} memory, ${what}: ${total.toFixed(0)} MB PSS${aloneText}`);
  for (const r of rows.sort((a, b) => b.pss - a.pss)) {
    console.log(`  ${r.comm.padEnd(18)} ${r.pss.toFixed(1).padStart(7)} MB  (anon ${r.anon.toFixed(1)}, file ${r.file.toFixed(1)}; RSS ${r.rss.toFixed(1)}, private ${r.private.toFixed(1)}${r.alone === null ? "" : `, alone ${r.alone.toFixed(1)}`})`);
    for (const [name, mb] of r.mappings) if (mb >= 0.5) console.log(`      ${mb.toFixed(1).padStart(6)} MB  ${name}`);
  }
}

export async function killTree(rootPid, child) {
  const pids = processTree(rootPid);
  try {
    process.kill(rootPid, "SIGTERM");
  } catch {
    // already gone
  }
  await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}

// A HOME, XDG directories and a session bus of their own, as for one user.
export async function sandbox(name) {
  const dir = mkdtempSync(join(tmpdir(), `quillory-bench-${name}-`));
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "home", ".config"),
    XDG_DATA_HOME: join(dir, "home", ".local", "share"),
    XDG_CACHE_HOME: join(dir, "home", ".cache"),
    XDG_STATE_HOME: join(dir, "home", ".local", "state"),
    XDG_RUNTIME_DIR: join(dir, "runtime"),
    NO_AT_BRIDGE: "1",
  };
  for (const key of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"])
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  delete env.SENTRY_DSN;
  const { bus, address } = await startSessionBus(env.XDG_RUNTIME_DIR);
  env.DBUS_SESSION_BUS_ADDRESS = address;
  return {
    dir,
    env,
    async remove() {
      bus.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// When each line matching `pattern` arrived from `stream`.
export function arrivalsOf(stream, pattern) {
  const times = [];
  let text = "";
  stream.on("data", (chunk) => {
    const now = performance.now();
    text += chunk;
    const lines = text.split("\n");
    text = lines.pop();
    for (const line of lines) if (pattern.test(line)) times.push(now);
  });
  return () => times;
}

// The app in `box`; `acknowledged()` gives when the host logged each of the
// page's clipboard acknowledgements.
export function startQuillory(box) {
  const log = join(box.dir, "app.log");
  writeFileSync(log, "");
  // The acknowledgement is a debug line: the terminal shows it only at debug.
  const env = { ...box.env, QUILLORY_LOG_LEVEL: box.env.QUILLORY_LOG_LEVEL ?? "debug" };
  const child = spawn(APP_BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (c) => (output += c));
  child.stderr.on("data", (c) => (output += c));
  const pattern = /\[CLIPBOARD_POLLER\] Clipboard source event \d+ acknowledged/;
  const acks = [arrivalsOf(child.stdout, pattern), arrivalsOf(child.stderr, pattern)];
  return { child, pid: child.pid, output: () => output, acknowledged: () => acks.flatMap((a) => a()).sort((a, b) => a - b) };
}

