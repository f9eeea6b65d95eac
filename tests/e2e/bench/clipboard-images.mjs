// Clipboard image intake in the real web view: how long the page's clipboard
// read (image handle, RGBA as one buffer, hash, both PNG encodes)
// takes for large images, against the 1000 ms read deadline.
//
//   scripts/with-x11 taskset -c 0,1 node tests/e2e/bench/clipboard-images.mjs [--sizes 1920x1080,3840x2160,8000x8000] [--runs 3]
//
// Needs the built app (QUILLORY_BINARY or build/host/quillory) and xclip.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { launchApp, sleep } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const READ_DEADLINE_MS = 1000;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const sizes = option("sizes", "1920x1080,3840x2160,8000x8000")
  .split(",")
  .map((s) => s.split("x").map(Number));
const runs = Number(option("runs", "3"));

const bundleReader = () =>
  bundlePageModules(`import { readClipboardSnapshot } from "./clipboard/clipboard-snapshot";
    import { processClipboardImage } from "./clipboard/image-processing";
    import { sha256Hex } from "./clipboard/fingerprint";
    window.__clipboardBench = { readClipboardSnapshot, processClipboardImage, sha256Hex };`);

// A screenshot-like picture: flat panels, gradients and a little detail.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const i = row + 1 + x * 4;
      const panel = ((x >> 6) + (y >> 6)) & 3;
      raw[i] = panel === 0 ? 240 : (x * 255) / width;
      raw[i + 1] = panel === 1 ? 240 : (y * 255) / height;
      raw[i + 2] = (x ^ y) & 0x1f ? 200 : 40;
      raw[i + 3] = 255;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 6 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function offerOnClipboard(file) {
  const xclip = spawn("xclip", ["-selection", "clipboard", "-t", "image/png", "-i", file], { stdio: "ignore" });
  await new Promise((done, fail) => {
    xclip.once("exit", done);
    xclip.once("error", fail);
  });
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
      const rgba = new Uint8Array(await bridge.invoke("plugin:image|rgba", { rid }));
      t.rgba = now();
      await bench.sha256Hex(rgba);
      t.hash = now();
      await bench.processClipboardImage(rgba, size.width, size.height);
      t.process = now();
      await bridge.invoke("plugin:resources|close", { rid });
      result.steps.push({
        readImage: t.readImage - t.start,
        rgba: t.rgba - t.readImage,
        hash: t.hash - t.rgba,
        process: t.process - t.hash,
      });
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
  console.log(`size        total(ms)  read_image  rgba   hash   encode  within ${READ_DEADLINE_MS} ms  png MB  fingerprint`);
  for (const [width, height] of sizes) {
    const file = join(work, `${width}x${height}.png`);
    writeFileSync(file, png(width, height));
    await offerOnClipboard(file);
    const r = { total: [], steps: [] };
    for (let i = 0; i < runs; i++) {
      let one = await app.page(measure);
      for (let busy = 0; one.error?.includes("busy") && busy < 30; busy++) {
        await sleep(300);
        one = await app.page(measure);
      }
      if (one.error) throw new Error(`${width}x${height}: ${one.error}`);
      r.total.push(...one.total);
      r.steps.push(...one.steps);
      Object.assign(r, { fingerprint: one.fingerprint, complete: one.complete, snapshot: one.snapshot, originalSize: one.originalSize });
    }
    const step = (name) => median(r.steps.map((s) => s[name])).toFixed(0).padStart(6);
    const total = median(r.total);
    console.log(
      `${`${width}x${height}`.padEnd(11)} ${total.toFixed(0).padStart(9)}  ${step("readImage")}  ${step("rgba")} ${step("hash")} ${step("process")}` +
        `  ${(total < READ_DEADLINE_MS ? "yes" : "NO").padStart(6)}           ${(r.originalSize / 1048576).toFixed(1).padStart(6)}  ${r.fingerprint} complete=${r.complete} snapshot=${r.snapshot}`,
    );
  }
} finally {
  await app.close();
  rmSync(work, { recursive: true, force: true });
}
