// The page channel's rules in the real web view: only the app's top frame may
// call the host, the view never leaves the running page, no window opens, and
// a reload is never a quit. Also the test build's forced collection, which the
// memory benchmarks rely on.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { APP_BINARY, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);

function setMarker() {
  window.__e2eMarker = "still-here";
  return true;
}

const markerSurvives = (app) => app.page(() => window.__e2eMarker === "still-here");

test("a sub-frame cannot call the host, whatever its document", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();

  // The frames' own scripts run through WebDriver, past the page's policy.
  const frames = ["about:blank", "about:srcdoc", "sandboxed srcdoc"];
  for (const name of frames) {
    const marker = `frame-call-${name.replace(/\W+/g, "-")}-${Date.now()}`;
    await app.page((frameName) => {
      const frame = document.createElement("iframe");
      frame.id = "e2e-frame";
      if (frameName === "about:blank") frame.src = "about:blank";
      else frame.srcdoc = "<p>frame</p>";
      if (frameName === "sandboxed srcdoc") frame.sandbox = "allow-scripts";
      const loaded = new Promise((resolve) => frame.addEventListener("load", () => resolve(true), { once: true }));
      document.body.append(frame);
      // An empty document may have loaded before this turn ends.
      return Promise.race([loaded, new Promise((resolve) => setTimeout(() => resolve(true), 1000))]);
    }, name);
    const own = await app.driver.findElement({ id: "e2e-frame" });
    await app.driver.switchTo().frame(own);
    const fromFrame = await app.driver.executeScript(
      `const text = arguments[0];
       const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fwIpc;
       if (!channel) return "no channel";
       return channel.postMessage(JSON.stringify({ cmd: "plugin:log|log", args: { level: 3, message: text } }))
         .then((reply) => "answered: " + reply, (error) => "refused: " + (error && error.message || error));`,
      marker,
    );
    await app.driver.switchTo().defaultContent();
    assert.doesNotMatch(fromFrame, /^answered/, `${name}: the frame's own call`);

    // The top frame reaching into a same-origin sub-frame's channel is refused the same way.
    if (name !== "sandboxed srcdoc") {
      const throughParent = await app.page((text) => {
        const w = document.getElementById("e2e-frame").contentWindow;
        const channel = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.fwIpc;
        if (!channel) return "no channel";
        return channel
          .postMessage(JSON.stringify({ cmd: "plugin:log|log", args: { level: 3, message: text } }))
          .then((reply) => `answered: ${reply}`, (error) => `refused: ${error?.message ?? error}`);
      }, `${marker}-parent`);
      assert.doesNotMatch(throughParent, /^answered/, `${name}: through the parent`);
    }
    await app.page(() => document.getElementById("e2e-frame").remove());
    await sleep(200);
    assert.ok(!app.output().includes(marker), `${name}: nothing from the frame reached the host`);
  }
  // The top frame itself is still served.
  assert.equal(typeof (await app.page(() => window.__HOST_BRIDGE__.invoke("plugin:app|version"))), "string");
});

test("a test build's page can force a full collection: objects nothing holds are gone after it", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  const COUNT = 50;
  // Made in a script turn of their own: a weak reference keeps its object until its turn ends.
  await app.page((count) => {
    window.__e2eWeak = Array.from({ length: count }, (_, i) => new WeakRef({ payload: new Array(1000).fill(i) }));
    return true;
  }, COUNT);
  assert.equal(await app.page(() => window.__e2eWeak.filter((ref) => ref.deref() !== undefined).length), COUNT, "alive before");
  assert.equal(await app.page(() => window.__FW_COLLECT_GARBAGE__()), true);
  // A stale word on the stack may keep one or two alive: the collector scans it conservatively.
  const alive = await app.page(() => window.__e2eWeak.filter((ref) => ref.deref() !== undefined).length);
  assert.ok(alive <= 2, `${alive} of ${COUNT} unreachable objects survived the collection`);
});

test("the view never leaves the running page and opens no window", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  await app.mainWindow();
  const windowsBefore = (await app.windows()).filter((w) => w.viewable).length;
  assert.equal(await app.page(setMarker), true);

  const origin = await app.page(() => location.origin);
  const attempts = [
    () => { location.href = "https://example.invalid/"; },
    () => { location.href = "about:blank"; },
    () => { location.assign(`${location.origin}/index.html?again`); },
    () => { location.reload(); },
    () => {
      const link = document.createElement("a");
      link.href = "https://example.invalid/new";
      link.target = "_blank";
      document.body.append(link);
      link.click();
      link.remove();
    },
  ];
  for (const attempt of attempts) {
    await app.page(attempt).catch(() => {});
    await sleep(700);
    assert.equal(app.exitCode(), null, `the app is running after ${attempt}\n${app.output().slice(-3000)}`);
    assert.equal(await markerSurvives(app), true, `the page was not replaced by ${attempt}`);
    assert.equal(await app.page(() => location.origin), origin);
  }
  assert.equal(await app.page(() => window.open("https://example.invalid/popup") === null), true);
  await sleep(500);
  assert.equal((await app.windows()).filter((w) => w.viewable).length, windowsBefore, "no new window");
  assert.equal(app.exitCode(), null);
});

