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
import { submitNote } from "../lib/notes.mjs";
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
  await submitNote(app, "before the disk filled");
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
    await submitNote(app, text);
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
  // The Notes saved once the disk took writes again are not offered for a
  // retry: the dock kept the clipboard.
  assert.ok((await listedNotes(app)).includes("kept from the dock on a full disk"), "the dock retried an older Note");
  rmSync(filler);

  // Quitting while the folder refuses writes: the quit stops and says so,
  // and the Note is saved by the quit once the folder takes writes again.
  const last = "typed just before quitting";
  execFileSync("mount", ["--bind", dirname(file), dirname(file)]);
  execFileSync("mount", ["-o", "remount,bind,ro", dirname(file)]);
  let bound = true;
  t.after(() => bound && execFileSync("umount", [dirname(file)]));
  await submitNote(app, last);
  await dismissAlert(app, await waitFor("the save error", async () => (await appWindows(app)).find((w) => w.title !== "Quillory")));
  await app.page(() => document.getElementById("note-modal").close());
  await app.requestClose((await app.mainWindow()).id);
  const quitAlert = await waitFor("the quit's error", async () =>
    (await appWindows(app)).find((w) => w.title !== "Quillory"),
  );
  assert.equal(app.exitCode(), null, "the app quit with a Note unsaved");
  // The window takes input again and says what the held quit keeps.
  assert.deepEqual(
    await app.page(() => [document.getElementById("quillory-root").hasAttribute("inert"), document.querySelector("#held-quit-notice p")?.textContent]),
    [false, "Not saved yet: your Notes. Quillory stays open so nothing is lost. Quit again to try once more, or to quit anyway."],
  );
  // The user takes a while to free the disk: the page still answers, so the
  // host's deadline does not end the process meanwhile.
  await sleep(EXIT_DEADLINE_MS * 4);
  assert.equal(app.exitCode(), null, `the held quit ended at the host's deadline with a Note unsaved\n${app.output().slice(-3000)}`);
  assert.ok(!app.output().includes("has not answered for"), "the host gave up on a page that answers");
  assert.ok(app.output().includes("[APP] The page holds the exit until its shutdown can finish"), "the page never said it holds the exit");
  // Quitting again while it still cannot save asks; no keeps the app.
  await dismissAlert(app, quitAlert);
  await app.requestClose((await app.mainWindow()).id);
  const question = await waitFor("the question whether to quit anyway", async () =>
    (await appWindows(app)).find((w) => w.title !== "Quillory"),
  );
  assert.equal(question.title, "Quit anyway?");
  await dismissAlert(app, question);
  assert.equal(app.exitCode(), null, "no to quitting anyway quit the app");
  execFileSync("umount", [dirname(file)]);
  bound = false;
  await app.requestClose((await app.mainWindow()).id);
  assert.equal(await app.waitForExit(20000), 0);
  assert.ok(storedNotes(file).includes(last), "the last Note was not saved by the quit");
  assert.ok(before.length > 0);
}

const keptCopies = (profile) => {
  const state = join(profile.home, ".local", "state", "app.quillory.desktop");
  return existsSync(state) ? readdirSync(state).filter((name) => name.startsWith("app-store.json.unsaved-")).map((name) => join(state, name)) : [];
};

// A quit held by a data folder that takes no writes, ended by the user's yes
// to quitting anyway, or by the session's second signal: the host's exit save
// keeps a copy in the state folder and the process ends with 1.
for (const { name, end } of [
  {
    name: "the user's yes to quitting anyway",
    end: async (app, quitAlert) => {
      await dismissAlert(app, quitAlert);
      // The window's own close button, clicked as a user does: the window takes input while the quit is held.
      const win = await app.mainWindow();
      const [x, y] = await app.page(() => {
        const box = document.getElementById("titlebar-close").getBoundingClientRect();
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
      });
      await execFileP("xdotool", ["windowactivate", "--sync", String(win.id)]).catch(() => {});
      await execFileP("xdotool", ["mousemove", "--window", String(win.id), String(x), String(y), "click", "1"]);
      const question = await waitFor("the question whether to quit anyway", async () =>
        (await appWindows(app)).find((w) => w.title === "Quit anyway?"),
      );
      await execFileP("xdotool", ["windowactivate", "--sync", question.id]).catch(() => {});
      await execFileP("xdotool", ["key", "--clearmodifiers", "alt+y"]);
    },
  },
  { name: "a second SIGTERM", end: async (app) => process.kill(app.pid(), "SIGTERM") },
]) {
  test(`a held quit ended by ${name}: the copy kept, exit 1`, async (t) => {
    if (!requireEngine(t)) return;
    if (!canMount()) {
      if (process.env.CI === "true") throw new Error("a read-only bind mount needs root");
      t.skip("a read-only bind mount needs root");
      return;
    }
    const profile = createProfile();
    t.after(() => profile.remove());
    const app = await launchApp({ profile, env: { QUILLORY_TEST_EXIT_DEADLINE_MS: String(EXIT_DEADLINE_MS) } });
    t.after(() => app.close());
    try {
      await app.waitForInteractive(15000);
      await submitNote(app, "on disk first");
      const file = await waitFor("the store file", () => findFile(profile.home, "app-store.json"));
      await waitFor("the first Note on disk", () => storedNotes(file).includes("on disk first"));
      execFileSync("mount", ["--bind", dirname(file), dirname(file)]);
      execFileSync("mount", ["-o", "remount,bind,ro", dirname(file)]);
      let bound = true;
      t.after(() => bound && execFileSync("umount", [dirname(file)]));
      await submitNote(app, "typed on a read-only folder");
      await dismissAlert(app, await waitFor("the save error", async () => (await appWindows(app)).find((w) => w.title !== "Quillory")));
      await app.page(() => document.getElementById("note-modal").close());
      process.kill(app.pid(), "SIGTERM");
      const quitAlert = await waitFor("the quit's error", async () =>
        (await appWindows(app)).find((w) => w.title === "Something went wrong."),
      );
      assert.equal(app.exitCode(), null, "the first quit was not held");
      await end(app, quitAlert);
      assert.equal(await app.waitForExit(15000), 1);
      execFileSync("umount", [dirname(file)]);
      bound = false;
      assert.ok(!storedNotes(file).includes("typed on a read-only folder"));
      const kept = keptCopies(profile);
      assert.equal(kept.length, 1, `kept copies: ${JSON.stringify(kept)}`);
      assert.ok(storedNotes(kept[0]).includes("typed on a read-only folder"), "the copy lacks the Note");
    } catch (error) {
      error.message += `\n--- app exit code: ${app.exitCode()}; output (last 4000 characters) ---\n${app.output().slice(-4000)}`;
      throw error;
    }
  });
}
