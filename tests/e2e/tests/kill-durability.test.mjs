// kill -9 at random moments of a save, round after round on one profile:
// the store file always parses, every Note the app had saved is still there,
// the settings it had saved are never rolled back, and no temporary file of an
// interrupted save survives the next start. QUILLORY_KILL_ROUNDS sets the
// number of rounds (100).
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

const ROUNDS = Number(process.env.QUILLORY_KILL_ROUNDS ?? 100);
// Covers the Note's immediate save and the settings' debounced one.
const KILL_WINDOW_MS = 1400;

function findFile(dir, name) {
  if (!existsSync(dir)) return null;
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

// What the store file holds now; throws when it does not parse.
function readStore(file) {
  const store = JSON.parse(readFileSync(file, "utf8"));
  const envelope = (key) => (typeof store[key] === "string" ? JSON.parse(store[key]) : null);
  return {
    notes: (envelope("scratchpad-store")?.state?.notes ?? []).map((n) => n.content),
    pollingInterval: envelope("settings-store")?.state?.pollingInterval ?? null,
  };
}

// Through the page's own controls: a Note from the Note dialog, the polling
// interval from the settings form. Neither waits for the save. The Notes view
// renders after the switch to it, so its Add button is waited for.
async function addNoteAndSetting(app, text, interval) {
  await app.page((value) => {
    document.getElementById("titlebar-settings").click();
    const field = document.getElementById("polling-interval");
    field.value = String(value);
    field.dispatchEvent(new Event("change", { bubbles: true }));
    document.getElementById("titlebar-notes").click();
    return true;
  }, interval);
  await waitFor("the Notes view's Add button", () =>
    app.page(() => document.querySelector("#notes-content button.add-note-btn") !== null),
  );
  return app.page(
    (noteText) => {
      document.querySelector("#notes-content button.add-note-btn").click();
      const content = document.getElementById("note-content");
      content.value = noteText;
      content.dispatchEvent(new Event("input", { bubbles: true }));
      document.getElementById("note-submit-btn").click();
      return true;
    },
    text,
  );
}

test(`kill -9 during saves loses no saved Note or setting (${ROUNDS} rounds)`, { timeout: ROUNDS * 20000 }, async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const saved = new Set(); // Notes seen in the store file
  let savedInterval = null; // the last polling interval seen in the store file
  let offered = null; // the interval in flight when the app was killed
  let storeFile = null;
  const began = Date.now();
  let killedMidSave = 0;

  for (let round = 0; round < ROUNDS; round++) {
    if (storeFile) {
      const after = readStore(storeFile); // parses, or the round fails here
      for (const note of saved) assert.ok(after.notes.includes(note), `round ${round}: saved Note "${note}" lost`);
      assert.ok(
        after.pollingInterval === savedInterval || after.pollingInterval === offered,
        `round ${round}: polling interval ${after.pollingInterval}, saved ${savedInterval}, offered ${offered}`,
      );
      for (const note of after.notes) saved.add(note); // the in-flight Note may have landed
      savedInterval = after.pollingInterval;
    }

    // The new instance may be in a save of its own when the folder is read,
    // so only the temporary files the killed one left must be gone.
    const folder = storeFile ? join(storeFile, "..") : null;
    const temporaries = () => (folder ? readdirSync(folder).filter((name) => name.includes(".tmp")) : []);
    const leftBehind = temporaries();
    const app = await launchApp({ profile });
    await app.waitForInteractive(15000);
    const stillThere = temporaries().filter((name) => leftBehind.includes(name));
    assert.deepEqual(stillThere, [], `round ${round}: temporary files left by the last kill`);

    // A Note and a setting, waited for until the store file carries both.
    const note = `kill round ${round} ack`;
    const interval = 1000 + round;
    await addNoteAndSetting(app, note, interval);
    storeFile ??= await waitFor("the store file", () => findFile(profile.home, "app-store.json"));
    await waitFor(`round ${round}: the Note and setting on disk`, () => {
      try {
        const now = readStore(storeFile);
        return now.notes.includes(note) && now.pollingInterval === interval;
      } catch {
        return false; // mid-rename readers see the old or new file; retry
      }
    });
    saved.add(note);
    savedInterval = interval;

    // The next save, killed at a random moment of it.
    offered = 5000 + round;
    await addNoteAndSetting(app, `kill round ${round} in flight`, offered);
    const delay = Math.floor(Math.random() * KILL_WINDOW_MS);
    await sleep(delay);
    if (app.exitCode() !== null) {
      throw new Error(`round ${round}: the app ended on its own (exit ${app.exitCode()})\n${app.output().slice(-4000)}`);
    }
    process.kill(app.pid(), "SIGKILL");
    if (delay < 1000) killedMidSave++;
    await app.close();
  }

  const final = readStore(storeFile);
  for (const note of saved) assert.ok(final.notes.includes(note), `saved Note "${note}" lost`);
  const seconds = ((Date.now() - began) / 1000).toFixed(1);
  console.log(
    `kill -9: ${ROUNDS} rounds in ${seconds} s, ${saved.size} saved Notes, 0 lost; ${killedMidSave} kills inside the settings debounce`,
  );
});