test("F5, Ctrl+R and Ctrl+Shift+R do nothing", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  const win = await app.mainWindow();
  assert.equal(await app.page(setMarker), true);
  await execFileP("xdotool", ["windowactivate", "--sync", win.id], { timeout: 5000 }).catch(() => {});
  for (const key of ["F5", "ctrl+r", "ctrl+shift+r"]) {
    await execFileP("xdotool", ["key", "--clearmodifiers", "--window", win.id, key], { timeout: 5000 });
    await sleep(700);
    assert.equal(app.exitCode(), null, `the app is running after ${key}`);
    assert.equal(await markerSurvives(app), true, `${key} did not reload the page`);
  }
});

// The app's web content process: a descendant of the app named WebKitWebProcess.
async function webProcessPids(appPid) {
  const { stdout } = await execFileP("ps", ["-e", "-o", "pid=,ppid=,comm="]);
  const rows = stdout.trim().split("\n").map((line) => line.trim().split(/\s+/));
  const children = new Map();
  for (const [pid, ppid, comm] of rows) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push({ pid, comm });
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(String(pid)) ?? []) {
      if (child.comm.startsWith("WebKitWebProces")) found.push(Number(child.pid));
      walk(child.pid);
    }
  };
  walk(appPid);
  return found;
}

// WebDriver's session ends with the page's process, so the new page is
// followed through the app's log, where the page's own records land.
test("after the page's process dies the host loads the page again: the app stays up and the page starts anew", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  // The page asks for the global shortcuts once its client has started.
  const started = /=== GLOBAL SHORTCUTS REGISTRATION COMPLETED ===/g;
  await waitFor("the first page's start in the log", () => (app.output().match(started) ?? []).length >= 1);

  const pids = await webProcessPids(app.pid());
  assert.ok(pids.length > 0, "the page's process was found");
  for (const pid of pids) process.kill(pid, "SIGKILL");
  await waitFor("the host to load the page again", () => /web process ended/.test(app.output()), { timeout: 10000 });
  await waitFor("the new page's start in the log", () => {
    assert.equal(app.exitCode(), null, `the app ended\n${app.output().slice(-3000)}`);
    return (app.output().match(started) ?? []).length >= 2;
  }, { timeout: 20000 });
  await sleep(1500);
  const after = app.output().slice(app.output().indexOf("web process ended"));
  assert.equal(app.exitCode(), null);
  assert.doesNotMatch(after, /exit_app command invoked/);
  // The shortcuts the app already holds count as registered for the new page.
  assert.doesNotMatch(after, /Global shortcut registration completed with unavailable shortcuts/);
});

// A web process that can never start (here: no EGL vendor, so it aborts at
// once) must not be restarted in a tight loop for ever.
test("a page process that dies at every start is reloaded with growing pauses, and the app stays up", async (t) => {
  if (!requireEngine(t)) return;
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-crashloop-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const home = join(dir, "home");
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(dir, "runtime"), NO_AT_BRIDGE: "1" };
  for (const sub of ["home/.config", "home/.local/share", "home/.cache", "runtime"]) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  env.__EGL_VENDOR_LIBRARY_FILENAMES = join(dir, "no-such-vendor.json");
  delete env.SENTRY_DSN;
  let output = "";
  const app = spawn(APP_BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  t.after(() => app.exitCode === null && app.kill("SIGKILL"));
  app.stdout.on("data", (chunk) => (output += chunk));
  app.stderr.on("data", (chunk) => (output += chunk));
  const ended = () => (output.match(/web process ended/g) ?? []).length;
  await waitFor("the page process to die a few times", () => ended() >= 4, { timeout: 20000 });
  const atFourth = ended();
  await sleep(6000);
  assert.equal(app.exitCode, null, `the app ended\n${output.slice(-3000)}`);
  assert.match(output, /web process ended \(crashed\) again; reloading the page in 1000 ms/);
  // Waits of 1, 2 and 4 s: at most three more ends in six seconds (the old loop made dozens).
  assert.ok(ended() - atFourth <= 3, `${ended() - atFourth} more ends in 6 s\n${output.slice(-3000)}`);
  app.kill("SIGTERM");
});
