// Quitting and starting again on the same HOME: settings the page wrote are
// what the host (and its tray) starts with, Notes are listed again, and every
// quit runs the page's durable shutdown before the process exits 0.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { By, until } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const execFileP = promisify(execFile);
const TIMEOUT = 15000;

// The page's own settings store over the page's storage layer (the one the
// host adapter's "storage.write" goes through), in a fresh instance so the
// test decides when it is written.
const SETTINGS_MODULES = `
  import { createSettingsStore } from "./stores/settings-store";
  import { desktopStorageAdapter, flushDesktopStorage } from "./shell/storage/desktop-storage";
  window.__e2eSettings = async (changes) => {
    const { store, hydrationFailure } = createSettingsStore(desktopStorageAdapter);
    if (!store.persist.hasHydrated()) {
      await Promise.race([
        new Promise((resolve) => store.persist.onFinishHydration(resolve)),
        hydrationFailure,
      ]);
    }
    const state = store.getState();
    state.setStayOnTop(changes.stayOnTop);
    state.setLanguage(changes.language);
    // The setters' writes are not awaited by zustand; the flush saves what
    // has reached the store by then, the debounced save the rest.
    await flushDesktopStorage();
    return true;
  };
`;

async function waitUntil(what, probe, timeout = TIMEOUT) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

function storedEnvelope(home, key) {
  const file = findFile(home, "app-store.json");
  if (!file) return null;
  const store = JSON.parse(readFileSync(file, "utf8"));
  return typeof store[key] === "string" ? JSON.parse(store[key]) : null;
}

async function netWmState(windowId) {
  const { stdout } = await execFileP("xprop", ["-id", windowId, "_NET_WM_STATE"], { timeout: 5000 });
  return stdout;
}

// Quits the way a user does and waits for the process to end on its own.
async function quitByClose(app) {
  const win = await app.mainWindow();
  await app.requestClose(win.id);
  return app.waitForExit(TIMEOUT);
}

// What the host logged of a quit that went through the page's durable shutdown.
function assertDurableQuit(output, requestLine) {
  const lines = [
    requestLine,
    "[SELECTION_CAPTURE] Native selection capture quiesced",
    "[APP] exit_app command invoked - exiting application",
  ];
  let from = 0;
  for (const line of lines) {
    const at = output.indexOf(line, from);
    assert.ok(at >= 0, `the host logged "${line}" after the lines before it\n--- app output ---\n${output}`);
    from = at + line.length;
  }
  assert.ok(!output.includes("not yet available"), "every shutdown command answered");
}

test("settings written by the page are what the host starts with after a restart", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());

  const first = await launchApp({ profile });
  await first.waitForInteractive(TIMEOUT);
  const before = await first.mainWindow();
  assert.match(await netWmState(before.id), /_NET_WM_STATE_ABOVE/, "stay-on-top is on by default");
  await first.driver.executeScript(await bundlePageModules(SETTINGS_MODULES));
  assert.equal(await first.page((changes) => window.__e2eSettings(changes), { stayOnTop: false, language: "pt" }), true);
  const written = await waitUntil("the settings in the store file", () => {
    const envelope = storedEnvelope(profile.home, "settings-store");
    return envelope?.state?.language === "pt" ? envelope : null;
  });
  assert.equal(written.version, 0);
  assert.equal(written.state.stayOnTop, false);
  assert.equal(await quitByClose(first), 0, first.output());
  await first.close();

  const second = await launchApp({ profile, statusArea: true });
  await second.waitForInteractive(TIMEOUT);
  const output = second.output();
  assert.ok(output.includes("[STARTUP] Restored stayOnTop=false"), output);
  assert.ok(output.includes("[STARTUP] Restored language=pt"), output);

  const win = await second.mainWindow();
  await sleep(500); // past any late state change from the page's own start
  assert.doesNotMatch(await netWmState(win.id), /_NET_WM_STATE_ABOVE/, "the window is not kept above");

  // The tray is created in the restored language, as a status area reads it.
  assert.deepEqual(
    (await second.trayMenuItems()).map((item) => item.label),
    ["Mostrar/Ocultar", "Sair"],
  );
  // The page starts in the restored language as well.
  assert.equal(await second.page(() => document.documentElement.getAttribute("lang")), "pt");
});

async function addNoteThroughDialog(app, text) {
  const { driver } = app;
  await driver.findElement(By.css(`#titlebar button[data-view="notes"]`)).click();
  await driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await driver.findElement(By.id("note-content"));
  await driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.sendKeys(text);
  await driver.findElement(By.id("note-submit-btn")).click();
  await driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT);
}

const noteTexts = (app) =>
  app.page(() => [...document.querySelectorAll("#notes-content .note-entry .entry-body")].map((el) => el.textContent));

test("a Note added in the app is listed again after a quit and a restart", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const text = `kept across a restart ${Date.now()}`;

  const first = await launchApp({ profile });
  await first.waitForInteractive(TIMEOUT);
  await addNoteThroughDialog(first, text);
  await waitUntil("the Note to be listed", async () => (await noteTexts(first)).includes(text));
  // Quit at once: the durable shutdown, not a timer, has to get it to disk.
  assert.equal(await quitByClose(first), 0, first.output());
  await first.close();
  assert.deepEqual(
    storedEnvelope(profile.home, "scratchpad-store")?.state?.notes?.map((n) => n.content),
    [text],
  );

  const second = await launchApp({ profile });
  await second.waitForInteractive(TIMEOUT);
  await second.driver.findElement(By.css(`#titlebar button[data-view="notes"]`)).click();
  await waitUntil("the Note to be listed after the restart", async () => (await noteTexts(second)).includes(text)).catch(
    async () => assert.deepEqual(await noteTexts(second), [text]),
  );
  assert.deepEqual(await noteTexts(second), [text]);
});

const QUITS = [
  {
    name: "Alt+F4",
    requestLine: "[WINDOW_EVENT] Close requested - waiting for durable renderer shutdown",
    quit: async (app) => {
      const win = await app.mainWindow();
      await app.requestClose(win.id);
    },
  },
  {
    name: "the tray's Quit",
    statusArea: true,
    requestLine: "[TRAY] Quit app triggered - requesting durable renderer shutdown",
    quit: (app) => app.clickTrayItem("Quit"),
  },
];

for (const { name, statusArea = false, requestLine, quit } of QUITS) {
  test(`${name} runs the page's durable shutdown and the process exits 0`, async (t) => {
    if (!requireEngine(t)) return;
    const app = await launchApp({ statusArea });
    t.after(() => app.close());
    await app.waitForInteractive(TIMEOUT);
    await quit(app);
    const code = await app.waitForExit(TIMEOUT).catch((error) => {
      error.message += `\n--- app output ---\n${app.output()}`;
      throw error;
    });
    assert.equal(code, 0, app.output());
    assertDurableQuit(app.output(), requestLine);
  });
}
