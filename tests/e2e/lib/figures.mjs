import { encodeRgbaPng } from "./png.mjs";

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

// A screenshot-like picture: flat panels, gradients and a little detail;
// another variant gives other pixels of the same kind.
export function png(width, height, variant = 0) {
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const panel = ((x >> 6) + (y >> 6)) & 3;
      rgba[i] = panel === 0 ? 240 : (x * 255) / width;
      rgba[i + 1] = panel === 1 ? 240 : (y * 255) / height;
      rgba[i + 2] = (x ^ y) & 0x1f ? 200 - variant * 60 : 40;
      rgba[i + 3] = 255;
    }
  }
  return encodeRgbaPng(width, height, rgba, { level: 6 });
}
