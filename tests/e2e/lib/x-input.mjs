// Real X input for the end-to-end tests and benchmarks: xdotool moves the
// pointer and types through XTEST, so the page sees trusted events exactly as
// it does from a user. Page coordinates are mapped to the screen by watching
// where a real pointer movement lands in the page.
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { waitFor } from "./harness.mjs";

const execFileP = promisify(execFile);
const X_INPUT_STATE = join(dirname(fileURLToPath(import.meta.url)), "..", "bin", "x-input-state");

export async function xdotool(...args) {
  const { stdout } = await execFileP("xdotool", args.map(String), { timeout: 60000 });
  return stdout;
}

/** The X server's input state (held buttons and keys, grabs, focus, window stack), for failure messages. */
export async function xInputState() {
  try {
    return (await execFileP(X_INPUT_STATE, ["show"], { timeout: 10000 })).stdout;
  } catch (error) {
    return `(x-input-state failed: ${error.message})`;
  }
}

/**
 * Rethrows `error` with the X input state added: for a press or key some
 * window never got, it says why (a key or button held, a grab).
 * Use as `.catch(withXInputState)`.
 */
export async function withXInputState(error) {
  error.message += `\n--- X input state ---\n${await xInputState()}`;
  throw error;
}

// Waits for the page to count one more press or release than `before`.
async function waitForPageCount(app, what, key, before) {
  await waitFor(what, async () => (await pageCounts(app))[key] > before[key], { interval: 20 }).catch(withXInputState);
}

// Brings the app's main window to the front with the keyboard focus.
export async function activate(app) {
  const win = await app.mainWindow();
  await waitFor(
    "the main window to be active",
    async () => {
      await xdotool("windowactivate", "--sync", win.id).catch(() => {});
      return Number((await xdotool("getactivewindow").catch(() => "")).trim()) === Number(win.id);
    },
    { timeout: 10000 },
  );
  return win;
}

async function windowGeometry(id) {
  const out = await xdotool("getwindowgeometry", "--shell", id);
  const value = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(out)[1]);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

/**
 * Where the page's client coordinates are on the screen: the pointer is moved
 * into the window and the page reports where the event it saw landed. Only an
 * event at the target counts: a loaded machine may still be delivering an
 * earlier one.
 */
export async function calibrate(app) {
  const win = await activate(app);
  const geometry = await windowGeometry(win.id);
  await app.page(installPointerTracker);
  const target = { x: geometry.x + Math.floor(geometry.width / 2), y: geometry.y + Math.floor(geometry.height / 2) };
  // Off the spot first: a move onto where the pointer rests sends nothing.
  await xdotool("mousemove", target.x + 7, target.y + 5, "sleep", 0.05, "mousemove", target.x, target.y);
  const seen = await pointerSeenAt(app, target);
  return { dx: target.x - seen.x, dy: target.y - seen.y };
}

/** The screen point at the centre of the first element matching `selector`, or of its `index`-th match. */
export async function screenPointOf(app, offset, selector, index = 0) {
  const rect = await app.page(
    (sel, i) => {
      const element = document.querySelectorAll(sel)[i];
      if (!element) return null;
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    },
    selector,
    index,
  );
  if (rect === null) throw new Error(`no element ${selector} [${index}]`);
  return { x: Math.round(rect.x + offset.dx), y: Math.round(rect.y + offset.dy) };
}

// Runs in the page: remembers where the last genuine pointer event was and
// counts presses and releases, so the input can wait for the page to catch up.
function installPointerTracker() {
  if (window.__e2ePointer) {
    window.__e2ePointer.at = null;
    return;
  }
  const state = { at: null, downs: 0, ups: 0 };
  window.__e2ePointer = state;
  const note = (e) => {
    if (e.isTrusted) state.at = { x: e.clientX, y: e.clientY, screenX: e.screenX, screenY: e.screenY };
  };
  for (const type of ["pointermove", "mousemove"]) document.addEventListener(type, note, { capture: true, passive: true });
  document.addEventListener("pointerdown", (e) => (note(e), (state.downs += 1)), { capture: true, passive: true });
  document.addEventListener("pointerup", (e) => (note(e), (state.ups += 1)), { capture: true, passive: true });
  // What the last click carried, for a failure to show.
  document.addEventListener(
    "click",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest("[class]")?.className ?? e.target.tagName : String(e.target);
      state.lastClick = { ctrl: e.ctrlKey, shift: e.shiftKey, target: String(target).slice(0, 80), trusted: e.isTrusted };
    },
    { capture: true, passive: true },
  );
}

/** What the page's pointer tracker saw, for failure messages. */
export function pointerRecord(app) {
  return app.page(() => JSON.stringify(window.__e2ePointer ?? null));
}

