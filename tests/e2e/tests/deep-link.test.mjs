// Links the desktop asks the running instance to open over D-Bus (a second
// launch with a link is covered in shell.test.mjs).
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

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

test("a link the desktop asks the running app to open reaches the page as events", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  await recordLinkEvents(app);

  // The desktop's open request (D-Bus activation of the URL handler).
  await app.gdbus([
    "--dest", "app.quillory.desktop", "--object-path", "/app/quillory/desktop",
    "--method", "org.freedesktop.Application.Open", "['QUILLORY://auth/callback?code=x', 'not a url']", "{}",
  ]);
  const opened = await waitFor("the opened link in the page", async () => {
    const got = await linkEvents(app);
    return got.find((e) => e.name === "deep-link://new-url") ?? null;
  });
  assert.deepEqual(opened.payload, ["quillory://auth/callback?code=x"]);
  await waitFor("the host to take the link", () =>
    app.output().includes('[DEEP_LINK] Received deep link URLs: ["quillory://auth/callback [token:false, refresh:false, code:true]"]'),
  );
  assert.ok(!app.output().includes("code=x"), "the code never reaches the log");
  // Either sent to a page that drained at start, or queued for one that has not: never twice.
  await sleep(300);
  const sent = (await linkEvents(app)).filter((e) => e.name === "deep-link");
  assert.ok(sent.length <= 1, JSON.stringify(sent));
  if (sent.length === 1) assert.equal(sent[0].payload, "quillory://auth/callback?code=x");
  assert.equal(app.exitCode(), null, "the app keeps running");
});
