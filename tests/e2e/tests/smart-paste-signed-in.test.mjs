// Smart Paste signed in, in the real app against the stand-ins: a built-in
// prompt and the quick prompt box send the clipboard text with the session's
// token, the answer lands on the clipboard and is pasted into the window the
// user came from; an answer that stalls after its headers ends as a timeout.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { signInWithGoogle } from "../lib/account.mjs";
import { createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { installSignInBrowser, standinEnv, startBackend, startCompletion } from "../lib/standins.mjs";
import { PEER, XCLIP, clipboardText, hex, putTextOnClipboard, requireTools, startPeer } from "../lib/x11-peer.mjs";

const execFileP = promisify(execFile);
const FAILED_TITLE = "Smart Paste couldn't run";
// The test build's completion budget is 5 s (BUILD_COMPLETION_TIMEOUT_MS), for the headers and again for the body.
const TIMEOUT_WITHIN_MS = 20000;

// What the completion stand-in answers for a request it logged.
function expectedAnswer(request) {
  const body = JSON.parse(request.body);
  return `${body.clipboardText.toUpperCase()} [${body.language}:${body.prompt.length}]`;
}

async function errorDialogs(app) {
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--all", "--pid", String(app.pid()), "--name", `^${FAILED_TITLE}$`]);
    return stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // nothing matched
  }
}

async function copyElsewhere(app, text) {
  await putTextOnClipboard(text);
  await waitFor("the app to see the copy", () =>
    app.page(() => document.getElementById("quick-prompt-preview-content")?.textContent).then((shown) => shown === text),
  );
}

function submitQuickPrompt(app, text) {
  return app.page((typed) => {
    const input = document.getElementById("quick-prompt-input");
    input.value = typed;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("quick-prompt-form").requestSubmit();
    return true;
  }, text);
}

// The page's warnings as its logger writes them to the console.
function recordWarnings(app) {
  return app.page(() => {
    window.__e2eWarnings = [];
    const warn = console.warn.bind(console);
    console.warn = (...args) => {
      window.__e2eWarnings.push(args.map(String).join(" "));
      warn(...args);
    };
    return true;
  });
}

const quickPromptBusy = (app) =>
  app.page(() => document.getElementById("quick-prompt-submit")?.classList.contains("loading") === true);

async function signedInApp(t) {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const completion = await startCompletion(backend);
  t.after(() => completion.stop());
  // Active before the app starts: the window the user came from.
  const peer = await startPeer(t);
  const profile = createProfile();
  t.after(() => profile.remove());
  installSignInBrowser(profile);
  const app = await launchApp({ profile, env: standinEnv(backend) });
  await app.waitForInteractive();
  await signInWithGoogle(app, backend, `grace.${Date.now()}@example.test`);
  await app.page(() => document.getElementById("account-close-btn").click());
  await app.page(() => document.getElementById("titlebar-prompts").click());
  return { app, peer, completion };
}

test("signed in, a built-in prompt and the quick prompt paste their answer; a stalled answer times out", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP, PEER])) return;
  const { app, peer, completion } = await signedInApp(t);
  const failWith = (error) => {
    error.message += `\n--- peer ---\n${peer.lines().join("\n")}\n--- app ---\n${app.output()}`;
    throw error;
  };

  // A built-in prompt, chosen in the list.
  const copied = `  smart paste ${Date.now()} ✓  `;
  await copyElsewhere(app, copied);
  const promptId = await waitFor("a built-in prompt in the list", () =>
    app.page(() => document.querySelector(".prompt-entry[data-prompt-id][data-action]")?.getAttribute("data-prompt-id") ?? null),
  );
  await app.page((id) => document.querySelector(`.prompt-entry[data-prompt-id="${CSS.escape(id)}"]`).click(), promptId);
  const firstPaste = await waitFor("the peer to read the prompt's answer", () => peer.pasted()[0]).catch(failWith);

  let requests = await completion.requests();
  assert.equal(requests.length, 1, "one request per run");
  const [request] = requests;
  assert.equal(request.path, "/api/completion/");
  assert.equal(request.authorized, true, "the session's token is one the backend issued");
  assert.match(request.authorization, /^Bearer [\w-]+\.[\w-]+\.[\w-]+$/);
  assert.deepEqual(Object.keys(JSON.parse(request.body)), ["prompt", "clipboardText", "language"]);
  assert.equal(JSON.parse(request.body).clipboardText, copied, "sent untrimmed");
  const answer = expectedAnswer(request);
  assert.equal(firstPaste, `PASTED ${hex(answer)}`);
  assert.equal(await clipboardText(), answer);

  // The quick prompt box, with the window shown again as the user would.
  await app.page(() => window.__HOST_BRIDGE__.invoke("show_app").then(() => true));
  const second = `quick ${Date.now()}`;
  await copyElsewhere(app, second);
  await submitQuickPrompt(app, "Translate this into French, please.");
  const secondPaste = await waitFor("the peer to read the quick prompt's answer", () => peer.pasted()[1]).catch(failWith);
  requests = await completion.requests();
  assert.equal(requests.length, 2);
  assert.equal(JSON.parse(requests[1].body).prompt, "Translate this into French, please.");
  assert.equal(secondPaste, `PASTED ${hex(expectedAnswer(requests[1]))}`);
  assert.equal(await clipboardText(), expectedAnswer(requests[1]));

  // Headers, part of a body, then nothing: the run ends as a timeout and the box is free again.
  await completion.setOutcome({ stallBody: true });
  await recordWarnings(app);
  await app.page(() => window.__HOST_BRIDGE__.invoke("show_app").then(() => true));
  const third = `stalled ${Date.now()}`;
  await copyElsewhere(app, third);
  await submitQuickPrompt(app, "Summarise this in one line.");
  await waitFor("the quick prompt to start", () => quickPromptBusy(app));
  await waitFor("the timeout's error dialog", async () => (await errorDialogs(app)).length > 0, {
    timeout: TIMEOUT_WITHIN_MS,
  }).catch(failWith);
  const warnings = await app.page(() => window.__e2eWarnings);
  assert.ok(warnings.includes("[QUILLORY_AI] Completion request timed out"), JSON.stringify(warnings));
  await waitFor("the quick prompt box to be free", async () => !(await quickPromptBusy(app)));
  assert.equal((await completion.requests()).length, 3);
  assert.equal(peer.pasted().length, 2, "nothing is pasted for a run that timed out");
  assert.equal(await clipboardText(), third, "the clipboard keeps what was copied");
});
