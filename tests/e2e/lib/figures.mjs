import { deflateSync } from "node:zlib";

// Benchmark figures as scripts/bench collects them: one line per figure,
// `FIGURE {"name":…,"value":<number>,"unit":…,"goal":…}`. A figure measured on
// the peer app carries `"subject":"<peer>"` and the same name as ours.
export const SMOKE = process.argv.includes("--smoke");

// The value at quantile `q` (0–1) of an ascending list; NaN for an empty one.
export function quantile(sorted, q) {
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

export function figure(name, value, unit, goal = null, extra = {}) {
  console.log(`FIGURE ${JSON.stringify({ name, value: Number(Number(value).toFixed(2)), unit, goal, ...extra })}`);
}

// A screenshot-like picture: flat panels, gradients and a little detail.
export function png(width, height) {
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
