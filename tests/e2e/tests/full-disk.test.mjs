// A full disk and a read-only data folder (a small tmpfs mounted as HOME and
// filled up; a read-only bind mount over the data folder): the save fails with a visible error, the
// previous store file stays intact, the web view stays up, the unsaved Note
// stays in the page and is saved once the disk takes writes again.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { By, until } from "selenium-webdriver";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { XCLIP, putTextOnClipboard, requireTools } from "../lib/x11-peer.mjs";

const execFileP = promisify(execFile);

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

const storedNotes = (file) =>
  (JSON.parse(JSON.parse(readFileSync(file, "utf8"))["scratchpad-store"]).state?.notes ?? []).map((n) => n.content);

const listedNotes = (app) =>
  app.page(() => [...document.querySelectorAll("#notes-content .note-entry .entry-body")].map((el) => el.textContent));

// The Notes view renders after the switch to it: its Add button is waited for.
async function addNote(app, text) {
  await app.page(() => document.getElementById("titlebar-notes").click());
  await waitFor("the Notes view's Add button", () =>
    app.page(() => document.querySelector("#notes-content button.add-note-btn") !== null),
  );
  return app.page((noteText) => {
    document.querySelector("#notes-content button.add-note-btn").click();
    const content = document.getElementById("note-content");
    content.value = noteText;
    content.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("note-submit-btn").click();
    return true;
  }, text);
}

// Deleted through its actions menu, as a user does.
async function deleteNote(app, text) {
  await app.page(() => document.getElementById("titlebar-notes").click());
  const { driver } = app;
  let target = null;
  for (const entry of await driver.findElements(By.css("#notes-content .note-entry"))) {
    if ((await entry.getText()).includes(text)) target = entry;
  }
  assert.ok(target, `an entry shows "${text}"`);
  await driver.actions({ async: true }).contextClick(target).perform();
  const button = await driver.wait(until.elementLocated(By.css('#entry-actions-modal-content button[data-action="delete-note"]')), 10000);
  await driver.wait(until.elementIsVisible(button), 10000);
  await button.click();
}

// The app's visible top-level windows: [{ id, title }]. Popups (a tooltip
// under the resting pointer, titled with the program's name) are not windows
// the window manager manages, so they are left out.
async function appWindows(app) {
  let ids;
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid())]);
    ids = stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  const windows = [];
  for (const id of ids) {
    try {
      const { stdout: stats } = await execFileP("xwininfo", ["-stats", "-id", id]);
      if (/Override Redirect State:\s*yes/.test(stats)) continue;
      const { stdout: name } = await execFileP("xdotool", ["getwindowname", id]);
      windows.push({ id, title: name.trim() });
    } catch {
      // Gone since the search.
    }
  }
  return windows;
}

// Dismissed as a user would: the alert activated, then Escape.
async function dismissAlert(app, alert) {
  await execFileP("xdotool", ["windowactivate", "--sync", alert.id]).catch(() => {});
  await execFileP("xdotool", ["key", "--clearmodifiers", "Escape"]);
  await waitFor("the alert to close", async () => !(await appWindows(app)).some((w) => w.id === alert.id));
}

const EXIT_DEADLINE_MS = 3000;

function canMount() {
  return process.getuid?.() === 0;
}

test("a full disk and a read-only data folder: visible error, intact file, the Note kept and saved later, quit held past the deadline", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP])) return;
  if (!canMount()) {
    if (process.env.CI === "true") throw new Error("mounting a tmpfs needs root");
    t.skip("mounting a tmpfs needs root");
    return;
  }
  const profile = createProfile();
  mkdirSync(profile.home, { recursive: true });
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", profile.home]);
  t.after(async () => {
    await profile.remove().catch(() => {});
    try {
      execFileSync("umount", ["-l", profile.home]);
    } catch {}
    rmSync(join(profile.home, ".."), { recursive: true, force: true });
  });

  // The host's deadline for a page that stopped answering, short here so the
  // held quit below outlives it several times over in seconds.
  const app = await launchApp({ profile, env: { QUILLORY_TEST_EXIT_DEADLINE_MS: String(EXIT_DEADLINE_MS) } });
  // A failure says what the app printed, read before the profile's removal
  // closes the app and deletes its output.
  try {
    await fullDiskSteps(app, profile, t);
  } catch (error) {
    error.message +=
      `\n--- app exit code: ${app.exitCode()}; output (last 4000 characters) ---\n${app.output().slice(-4000)}` +
      `\n--- driver ---\n${app.driverLog.slice(-2000)}`;
    throw error;
  }
});

