// The host shell against the real X server and session bus: global
// shortcuts, a shortcut held by another program, NumLock, and the hand-over
// of a second launch with a sign-in link, also through xdg-open and gio.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { APP_BINARY, launchApp, requireEngine, sleep } from "../lib/harness.mjs";

const execFileP = promisify(execFile);
const GRAB_HELPER = join(dirname(APP_BINARY), "quillory_key_grab_helper");
const IN_CI = process.env.CI === "true" || process.env.CI === "1";

function requireHelper(t) {
  if (existsSync(GRAB_HELPER)) return true;
  if (IN_CI) throw new Error(`missing ${GRAB_HELPER}`);
  t.skip(`missing ${GRAB_HELPER}`);
  return false;
}

async function until(what, probe, timeout = 8000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await probe()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function mapState(app, id) {
  return (await app.windows()).find((w) => w.id === id)?.state ?? "gone";
}

async function key(combo) {
  await execFileP("xdotool", ["key", combo], { timeout: 5000 });
}

// Another program holding Alt+<letter> on the root window until killed.
async function holdAltKey(t, letter) {
  const helper = spawn(GRAB_HELPER, [letter], { stdio: ["ignore", "pipe", "pipe"] });
  t.after(() => helper.kill("SIGTERM"));
  let out = "";
  let err = "";
  helper.stdout.on("data", (c) => (out += c));
  helper.stderr.on("data", (c) => (err += c));
  await until(`the helper to grab alt+${letter} (${err})`, () => out.includes("grabbed") || helper.exitCode !== null);
  assert.ok(out.includes("grabbed"), `helper failed: ${err}`);
}

const MOD2_MASK = 1 << 4; // NumLock on a standard keymap

async function numLockOn() {
  const { stdout } = await execFileP(GRAB_HELPER, ["--modifiers"]);
  return (Number(stdout.trim()) & MOD2_MASK) !== 0;
}

test("Alt+V toggles the window, also with NumLock on, while another program holds Alt+S", async (t) => {
  if (!requireEngine(t) || !requireHelper(t)) return;
  await holdAltKey(t, "s");
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const win = await app.mainWindow();

  // The page registers the shortcuts itself at the end of its start; let that
  // finish, then register afresh so the answer is about this request alone.
  await until("the page's own registration", () => app.output().includes("GLOBAL SHORTCUTS REGISTRATION COMPLETED"), 8000).catch(
    () => {},
  );
  await app.page(() => window.__HOST_BRIDGE__.invoke("plugin:global-shortcut|unregister_all"));
  const status = await app.page(() =>
    window.__HOST_BRIDGE__.invoke("register_global_shortcuts").then((s) => JSON.stringify(s)),
  );
  assert.equal(
    status,
    '{"showHide":{"shortcut":"alt+v","registered":true},"captureSelection":{"shortcut":"alt+s","registered":false}}',
  );

  await key("alt+v");
  await until("Alt+V to hide the window", async () => (await mapState(app, win.id)) === "IsUnMapped");
  await sleep(400); // past the debounce and the recent-show rule
  await key("alt+v");
  await until("Alt+V to show the window", async () => (await mapState(app, win.id)) === "IsViewable");

  if (!(await numLockOn())) await key("Num_Lock");
  t.after(async () => {
    if (await numLockOn()) await key("Num_Lock");
  });
  assert.ok(await numLockOn(), "NumLock is on");
  await sleep(400);
  await key("alt+v");
  await until("Alt+V with NumLock on to hide the window", async () => (await mapState(app, win.id)) === "IsUnMapped");
  assert.equal(app.exitCode(), null);
});

test("a second launch with a sign-in link exits 0, shows the first window and hands the link over once", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const win = await app.mainWindow();

  // The "quillory:" scheme was registered with the desktop at first start.
  const applications = join(app.dir, "home", ".local", "share", "applications");
  const entries = readdirSync(applications).filter((f) => f.endsWith(".desktop"));
  assert.ok(
    entries.some((f) => readFileSync(join(applications, f), "utf8").includes("x-scheme-handler/quillory")),
    `a scheme handler entry among ${entries.join(", ")}`,
  );

  await app.page(() => window.__HOST_BRIDGE__.invoke("hide_app"));
  await until("the window to hide", async () => (await mapState(app, win.id)) === "IsUnMapped");
  await app.page(() => {
    window.__e2eLinks = [];
    return window.__HOST_BRIDGE__.listen("deep-link", (link) => window.__e2eLinks.push(link)).then(() => true);
  });

  // The second process runs in the first one's session: same bus, same home.
  const env = Object.fromEntries(
    readFileSync(`/proc/${app.pid()}/environ`, "utf8")
      .split("\0")
      .filter(Boolean)
      .map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]),
  );
  const second = spawn(APP_BINARY, ["quillory://auth/callback?code=x"], { env, stdio: "ignore" });
  const code = await new Promise((resolve) => second.once("exit", (c) => resolve(c)));
  assert.equal(code, 0, "the second launch exits 0");

  await until("the first window to show", async () => (await mapState(app, win.id)) === "IsViewable");
  await until("the forwarding log line", () =>
    app.output().includes(
      "[DEEP_LINK] Forwarding deep link from single-instance launch: quillory://auth/callback [token:false, refresh:false, code:true]",
    ),
  );
  // The page's own deep-link handler takes the link from here (its once-only handling has page tests):
  // the host forwards it once and keeps no copy for a later drain.
  await sleep(300);
  const forwarded = app.output().split("[DEEP_LINK] Forwarding deep link from single-instance launch:").length - 1;
  assert.equal(forwarded, 1, app.output());
  assert.ok(!app.output().includes("code=x"), "the code never reaches the log");

  // The desktop's own openers run the registered handler: xdg-open on a bare
  // window manager (its generic mode, which takes Exec's first word as it is), and gio.
  const forwards = () => app.output().split("single-instance launch: quillory://auth/callback [token:false, refresh:false, code:true]").length - 1;
  for (const opener of [["xdg-open"], ["gio", "open"]]) {
    const before = forwards();
    const run = await execFileP(opener[0], [...opener.slice(1), "quillory://auth/callback?code=y"], { env, timeout: 10000 }).catch((e) => e);
    await until(`${opener[0]} to hand the link over (${run.stderr ?? ""})`, () => forwards() > before);
  }
  assert.equal(app.exitCode(), null);
});

test("with stay-on-top off, a dialog of the app taking the focus does not hide the window", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const win = await app.mainWindow();
  await app.page(() => window.__HOST_BRIDGE__.invoke("set_stay_on_top", { enabled: false }).then(() => true));

  // Not awaited: the call answers when the dialog is closed.
  await app.page(() => {
    window.__HOST_BRIDGE__.invoke("plugin:dialog|message", { message: "Saved", title: "Quillory", kind: "info" });
    return true;
  });
  await until("the dialog to map", async () => (await app.windows()).filter((w) => w.viewable).length >= 2);
  // The focus move reaches the host a little after the map on a loaded machine.
  await until("the host to see the focus move to its dialog", async () =>
    app.output().includes("[WINDOW_EVENT] Focus moved to one of our own windows; keeping the main window"),
  );
  await sleep(300);
  assert.equal(await mapState(app, win.id), "IsViewable", "the main window stays up behind its dialog");
  await key("Return");
  await until("the dialog to close", async () => (await app.windows()).filter((w) => w.viewable).length === 1);
  assert.equal(await mapState(app, win.id), "IsViewable");
});
