// Paste and Alt+S capture against the applications people use, installed
// from Debian's packages: a GTK 3 editor (mousepad), a Qt 5 editor
// (featherpad), a VTE terminal (xfce4-terminal) and xterm, also under a
// class and name the host has never heard of. They read only
// real input, own their selections the way they really do, and a terminal
// takes Ctrl+C as an interrupt: our own peer would accept what they refuse.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { launchReadyApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { activate, xInputState, xdotool } from "../lib/x-input.mjs";
import { XCLIP, clipboardText, putTextOnClipboard, requireTools } from "../lib/x11-peer.mjs";

const EDITORS = [
  { name: "mousepad (GTK 3)", bin: "/usr/bin/mousepad", wmClass: "Mousepad", args: (file) => [file], unreadableToo: true },
  {
    name: "featherpad (Qt 5)",
    bin: "/usr/bin/featherpad",
    wmClass: "FeatherPad",
    args: (file) => [file],
    unreadableToo: true,
  },
];
const TERMINALS = [
  {
    name: "xfce4-terminal (VTE)",
    bin: "/usr/bin/xfce4-terminal",
    wmClass: "Xfce4-terminal",
    args: (script) => ["--disable-server", "--hide-menubar", "--hide-toolbar", "-x", "sh", "-c", script],
  },
  { name: "xterm", bin: "/usr/bin/xterm", wmClass: "XTerm", args: (script) => ["-e", "sh", "-c", script] },
  // A terminal the class table does not know: only its pseudo-terminal
  // tells that Ctrl+C would interrupt it.
  {
    name: "xterm under names of its own",
    bin: "/usr/bin/xterm",
    wmClass: "QuilloryScratch",
    args: (script) => ["-name", "scratch", "-class", "QuilloryScratch", "-e", "sh", "-c", script],
    unreadableToo: true,
  },
];

// The app run without the right to follow other processes' open files, as
// with another user's program, /proc mounted with hidepid or a process that
// is not dumpable: it cannot tell a terminal from an editor, so it sends no
// copy key and pastes with Shift+Insert, the Note on both selections.
const UNREADABLE = { name: " whose process the app cannot read", launch: { env: { QUILLORY_E2E_NO_PTRACE: "1" } } };
const READABLE = { name: "", launch: undefined };
const variantsOf = (kind) => (kind.unreadableToo ? [READABLE, UNREADABLE] : [READABLE]);
const unknownKindLines = (app) => app.output().match(/Target of unknown kind/g)?.length ?? 0;

const unique = () => `${Date.now()}${Math.floor(Math.random() * 1e6)}`;

function scratchDir(t) {
  const dir = mkdtempSync(join(tmpdir(), "quillory-real-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the program in a UTF-8 locale with a home of its own (an editor
// killed with unsaved text would ask to restore it at the next start) and
// waits for its visible window, which is then the active one. Ended after
// the test.
async function startProgram(t, kind, args) {
  const home = scratchDir(t);
  const child = spawn(kind.bin, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_STATE_HOME: join(home, ".local", "state"),
      LC_ALL: "C.UTF-8",
      NO_AT_BRIDGE: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (chunk) => (err += chunk));
  t.after(async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  });
  const window = await waitFor(
    `the ${kind.name} window`,
    async () => {
      if (child.exitCode !== null) throw new Error(`${kind.name} exited: ${err}`);
      const out = await xdotool("search", "--onlyvisible", "--pid", child.pid, "--class", kind.wmClass).catch(() => "");
      return out.split(/\s+/).filter(Boolean)[0] ?? null;
    },
    { timeout: 30000 },
  );
  await activateWindow(window, kind.name);
  return { child, window, stderr: () => err };
}

async function activateWindow(window, what) {
  await waitFor(
    `${what} to be the active window`,
    async () => {
      await xdotool("windowactivate", "--sync", window).catch(() => {});
      return (await xdotool("getactivewindow").catch(() => "")).trim() === String(window);
    },
    { timeout: 10000 },
  );
}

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
          .find((entry) => entry.querySelector(".entry-body")?.textContent === content)
          ?.getAttribute("data-note-id") ?? null,
      text,
    ),
  );
}

// The Note is chosen in Quillory, which hides; the program the user came
// from is active again and gets the paste.
async function pasteNote(app, text) {
  await activate(app);
  const noteId = await keepFromDock(app, text);
  // Something else on the clipboard, so only the paste can bring the Note back.
  await putTextOnClipboard("copied later elsewhere");
  await waitFor("the dock to show the later copy", () =>
    app.page(() => document.getElementById("quick-add-preview-content")?.textContent === "copied later elsewhere"),
  );
  await app.page((id) => document.querySelector(`.note-entry[data-note-id="${CSS.escape(id)}"]`).click(), noteId);
}

