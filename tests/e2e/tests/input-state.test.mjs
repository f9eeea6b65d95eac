// The suite's runner starts every file from a clean X input state: what one
// file leaves behind (a key or button held, a program's grab) is undone and
// told before the next, and what cannot be undone fails the next file with
// the state it found. Runs the runner itself on small fixture files.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { drag, xInputState } from "../lib/x-input.mjs";
import { requireTools } from "../lib/x11-peer.mjs";

const execFileP = promisify(execFile);
const here = join(import.meta.dirname, "..");
const FIXTURES = join(here, "fixtures", "input-state");
const TOOLS = ["/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/lib/python3/dist-packages/Xlib"];

async function runSuite(files) {
  const args = files.map((name) => join(FIXTURES, `${name}.test.mjs`));
  // Without the test runner's own marker, which would make the inner runs skip their files.
  const { NODE_TEST_CONTEXT: _, ...outer } = process.env;
  const env = { ...outer, QUILLORY_E2E_WORKERS: "1" };
  return execFileP(join(here, "bin", "run-suite"), args, { env, timeout: 120000 }).then(
    ({ stdout }) => ({ code: 0, out: stdout }),
    (error) => ({ code: error.code, out: `${error.stdout}${error.stderr}` }),
  );
}

test("a key, a button and a grabbing popup left by one file are undone before the next, which then gets its click", async (t) => {
  if (!requireTools(t, TOOLS)) return;
  const { code, out } = await runSuite(["leaves-input-held", "expects-clean-input"]);
  assert.equal(code, 0, out);
  assert.match(out, /ok expects-clean-input\.test\.mjs/, out);
  const resets = out.slice(out.indexOf("==== X input state reset between files"));
  assert.match(resets, /before expects-clean-input\.test\.mjs, after leaves-input-held\.test\.mjs\): reset buttons held: \[1\]/, out);
  assert.match(resets, /reset keys held: \['Alt_L\(64\)'\]/, out);
  assert.match(resets, /reset left-over window: 0x[0-9a-f]+ 'input-state popup'/, out);
});

test("a grab the reset cannot undo fails the next file without running it and shows the X state", async (t) => {
  if (!requireTools(t, TOOLS)) return;
  const { code, out } = await runSuite(["holds-grab", "expects-clean-input"]);
  assert.equal(code, 1, out);
  assert.match(out, /FAILED expects-clean-input\.test\.mjs 0s \(its X input state could not be reset\)/, out);
  assert.match(out, /could not be made clean: pointer grab held by another client/, out);
  assert.match(out, /window stack \(bottom first, mapped\):/, out);
  assert.doesNotMatch(out, /starts with nothing held/, "the file did not run");
});

test("the reset touches only a server scripts/with-x11 started for itself", async (t) => {
  if (!requireTools(t, TOOLS)) return;
  const env = { ...process.env, QUILLORY_PRIVATE_DISPLAY: "" };
  const result = await execFileP(join(here, "bin", "x-input-state"), ["reset"], { env }).catch((error) => error);
  assert.equal(result.code, 2);
  assert.match(result.stderr, /only on the private display/);
});

test("a drag whose step fails after the press lets the button go", async (t) => {
  if (!requireTools(t, TOOLS)) return;
  // A page that sees every movement where it was sent and the press at once.
  let counts = 0;
  const app = {
    page: async (body, at) => (at === undefined ? { downs: counts++ > 0 ? 1 : 0, ups: 0 } : { x: at.x, y: at.y, screenX: at.x, screenY: at.y }),
  };
  const hold = () => Promise.reject(new Error("the hold failed"));
  await assert.rejects(drag(app, { x: 200, y: 200 }, { x: 220, y: 230 }, { hold }), /the hold failed/);
  assert.match(await xInputState(), /buttons held: none/);
});
