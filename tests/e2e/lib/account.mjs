// Signing in and out in the real app the way a user does, against the
// backend stand-in (lib/standins.mjs): the settings view's sign-in button,
// the account dialog's Google button, the sign-in browser's callback link.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { browserLog } from "./standins.mjs";
import { waitFor } from "./harness.mjs";
import { withXInputState } from "./x-input.mjs";

const execFileP = promisify(execFile);

// A sign-in crosses the opener, a second launch and a token exchange.
const SIGN_IN_MS = 30000;

export async function openSettings(app) {
  await app.page(() => document.querySelector('#titlebar button[data-view="settings"]').click());
  await waitFor("the settings view", () => app.page(() => document.getElementById("app")?.dataset.view === "settings"));
}

/** What the account dialog and the settings section show now. */
export function accountView(app) {
  return app.page(() => {
    const dialog = document.getElementById("account-modal");
    return {
      dialogOpen: dialog?.open === true,
      dialogEmail: dialog?.querySelector(".account-modal-identity .modal-subtitle")?.textContent ?? null,
      googleButton: dialog?.querySelector('#account-modal-content [data-auth-element="google-button"]') !== null,
      settingsEmail: document.getElementById("settings-account-email")?.textContent ?? null,
      signInShown: document.getElementById("sign-in-group")?.hidden === false,
      signOutShown: document.getElementById("sign-out-group")?.hidden === false,
    };
  });
}

/**
 * Makes `email` the user the stand-in's next authorization signs in, then
 * presses the settings view's sign-in button and the dialog's Google button,
 * and waits until the dialog shows the account. The profile needs the
 * sign-in browser (installSignInBrowser) and the launch the stand-in's
 * certificate (standinEnv).
 */
export async function signInWithGoogle(app, backend, email) {
  await backend.control.createUser({ email, provider: "google" });
  await backend.control.pickOAuthUser({ email });
  await openSettings(app);
  await app.page(() => document.getElementById("cloud-sync-login-btn").click());
  await waitFor("the account dialog's Google button", async () => (await accountView(app)).googleButton);
  await app.page(() =>
    document.querySelector('#account-modal-content [data-auth-element="google-button"]').click(),
  );
  try {
    await waitFor("the account dialog to show the account", async () => (await accountView(app)).dialogEmail === email, {
      timeout: SIGN_IN_MS,
    });
  } catch (error) {
    error.message += `\n--- browser ---\n${browserLog(app)}\n--- app ---\n${app.output()}`;
    throw error;
  }
}

/** Signs out from the settings view (no confirmation there) and waits for the signed-out section. */
export async function signOutFromSettings(app) {
  await openSettings(app);
  await app.page(() => document.getElementById("settings-logout-btn").click());
  await waitFor("the signed-out settings section", async () => {
    const view = await accountView(app);
    return view.signInShown && !view.signOutShown;
  });
}

/**
 * Answers the question the app asks over its main window (`mainId`), as a user
 * does: Yes by its mnemonic, or Return, which takes the default, No; or with
 * the given xdotool `keys`.
 */
export async function answerQuestion(app, mainId, { yes, keys = null }) {
  // A tooltip under the resting pointer is a popup, not a window the window manager manages.
  const managed = async (id) => {
    const { stdout } = await execFileP("xwininfo", ["-stats", "-id", id], { timeout: 5000 }).catch(() => ({ stdout: "" }));
    return /Override Redirect State:\s*no/.test(stdout);
  };
  const question = await waitFor(
    "the app's question",
    async () => {
      for (const w of await app.windows()) if (w.viewable && w.id !== mainId && (await managed(w.id))) return w;
      return null;
    },
    { timeout: SIGN_IN_MS },
  );
  await waitFor("the question to have the focus", async () => {
    await execFileP("xdotool", ["windowactivate", "--sync", question.id], { timeout: 5000 }).catch(() => {});
    const { stdout } = await execFileP("xdotool", ["getactivewindow"], { timeout: 5000 }).catch(() => ({ stdout: "" }));
    return Number(stdout.trim()) === Number(question.id);
  });
  await execFileP("xdotool", ["key", "--clearmodifiers", ...(keys ?? [yes ? "alt+y" : "Return"])], { timeout: 5000 });
  await waitFor("the question to close", async () => !(await app.windows()).some((w) => w.id === question.id && w.viewable)).catch(
    withXInputState,
  );
}
