// The embedded page in the real web view: its origin, policy and channel,
// and the engine's threads in the app's process.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { test } from "node:test";
import { launchApp, requireEngine } from "../lib/harness.mjs";

test("the page is served on the secure app scheme with its content security policy", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();

  const info = await app.page(async () => {
    const response = await fetch(location.href);
    return {
      href: location.href,
      origin: location.origin,
      secure: window.isSecureContext,
      status: response.status,
      type: document.contentType,
      csp: response.headers.get("content-security-policy"),
    };
  });
  assert.equal(info.origin, "app://localhost");
  assert.match(info.href, /^app:\/\/localhost\//);
  assert.equal(info.secure, true);
  assert.equal(info.status, 200);
  assert.equal(info.type, "text/html");
  assert.ok(info.csp, "the document carries a Content-Security-Policy header");
  const directives = Object.fromEntries(
    info.csp.split(";").map((d) => {
      const [name, ...sources] = d.trim().split(/\s+/);
      return [name, sources];
    }),
  );
  assert.deepEqual(directives["default-src"], ["'self'"]);
  assert.ok(directives["script-src"]?.includes("'self'"), "script-src keeps default-src's sources");
  assert.ok(
    directives["script-src"].some((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)),
    "script-src carries the document's script hashes",
  );
  assert.ok(directives["style-src"]?.includes("'self'"));
  assert.ok(directives["connect-src"]?.includes("'self'"));
  for (const origin of ["http://localhost:1420", "ws://localhost:1420", "http://localhost:3000"]) {
    assert.ok(!info.csp.includes(origin), `release policy lists no development origin (${origin})`);
  }
});

test("the page has a secure context's APIs", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();

  const apis = await app.page(async () => {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode("abc"));
    const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
    const locked = await navigator.locks.request("e2e", async () => "held");
    localStorage.setItem("e2e", "1");
    return { hex, uuid: crypto.randomUUID(), locked, storage: localStorage.getItem("e2e") };
  });
  assert.equal(apis.hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  assert.match(apis.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(apis.locked, "held");
  assert.equal(apis.storage, "1");
});

test("the policy is in force: no inline script, no unlisted origin", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();

  const effect = await app.page(async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__e2eInlineRan = true;";
    document.head.appendChild(script);
    let fetchError = null;
    try {
      await fetch("http://127.0.0.1:9/e2e");
    } catch (error) {
      fetchError = String(error);
    }
    // The app's own files stay reachable.
    const own = await fetch("/index.html").then((r) => r.status);
    await new Promise((r) => setTimeout(r, 100));
    return { inlineRan: window.__e2eInlineRan === true, fetchError, own, violations };
  });
  assert.equal(effect.inlineRan, false, "an injected inline script is blocked");
  assert.ok(effect.fetchError, "a fetch to an origin outside connect-src is refused");
  assert.equal(effect.own, 200);
  assert.ok(effect.violations.some((d) => d.startsWith("script-src")), `violations: ${effect.violations}`);
  assert.ok(effect.violations.some((d) => d.startsWith("connect-src")), `violations: ${effect.violations}`);
});

test("a command round trip and a host event reach the page", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();

  const result = await app.page(async () => {
    const bridge = window.__HOST_BRIDGE__;
    const pending = await bridge.invoke("take_pending_app_exit");
    let rejection;
    try {
      await bridge.invoke("no_such_command_e2e");
    } catch (error) {
      rejection = error;
    }
    // The log component answers the record and forwards it as an event.
    const marker = `e2e-${crypto.randomUUID()}`;
    const received = new Promise((resolve) => {
      bridge.listen("log://log", (payload) => {
        if (payload && typeof payload.message === "string" && payload.message.includes(marker)) resolve(payload);
      });
    });
    await bridge.invoke("plugin:log|log", { level: 3, message: marker });
    const event = await Promise.race([received, new Promise((r) => setTimeout(() => r(null), 5000))]);
    return { pending, rejectionType: typeof rejection, rejection, event, marker };
  });
  assert.equal(result.pending, false);
  assert.equal(result.rejectionType, "string", "a failed command rejects with the plain error text");
  assert.ok(result.rejection.length > 0);
  assert.ok(result.event, "the host's log event reached the page listener");
  assert.ok(result.event.message.includes(result.marker));
  assert.ok(app.output().includes(result.marker), "the record reached the host log");
});

// WebKit's memory watch reads /proc every few seconds for as long as the app
// runs; the app keeps it off, so its process has no thread for it.
test("the web engine runs no memory-polling thread in the app's process", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForPage();
  const pid = app.pid();
  const threads = readdirSync(`/proc/${pid}/task`).map((tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
    } catch {
      return ""; // ended meanwhile
    }
  });
  assert.ok(threads.includes("quillory"), `the app's own threads are listed: ${threads.join(", ")}`);
  assert.ok(!threads.some((name) => name.includes("PressureMonitor")), `threads: ${threads.join(", ")}`);
});
