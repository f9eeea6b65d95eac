// Smart Paste image preparation in the real web view: scaling to the size the
// completion service accepts, white behind transparency, and the size limits.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchApp, requireEngine } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const PAGE_MODULES = `
  import { prepareImageForCompletion } from "./smart-paste/clipboard-image";
  window.__e2eSmartPaste = { prepareImageForCompletion };
`;

test("clipboard images are scaled, flattened on white and bounded before they are sent", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  await app.driver.executeScript(await bundlePageModules(PAGE_MODULES));

  const results = await app.page(async () => {
    const { prepareImageForCompletion } = window.__e2eSmartPaste;
    const source = (width, height, paint) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      paint?.(canvas.getContext("2d"), width, height);
      return canvas.toDataURL("image/png");
    };
    const solid = (ctx, w, h) => {
      ctx.fillStyle = "#336699";
      ctx.fillRect(0, 0, w, h);
    };
    const noise = (ctx, w, h) => {
      const pixels = ctx.createImageData(w, h);
      let seed = 12345;
      for (let i = 0; i < pixels.data.length; i += 1) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        pixels.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
      }
      ctx.putImageData(pixels, 0, 0);
    };
    const decode = (base64) =>
      new Promise((resolve, reject) => {
        const image = new Image();
        image.onload = () => resolve(image);
        image.onerror = () => reject(new Error("the prepared image does not decode"));
        image.src = `data:image/jpeg;base64,${base64}`;
      });
    const outcome = async (dataUrl, limits) => {
      try {
        const prepared = await prepareImageForCompletion(dataUrl, limits);
        const image = await decode(prepared.base64);
        return { size: [image.naturalWidth, image.naturalHeight], mimeType: prepared.mimeType, image, prepared };
      } catch (error) {
        return { error: error.message };
      }
    };

    const sizes = [];
    for (const [w, h] of [[3136, 1000], [1568, 10], [4000, 1]]) {
      const { size, mimeType, error } = await outcome(source(w, h, solid));
      sizes.push(error === undefined ? { source: [w, h], size, mimeType } : { source: [w, h], error });
    }

    const transparent = await outcome(source(16, 16));
    const probe = document.createElement("canvas");
    probe.width = 16;
    probe.height = 16;
    const ctx = probe.getContext("2d");
    ctx.drawImage(transparent.image, 0, 0);
    const pixel = Array.from(ctx.getImageData(8, 8, 1, 1).data);

    // WebKit gives a size-less SVG 300 x 150; a 0 x 0 canvas is the one 0 x 0 image it makes.
    const emptyResult = await outcome(source(0, 0));
    const empty = emptyResult.error ?? `prepared at ${emptyResult.size}`;
    const missing = await outcome("");
    // Noise barely compresses, but at 1568 pixels and quality 0.82 it stays under 4 MiB: a 1 MiB limit shows the rule.
    const oversize = await outcome(source(1568, 1568, noise), { maxBytes: 1024 * 1024 });
    return { sizes, pixel, empty, missing: missing.error, oversize: oversize.error ?? `sent ${oversize.prepared.base64.length} base64 chars` };
  });

  assert.deepEqual(results.sizes, [
    { source: [3136, 1000], size: [1568, 500], mimeType: "image/jpeg" },
    { source: [1568, 10], size: [1568, 10], mimeType: "image/jpeg" },
    { source: [4000, 1], size: [1568, 1], mimeType: "image/jpeg" },
  ]);
  for (const channel of results.pixel.slice(0, 3)) assert.ok(channel >= 250, `transparent areas come out white: ${results.pixel}`);
  assert.equal(results.empty, "Couldn't prepare the clipboard image for Smart Paste.");
  assert.equal(results.missing, "Couldn't prepare the clipboard image for Smart Paste.");
  assert.equal(results.oversize, "The image exceeds the 1MB limit. Use a smaller image and try again.");
});
