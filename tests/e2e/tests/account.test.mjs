// Signing in with Google in the real app against the backend stand-in: the
// sign-in page opens in the "browser", its redirect comes back as a callback
// link through a second launch, the page exchanges the code for a session;
// declining the dialog's sign-out question keeps the account; the session
// survives a quit and a restart, and signing out ends it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { accountView, openSettings, signInWithGoogle, signOutFromSettings } from "../lib/account.mjs";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { browserLog, installSignInBrowser, standinEnv, startBackend } from "../lib/standins.mjs";
import { withXInputState } from "../lib/x-input.mjs";

const execFileP = promisify(execFile);
const EXIT_MS = 15000;
const SIGN_OUT_TITLE = "Sign out";

async function windowsNamed(app, title) {
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--all", "--pid", String(app.pid()), "--name", `^${title}$`]);
    return stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // nothing matched
  }
}

async function quitByClose(app) {
  const win = await app.mainWindow();
  await app.requestClose(win.id);
  return app.waitForExit(EXIT_MS);
}

test("Google sign-in through the stand-in, kept over a restart, ended by signing out", async (t) => {
  if (!requireEngine(t)) return;
  const backend = await startBackend();
  t.after(() => backend.stop());
  const profile = createProfile();
  t.after(() => profile.remove());
  installSignInBrowser(profile);
  const email = `ada.${Date.now()}@example.test`;

  const first = await launchApp({ profile, env: standinEnv(backend) });
  await first.waitForInteractive();
  await signInWithGoogle(first, backend, email);

  assert.match(browserLog(first), /^opened \/auth\/v1\/authorize -> 302\nsecond launch exited 0\n$/);
  // The code came back through the host's single-instance forwarding, and only as a flag in the log.
  assert.ok(first.output().includes("[DEEP_LINK] Forwarding deep link from single-instance launch: quillory://auth/callback [token:false, refresh:false, code:true]"));
  const requests = await backend.control.requests();
  const exchanges = requests.filter((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce");
  assert.equal(exchanges.length, 1, "the code is exchanged once");
  assert.equal(exchanges[0].status, 200, JSON.stringify(exchanges[0]));

  let view = await accountView(first);
  assert.equal(view.dialogOpen, true, "the dialog stays open and switches to the account");
  assert.equal(view.googleButton, false);
  assert.equal(view.settingsEmail, email);
  assert.equal(view.signOutShown, true);

  // The dialog's sign-out asks first; declining keeps the account.
  await first.page(() => document.querySelector("#account-modal .account-sign-out-btn").click());
  const [question] = await waitFor("the sign-out question", async () => {
    const found = await windowsNamed(first, SIGN_OUT_TITLE);
    return found.length > 0 ? found : null;
  });
  await execFileP("xdotool", ["windowactivate", "--sync", question], { timeout: 5000 }).catch(() => {});
  await execFileP("xdotool", ["key", "Escape"], { timeout: 5000 });
  await waitFor("the question to close", async () => (await windowsNamed(first, SIGN_OUT_TITLE)).length === 0).catch(withXInputState);
  view = await accountView(first);
  assert.equal(view.dialogEmail, email, "still signed in");
  assert.equal((await backend.control.requests()).some((r) => r.path === "/auth/v1/logout"), false);
  await first.page(() => document.getElementById("account-close-btn").click());
  assert.equal(await quitByClose(first), 0, first.output());

  const second = await launchApp({ profile, env: standinEnv(backend) });
  await second.waitForInteractive();
  await openSettings(second);
  await waitFor("the kept session in the settings section", async () => (await accountView(second)).settingsEmail === email);
  view = await accountView(second);
  assert.equal(view.signOutShown, true);
  assert.equal(view.signInShown, false);

  await backend.control.clearRequests();
  await signOutFromSettings(second);
  const logout = (await backend.control.requests()).filter((r) => r.path === "/auth/v1/logout");
  assert.equal(logout.length, 1, "the sign-out reaches the backend");
  view = await accountView(second);
  assert.equal(view.settingsEmail, "");
  await second.page(() => document.getElementById("cloud-sync-login-btn").click());
  await waitFor("the sign-in buttons again", async () => (await accountView(second)).googleButton);
});

test("a sign-in refused by a failing token endpoint says so in words, in a dialog wide enough for its title", async (t) => {
  if (!requireEngine(t)) return;
  const backend = await startBackend();
  t.after(() => backend.stop());
  const profile = createProfile();
  t.after(() => profile.remove());
  installSignInBrowser(profile);
  const email = `grace.${Date.now()}@example.test`;
  await backend.control.createUser({ email, provider: "google" });
  await backend.control.pickOAuthUser({ email });
  await backend.control.injectFault({ method: "POST", path: "/auth/v1/token", status: 500, body: "{}" });
  const app = await launchApp({ profile, env: standinEnv(backend) });
  t.after(() => app.close());
  await app.waitForInteractive();
  await openSettings(app);
  await app.page(() => document.getElementById("cloud-sync-login-btn").click());
  await waitFor("the account dialog's Google button", async () => (await accountView(app)).googleButton);
  await app.page(() => document.querySelector('#account-modal-content [data-auth-element="google-button"]').click());
  const [dialog] = await waitFor("the failure dialog", async () => {
    const found = await windowsNamed(app, "Authentication failed");
    return found.length > 0 ? found : null;
  }, { timeout: 30000 });
  const { stdout } = await execFileP("xdotool", ["getwindowgeometry", "--shell", dialog]);
  const width = Number(/WIDTH=(\d+)/.exec(stdout)?.[1]);
  assert.ok(width >= 250, `the dialog is ${width} px wide`);
});
