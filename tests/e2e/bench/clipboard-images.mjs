// Clipboard image intake in the real web view: how long the page's clipboard
// read (image handle, RGBA as one buffer while the host hashes it and encodes the PNG,
// thumbnail, the host's PNG as a data URL) takes for large images, against
// the 1000 ms read deadline.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/clipboard-images.mjs [--sizes 3840x2160,8000x8000,8000x2] [--runs 3] [--smoke]
//
// --smoke: one run of small stand-ins for the same figures (scripts/bench --smoke).
//
// Needs the built app (QUILLORY_BINARY or build/host/quillory) and xclip.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SMOKE, figure, png } from "../lib/figures.mjs";
import { launchApp, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";
import { putPngOnClipboard } from "../lib/x11-peer.mjs";

const READ_DEADLINE_MS = 1000;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const sizes = option("sizes", "3840x2160,8000x8000,8000x2")
  .split(",")
  .map((s) => s.split("x").map(Number));
const runs = SMOKE ? 1 : Number(option("runs", "3"));
// A smoke run measures a tenth of each side under the same figure name.
const measured = ([w, h]) => (SMOKE ? [Math.max(2, Math.round(w / 10)), Math.max(2, Math.round(h / 10))] : [w, h]);

const bundleReader = () =>
  bundlePageModules(`import { readClipboardSnapshot } from "./clipboard/clipboard-snapshot";
    import { processClipboardImage } from "./clipboard/image-processing";
    import { sha256Hex } from "./clipboard/fingerprint";
    window.__clipboardBench = { readClipboardSnapshot, processClipboardImage, sha256Hex };`);

async function offerOnClipboard(file) {
  await putPngOnClipboard(file);
  await sleep(200);
}

// Runs in the page: the whole read, then its steps one by one. A failure comes
// back as { error } (the app's own poll read may hold the clipboard briefly).
async function measure() {
  try {
    return await measureOnce();
  } catch (e) {
    return { error: typeof e === "string" ? e : String(e?.message ?? e) };
  }

  // Inside measure: the page gets only this function's source.
  async function measureOnce() {
    const bench = window.__clipboardBench;
    const bridge = window.__HOST_BRIDGE__;
    const now = () => performance.now();
    const result = { total: [], steps: [] };
    {
      const start = now();
      const read = await bench.readClipboardSnapshot();
      result.total.push(now() - start);
      result.fingerprint = read.fingerprint.replace(/[0-9a-f]{64}/g, "…");
      result.complete = read.complete;
      result.snapshot = read.snapshot?.contentType ?? null;
      result.originalSize = read.snapshot?.metadata?.originalSize ?? 0;

      const t = { start: now() };
      const rid = await bridge.invoke("plugin:clipboard-manager|read_image", {});
      t.readImage = now();
      const size = await bridge.invoke("plugin:image|size", { rid });
      const png = bridge.invoke("plugin:image|png", { rid }).then(
        (buffer) => new Uint8Array(buffer),
        () => null,
      );
      // The host hashes while the pixels travel; the page only without its digest.
      const digest = bridge.invoke("plugin:image|sha256", { rid }).catch(() => null);
      // The host's thumbnail, scaled since the resource was made: what the page waits for instead of the pixels.
      const thumbnail = bridge.invoke("plugin:thumbnail|data_url", { rid }).then(
        (url) => ((t.thumbnail = now()), url),
        () => ((t.thumbnail = now()), null),
      );
      const hostParts = Promise.all([png, digest, thumbnail]).then(() => (t.hostParts = now()));
      const rgba = new Uint8Array(await bridge.invoke("plugin:image|rgba", { rid }));
      t.rgba = now();
      if ((await digest) === null) await bench.sha256Hex(rgba);
      t.hash = now();
      await bench.processClipboardImage(rgba, size.width, size.height, { png });
      t.process = now();
      result.hostPng = (await png) !== null;
      result.hostThumbnail = typeof (await thumbnail) === "string";
      await hostParts;
      await bridge.invoke("plugin:resources|close", { rid });
      result.steps.push({
        readImage: t.readImage - t.start,
        rgba: t.rgba - t.readImage,
        hash: t.hash - t.rgba,
        process: t.process - t.hash,
        thumbnail: t.thumbnail - t.readImage,
        hostParts: t.hostParts - t.readImage,
      });
    }
    {
      // The page's path when the host gives digest, PNG and thumbnail: no pixels cross.
      const start = now();
      const rid = await bridge.invoke("plugin:clipboard-manager|read_image", {});
      const read = now();
      const [file] = await Promise.all([
        bridge.invoke("plugin:image|png", { rid }),
        bridge.invoke("plugin:image|sha256", { rid }),
        bridge.invoke("plugin:thumbnail|data_url", { rid }),
      ]);
      const parts = now();
      // As the page makes it: the engine's base64 where it has one.
      const bytes = new Uint8Array(file);
      if (typeof bytes.toBase64 === "function") {
        bytes.toBase64();
      } else {
        await new Promise((resolve, reject) => {
          const reader = new FileReader();
          reader.onload = resolve;
          reader.onerror = reject;
          reader.readAsDataURL(new Blob([file], { type: "image/png" }));
        });
      }
      const dataUrl = now();
      await bridge.invoke("plugin:resources|close", { rid });
      result.hostSteps = [{ readImage: read - start, parts: parts - read, dataUrl: dataUrl - parts }];
    }
    return result;
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const work = mkdtempSync(join(tmpdir(), "quillory-bench-"));
const app = await launchApp();
try {
  await app.waitForPage();
  await app.driver.manage().setTimeouts({ script: 300000 });
  await app.driver.executeScript(await bundleReader());
  // encode: the thumbnail, and the wait for the host's PNG (the page's own encode without it).
  // thumb / host: after read_image, until the host's thumbnail / its digest, PNG and thumbnail all came.
  console.log(`size        total(ms)  read_image  rgba   hash   encode  thumb   host  within ${READ_DEADLINE_MS} ms  png MB  fingerprint`);
  for (const [nominalWidth, nominalHeight] of sizes) {
    const [width, height] = measured([nominalWidth, nominalHeight]);
    const file = join(work, `${width}x${height}.png`);
    writeFileSync(file, png(width, height));
    await offerOnClipboard(file);
    const r = { total: [], steps: [], hostSteps: [] };
    for (let i = 0; i < runs; i++) {
      // A read that met the app's own poll is busy or incomplete: its time is no figure.
      const again = (one) => one.error?.includes("busy") || one.complete === false;
      let one = await app.page(measure);
      for (let busy = 0; again(one) && busy < 30; busy++) {
        await sleep(300);
        one = await app.page(measure);
      }
      if (one.error) throw new Error(`${width}x${height}: ${one.error}`);
      if (!one.complete || one.snapshot !== "image") throw new Error(`${width}x${height}: the read gave no image (complete=${one.complete})`);
      r.total.push(...one.total);
      r.steps.push(...one.steps);
      r.hostSteps.push(...one.hostSteps);
      Object.assign(r, {
        fingerprint: one.fingerprint,
        complete: one.complete,
        snapshot: one.snapshot,
        originalSize: one.originalSize,
        hostPng: one.hostPng,
        hostThumbnail: one.hostThumbnail,
      });
    }
    const step = (name) => median(r.steps.map((s) => s[name])).toFixed(0).padStart(6);
    const hostStep = (name) => median(r.hostSteps.map((s) => s[name])).toFixed(0);
    const total = median(r.total);
    figure(`image intake ${nominalWidth}×${nominalHeight}: change read by the page`, total, "ms", "< 400");
    console.log(
      `${`${width}x${height}`.padEnd(11)} ${total.toFixed(0).padStart(9)}  ${step("readImage")}  ${step("rgba")} ${step("hash")} ${step("process")}  ${step("thumbnail")} ${step("hostParts")}` +
        `  ${(total < READ_DEADLINE_MS ? "yes" : "NO").padStart(6)}           ${(r.originalSize / 1048576).toFixed(1).padStart(6)}  ${r.fingerprint} complete=${r.complete} snapshot=${r.snapshot} host_png=${r.hostPng} host_thumbnail=${r.hostThumbnail}`,
    );
    console.log(
      `  without the pixels: read_image ${hostStep("readImage")} ms, then digest + PNG + thumbnail ${hostStep("parts")} ms, PNG as a data URL ${hostStep("dataUrl")} ms`,
    );
  }
} finally {
  await app.close();
  rmSync(work, { recursive: true, force: true });
}
