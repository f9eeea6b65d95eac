// What the app writes keeps what people copy to itself: a unique marker put on
// the clipboard, typed into a Note and stored as a session token is found in
// no log line, no standard output or error and no crash report at the default
// log level, and everything the app wrote under HOME and XDG_RUNTIME_DIR is
// private to the user (0600 files, 0700 folders).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { APP_BINARY, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

// The stand-in the test build's BUILD_SENTRY_DSN names.
const INGEST_PORT = 47811;
const INGEST_KEY = "5e1f7e57c0de4a11b0a710c0ffee0042";
const STANDIN = join(dirname(dirname(APP_BINARY)), "standins", "crash-ingest", "crash-ingest-standin");

const TOKEN_MODULES = `
  import { desktopStorageAdapter, flushDesktopStorage } from "./shell/desktop-storage";
  window.__e2eStoreToken = async (value) => {
    await desktopStorageAdapter.setItem("quillory-auth-token", value);
    await flushDesktopStorage();
    return true;
  };
`;

async function startIngest(t) {
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-ingest-"));
  const out = join(dir, "events.jsonl");
  const child = spawn(STANDIN, ["--port", String(INGEST_PORT), "--key", INGEST_KEY, "--out", out], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  t.after(() => {
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });
  await waitFor("the crash-ingest stand-in", () => {
    if (child.exitCode !== null) throw new Error(`crash-ingest stand-in exited: ${log}`);
    return log.includes("listening");
  });
  return () => (existsSync(out) ? readFileSync(out, "utf8") : "");
}

function putTextOnClipboard(text) {
  return new Promise((resolve, reject) => {
    const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.once("error", reject);
    xclip.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    xclip.stdin.end(text);
  });
}

function walk(dir, out = []) {
  if (!existsSync(dir)) return out;
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    const stat = lstatSync(path);
    out.push({ path, stat });
    if (stat.isDirectory()) walk(path, out);
  }
  return out;
}

test("a copied, typed and stored marker reaches no log, output or report; all files are private", async (t) => {
  if (!requireEngine(t)) return;
  const reports = await startIngest(t);
  const app = await launchApp({ env: { QUILLORY_E2E_NO_FILE_OVERRIDE: "1" } });
  t.after(() => app.close());
  await app.waitForInteractive();
  const marker = `qmark${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;

  // Copied by another program, kept from the dock.
  await putTextOnClipboard(`copied ${marker}-clip`);
  await waitFor("the dock to show the clipboard", async () =>
    (await app.page(() => document.getElementById("quick-add-preview-content")?.textContent)) === `copied ${marker}-clip`,
  );
  await app.page(() => document.getElementById("quick-add-submit").click());
  // Typed into the Note dialog.
  await app.page((text) => {
    document.getElementById("titlebar-notes").click();
    document.querySelector("#notes-content button.add-note-btn").click();
    const content = document.getElementById("note-content");
    content.value = text;
    content.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("note-submit-btn").click();
    return true;
  }, `typed ${marker}-note`);
  // A session token as the sign-in stores it.
  await app.driver.executeScript(await bundlePageModules(TOKEN_MODULES));
  await app.page(
    (token) => window.__e2eStoreToken(JSON.stringify({ access_token: token, refresh_token: `${token}-r` })),
    `${marker}-token`,
  );
  // An error that quotes the clipboard, reported as the page reports errors.
  await app.page((text) => {
    window.dispatchEvent(new ErrorEvent("error", { error: new Error(`could not read the clipboard: ${text}`) }));
    return true;
  }, `${marker}-clip`);

  const storeFile = await waitFor("the store file with every marker", () => {
    const file = walk(app.home).find((f) => f.path.endsWith("app-store.json"))?.path;
    if (!file) return null;
    const text = readFileSync(file, "utf8");
    return ["-clip", "-note", "-token"].every((part) => text.includes(`${marker}${part}`)) ? file : null;
  });
  await sleep(1500); // page log lines and reports in flight land

  const written = [...walk(app.home), ...walk(app.env.XDG_RUNTIME_DIR)];
  const logs = written.filter((f) => f.stat.isFile() && /\.log(\.\d+)?$/.test(f.path));
  assert.ok(logs.length > 0, "the app wrote a log file");
  const places = [
    ["standard output and error", app.output()],
    ["crash reports", reports()],
    ...logs.map((f) => [relative(app.home, f.path), readFileSync(f.path, "latin1")]),
  ];
  for (const [where, text] of places) assert.ok(!text.includes(marker), `the marker is in ${where}`);
  // Only the store file (and the page's own storage) may hold it.
  const holders = written
    .filter((f) => f.stat.isFile() && f.path !== storeFile && readFileSync(f.path, "latin1").includes(marker))
    .map((f) => relative(app.home, f.path));
  assert.deepEqual(holders, [], "files other than the store that hold the marker");

  const open = written
    .filter((f) => !f.stat.isSymbolicLink() && !f.stat.isSocket())
    .filter((f) => (f.stat.mode & 0o077) !== 0)
    .map((f) => `${relative(dirname(app.home), f.path)} ${(f.stat.mode & 0o777).toString(8)}`);
  assert.deepEqual(open, [], "files or folders readable by others");
});
