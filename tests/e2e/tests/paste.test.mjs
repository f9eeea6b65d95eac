// Pasting a Note into the window the user came from: text copied by another
// program kept from the dock, then chosen in the Notes list and pasted into
// our X11 peer; without a window to paste into, the page reports the failure
// and the Note is left on the clipboard.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { launchReadyApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { PEER, XCLIP, clipboardText, hex, putTextOnClipboard, requireTools, startPeer } from "../lib/x11-peer.mjs";

const execFileP = promisify(execFile);
const ERROR_TITLE = "Couldn't paste";

// Copied elsewhere, shown in the dock, kept with "add"; returns the Note's id.
async function keepFromDock(app, text) {
  await putTextOnClipboard(text);
  await waitFor("the dock to show the clipboard", () =>
    app.page(() => document.getElementById("quick-add-preview-content")?.textContent).then((shown) => shown === text),
  );
  await app.page(() => document.getElementById("quick-add-submit").click());
  await app.page(() => document.querySelector('#titlebar button[data-view="notes"]').click());
  return waitFor("the Note in the Notes list", () =>
    app.page(
      (content) =>
        [...document.querySelectorAll(".note-entry[data-note-id]")]
          .find((entry) => entry.querySelector(".entry-body")?.textContent?.includes(content))
          ?.getAttribute("data-note-id") ?? null,
      text,
    ),
  );
}

async function chooseNote(app, noteId) {
  await app.page(
    (id) => document.querySelector(`.note-entry[data-note-id="${CSS.escape(id)}"]`).click(),
    noteId,
  );
}

const pasteLog = (app) =>
  app
    .output()
    .split("\n")
    .filter((line) => /HIDE_AND_PASTE|CLIPBOARD_EVENTS|NOTES/.test(line))
    .join("\n");

async function errorDialogs(app) {
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--all", "--pid", String(app.pid()), "--name", `^${ERROR_TITLE}$`]);
    return stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // nothing matched
  }
}

test("a Note kept from the dock is pasted into the window the user came from", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP, PEER])) return;
  const peer = await startPeer(t);
  const app = await launchReadyApp(t);

  const text = `Quillory paste ${Date.now()} ✓ $(not a command) <b>x</b>`;
  const noteId = await keepFromDock(app, text);
  // Something else on the clipboard, so only the paste can bring the Note back.
  await putTextOnClipboard("copied later elsewhere");
  await waitFor("the dock to show the later copy", () =>
    app.page(() => document.getElementById("quick-add-preview-content")?.textContent === "copied later elsewhere"),
  );

  await chooseNote(app, noteId);
  const pasted = await waitFor("the peer to read the paste", () => peer.lines().find((l) => l.startsWith("PASTED "))).catch(
    (error) => {
      error.message += `\n--- peer ---\n${peer.lines().join("\n")}\n--- paste log ---\n${pasteLog(app)}`;
      throw error;
    },
  );
  assert.equal(pasted, `PASTED ${hex(text)}`, app.output());
  assert.equal(await clipboardText(), text);
  assert.deepEqual(await errorDialogs(app), [], pasteLog(app));
});

test("a paste with no window to paste into shows the error and leaves the Note on the clipboard", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP, PEER])) return;
  // The peer is where the paste would go; it is gone before the Note is chosen.
  const peer = await startPeer(t);
  const app = await launchReadyApp(t);

  const text = `Quillory unpasted ${Date.now()}`;
  const noteId = await keepFromDock(app, text);
  await putTextOnClipboard("copied later elsewhere");
  await waitFor("the dock to show the later copy", () =>
    app.page(() => document.getElementById("quick-add-preview-content")?.textContent === "copied later elsewhere"),
  );
  await peer.stop();

  await chooseNote(app, noteId);
  const dialogs = await waitFor("the error dialog", async () => {
    const found = await errorDialogs(app);
    return found.length > 0 ? found : null;
  });
  assert.ok(dialogs.length > 0, pasteLog(app));
  assert.equal(await clipboardText(), text);
  assert.equal(peer.lines().some((l) => l.startsWith("PASTED")), false);
});
