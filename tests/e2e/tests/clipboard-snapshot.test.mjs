// The page's clipboard reader and desktop adapter in the real web view:
// canvas thumbnails, and a change put on the X clipboard by another program
// delivered with the host's fingerprint and acknowledged once.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { test } from "node:test";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const PAGE_MODULES = `
  import { processClipboardImage } from "./clipboard/image-processing";
  import { createDesktopHostFactory } from "./app/desktop-host-factory";
  import { connectHost } from "./shell/host-connection";
  window.__e2eClipboard = { processClipboardImage, createDesktopHostFactory, connectHost };
`;

async function pageWithModules(t) {
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await app.driver.executeScript(await bundlePageModules(PAGE_MODULES));
  return app;
}

function putTextOnClipboard(text) {
  return new Promise((resolve, reject) => {
    const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.once("error", reject);
    xclip.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    xclip.stdin.end(text);
  });
}

test("thumbnails keep the aspect ratio and stay bounded on both sides", async (t) => {
  if (!requireEngine(t)) return;
  const app = await pageWithModules(t);
  const sizes = await app.page(async () => {
    const dims = (url) =>
      new Promise((resolve, reject) => {
        const image = new Image();
        image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
        image.onerror = () => reject(new Error("not a decodable image"));
        image.src = url;
      });
    const out = [];
    for (const [w, h] of [[300, 600], [40, 20], [8000, 1]]) {
      const rgba = new Uint8Array(w * h * 4).fill(200);
      const processed = await window.__e2eClipboard.processClipboardImage(rgba, w, h);
      out.push({ source: [w, h], thumbnail: await dims(processed.thumbnailDataUrl), original: await dims(processed.originalDataUrl) });
    }
    return out;
  });
  assert.deepEqual(sizes, [
    { source: [300, 600], thumbnail: [75, 150], original: [300, 600] },
    { source: [40, 20], thumbnail: [300, 150], original: [40, 20] },
    { source: [8000, 1], thumbnail: [1200, 1], original: [8000, 1] },
  ]);
});

test("a text copied by another program arrives with the host's fingerprint and is acknowledged once", async (t) => {
  if (!requireEngine(t)) return;
  if (!existsSync("/usr/bin/xclip")) {
    if (process.env.CI === "true") throw new Error("missing /usr/bin/xclip");
    t.skip("missing /usr/bin/xclip");
    return;
  }
  const app = await pageWithModules(t);
  await app.page(async () => {
    const bridge = window.__HOST_BRIDGE__;
    const seen = (window.__e2eSeen = { host: [], page: [] });
    await bridge.listen("clipboard-changed", (payload) => seen.host.push(payload));
    const { createDesktopHostFactory, connectHost } = window.__e2eClipboard;
    const connected = await connectHost(createDesktopHostFactory(), {
      onEvent: (event) => {
        if (event.type === "source.changed") seen.page.push(event.snapshot);
      },
    });
    if (!connected.ok) throw new Error(connected.error.message);
    await bridge.invoke("start_clipboard_polling", {}).catch(() => undefined);
  });

  const text = "héllo wörld\r\nsecond line";
  await putTextOnClipboard(text);
  const deadline = Date.now() + 15000;
  let seen;
  do {
    await sleep(250);
    seen = await app.page(() => window.__e2eSeen);
  } while (seen.page.length === 0 && Date.now() < deadline);

  assert.deepEqual(seen.page, [{ contentType: "text", content: text, metadata: { origin: "clipboard" } }]);
  const announced = seen.host.at(-1);
  const expected = `text:${Buffer.byteLength(text)}:${createHash("sha256").update(text).digest("hex")}`;
  assert.equal(announced.fingerprint, expected);

  // Acknowledged: the host stops sending that change again.
  const countAfterAck = seen.host.filter((e) => e.eventId === announced.eventId).length;
  await sleep(4500);
  seen = await app.page(() => window.__e2eSeen);
  assert.equal(seen.host.filter((e) => e.eventId === announced.eventId).length, countAfterAck);
  assert.equal(seen.page.length, 1);
});
