// Reads the logs scripts/bench kept (one per benchmark) and prints one table
// of their FIGURE lines: figure, ours, goal, met, the peer's and the ratio.
// Exits non-zero when a benchmark failed or printed no figure, or a figure
// the table must hold is missing.
//
//   node bench-table.mjs LOG_DIR [--smoke] [--peer NAME] [--failed a,b]
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? (args[at + 1] ?? "") : null;
};
const dir = args[0];
const smoke = args.includes("--smoke");
const peer = option("peer");
const failed = (option("failed") ?? "").split(",").filter(Boolean);

// Every row the table must hold, whichever benchmark prints it.
const REQUIRED = [
  "host: read + fingerprint of a 3840x2160 PNG",
  "host: idle poll, 3840x2160 image on the clipboard",
  "host: RSS growth during a 5 s request flood",
  "image intake 3840×2160: change read by the page",
  "image intake 8000×8000: change read by the page",
  "image intake 8000×2: change read by the page",
  "Notes list: first render of 1,000",
  "Notes list: first render of 10,000",
  "Notes list: keyed re-render of 10,000, unchanged",
  "Notes list: keyed re-render of 10,000 after one edit",
  "Notes list: virtual list of 10,000, scroll frame p95",
  "paste: hidden window to Ctrl+V at the target",
  "selection capture: Alt+S to the Note event",
  "idle CPU, text on the clipboard",
  "idle CPU, 4K image on the clipboard",
  "idle, 4K image: image reads of its owner",
  "memory (PSS, all processes), text on the clipboard",
  "memory (PSS, all processes), 4K image on the clipboard",
  "text change → the owner asked for it",
  "text copied → the page's acknowledgement",
  "4K image copied → the page's acknowledgement",
  "launch → first painted frame",
  "soak: memory growth, first 100 changes → last of 1,200",
  "soak: memory growth, first 100 changes → 60 s idle after the last",
  "store of 30 MiB: launch → first painted list",
  "store of 30 MiB: Note save, change → on disk",
  "store of 30 MiB: longest page frame during a save",
  "store of 30 MiB: peak RSS during a save, × the store",
  "store of 30 MiB: PSS at the save's RSS peak, × the store",
  "Notes churn: memory growth, first cycle → last of 5 (200 Notes added and deleted each)",
  "Notes churn: memory growth, first cycle → 60 s idle after the last",
];
const PEER_REQUIRED = [
  "idle CPU, text on the clipboard",
  "idle CPU, 4K image on the clipboard",
  "memory (PSS, all processes), text on the clipboard",
  "memory (PSS, all processes), 4K image on the clipboard",
  "text change → the owner asked for it",
  "text copied → the page's acknowledgement",
  "4K image copied → the page's acknowledgement",
];

const ours = new Map();
const peers = new Map();
const problems = failed.map((name) => `benchmark ${name} failed`);
for (const file of readdirSync(dir).sort()) {
  const bench = file.replace(/^\d+-/, "").replace(/\.log$/, "");
  let count = 0;
  for (const line of readFileSync(join(dir, file), "utf8").split("\n")) {
    if (!line.startsWith("FIGURE ")) continue;
    let f;
    try {
      f = JSON.parse(line.slice(7));
    } catch {
      problems.push(`${bench}: unreadable figure line: ${line}`);
      continue;
    }
    if (typeof f.name !== "string" || !Number.isFinite(f.value)) {
      problems.push(`${bench}: figure without a name or a number: ${line}`);
      continue;
    }
    count++;
    (f.subject ? peers : ours).set(f.name, f);
  }
  if (count === 0) problems.push(`benchmark ${bench} printed no figure`);
}
for (const name of REQUIRED) if (!ours.has(name)) problems.push(`missing figure: ${name}`);
if (peer) for (const name of PEER_REQUIRED) if (!peers.has(name)) problems.push(`missing ${peer} figure: ${name}`);

// "< 400", "≤ 2": whether the value meets it; other goals are shown as they are.
function meets(value, goal) {
  const m = /^\s*(<=|>=|<|>|≤|≥)\s*(-?[\d.]+)/.exec(goal ?? "");
  if (!m) return "";
  const limit = Number(m[2]);
  const ok = { "<": value < limit, ">": value > limit, "<=": value <= limit, "≤": value <= limit, ">=": value >= limit, "≥": value >= limit }[m[1]];
  return ok ? "yes" : "NO";
}
const show = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2));

const rows = [["figure", "Quillory", "goal", "met", peer ?? "peer", "ratio"]];
for (const [name, f] of ours) {
  const p = peers.get(name);
  const ratio = p ? (p.value === 0 ? (f.value === 0 ? "1" : "∞") : `${show(f.value / p.value)}×`) : "";
  rows.push([name, `${show(f.value)} ${f.unit}`, f.goal ?? "—", meets(f.value, f.goal), p ? `${show(p.value)} ${p.unit}` : "—", ratio]);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => [...r[i]].length)));
const line = (r) => `| ${r.map((c, i) => c + " ".repeat(widths[i] - [...c].length)).join(" | ")} |`;
console.log(smoke ? "\nscripts/bench --smoke (small sizes and short windows: the figures only show the benchmarks run)\n" : "");
console.log(line(rows[0]));
console.log(`|${widths.map((w) => "-".repeat(w + 2)).join("|")}|`);
for (const r of rows.slice(1)) console.log(line(r));
if (peer) console.log(`\nratio: Quillory's figure over ${peer}'s (lower is better for every row).`);
if (problems.length) {
  console.error(`\nbench: ${problems.length} problem(s):\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