const nativeLog = (app) =>
  app
    .output()
    .split("\n")
    .filter((line) => /HIDE_AND_PASTE|SELECTION_CAPTURE|NATIVE_COPY|NATIVE_KEYS/.test(line))
    .join("\n");

// Alt+S as a user presses it: S let go after a moment, Alt still held while
// the capture runs (the copy key must go in without it); resolves to the
// Note's text.
async function captureWithAltS(app, expected) {
  await app.page(() => document.querySelector('#titlebar button[data-view="notes"]').click());
  await xdotool("keydown", "alt+s", "sleep", "0.1", "keyup", "s");
  try {
    return await waitFor(
      "the captured Note",
      () =>
        app.page(
          (content) =>
            [...document.querySelectorAll(".note-entry[data-note-id] .entry-body")]
              .map((body) => body.textContent)
              .find((shown) => shown.includes(content)) ?? null,
          expected,
        ),
      { timeout: 10000 },
    );
  } catch (error) {
    error.message += `\n--- native log ---\n${nativeLog(app)}`;
    throw error;
  } finally {
    await xdotool("keyup", "alt");
  }
}

const fileHolds = (file, text) => () => {
  try {
    return readFileSync(file, "utf8").replace(/\n$/, "") === text;
  } catch {
    return false;
  }
};

function watchPrimary(t) {
  const watcher = spawn(
    "sh",
    ["-c", `while :; do '${XCLIP}' -o -selection primary -t UTF8_STRING >/dev/null 2>&1; sleep 0.01; done`],
    { stdio: "ignore", detached: true },
  );
  t.after(() => {
    try {
      process.kill(-watcher.pid, "SIGTERM");
    } catch {}
  });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

for (const editor of EDITORS) for (const variant of variantsOf(editor)) {
  test(`a Note picked in Quillory arrives in ${editor.name}${variant.name}`, async (t) => {
    if (!requireEngine(t) || !requireTools(t, [XCLIP, editor.bin])) return;
    const file = join(scratchDir(t), "pasted.txt");
    writeFileSync(file, "");
    const app = await launchReadyApp(t, variant.launch);
    const program = await startProgram(t, editor, editor.args(file));

    const text = `Quillory paste ${unique()} ✓ $(not a command) <b>x</b>`;
    await pasteNote(app, text);
    // Saved with the editor's own keys, so the file is what the editor holds.
    await waitFor("the editor to be active again", async () => (await xdotool("getactivewindow")).trim() === program.window);
    await sleep(300);
    await xdotool("key", "--clearmodifiers", "ctrl+s");
    await waitFor("the editor to save the pasted Note", fileHolds(file, text), { timeout: 10000 }).catch(async (error) => {
      const title = await xdotool("getwindowname", program.window).catch(() => "?");
      error.message += `\n--- file ---\n${readFileSync(file, "utf8")}\n--- title ---\n${title}\n--- native log ---\n${nativeLog(app)}`;
      throw error;
    });
    assert.equal(unknownKindLines(app) > 0, variant === UNREADABLE, nativeLog(app));
  });

  test(`Alt+S on text selected in ${editor.name}${variant.name} makes a Note with exactly that text`, async (t) => {
    if (!requireEngine(t) || !requireTools(t, [XCLIP, editor.bin])) return;
    const text = `Quillory capture ${unique()} ✓ end`;
    const file = join(scratchDir(t), "selected.txt");
    writeFileSync(file, text);
    const app = await launchReadyApp(t, variant.launch);
    const program = await startProgram(t, editor, editor.args(file));
    // Wait for the file to show: the title names it once it is loaded.
    await sleep(500);
    await xdotool("key", "--clearmodifiers", "ctrl+a");

    const captured = await captureWithAltS(app, text);
    assert.equal(captured, text, nativeLog(app));
    assert.equal(await clipboardText(), text);
    assert.ok(alive(program.child.pid));
    assert.equal(unknownKindLines(app) > 0, variant === UNREADABLE, nativeLog(app));
  });
}

for (const terminal of TERMINALS) for (const variant of variantsOf(terminal)) {
  test(`a Note picked in Quillory arrives in ${terminal.name}${variant.name}`, async (t) => {
    if (!requireEngine(t) || !requireTools(t, [XCLIP, terminal.bin])) return;
    const out = join(scratchDir(t), "pasted.txt");
    const app = await launchReadyApp(t, variant.launch);
    // Bytes reach cat as they are typed: what the paste types lands in the file.
    await startProgram(t, terminal, terminal.args(`stty -icanon -echo; exec cat > '${out}'`));

    // A tool that watches the selection asks for PRIMARY all the while: the
    // Note offered there for xterm's Shift+Insert must still reach xterm.
    watchPrimary(t);
    const text = `Quillory terminal paste ${unique()} ✓ $(not run)`;
    await pasteNote(app, text);
    await waitFor("the terminal to receive the pasted Note", fileHolds(out, text), { timeout: 10000 }).catch((error) => {
      let got = "";
      try {
        got = readFileSync(out, "utf8");
      } catch {}
      error.message += `\n--- received ---\n${JSON.stringify(got)}\n--- native log ---\n${nativeLog(app)}`;
      throw error;
    });
    assert.equal(unknownKindLines(app) > 0, variant === UNREADABLE, nativeLog(app));
  });

  test(`Alt+S on text selected in ${terminal.name}${variant.name} makes a Note and the running sleep survives`, async (t) => {
    if (!requireEngine(t) || !requireTools(t, [XCLIP, terminal.bin])) return;
    const word = `Captured${unique()}`;
    const sleepArg = `600.${unique()}`;
    const app = await launchReadyApp(t, variant.launch);
    // The screen full of the word, then a sleep in the foreground as Ctrl+C's victim.
    const program = await startProgram(
      t,
      terminal,
      terminal.args(`i=0; while [ $i -lt 80 ]; do echo ${word}; i=$((i+1)); done; exec sleep ${sleepArg}`),
    );
    const sleeper = await waitFor("the sleep to run", () =>
      new Promise((resolve) =>
        execFile("pgrep", ["-f", `^sleep ${sleepArg}$`], (error, stdout) => resolve(error ? null : Number(stdout.trim()))),
      ),
    );
    // A double click on the word selects it, as a user does.
    const geometry = await xdotool("getwindowgeometry", "--shell", program.window);
    const value = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(geometry)[1]);
    await xdotool("mousemove", value("X") + 40, value("Y") + Math.floor(value("HEIGHT") / 2));
    await xdotool("click", "--repeat", "2", "--delay", "120", "1");
    await sleep(300);

    const captured = await captureWithAltS(app, word).catch((error) => error);
    // Checked first: a Ctrl+C that reached the terminal also spoils the capture.
    await sleep(500);
    assert.ok(alive(sleeper), `the sleep was interrupted\n${nativeLog(app)}`);
    if (captured instanceof Error) throw captured;
    assert.equal(captured, word, nativeLog(app));
    // The capture left the text on the clipboard, as a copy would have.
    await waitFor("the captured text on the clipboard", async () => (await clipboardText().catch(() => "")) === word);
    assert.ok(alive(program.child.pid), `the terminal went away\n${nativeLog(app)}`);
    assert.doesNotMatch(app.output(), /NATIVE_COPY/);
    assert.equal(unknownKindLines(app) > 0, variant === UNREADABLE, nativeLog(app));
  });
}