// Waits until the page has seen the pointer at the screen point `at`; returns
// the client position it had there.
async function pointerSeenAt(app, at) {
  return waitFor(
    `the page to see the pointer at ${at.x},${at.y}`,
    () => app.page((w) => {
      const p = window.__e2ePointer.at;
      return p !== null && p.screenX === w.x && p.screenY === w.y ? p : null;
    }, at),
    { timeout: 20000, interval: 20 },
  ).catch(async (error) => {
    error.message += ` (it saw ${JSON.stringify(await app.page(() => window.__e2ePointer))})`;
    throw error;
  });
}

const pageCounts = (app) => app.page(() => ({ downs: window.__e2ePointer.downs, ups: window.__e2ePointer.ups }));

/**
 * A press at `from`, a movement to `to` in steps of about `stepPx` with a
 * pause of `pauseMs` after each (one xdotool run, so the pointer keeps its
 * own pace), a rest of `holdMs` there (or until `hold` resolves), and the
 * release. Between those phases
 * it waits until the page has seen the input: a loaded machine may hold X
 * events back, and a release that overtakes the last movement would drop
 * the entry short of where the pointer went.
 */
export async function drag(app, from, to, { stepPx = 4, pauseMs = 16, holdMs = 200, hold = null } = {}) {
  // Off the spot first: a move onto where the pointer rests sends nothing.
  await xdotool("mousemove", from.x + 3, from.y + 3, "sleep", 0.02, "mousemove", from.x, from.y);
  await pointerSeenAt(app, from);
  const before = await pageCounts(app);
  await xdotool("mousedown", 1);
  let released = false;
  try {
    await waitForPageCount(app, "the page to see the press", "downs", before);
    const args = [];
    const distance = Math.hypot(to.x - from.x, to.y - from.y);
    const steps = Math.max(1, Math.ceil(distance / stepPx));
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
      const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
      args.push("mousemove", x, y, "sleep", pauseMs / 1000);
    }
    await xdotool(...args);
    await pointerSeenAt(app, to);
    // The rest is timed in the page, so a stalled page still gets its time there.
    if (hold !== null) await hold();
    else await app.page((ms) => new Promise((done) => setTimeout(done, ms)), holdMs);
    released = true;
    await xdotool("mouseup", 1);
  } finally {
    // A step that failed mid-drag must not leave the button down for what comes next.
    if (!released) await xdotool("mouseup", 1).catch(() => {});
  }
  await waitForPageCount(app, "the page to see the release", "ups", before);
}

export async function ctrlClick(app, point) {
  await xdotool("mousemove", point.x + 3, point.y + 3, "sleep", 0.02, "mousemove", point.x, point.y);
  await pointerSeenAt(app, point);
  const before = await pageCounts(app);
  await xdotool("keydown", "ctrl", "click", 1, "keyup", "ctrl");
  await waitForPageCount(app, "the page to see the click", "ups", before);
}

/**
 * Writes the Notes store the app reads at start-up into a profile's HOME
 * (see createProfile), as the page's own persistence writes it.
 */
export function seedNotes(home, identifier, notes) {
  const dir = join(home, ".local", "share", identifier);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const envelope = { state: { notes, pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] }, version: 0 };
  writeFileSync(join(dir, "app-store.json"), JSON.stringify({ "scratchpad-store": JSON.stringify(envelope) }));
}

/** Text Notes `texts[i]`, listed in the order given. */
export function textNotes(texts, now = 1_700_000_000_000) {
  return texts.map((content, i) => ({
    id: `e2e-note-${i}`,
    timestamp: now - i * 1000,
    content,
    contentType: "text",
    sortOrder: i,
  }));
}

/** The app identifier the build was made with (its data directory's name). */
export function appIdentifier() {
  const repo = join(import.meta.dirname, "..", "..", "..");
  for (const file of ["tests/build-settings.test.env", "build-settings.env"]) {
    try {
      const m = /^HOST_APP_IDENTIFIER=(.+)$/m.exec(readFileSync(join(repo, file), "utf8"));
      if (m) return m[1].trim();
    } catch {
      // Not there: the next file decides.
    }
  }
  throw new Error("no HOST_APP_IDENTIFIER in the build settings");
}

/**
 * Waits until the page runs smooth frames (half a second of frames, none over
 * 25 ms): right after start-up it is still busy, and input sent then is
 * delivered in bursts.
 */
export async function waitForSmoothFrames(app, timeout = 60000) {
  await waitFor(
    "the page to run smooth frames",
    () =>
      app.page(
        () =>
          new Promise((done) => {
            const deltas = [];
            let last = null;
            const frame = (now) => {
              if (last !== null) deltas.push(now - last);
              last = now;
              if (deltas.length < 30) requestAnimationFrame(frame);
              else done(Math.max(...deltas) < 25);
            };
            requestAnimationFrame(frame);
          }),
      ),
    { timeout, interval: 200 },
  );
}
