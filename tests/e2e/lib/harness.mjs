// Drives the real app: a private D-Bus session bus and HOME per test, the
// app started by WebKitWebDriver (through bin/quillory-under-test, which
// records its pid, output and exit code), and X11 queries through xdotool and
// xwininfo on the display the test runner was given.
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { existsSync, accessSync, constants, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..", "..");

export const APP_BINARY = resolve(process.env.QUILLORY_BINARY ?? join(repo, "build", "host", "quillory"));
const WRAPPER = join(here, "..", "bin", "quillory-under-test");
const WATCHER = join(here, "..", "bin", "status-notifier-watcher");
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
const IN_CI = process.env.CI === "true" || process.env.CI === "1";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the real-engine tests need. Missing pieces skip a test locally and
// fail it under CI, so a broken machine never passes as green.
export function requireEngine(t) {
  const missing = [];
  try {
    accessSync(APP_BINARY, constants.X_OK);
  } catch {
    missing.push(`app binary ${APP_BINARY}`);
  }
  if (!existsSync(DRIVER)) missing.push(`WebKitWebDriver (${DRIVER})`);
  if (!process.env.DISPLAY) missing.push("an X display (DISPLAY)");
  for (const tool of ["/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/dbus-daemon"]) {
    if (!existsSync(tool)) missing.push(tool);
  }
  if (missing.length === 0) return true;
  const reason = `missing: ${missing.join(", ")}`;
  if (IN_CI) throw new Error(`end-to-end prerequisites ${reason}`);
  t.skip(reason);
  return false;
}

async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

export async function waitFor(what, probe, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Starts a session bus of its own and reads its address from the first line.
// It activates no services: a test starts what it needs (a keyring, the
// status area), so nothing on the machine answers in their place.
export async function startSessionBus(dir) {
  const config = join(dir, "session-bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    { mode: 0o600 },
  );
  const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let text = "";
  const address = await new Promise((resolveAddress, reject) => {
    const timer = setTimeout(() => reject(new Error("dbus-daemon did not print its address")), 10000);
    bus.stdout.on("data", (chunk) => {
      text += chunk;
      const nl = text.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolveAddress(text.slice(0, nl).trim());
      }
    });
    bus.once("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  return { bus, address };
}

/**
 * A HOME with its XDG directories that outlives one launch, so a test can quit
 * the app and start it again on the same data: pass it as `launchApp({ profile })`
 * to each launch and call `remove()` (in t.after), which closes any launch
 * still running and deletes the directory.
 */
export function createProfile() {
  const root = mkdtempSync(join(tmpdir(), "quillory-e2e-profile-"));
  const launches = new Set();
  return {
    home: join(root, "home"),
    launches,
    async remove() {
      for (const app of launches) await app.close();
      launches.clear();
      if (process.env.QUILLORY_E2E_KEEP !== "1") rmSync(root, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

/**
 * Launches the app with `args` (after "--automation") and opens a WebDriver
 * session on its main web view. Always call `close()` (in t.after). With a
 * `profile` (see createProfile) the launch uses that HOME, and `close()`
 * leaves it in place for the next launch. With `statusArea` a status-notifier
 * watcher runs on the session bus, so the tray icon is created and its menu
 * can be read (`trayMenuLabels`) and clicked (`clickTrayItem`). With `keyring`
 * an unlocked gnome-keyring-daemon serves the Secret Service on the bus (its
 * keyrings live in the HOME, so a profile keeps them across launches). `env` adds to
 * the app's environment (QUILLORY_E2E_NO_FILE_OVERRIDE=1: file modes hold for root too).
 */
export async function launchApp({ args = [], profile = null, statusArea = false, keyring = false, env: extraEnv = {} } = {}) {
  // Per launch: pid, output, exit code, runtime directory and session bus.
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-"));
  const home = profile ? profile.home : join(dir, "home");
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    XDG_RUNTIME_DIR: join(dir, "runtime"),
    QUILLORY_E2E_DIR: dir,
    QUILLORY_BINARY: APP_BINARY,
    // No accessibility bus per test: it only slows start-up here.
    NO_AT_BRIDGE: "1",
    // Tests wait on the host's debug lines in its output.
    QUILLORY_LOG_LEVEL: "trace",
    ...extraEnv,
  };
  for (const key of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"]) {
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  // No crash reports leave a test run.
  delete env.SENTRY_DSN;
  delete env.SENTRY_DSN_URL;

  const app = new RunningApp(dir, env, profile);
  try {
    const { bus, address } = await startSessionBus(env.XDG_RUNTIME_DIR);
    app.bus = bus;
    app.busAddress = address;
    env.DBUS_SESSION_BUS_ADDRESS = address;
    if (statusArea) await app.startStatusArea();
    if (keyring) await app.startKeyring();

    const port = await freePort();
    app.driverProcess = spawn(DRIVER, [`--port=${port}`], {
      env,
      stdio: ["ignore", "ignore", "pipe"],
    });
    app.driverProcess.stderr.on("data", (chunk) => (app.driverLog += chunk));
    const server = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${server}/status`)).ok);

    // No browser name: the driver launches exactly this binary with these args.
    const capabilities = new Capabilities({
      "webkitgtk:browserOptions": { binary: WRAPPER, args: ["--automation", ...args] },
    });
    app.driver = await WebDriver.createSession(new Executor(new HttpClient(server)), capabilities);
    await waitFor("the app's pid", () => app.pid());
    return app;
  } catch (error) {
    error.message += `\n--- app output ---\n${app.output()}\n--- driver ---\n${app.driverLog}`;
    await app.close();
    throw error;
  }
}

/** The app launched, its page up, the loading overlay gone and its window mapped; closed after the test. */
export async function launchReadyApp(t, options) {
  const app = await launchApp(options);
  t.after(() => app.close());
  await app.waitForPage();
  await waitFor("the loading overlay to go", () =>
    app.page(() => document.getElementById("loading-overlay")?.classList.contains("hidden") === true),
  );
  await app.mainWindow();
  return app;
}

class RunningApp {
  constructor(dir, env, profile) {
    this.dir = dir;
    this.home = env.HOME;
    this.env = env;
    this.profile = profile;
    this.driver = null;
    this.driverProcess = null;
    this.bus = null;
    this.busAddress = null;
    this.keyring = null;
    this.driverLog = "";
    this.watcher = null;
    this.watcherLog = "";
    profile?.launches.add(this);
  }

  async startStatusArea() {
    this.watcher = spawn(WATCHER, [], { env: this.env, stdio: ["ignore", "pipe", "pipe"] });
    this.watcher.stdout.on("data", (chunk) => (this.watcherLog += chunk));
    this.watcher.stderr.on("data", (chunk) => (this.watcherLog += chunk));
    await waitFor("the status-notifier watcher", () => {
      if (this.watcher.exitCode !== null) throw new Error(`watcher exited: ${this.watcherLog}`);
      return this.watcherLog.includes("ready");
    });
  }

  async startKeyring() {
    this.keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: this.env,
      stdio: ["pipe", "ignore", "pipe"],
    });
    this.keyring.stderr.on("data", (chunk) => (this.driverLog += chunk));
    // --unlock reads the login keyring's password until the end of its input.
    this.keyring.stdin.end("quillory-e2e-keyring");
    await waitFor("the Secret Service on the session bus", async () =>
      (await this.gdbus([
        "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets",
      ])).includes("true"),
    );
  }

  async gdbus(args) {
    const { stdout } = await execFileP("gdbus", ["call", "--session", ...args], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.busAddress },
      timeout: 5000,
    });
    return stdout;
  }

  // The tray item the app registered with the watcher: its bus name and menu path.
  async trayMenuAddress() {
    const [, sender, path] = await waitFor("the tray item to register", () =>
      /registered (\S+) (\S+)/.exec(this.watcherLog),
    );
    const menu = await this.gdbus([
      "--dest", sender, "--object-path", path,
      "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu",
    ]);
    return { sender, menu: /objectpath '([^']+)'/.exec(menu)[1] };
  }

  // The tray menu's items as a status area shows them: [{ id, label }].
  async trayMenuItems() {
    const { sender, menu } = await this.trayMenuAddress();
    const layout = await this.gdbus([
      "--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]",
    ]);
    return [...layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({ id: Number(m[1]), label: m[2] }))
      .filter((item) => item.id !== 0);
  }

  async clickTrayItem(label) {
    const { sender, menu } = await this.trayMenuAddress();
    const item = (await this.trayMenuItems()).find((i) => i.label === label);
    if (!item) throw new Error(`no tray item "${label}"`);
    await this.gdbus([
      "--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
      String(item.id), "clicked", "<''>", "0",
    ]);
  }

  pid() {
    try {
      return Number(readFileSync(join(this.dir, "app.pid"), "utf8").trim()) || null;
    } catch {
      return null;
    }
  }

  // The app's standard output and error so far (its log lines among them).
  output() {
    try {
      return readFileSync(join(this.dir, "app.log"), "utf8");
    } catch {
      return "";
    }
  }

  exitCode() {
    try {
      return Number(readFileSync(join(this.dir, "exit-code"), "utf8").trim());
    } catch {
      return null;
    }
  }

  async waitForExit(timeout = 15000) {
    return waitFor("the app to exit", () => (this.exitCode() === null ? null : { code: this.exitCode() }), {
      timeout,
    }).then((r) => r.code);
  }

  /** Runs `body` (a function) in the page and returns its (awaited) result. */
  async page(body, ...args) {
    return this.driver.executeScript(`return (${body.toString()}).apply(null, arguments);`, ...args);
  }

  async waitForPage() {
    await waitFor("the page", () =>
      this.page(() => document.readyState === "complete" && typeof window.__HOST_BRIDGE__ === "object"),
    );
  }

  // The shell is mounted and its loading overlay gone (it is removed a little after it hides).
  async waitForInteractive(timeout = 10000) {
    await this.waitForPage();
    await this.driver.wait(
      async () =>
        this.page(() => {
          const overlay = document.getElementById("loading-overlay");
          return document.getElementById("notes-content") !== null && (overlay === null || overlay.classList.contains("hidden"));
        }),
      timeout,
      "the page never became interactive",
    );
  }

  // X11 windows whose _NET_WM_PID is the app's, with their map state.
  async windows() {
    const pid = this.pid();
    if (!pid) return [];
    let ids = [];
    try {
      const { stdout } = await execFileP("xdotool", ["search", "--pid", String(pid)]);
      ids = stdout.split(/\s+/).filter(Boolean);
    } catch {
      return []; // xdotool exits 1 when nothing matches
    }
    const out = [];
    for (const id of ids) {
      try {
        const { stdout } = await execFileP("xwininfo", ["-id", id]);
        const state = /Map State:\s*(\w+)/.exec(stdout)?.[1] ?? "unknown";
        const width = Number(/Width:\s*(\d+)/.exec(stdout)?.[1] ?? 0);
        const height = Number(/Height:\s*(\d+)/.exec(stdout)?.[1] ?? 0);
        out.push({ id, state, width, height, viewable: state === "IsViewable" });
      } catch {
        // The window went away between the search and the query.
      }
    }
    return out;
  }

  async mainWindow() {
    return waitFor("the main window to be mapped", async () => {
      const viewable = (await this.windows()).filter((w) => w.viewable && w.width >= 600);
      return viewable[0] ?? null;
    });
  }

  // A close request the way a user makes one: the window manager's Alt+F4,
  // which sends WM_DELETE_WINDOW to the focused window.
  // Alt+F4 goes to whichever window has the focus: on a loaded machine the
  // activation can land late, so the key waits until ours is the active one.
  async requestClose(windowId) {
    const wanted = Number(windowId);
    await waitFor(
      "the window to be active before Alt+F4",
      async () => {
        await execFileP("xdotool", ["windowactivate", "--sync", String(windowId)], { timeout: 5000 }).catch(() => {});
        const { stdout } = await execFileP("xdotool", ["getactivewindow"], { timeout: 5000 }).catch(() => ({ stdout: "" }));
        return Number(stdout.trim()) === wanted;
      },
      { timeout: 10000 },
    );
    await execFileP("xdotool", ["key", "--clearmodifiers", "alt+F4"], { timeout: 5000 });
  }

  async close() {
    if (this.driver) {
      await this.driver.quit().catch(() => {});
      this.driver = null;
    }
    const pid = this.pid();
    if (pid && isAlive(pid) && this.exitCode() === null) {
      // It may end on its own between the check and the kill.
      try {
        process.kill(pid, "SIGKILL");
      } catch (error) {
        if (error.code !== "ESRCH") throw error;
      }
      await waitFor("the app to be killed", () => !isAlive(pid), { timeout: 5000 }).catch(() => {});
    }
    for (const child of [this.driverProcess, this.watcher, this.keyring, this.bus]) {
      if (child && child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([once(child, "exit"), sleep(3000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    }
    this.profile?.launches.delete(this);
    // The wrapper writes the exit code once the app is gone: a removal racing
    // that write finds the folder not empty.
    if (pid) await waitFor("the wrapper's exit code", () => this.exitCode() !== null, { timeout: 5000 }).catch(() => {});
    if (process.env.QUILLORY_E2E_KEEP !== "1") rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }
}