test("Alt+S with nothing selected in mousepad says, in the user's language, to select text first", async (t) => {
  const editor = EDITORS[0];
  if (!requireEngine(t) || !requireTools(t, [XCLIP, editor.bin])) return;
  const file = join(scratchDir(t), "empty.txt");
  writeFileSync(file, "");
  const app = await launchReadyApp(t);
  await app.page(() => {
    const select = document.getElementById("language");
    select.value = "es";
    select.dispatchEvent(new Event("change"));
  });
  await waitFor("the page in Spanish", () => app.page(() => document.documentElement.lang === "es"));
  // What the host sent, beside the page's own listener: the page picks the text by its kind.
  await app.page(() => {
    window.__captureFailures = [];
    return window.__HOST_BRIDGE__.listen("selection-capture-error", (failure) => window.__captureFailures.push(failure)).then(() => true);
  });
  await startProgram(t, editor, editor.args(file));
  await sleep(500);
  // Alt let go while the host's copy key may still run: a key run that
  // pressed Alt back afterwards would leave it held for what follows.
  t.after(() => xdotool("keyup", "alt"));
  await xdotool("keydown", "alt+s", "sleep", "0.1", "keyup", "s");
  await xdotool("keyup", "alt");
  // The host's alert carries the page's title; its text, chosen by the kind, is the page's too (checked in the page's tests).
  const title = "No se pudo guardar la selección";
  await waitFor(
    "the capture-failure dialog",
    async () => (await xdotool("search", "--all", "--pid", app.pid(), "--name", `^${title}$`).catch(() => "")).trim() !== "",
    { timeout: 10000 },
  ).catch((error) => {
    error.message += `\n--- native log ---\n${nativeLog(app)}`;
    throw error;
  });
  const failures = await app.page(() => window.__captureFailures);
  assert.deepEqual(
    failures.map((failure) => failure.kind),
    ["timed-out"],
    JSON.stringify(failures),
  );
  const state = await xInputState();
  assert.match(state, /^keys held: none$/m, state);
});
