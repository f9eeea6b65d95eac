// Every way a session ends saves what the user did: a terminal closing
// (SIGHUP), a logout's SIGTERM over a dialog the page waits on, an X server
// that stops answering, and one that goes away.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { createProfile, launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { submitNote } from "../lib/notes.mjs";

const execFileP = promisify(execFile);
const DATA_DIR = [".local", "share", "app.quillory.desktop"];

const storeFile = (profile) => join(profile.home, ...DATA_DIR, "app-store.json");
const readStore = (profile) => JSON.parse(readFileSync(storeFile(profile), "utf8"));
const storedNotes = (profile) =>
  (JSON.parse(readStore(profile)["scratchpad-store"] ?? "{}").state?.notes ?? []).map((n) => n.content);
const temporaries = (profile) => readdirSync(join(profile.home, ...DATA_DIR)).filter((name) => name.includes(".tmp-"));

function newProfile(t) {
  const profile = createProfile();
  t.after(() => profile.remove());
  return profile;
}

// A value the host holds in memory and has not saved: the page's store set,
// without its save.
async function holdUnsaved(app, key, value) {
  return app.page(
    async (k, v) => {
      const bridge = window.__HOST_BRIDGE__;
      const rid = await bridge.invoke("plugin:store|load", { path: "app-store.json", options: { defaults: {}, autoSave: false } });
      await bridge.invoke("plugin:store|set", { rid, key: k, value: v });
      return true;
    },
    key,
    value,
  );
}

// An X server of the test's own, to freeze or kill.
async function ownXServer(t) {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  t.after(() => {
    try {
      process.kill(server.pid, "SIGCONT");
      server.kill("SIGKILL");
    } catch {}
  });
  let number = "";
  server.stdio[3].on("data", (chunk) => (number += chunk));
  await waitFor("the test's own X server", () => /\d+\n/.test(number));
  return { server, display: `:${number.trim()}` };
}

function output(app) {
  return `\n--- app output ---\n${app.output().slice(-4000)}`;
}

test("SIGHUP (the terminal closed) runs the durable shutdown: the Note just submitted is saved", async (t) => {
  if (!requireEngine(t)) return;
  const profile = newProfile(t);
  const app = await launchApp({ profile });
  t.after(() => app.close());
  await app.waitForInteractive(15000);
  await submitNote(app, "submitted as the terminal closed");
  await holdUnsaved(app, "e2e-held-at-hangup", "kept");
  process.kill(app.pid(), "SIGHUP");
  assert.equal(await app.waitForExit(10000), 0, output(app));
  assert.ok(app.output().includes("[APP] exit_app command invoked"), output(app));
  assert.ok(storedNotes(profile).includes("submitted as the terminal closed"), output(app));
  assert.equal(readStore(profile)["e2e-held-at-hangup"], "kept");
});

// Dialogs the page waits on: the start-up one naming a store file it could
// not read, and a failed sign-in link's. A logout's SIGTERM must not wait for
// the user to close them.
const WAITED_DIALOGS = [
  {
    name: "the start-up dialog of an unreadable store file",
    title: "Quillory couldn't read its saved data",
    prepare: (profile) => {
      mkdirSync(join(profile.home, ...DATA_DIR), { recursive: true, mode: 0o700 });
      writeFileSync(storeFile(profile), '{"scratchpad-store":"{\\"state\\":{\\"notes\\":[');
    },
    open: async () => {},
  },
  {
    name: "a failed sign-in link's dialog",
    title: "Authentication failed",
    prepare: () => {},
    open: async (app) => {
      await app.waitForInteractive(15000);
      await app.gdbus([
        "--dest", "app.quillory.desktop", "--object-path", "/app/quillory/desktop",
        "--method", "org.freedesktop.Application.Open", "['quillory://auth/callback#access_token=x']", "{}",
      ]);
    },
  },
  {
    // Its code fails to exchange (no sign-in was started here), and the
    // failure's dialog may open again just as the quit begins.
    name: "a sign-in link's code that fails to exchange",
    title: "Authentication failed",
    prepare: () => {},
    open: async (app) => {
      await app.waitForInteractive(15000);
      await app.gdbus([
        "--dest", "app.quillory.desktop", "--object-path", "/app/quillory/desktop",
        "--method", "org.freedesktop.Application.Open", "['quillory://auth/callback?code=e2e-code']", "{}",
      ]);
    },
  },
];

