// The page's error reports reach the crash-ingest stand-in of the test build
// (tests/build-settings.test.env) with sensitive texts filtered out.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startIngest } from "../lib/standins.mjs";
import { putTextOnClipboard } from "../lib/x11-peer.mjs";
import { launchApp, requireEngine, waitFor } from "../lib/harness.mjs";

// The stand-in the test build's BUILD_SENTRY_DSN names.

// What the page's redaction rules treat as sensitive.
const SENSITIVE = [
  /quillory:\/\/\S/i,
  /\b(access_token|refresh_token|token_hash|authorization)\b/i,
  /\bbearer\s+[A-Za-z0-9\-._~+/]+=*/i,
  /data:image\/[A-Za-z0-9.+-]+;base64,/i,
  /\bprompt\b/i,
  /\bclipboard\b/i,
];

// The recorded events, parsed.
async function startIngestEvents(t) {
  const recorded = await startIngest(t);
  return () => recorded().split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

const exceptionValue = (recorded) => recorded.event?.exception?.values?.[0]?.value;

test("page error reports reach the ingest stand-in with sensitive texts filtered", async (t) => {
  if (!requireEngine(t)) return;
  const events = await startIngestEvents(t);
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();

  // Something private on the clipboard that the page picks up and logs about.
  const clipboardText = `e2e private clipboard text ${Date.now()}`;
  await putTextOnClipboard(clipboardText);
  await waitFor("the dock to show the clipboard", async () =>
    (await app.page(() => document.getElementById("quick-add-preview-content")?.textContent)) === clipboardText,
  );

  const plain = `e2e plain report ${Date.now()}`;
  await app.page(
    (plainMessage, copied) => {
      const fire = (error) => window.dispatchEvent(new ErrorEvent("error", { error, message: error.message }));
      fire(new Error(plainMessage));
      fire(new Error(`could not read the clipboard: ${copied}`));
      const reason = new Error("sign-in failed for quillory://auth/callback?code=E2ESECRETCODE");
      const promise = Promise.reject(reason);
      promise.catch(() => {});
      window.dispatchEvent(new PromiseRejectionEvent("unhandledrejection", { promise, reason }));
      fire(new Error("request failed with Bearer e2e.secret.token-value"));
    },
    plain,
    clipboardText,
  );

  const received = await waitFor(
    "four reports at the stand-in (is this the test build of tests/build-settings.test.env?)",
    () => {
      const got = events();
      return got.length >= 4 ? got : null;
    },
    { timeout: 20000 },
  );
  const values = received.map(exceptionValue);
  assert.ok(values.includes(plain), `the plain report arrives unchanged: ${JSON.stringify(values)}`);
  assert.ok(values.filter((v) => v === "[Filtered]").length >= 3, JSON.stringify(values));

  for (const recorded of received) {
    const text = JSON.stringify(recorded.event);
    for (const secret of [clipboardText, "E2ESECRETCODE", "e2e.secret.token-value"]) {
      assert.ok(!text.includes(secret), `"${secret}" reached the report: ${text}`);
    }
    assert.equal(recorded.event.release, "quillory-client@0.4.2");
    assert.equal(recorded.event.tags?.runtime, "renderer");
    for (const crumb of recorded.event.breadcrumbs ?? []) {
      const crumbText = `${crumb.message ?? ""} ${JSON.stringify(crumb.data ?? {})}`;
      for (const pattern of SENSITIVE) assert.ok(!pattern.test(crumbText), `breadcrumb ${crumbText} matches ${pattern}`);
    }
  }
});
