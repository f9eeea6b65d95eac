// The exit handshake against the real window manager.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);

// Holds back the page's answer to "request-app-exit" (its exit_app call)
// and counts the requests, as if its shutdown had not finished yet.
function holdPageExit() {
  window.__e2eExitRequests = 0;
  window.__e2eAllowExit = false;
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && value.cmd === "exit_app" && !window.__e2eAllowExit) throw new Error("held by the test");
    return stringify.call(this, value, ...rest);
  };
  return window.__HOST_BRIDGE__.listen("request-app-exit", () => {
    window.__e2eExitRequests += 1;
  }).then(() => true);
}

test("closing the window three times asks the page three times and keeps it open", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const win = await app.mainWindow();
  assert.equal(await app.page(holdPageExit), true);

  for (let attempt = 1; attempt <= 3; attempt += 1) {
    await app.requestClose(win.id);
    const deadline = Date.now() + 5000;
    let seen = 0;
    while (Date.now() < deadline) {
      seen = await app.page(() => window.__e2eExitRequests);
      if (seen >= attempt) break;
      await sleep(50);
    }
    assert.equal(seen, attempt, `request-app-exit after close attempt ${attempt}`);
  }
  await sleep(300);
  assert.equal(await app.page(() => window.__e2eExitRequests), 3);
  const after = (await app.windows()).find((w) => w.id === win.id);
  assert.ok(after?.viewable, "the window is still mapped");
  assert.equal(app.exitCode(), null, "the process is still running");
  // The request stays pending for a page that starts late, exactly once.
  assert.equal(await app.page(() => window.__HOST_BRIDGE__.invoke("take_pending_app_exit")), true);
  assert.equal(await app.page(() => window.__HOST_BRIDGE__.invoke("take_pending_app_exit")), false);
});

test("exit_app ends the process with exit code 0", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await app.mainWindow();

  // The call's answer may never come back: the process ends with it.
  await app
    .page(() => {
      window.__HOST_BRIDGE__.invoke("exit_app");
      return true;
    })
    .catch(() => {});
  assert.equal(await app.waitForExit(), 0, app.output());
});

// A session logout sends SIGTERM and kills a little later: an open modal
// dialog (its own nested loop) must not hold the quit.
for (const { name, title, open } of [
  {
    name: "a message box",
    title: "Held by a message box",
    open: (t) => void window.__HOST_BRIDGE__.invoke("plugin:dialog|message", { message: "open", title: t }).catch(() => {}),
  },
  {
    name: "the image save dialog",
    title: "Save Image",
    open: () =>
      void window.__HOST_BRIDGE__
        .invoke("save_png_image_file", { defaultFilename: "x.png", pngBytes: [137, 80, 78, 71, 13, 10, 26, 10] })
        .catch(() => {}),
  },
]) {
  test(`SIGTERM with ${name} open ends the process through the durable shutdown`, async (t) => {
    if (!requireEngine(t)) return;
    const app = await launchApp();
    t.after(() => app.close());
    await app.waitForInteractive(15000);
    await app.mainWindow();
    await app.page(open, title);
    await waitFor(`${name} to open`, async () => {
      const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid()), "--name", `^${title}$`]).catch(() => ({ stdout: "" }));
      return stdout.trim() !== "";
    });
    process.kill(app.pid(), "SIGTERM");
    const code = await app.waitForExit(10000).catch((error) => {
      throw new Error(`${error.message}\n--- app output ---\n${app.output().slice(-3000)}`);
    });
    assert.equal(code, 0, app.output().slice(-3000));
    assert.ok(app.output().includes("[APP] exit_app command invoked"), "the page ran its shutdown");
  });
}

// Another client destroys the window, and with it the page that would have
// answered: no page is left to wait for, so the host saves what it holds and
// ends at once, well inside its deadline (20 s here, the built-in one).
test("a window destroyed by another client ends the process at once, saving what the host holds", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const app = await launchApp({ profile });
  t.after(() => app.close());
  await app.waitForInteractive(15000);
  const win = await app.mainWindow();
  await app.page(async () => {
    const bridge = window.__HOST_BRIDGE__;
    const rid = await bridge.invoke("plugin:store|load", { path: "app-store.json", options: { defaults: {}, autoSave: false } });
    await bridge.invoke("plugin:store|set", { rid, key: "e2e-held-at-windowclose", value: "kept" });
    return true;
  });
  await execFileP("xdotool", ["windowclose", String(win.id)], { timeout: 5000 });
  assert.equal(await app.waitForExit(10000), 0, app.output());
  const output = app.output();
  assert.ok(!/CRITICAL|Gtk-WARNING|Gdk-WARNING/.test(output), output.slice(-3000));
  const store = JSON.parse(readFileSync(join(profile.home, ".local", "share", "app.quillory.desktop", "app-store.json"), "utf8"));
  assert.equal(store["e2e-held-at-windowclose"], "kept");
});