for (const { name, title, prepare, open } of WAITED_DIALOGS) {
  test(`SIGTERM with ${name} open ends at once through the durable shutdown`, async (t) => {
    if (!requireEngine(t)) return;
    const profile = newProfile(t);
    prepare(profile);
    const app = await launchApp({ profile });
    t.after(() => app.close());
    await open(app);
    await waitFor(
      `${name} to open`,
      async () => {
        const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid()), "--name", `^${title}$`]).catch(() => ({ stdout: "" }));
        return stdout.trim() !== "";
      },
      { timeout: 20000 },
    );
    const sent = Date.now();
    process.kill(app.pid(), "SIGTERM");
    assert.equal(await app.waitForExit(10000), 0, output(app));
    assert.ok(Date.now() - sent < 10000);
    assert.ok(app.output().includes("[APP] exit_app command invoked"), output(app));
  });
}

test("an X server that stops answering does not hold a SIGTERM: the app saves and ends", async (t) => {
  if (!requireEngine(t)) return;
  const { server, display } = await ownXServer(t);
  const profile = newProfile(t);
  // The host's exit deadline, short here: a stuck loop is ended after it.
  const app = await launchApp({ profile, env: { DISPLAY: display, QUILLORY_TEST_EXIT_DEADLINE_MS: "3000" } });
  t.after(() => app.close());
  await app.waitForInteractive(15000);
  await holdUnsaved(app, "e2e-held-while-frozen", "kept");
  process.kill(server.pid, "SIGSTOP");
  process.kill(app.pid(), "SIGTERM");
  const code = await app.waitForExit(15000).catch((error) => {
    throw new Error(`${error.message}${output(app)}`);
  });
  assert.equal(code, 0, output(app));
  assert.equal(readStore(profile)["e2e-held-while-frozen"], "kept", output(app));
});

test("an X server that goes away: what the host holds is saved, and no temporary file is left", async (t) => {
  if (!requireEngine(t)) return;
  const { server, display } = await ownXServer(t);
  const profile = newProfile(t);
  const app = await launchApp({ profile, env: { DISPLAY: display } });
  t.after(() => app.close());
  await app.waitForInteractive(15000);
  await submitNote(app, "on disk before the X server went");
  await waitFor("the Note on disk", () => storedNotes(profile).includes("on disk before the X server went"));
  await holdUnsaved(app, "e2e-held-at-x-loss", "kept");
  server.kill("SIGKILL");
  const code = await app.waitForExit(15000).catch((error) => {
    throw new Error(`${error.message}${output(app)}`);
  });
  assert.notEqual(code, 0, "the display's loss is no ordinary exit");
  assert.equal(readStore(profile)["e2e-held-at-x-loss"], "kept", output(app));
  assert.ok(storedNotes(profile).includes("on disk before the X server went"));
  assert.deepEqual(temporaries(profile), []);
});

// The signal watch saves from its own thread while the frozen display holds
// the loop; the display then goes away mid-save. The save of a large held
// value is let finish: it lands whole, with no temporary left, and the exit
// is the save's own.
test("an X server killed while the app saves past a frozen loop: the save finishes first", async (t) => {
  if (!requireEngine(t)) return;
  const { server, display } = await ownXServer(t);
  const profile = newProfile(t);
  const app = await launchApp({ profile, env: { DISPLAY: display } });
  t.after(() => app.close());
  await app.waitForInteractive(15000);
  const large = 160 * 1024 * 1024;
  await app.page(async (n) => {
    const bridge = window.__HOST_BRIDGE__;
    const rid = await bridge.invoke("plugin:store|load", { path: "app-store.json", options: { defaults: {}, autoSave: false } });
    await bridge.invoke("plugin:store|set", { rid, key: "e2e-held-large", value: "x".repeat(n) });
    await bridge.invoke("plugin:store|set", { rid, key: "e2e-held-mid-save", value: "kept" });
    return true;
  }, large);
  // The loop is held in a round trip to the frozen server before the signal
  // comes, so the signal watch, not the page's shutdown, makes the save.
  await app.page(() => {
    setTimeout(() => void window.__HOST_BRIDGE__.invoke("plugin:window|outer_position", { label: "main" }).catch(() => {}), 300);
    return true;
  });
  process.kill(server.pid, "SIGSTOP");
  await sleep(600);
  process.kill(app.pid(), "SIGTERM");
  await waitFor("a watch to start the save", () => app.output().includes("has not taken a termination signal"), {
    timeout: 15000,
    interval: 5,
  }).catch((error) => {
    throw new Error(`${error.message}${output(app)}`);
  });
  server.kill("SIGKILL");
  const code = await app.waitForExit(15000).catch((error) => {
    throw new Error(`${error.message}${output(app)}`);
  });
  assert.equal(code, 0, output(app));
  assert.equal(readStore(profile)["e2e-held-mid-save"], "kept", output(app));
  assert.deepEqual(temporaries(profile), []);
});
