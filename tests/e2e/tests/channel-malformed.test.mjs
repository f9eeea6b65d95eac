// Malformed host calls through the real channel, one table: each is refused
// with the framework's own text, and after each the host still answers at
// once, so none crashed or blocked it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchApp, requireEngine } from "../lib/harness.mjs";

const deep = (n) => `${'{"a":'.repeat(n)}1${"}".repeat(n)}`;
const huge = "x".repeat(8 * 1024 * 1024);

// [name, message posted to the channel, the error the reply carries]. A
// message given as a function is built in the page (non-string messages).
const CASES = [
  ["not a string", { page: "object" }, "malformed host call"],
  ["a number", { page: "number" }, "malformed host call"],
  ["not JSON", "cmd=plugin:app|version", "malformed host call"],
  ["empty text", "", "malformed host call"],
  ["a JSON array", "[]", "malformed host call"],
  ["a JSON string", '"plugin:app|version"', "malformed host call"],
  ["no cmd", '{"args":{}}', "malformed host call"],
  ["cmd a number", '{"cmd":42}', "malformed host call"],
  ["cmd null", '{"cmd":null,"args":{}}', "malformed host call"],
  [
    "args nested 100,000 deep",
    `{"cmd":"plugin:app|version","args":${deep(100000)}}`,
    "malformed host call: JSON nested too deeply (more than 256 levels)",
  ],
  ["unknown command", '{"cmd":"plugin:app|nope"}', "Command plugin:app|nope not allowed by ACL"],
  ["unknown plugin", '{"cmd":"plugin:nope|version"}', "Command plugin:nope|version not allowed by ACL"],
  ["no plugin prefix", '{"cmd":"version"}', "Command version not found"],
  ["empty cmd", '{"cmd":""}', "Command  not found"],
  ["plugin name with a path", '{"cmd":"plugin:../../etc|passwd"}', "Command plugin:../../etc|passwd not allowed by ACL"],
  ["plugin name with NUL", '{"cmd":"plugin:app\\u0000|version"}', "Command plugin:app\u0000|version not allowed by ACL"],
  ["two bars", '{"cmd":"plugin:app|version|x"}', "Command plugin:app|version|x not allowed by ACL"],
  ["upper-case plugin", '{"cmd":"plugin:APP|version"}', "Command plugin:APP|version not allowed by ACL"],
  ["8 MB command name", JSON.stringify({ cmd: `plugin:${huge}|x` }), `Command plugin:${huge}|x not allowed by ACL`],
  [
    "wrong type",
    '{"cmd":"plugin:clipboard-manager|write_text","args":{"text":5}}',
    "invalid args `text` for command `plugin:clipboard-manager|write_text`: invalid type: integer `5`, expected a string",
  ],
  [
    "wrong type, array",
    '{"cmd":"plugin:clipboard-manager|write_text","args":{"text":["a"]}}',
    "invalid args `text` for command `plugin:clipboard-manager|write_text`: invalid type: sequence, expected a string",
  ],
  [
    "missing field",
    '{"cmd":"plugin:clipboard-manager|write_text","args":{}}',
    "command plugin:clipboard-manager|write_text missing required key text",
  ],
  [
    "missing field, extra field",
    '{"cmd":"plugin:clipboard-manager|write_text","args":{"txt":"a","extra":{"b":1}}}',
    "command plugin:clipboard-manager|write_text missing required key text",
  ],
  [
    "args not an object",
    '{"cmd":"plugin:clipboard-manager|write_text","args":"text"}',
    "command plugin:clipboard-manager|write_text missing required key text",
  ],
];

function post(app, message) {
  return app.page((m) => {
    const channel = window.webkit.messageHandlers.fwIpc;
    const body = m && typeof m === "object" ? (m.page === "object" ? { cmd: "plugin:app|version" } : 42) : m;
    return channel.postMessage(body).then(
      (reply) => ({ reply: String(reply) }),
      (error) => ({ thrown: String(error?.message ?? error) }),
    );
  }, message);
}

test(`malformed host calls are refused with the framework's text (${CASES.length} cases)`, async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();

  for (const [name, message, expected] of CASES) {
    const answer = await post(app, message);
    assert.equal(answer.thrown, undefined, `${name}: the channel threw`);
    const envelope = JSON.parse(answer.reply);
    assert.equal(envelope.ok, false, `${name}: answered ${answer.reply.slice(0, 200)}`);
    assert.ok(envelope.error === expected, `${name}: refused with ${JSON.stringify(envelope.error.slice(0, 200))}`);
    // The host is neither down nor blocked.
    const started = Date.now();
    const version = JSON.parse((await post(app, '{"cmd":"plugin:app|version"}')).reply);
    assert.equal(version.ok, true, `${name}: the next call was refused`);
    assert.ok(Date.now() - started < 2000, `${name}: the next call took ${Date.now() - started} ms`);
  }
  assert.equal(app.exitCode(), null, "the app is still running");
});

test("a sub-frame's calls are refused with the framework's text", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive();
  for (const kind of ["about:blank", "srcdoc"]) {
    await app.page((frameKind) => {
      const frame = document.createElement("iframe");
      frame.id = "e2e-frame";
      if (frameKind === "about:blank") frame.src = "about:blank";
      else frame.srcdoc = "<p>frame</p>";
      const loaded = new Promise((resolve) => frame.addEventListener("load", () => resolve(true), { once: true }));
      document.body.append(frame);
      return Promise.race([loaded, new Promise((resolve) => setTimeout(() => resolve(true), 1000))]);
    }, kind);
    const answer = await app.page(() => {
      const w = document.getElementById("e2e-frame").contentWindow;
      const channel = w.webkit?.messageHandlers?.fwIpc;
      if (!channel) return { none: true };
      return channel.postMessage('{"cmd":"plugin:app|version"}').then(
        (reply) => ({ reply: String(reply) }),
        (error) => ({ thrown: String(error?.message ?? error) }),
      );
    });
    await app.page(() => document.getElementById("e2e-frame").remove());
    if (answer.none) continue; // no channel in the frame at all: nothing to refuse
    assert.deepEqual(answer, { thrown: "host calls are only accepted from the application's top frame" }, kind);
  }
  const version = JSON.parse((await post(app, '{"cmd":"plugin:app|version"}')).reply);
  assert.equal(version.ok, true);
});
