// The page channel under load: many host calls in flight, large and small
// replies, answered on the main thread and from workers, while a large text
// sits on the clipboard. The app must stay up and keep answering.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { test } from "node:test";
import { launchApp, requireEngine, sleep } from "../lib/harness.mjs";

const DURATION_MS = Number(process.env.QUILLORY_E2E_STRESS_MS ?? 60000);
const IN_FLIGHT = 50;
const BIG_REPLY_CHARS = 5 * 1024 * 1024;
const CLIPBOARD_CHARS = 20 * 1024 * 1024;

// Keeps `inFlight` calls going until stopped; counts answers per kind.
function startLoad(inFlight, bigChars) {
  const bridge = window.__HOST_BRIDGE__;
  const state = { answered: 0, failures: [], stopped: false, running: 0, byKind: {}, bigRunning: 0, clipRunning: 0 };
  window.__e2eStress = state;
  const big = "x".repeat(bigChars);
  const finished = (kind) => {
    state.answered += 1;
    state.byKind[kind] = (state.byKind[kind] ?? 0) + 1;
  };
  return (async () => {
    const rid = await bridge.invoke("plugin:store|load", { path: "e2e-stress.json" });
    await bridge.invoke("plugin:store|set", { rid, key: "big", value: big });
    await bridge.invoke("plugin:store|set", { rid, key: "small", value: "s" });
    const kinds = [
      // Main thread, 5 MB each, a few at a time.
      {
        name: "big-get",
        free: () => state.bigRunning < 4,
        run: async () => {
          state.bigRunning += 1;
          try {
            const [value] = await bridge.invoke("plugin:store|get", { rid, key: "big" });
            if (typeof value !== "string" || value.length !== bigChars) throw new Error("the large value came back wrong");
          } finally {
            state.bigRunning -= 1;
          }
        },
      },
      // Worker thread, the clipboard's large text, one at a time.
      {
        name: "clipboard-read",
        free: () => state.clipRunning < 1,
        run: async () => {
          state.clipRunning += 1;
          try {
            // Answered either way from a worker; a read the clipboard's owner
            // does not finish in time is refused, which is an answer too.
            await bridge.invoke("plugin:clipboard-manager|read_text").catch((error) => {
              if (typeof error !== "string" || error.length === 0) throw error;
            });
          } finally {
            state.clipRunning -= 1;
          }
        },
      },
      { name: "version", free: () => true, run: () => bridge.invoke("plugin:app|version") },
      { name: "small-get", free: () => true, run: () => bridge.invoke("plugin:store|get", { rid, key: "small" }) },
      // Worker thread, small reply.
      { name: "worker-load", free: () => true, run: () => bridge.invoke("plugin:store|load", { path: "e2e-stress.json" }) },
    ];
    let turn = 0;
    const pick = () => {
      for (;;) {
        const kind = kinds[turn++ % kinds.length];
        if (kind.free()) return kind;
      }
    };
    const lane = async () => {
      while (!state.stopped) {
        const kind = pick();
        try {
          await kind.run();
          finished(kind.name);
        } catch (error) {
          if (state.failures.length < 10) state.failures.push(`${kind.name}: ${error?.message ?? error}`);
        }
      }
    };
    state.running = inFlight;
    for (let i = 0; i < inFlight; i += 1) void lane().finally(() => (state.running -= 1));
    return true;
  })();
}

function holdClipboardText(chars) {
  // -quiet keeps xclip in the foreground, serving the selection until killed.
  const xclip = spawn("xclip", ["-quiet", "-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  xclip.stdin.end("c".repeat(chars));
  return xclip;
}

test("50 host calls in flight with large replies and a large clipboard keep the app up and answering", async (t) => {
  if (!requireEngine(t)) return;
  assert.ok(existsSync("/usr/bin/xclip"), "xclip is needed to hold the clipboard");
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const xclip = holdClipboardText(CLIPBOARD_CHARS);
  t.after(() => xclip.kill("SIGTERM"));

  assert.equal(await app.page(startLoad, IN_FLIGHT, BIG_REPLY_CHARS), true);
  const deadline = Date.now() + DURATION_MS;
  let last = 0;
  while (Date.now() < deadline) {
    await sleep(2000);
    const answered = await app.page(() => window.__e2eStress.answered).catch(() => null);
    assert.ok(answered !== null && app.exitCode() === null, `the app ended under load\n${app.output().slice(-4000)}`);
    assert.ok(answered > last, "calls are still being answered");
    last = answered;
  }
  const state = await app.page(() => {
    window.__e2eStress.stopped = true;
    return window.__e2eStress;
  });
  assert.deepEqual(state.failures, []);
  for (const kind of ["big-get", "clipboard-read", "version", "small-get", "worker-load"]) {
    assert.ok((state.byKind[kind] ?? 0) > 0, `${kind} calls were answered`);
  }
  // The lanes drain and the app still answers afterwards.
  await app.page(async () => {
    while (window.__e2eStress.running > 0) await new Promise((r) => setTimeout(r, 50));
  });
  assert.equal(await app.page(() => window.__HOST_BRIDGE__.invoke("plugin:app|name").then((n) => typeof n)), "string");
  assert.equal(app.exitCode(), null);
});
