import { launchApp } from "../lib/harness.mjs";
async function measure() {
  const out = [];
  const big = new Uint8Array(33177600); for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
  for (let k = 0; k < 3; k++) { const t = performance.now(); await crypto.subtle.digest("SHA-256", big); out.push("33MB=" + Math.round(performance.now() - t)); }
  const small = big.subarray(0, 1 << 20);
  let t = performance.now(); for (let k = 0; k < 32; k++) await crypto.subtle.digest("SHA-256", small); out.push("32x1MB=" + Math.round(performance.now() - t));
  t = performance.now(); const copy = big.slice(); out.push("slice=" + Math.round(performance.now() - t) + copy.length % 2);
  return out.join(" ");
}
const app = await launchApp();
try { await app.waitForPage(); await app.driver.manage().setTimeouts({ script: 300000 }); console.log(await app.page(measure)); console.log(await app.page(measure)); } finally { await app.close(); }
