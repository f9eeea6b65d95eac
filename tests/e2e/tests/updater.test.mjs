// The app updates itself against the update stand-in: a copy of the binary in
// a folder of its own is what runs, so the install replaces that copy.
//
// The test build's update endpoint is a fixed loopback port, and every app
// started on this machine asks it at start-up. So the stand-in and the app run
// in a network namespace of their own (this file runs itself again under
// `unshare --net`): no other app can be handed the test's package, and no
// other test's server can answer this one. Where no namespace can be made, CI
// (one suite at a time on its machine) runs the tests on the shared loopback;
// elsewhere they are skipped.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { APP_BINARY, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";

const TIMEOUT = 15000;
const IN_CI = process.env.CI === "true" || process.env.CI === "1";
const IN_OWN_NETWORK = process.env.QUILLORY_E2E_OWN_NETWORK === "1";
const UPDATE_SERVER = resolve(dirname(APP_BINARY), "..", "standins", "update-server", "update-server");
// HOST_UPDATE_ENDPOINT of tests/build-settings.test.env.
const UPDATE_PORT = 17385;
const NEW_VERSION = "99.0.0";

async function run(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const [code] = await once(child, "exit");
  return { code, output };
}

const unshare = IN_OWN_NETWORK ? null : spawnSync("unshare", ["--net", "--", "true"], { encoding: "utf8" });
const CAN_UNSHARE = unshare?.status === 0;

if (!IN_OWN_NETWORK && !CAN_UNSHARE && !IN_CI) {
  test("the updater against the update stand-in", (t) => {
    t.skip(`no network namespace of its own (unshare --net): ${unshare.stderr?.trim() || unshare.error?.message}`);
  });
} else if (!IN_OWN_NETWORK && CAN_UNSHARE) {
  test("the updater against the update stand-in, in a network of its own", { timeout: 120000 }, async (t) => {
    if (!requireEngine(t)) return;
    const env = { ...process.env, QUILLORY_E2E_OWN_NETWORK: "1" };
    // The inner run reports as a runner of its own, not to this one.
    delete env.NODE_TEST_CONTEXT;
    const inner = await run(
      "unshare",
      ["--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
        process.execPath, "--test", "--test-reporter=spec", fileURLToPath(import.meta.url)],
      { env },
    );
    for (const line of inner.output.split("\n")) {
      if (/^\s*[✔✖]/.test(line)) t.diagnostic(line.trim());
    }
    assert.equal(inner.code, 0, inner.output);
  });
} else {
  // A folder holding a copy of the app, and the stand-in serving `switches`.
  async function setUp(t, switches) {
    const root = mkdtempSync(join(tmpdir(), "quillory-e2e-update-"));
    const folder = join(root, "install");
    const installed = join(folder, "quillory");
    const newExecutable = join(root, "quillory-next");
    mkdirSync(folder);
    copyFileSync(APP_BINARY, installed);
    // 0750, not the default: the install keeps the copy's mode.
    chmodSync(installed, 0o750);
    writeFileSync(newExecutable, `#!/bin/sh\n# quillory ${NEW_VERSION} (update stand-in)\nexit 0\n`);

    const certificate = join(root, "update-cert.pem");
    const server = spawn(
      UPDATE_SERVER,
      ["--port", String(UPDATE_PORT), "--version", NEW_VERSION, "--executable", newExecutable, "--cert-file", certificate, ...switches],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    let said = "";
    server.stdout.on("data", (chunk) => (said += chunk));
    t.after(async () => {
      server.kill("SIGTERM");
      if (server.exitCode === null) await once(server, "exit");
      rmSync(root, { recursive: true, force: true });
    });
    await waitFor("the update stand-in", () => said.includes("listening"), { timeout: 5000 });

    const app = await launchApp({ env: { QUILLORY_BINARY: installed, QUILLORY_TEST_UPDATE_CERT: certificate } });
    t.after(() => app.close());
    await app.waitForInteractive(TIMEOUT);
    await app.page(() => document.getElementById("titlebar-settings").click());
    return { app, folder, installed, newExecutable };
  }

  const footer = (app) =>
    app.page(() => ({
      text: document.getElementById("footer-updater-status").textContent,
      hidden: document.getElementById("footer-updater-group").hidden,
      shown: document.getElementById("settings-view").offsetParent !== null,
    }));

  test("a newer signed version is installed over the running copy and the footer says it is ready", async (t) => {
    if (!requireEngine(t)) return;
    const { app, folder, installed, newExecutable } = await setUp(t, []);
    const ready = await waitFor(
      "the update to be ready",
      async () => {
        const state = await footer(app);
        return state.text.startsWith("Update v") ? state : null;
      },
      { timeout: TIMEOUT },
    ).catch((error) => assert.fail(`${error.message}\n--- app output ---\n${app.output()}`));
    assert.deepEqual(ready, {
      text: `Update v${NEW_VERSION} ready. Restart Quillory to update.`,
      hidden: false,
      shown: true,
    });
    assert.ok(readFileSync(installed).equals(readFileSync(newExecutable)), "the copy holds the new executable");
    assert.equal(statSync(installed).mode & 0o7777, 0o750);
    assert.deepEqual(readdirSync(folder), ["quillory"], "nothing left beside it");
    assert.ok(app.output().includes(`[UPDATER] Installed update ${NEW_VERSION} to ${installed}`), app.output());
    // The running process kept its own image and still answers.
    assert.equal(await app.page(() => document.readyState), "complete");
  });

  test("a tampered package is refused: the copy is unchanged and nothing of the download stays", async (t) => {
    if (!requireEngine(t)) return;
    const { app, folder, installed } = await setUp(t, ["--tamper"]);
    const refused = `[UPDATER] Update ${NEW_VERSION} not installed:`;
    await waitFor("the update to be refused", () => app.output().includes(refused), { timeout: TIMEOUT }).catch((error) =>
      assert.fail(`${error.message}\n--- app output ---\n${app.output()}`),
    );
    const line = app.output().split("\n").find((l) => l.includes(refused));
    assert.match(line, /Update rejected: .*signature/i);
    // A failed update shows no status text: the group stays hidden.
    assert.deepEqual(await footer(app), { text: "", hidden: true, shown: true });
    assert.ok(readFileSync(installed).equals(readFileSync(APP_BINARY)), "the copy is byte for byte as it was");
    assert.equal(statSync(installed).mode & 0o7777, 0o750);
    assert.deepEqual(readdirSync(folder), ["quillory"], "nothing of the download in the install folder");
  });
}
