// Links that reach the running app: a second launch with a link, and the
// desktop asking the running instance to open one over D-Bus.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { APP_BINARY, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);

async function recordLinkEvents(app) {
  await app.page(async () => {
    window.__e2eLinkEvents = [];
    for (const name of ["deep-link", "deep-link://new-url"]) {
      await window.__HOST_BRIDGE__.listen(name, (payload) => window.__e2eLinkEvents.push({ name, payload }));
    }
  });
}

function linkEvents(app) {
  return app.page(() => window.__e2eLinkEvents);
}

test("a link reaches the running page as events, from a second launch and from the desktop", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  await recordLinkEvents(app);

  // The second launch hands its arguments over and exits at once.
  const second = await execFileP(APP_BINARY, ["quillory://auth/callback?code=x"], { env: app.env, timeout: 10000 });
  assert.equal(typeof second.stdout, "string");
  const events = await waitFor("the link in the page", async () => {
    const got = await linkEvents(app);
    return got.some((e) => e.name === "deep-link://new-url") ? got : null;
  });
  assert.deepEqual(
    events.find((e) => e.name === "deep-link://new-url").payload,
    ["quillory://auth/callback?code=x"],
  );
  await waitFor("the host to log the link", () =>
    app.output().includes('[DEEP_LINK] Received deep link URLs: ["quillory://auth/callback [token:false, refresh:false, code:true]"]'),
  );
  assert.ok(!app.output().includes("code=x"), "the code never reaches the log");
  assert.equal(app.exitCode(), null, "the first instance keeps running");

  // The desktop's open request (D-Bus activation of a URL handler).
  await app.page(() => (window.__e2eLinkEvents.length = 0));
  await app.gdbus([
    "--dest", "app.quillory.desktop", "--object-path", "/app/quillory/desktop",
    "--method", "org.freedesktop.Application.Open", "['QUILLORY://auth/otp?token=t']", "{}",
  ]);
  const opened = await waitFor("the opened link in the page", async () => {
    const got = await linkEvents(app);
    return got.find((e) => e.name === "deep-link://new-url") ?? null;
  });
  assert.deepEqual(opened.payload, ["quillory://auth/otp?token=t"]);
});
