// Another program changes the store file while the app holds it (a touch, a
// few bytes written in place with the time put back, a restore copied over it,
// a truncation); then two Notes are added through the Notes dialog and the app
// is sent SIGTERM. The quit ends promptly, the file reads, and it holds every
// Note the app held and the two new ones.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { encodeRgbaPng } from "../lib/png.mjs";
import { submitNote } from "../lib/notes.mjs";
import { appIdentifier, seedNotes, textNotes } from "../lib/x-input.mjs";

const TIMEOUT = 30000;
// SIGTERM to exit: the exit saves what the page holds, a few MB here.
const QUIT_BOUND_MS = 10000;

const storedNotes = (file) =>
  JSON.parse(JSON.parse(readFileSync(file, "utf8"))["scratchpad-store"]).state.notes.map((n) => n.id);

const listedCount = (app) => app.page(() => document.querySelectorAll("#notes-content .note-entry").length);

async function addNote(app, text) {
  await submitNote(app, text);
  await waitFor("the Note dialog to close", () => app.page(() => !document.getElementById("note-modal").open));
}

const CHANGES = [
  ["touch", (file) => execFileSync("touch", [file])],
  [
    "36 bytes written in place, the time put back",
    (file, backup) => {
      execFileSync("dd", ["if=/dev/zero", `of=${file}`, "bs=36", "count=1", `seek=${Math.floor(statSync(file).size / 72)}`, "conv=notrunc"], {
        stdio: "ignore",
      });
      execFileSync("touch", ["-r", backup, file]);
    },
  ],
  ["a restore copied over it", (file, backup) => execFileSync("cp", [backup, file])],
  ["truncated", (file) => execFileSync("truncate", ["-s", String(Math.floor(statSync(file).size / 2)), file])],
];

for (const [name, change] of CHANGES.filter(([name]) => name.includes(process.env.QUILLORY_OUTSIDE_CHANGE ?? ""))) {
  test(`the store file ${name} while the app holds it: the new Notes are saved at SIGTERM`, { timeout: 90000 }, async (t) => {
    if (!requireEngine(t)) return;
    const profile = createProfile();
    t.after(() => profile.remove());
    // An image Note makes the Notes a large text, held in pieces by the host.
    const [width, height] = [800, 500];
    const image = `data:image/png;base64,${encodeRgbaPng(width, height, randomBytes(width * height * 4)).toString("base64")}`;
    const seeded = [
      ...textNotes(Array.from({ length: 20 }, (_, i) => `text Note ${i}`)),
      { id: "image-0", timestamp: 1_600_000_000_000, content: image, contentType: "image", sortOrder: 20, metadata: { imageWidth: width, imageHeight: height, mimeType: "image/png" } },
    ];
    seedNotes(profile.home, appIdentifier(), seeded);
    const file = join(profile.home, ".local", "share", appIdentifier(), "app-store.json");
    const backup = `${file}.backup`;
    copyFileSync(file, backup);
    execFileSync("touch", ["-d", "2024-01-01", backup]);

    const app = await launchApp({ profile });
    t.after(() => app.close());
    await app.waitForInteractive(TIMEOUT);
    await app.page(() => document.getElementById("titlebar-notes").click());
    await waitFor("the seeded Notes listed", async () => (await listedCount(app)) === seeded.length, { timeout: TIMEOUT });

    change(file, backup);
    await addNote(app, `first Note after the change ${Date.now()}`);
    await addNote(app, `second Note after the change ${Date.now()}`);
    await waitFor("both new Notes listed", async () => (await listedCount(app)) === seeded.length + 2, { timeout: TIMEOUT }).catch(
      async (error) => assert.fail(`${error.message}: ${await listedCount(app)} listed\n${app.output().slice(-6000)}`),
    );

    const sent = Date.now();
    process.kill(app.pid(), "SIGTERM");
    const code = await app.waitForExit(QUIT_BOUND_MS).catch(() => null);
    const output = app.output();
    assert.notEqual(code, null, `still running ${Date.now() - sent} ms after SIGTERM\n${output.slice(-4000)}`);
    assert.equal(code, 0, output.slice(-4000));
    const stored = storedNotes(file); // the file reads, or this throws
    assert.equal(stored.length, seeded.length + 2, `${stored.length} Notes stored\n${output.slice(-4000)}`);
    for (const note of seeded) assert.ok(stored.includes(note.id), `${note.id} kept`);
    assert.ok(!/not saved|are lost|changed by another program/i.test(output), output.slice(-4000));
  });
}
