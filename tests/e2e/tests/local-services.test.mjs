// The local services scripts/run starts around the app (tools/with-standins),
// as a new user meets them: the sign-in link it prints signs the app in to the
// local account, a built-in prompt then runs against the local completion
// service and its answer is pasted where the user was, and the services stop
// when the wrapped command ends, keeping the local account for the next run.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { accountView, answerQuestion, openSettings } from "../lib/account.mjs";
import { APP_BINARY, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { PEER, XCLIP, putTextOnClipboard, requireTools, startPeer } from "../lib/x11-peer.mjs";

const WITH_STANDINS = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "tools", "with-standins");
// PostgreSQL's first start, then a sign-in across a second launch.
const START_MS = 120000;

test("the sign-in link of the local services signs in, and a built-in prompt runs and pastes", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP, PEER])) return;
  // The wrapped command holds on until its stdin closes, standing in for the app's lifetime.
  const accounts = join(mkdtempSync(join(tmpdir(), "quillory-accounts-")), "accounts.json");
  t.after(() => rmSync(dirname(accounts), { recursive: true, force: true }));
  const services = spawn(WITH_STANDINS, [process.execPath, "-e", "process.stdin.resume()"], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, QUILLORY_STANDIN_ACCOUNTS: accounts },
  });
  let printed = "";
  services.stdout.on("data", (chunk) => (printed += chunk));
  services.stderr.on("data", (chunk) => (printed += chunk));
  const ended = once(services, "exit");
  t.after(() => services.exitCode === null && services.kill("SIGTERM"));

  const link = await waitFor("the printed sign-in link", () => printed.match(/quillory:\/\/auth\/otp\?\S+/)?.[0], {
    timeout: START_MS,
  });
  const certificate = printed.match(/certificate made for this run: (\S+)\)/)?.[1];
  const account = printed.match(/Sign in as (\S+):/)?.[1];
  assert.ok(certificate && account, printed);
  assert.match(printed, /fixed transformation, not a language model/);

  const peer = await startPeer(t);
  const app = await launchApp({ env: { QUILLORY_TEST_BACKEND_CERT: certificate } });
  t.after(() => app.close());
  await app.waitForInteractive();

  // The link handed over as the README says: a second launch with it. Not
  // asked for from the app, so the app asks first; the user says yes.
  const main = await app.mainWindow();
  const second = spawn(APP_BINARY, [link], { stdio: "ignore", env: app.env });
  const [code] = await once(second, "exit");
  assert.equal(code, 0);
  // With the keys the printed hint gives, which answer Yes in every language.
  const keys = printed.match(/xdotool key --clearmodifiers ([^\n]+)/)?.[1]?.trim().split(/\s+/);
  assert.ok(keys, printed);
  await answerQuestion(app, main.id, { yes: true, keys });
  await openSettings(app);
  await waitFor("the settings to show the local account", async () => (await accountView(app)).settingsEmail === account, {
    timeout: 30000,
  }).catch((error) => {
    error.message += `\n--- services ---\n${printed}\n--- app ---\n${app.output()}`;
    throw error;
  });

  await app.page(() => document.getElementById("titlebar-prompts").click());
  const copied = `local services ${Date.now()}`;
  await putTextOnClipboard(copied);
  await waitFor("the app to see the copy", () =>
    app.page(() => document.getElementById("quick-prompt-preview-content")?.textContent).then((shown) => shown === copied),
  );
  await app.page(() => document.querySelector(".prompt-entry[data-prompt-id][data-action]").click());
  const pasted = await waitFor("the peer to read the prompt's answer", () => peer.pasted()[0], { timeout: 30000 });
  const text = Buffer.from(pasted.replace(/^PASTED /, ""), "hex").toString("utf8");
  assert.match(text, new RegExp(`^${copied.toUpperCase()} \\[en:\\d+\\]$`));

  services.stdin.end();
  const [servicesCode] = await ended;
  assert.equal(servicesCode, 0, printed);
  await assert.rejects(fetch("http://127.0.0.1:47813/", { signal: AbortSignal.timeout(2000) }), "the completion service stopped");
  // The local account outlives the services, for the next trial to sign in as the same user.
  const kept = JSON.parse(readFileSync(accounts, "utf8")).accounts;
  assert.deepEqual(kept.map((a) => a.email), [account]);
});
