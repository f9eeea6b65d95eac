// The page's clipboard reader and desktop adapter in the real web view:
// canvas thumbnails, and a change put on the X clipboard by another program
// delivered with the host's fingerprint and acknowledged once.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { png } from "../lib/figures.mjs";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";
import { decodeRgbaPng } from "../lib/png.mjs";
import { XCLIP, putPngOnClipboard, putTextOnClipboard, requireTools } from "../lib/x11-peer.mjs";

const PAGE_MODULES = `
  import { processClipboardImage } from "./clipboard/image-processing";
  import { createDesktopHostFactory } from "./app/desktop-host-factory";
  import { connectHost } from "./shell/host/host-connection";
  window.__e2eClipboard = { processClipboardImage, createDesktopHostFactory, connectHost };
`;

async function pageWithModules(t) {
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await app.driver.executeScript(await bundlePageModules(PAGE_MODULES));
  return app;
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

// Watches what the host announces and what the page's adapter delivers.
async function watchChanges(app) {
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
}

// The first delivery of that kind (an earlier test's text may still be on the
// clipboard), then a wait showing the host sent that change no more once
// acknowledged and the page delivered it once.
async function deliveredOnce(app, contentType) {
  const deadline = Date.now() + 15000;
  const ofKind = (seen) => seen.page.filter((snapshot) => snapshot?.contentType === contentType);
  let seen;
  do {
    await sleep(250);
    seen = await app.page(() => window.__e2eSeen);
  } while (ofKind(seen).length === 0 && Date.now() < deadline);
  const announced = seen.host.at(-1);
  const countAfterAck = seen.host.filter((e) => e.eventId === announced.eventId).length;
  await sleep(4500);
  const later = await app.page(() => window.__e2eSeen);
  assert.equal(later.host.filter((e) => e.eventId === announced.eventId).length, countAfterAck);
  assert.equal(ofKind(later).length, 1);
  return { snapshot: ofKind(seen)[0], announced };
}

test("a text copied by another program arrives with the host's fingerprint and is acknowledged once", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP])) return;
  const app = await pageWithModules(t);
  await watchChanges(app);
  const text = "héllo wörld\r\nsecond line";
  await putTextOnClipboard(text);
  const { snapshot, announced } = await deliveredOnce(app, "text");
  assert.deepEqual(snapshot, { contentType: "text", content: text, metadata: { origin: "clipboard" } });
  assert.equal(announced.fingerprint, `text:${Buffer.byteLength(text)}:${createHash("sha256").update(text).digest("hex")}`);
});

test("a picture copied by another program arrives with the host's fingerprint and is acknowledged once", async (t) => {
  if (!requireEngine(t) || !requireTools(t, [XCLIP])) return;
  const app = await pageWithModules(t);
  await watchChanges(app);
  const [width, height] = [640, 360];
  const file = png(width, height);
  const { rgba } = decodeRgbaPng(file);
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-picture-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // Later tests expect no picture of ours on the clipboard.
  t.after(() => putTextOnClipboard("quillory e2e: picture test done"));
  writeFileSync(join(dir, "p.png"), file);
  await putPngOnClipboard(join(dir, "p.png"));

  const { snapshot, announced } = await deliveredOnce(app, "image");
  assert.equal(announced.fingerprint, `image:${width}x${height}:${rgba.length}:${createHash("sha256").update(rgba).digest("hex")}`);
  assert.equal(snapshot.contentType, "image");
  assert.deepEqual([snapshot.metadata.width, snapshot.metadata.height], [width, height]);
  // The owner's own file stands as the full-size image.
  assert.equal(snapshot.metadata.originalContent, `data:image/png;base64,${file.toString("base64")}`);
  const thumbnail = decodeRgbaPng(Buffer.from(snapshot.content.slice(snapshot.content.indexOf(",") + 1), "base64"));
  assert.deepEqual([thumbnail.width, thumbnail.height], [267, 150]);
  assert.equal(snapshot.metadata.thumbnailSize, snapshot.content.length);
});
