// What the app writes keeps what people copy to itself: a unique marker put on
// the clipboard, typed into a Note and stored as a session token is found in
// no log line, no standard output or error and no crash report at the default
// log level, and everything the app wrote under HOME and XDG_RUNTIME_DIR is
// private to the user (0600 files, 0700 folders).
import assert from "node:assert/strict";
import { existsSync, lstatSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { startIngest } from "../lib/standins.mjs";
import { putTextOnClipboard } from "../lib/x11-peer.mjs";
import { launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

// The stand-in the test build's BUILD_SENTRY_DSN names.

const TOKEN_MODULES = `
  import { desktopStorageAdapter, flushDesktopStorage } from "./shell/storage/desktop-storage";
  window.__e2eStoreToken = async (value) => {
    await desktopStorageAdapter.setItem("quillory-auth-token", value);
    await flushDesktopStorage();
    return true;
  };
`;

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