async function fullDiskSteps(app, profile, t) {
  await app.waitForInteractive(15000);
  await addNote(app, "before the disk filled");
  const file = await waitFor("the store file", () => findFile(profile.home, "app-store.json"));
  await waitFor("the first Note on disk", () => storedNotes(file).includes("before the disk filled"));
  const before = readFileSync(file, "utf8");

  for (const [name, block, unblock] of [
    [
      "full disk",
      () => {
        try {
          execFileSync("dd", ["if=/dev/zero", `of=${join(profile.home, "filler")}`, "bs=1M"], { stdio: "ignore" });
        } catch {} // ends with "No space left on device"
      },
      () => rmSync(join(profile.home, "filler")),
    ],
    [
      // The data folder alone, through a read-only bind mount over it.
      "read-only data folder",
      () => {
        execFileSync("mount", ["--bind", dirname(file), dirname(file)]);
        execFileSync("mount", ["-o", "remount,bind,ro", dirname(file)]);
      },
      () => execFileSync("umount", [dirname(file)]),
    ],
  ]) {
    const text = `typed while ${name}`;
    const onDisk = readFileSync(file, "utf8");
    block();
    await addNote(app, text);
    const alert = await waitFor(`${name}: a visible error`, async () =>
      (await appWindows(app)).find((w) => w.title !== "Quillory"),
    );
    assert.equal(alert.title, "Note not saved", name);
    assert.equal(readFileSync(file, "utf8"), onDisk, `${name}: the store file changed`);
    let listed;
    try {
      listed = await listedNotes(app);
    } catch (error) {
      throw new Error(`${name}: the page did not answer (${error.message})\n${app.output().slice(-3000)}`);
    }
    assert.ok(listed.includes(text), `${name}: the Note left the page: ${JSON.stringify(listed)}`);
    assert.ok(!/web process ended/i.test(app.output()), `${name}: the web view crashed`);
    await dismissAlert(app, alert);
    unblock();
    await waitFor(`${name}: the Note saved once the disk takes writes`, () => storedNotes(file).includes(text), {
      timeout: 20000,
    });
    // The Note dialog stays open over a failed save; it is done with now.
    await app.page(() => document.getElementById("note-modal").close());
  }

  // On a full disk a deletion and a settings change are told when they
  // happen, not at quit: the deleted Note would come back at the next start.
  const filler = join(profile.home, "filler");
  try {
    execFileSync("dd", ["if=/dev/zero", `of=${filler}`, "bs=1M"], { stdio: "ignore" });
  } catch {} // ends with "No space left on device"
  const onDisk = readFileSync(file, "utf8");
  await deleteNote(app, "before the disk filled");
  const deletion = await waitFor("the deletion's error", async () => (await appWindows(app)).find((w) => w.title !== "Quillory"));
  assert.equal(deletion.title, "Deletion not saved");
  assert.equal(readFileSync(file, "utf8"), onDisk, "the store file changed on a full disk");
  await dismissAlert(app, deletion);
  await app.page(() => {
    const theme = document.getElementById("theme-preference");
    theme.value = "dark";
    theme.dispatchEvent(new Event("change"));
    return true;
  });
  const setting = await waitFor("the setting's error", async () => (await appWindows(app)).find((w) => w.title !== "Quillory"));
  assert.equal(setting.title, "Settings aren't being saved");
  await dismissAlert(app, setting);
  // The dock's line says why, as the host told the page: the disk is full.
  await putTextOnClipboard("kept from the dock on a full disk");
  await waitFor("the dock to offer the clipboard", () =>
    app.page(() => document.getElementById("quick-add-submit").disabled === false && !document.getElementById("quick-add-container").hidden),
  );
  await app.page(() => document.getElementById("quick-add-submit").click());
  assert.equal(
    await waitFor("the dock's failure line", () =>
      app.page(() => {
        const status = document.getElementById("quick-add-status");
        return status.hidden ? null : status.textContent;
      }),
    ),
    "The disk Quillory saves to is full. Free some space, then try again.",
  );
  rmSync(filler);

  // Quitting while the folder refuses writes: the quit stops and says so,
  // and the Note is saved by the quit once the folder takes writes again.
  const last = "typed just before quitting";
  execFileSync("mount", ["--bind", dirname(file), dirname(file)]);
  execFileSync("mount", ["-o", "remount,bind,ro", dirname(file)]);
  let bound = true;
  t.after(() => bound && execFileSync("umount", [dirname(file)]));
  await addNote(app, last);
  await dismissAlert(app, await waitFor("the save error", async () => (await appWindows(app)).find((w) => w.title !== "Quillory")));
  await app.page(() => document.getElementById("note-modal").close());
  await app.requestClose((await app.mainWindow()).id);
  const quitAlert = await waitFor("the quit's error", async () =>
    (await appWindows(app)).find((w) => w.title !== "Quillory"),
  );
  assert.equal(app.exitCode(), null, "the app quit with a Note unsaved");
  // The user takes a while to free the disk: the page still answers, so the
  // host's deadline does not end the process meanwhile.
  await sleep(EXIT_DEADLINE_MS * 4);
  assert.equal(app.exitCode(), null, `the held quit ended at the host's deadline with a Note unsaved\n${app.output().slice(-3000)}`);
  assert.ok(!app.output().includes("has not answered for"), "the host gave up on a page that answers");
  assert.ok(app.output().includes("[APP] The page holds the exit until its shutdown can finish"), "the page never said it holds the exit");
  execFileSync("umount", [dirname(file)]);
  bound = false;
  await dismissAlert(app, quitAlert);
  await app.requestClose((await app.mainWindow()).id);
  assert.equal(await app.waitForExit(20000), 0);
  assert.ok(storedNotes(file).includes(last), "the last Note was not saved by the quit");
  assert.ok(before.length > 0);
}
