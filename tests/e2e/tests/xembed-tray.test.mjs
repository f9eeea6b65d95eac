// A desktop whose only status area is an XEmbed tray (tint2 here, as on many
// lightweight desktops): the icon docks there without GTK complaining, and the
// Alt+S check mark shows in the icon itself, since such trays show no label.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { launchReadyApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);
const PIXELS = join(dirname(fileURLToPath(import.meta.url)), "..", "bin", "window-pixels");

async function startTint2(t) {
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-tint2-"));
  const config = join(dir, "tint2rc");
  writeFileSync(config, "panel_items = S\npanel_size = 100% 30\npanel_position = bottom center horizontal\nsystray_icon_size = 22\n");
  const tray = spawn("tint2", ["-c", config], { stdio: "ignore" });
  t.after(() => {
    tray.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });
  await waitFor("tint2's panel", async () => {
    const { stdout } = await execFileP("xdotool", ["search", "--class", "tint2"]).catch(() => ({ stdout: "" }));
    return stdout.trim() !== "";
  });
}

const green = async (id) => Number(/green (\d+)/.exec((await execFileP(PIXELS, [id])).stdout)[1]);

test("in an XEmbed tray the icon docks cleanly and shows the Alt+S check mark for its moment", async (t) => {
  if (!requireEngine(t)) return;
  await startTint2(t);
  const app = await launchReadyApp(t);
  await waitFor("the tray icon", () => app.output().includes("[TRAY] Tray icon created"));
  // The docked icon: the app's small viewable window.
  const icon = await waitFor("the icon docked in the tray", async () =>
    (await app.windows()).find((w) => w.viewable && w.width <= 48 && w.height <= 48),
  );
  assert.equal(await green(icon.id), 0, "the plain icon has no check mark");

  await app.page(() => window.__HOST_BRIDGE__.invoke("show_selection_capture_feedback"));
  await waitFor("the check mark in the icon", async () => (await green(icon.id)) > 10, { timeout: 1400 });
  await waitFor("the plain icon again", async () => (await green(icon.id)) === 0, { timeout: 4000 });

  await sleep(300);
  assert.doesNotMatch(app.output(), /Gdk-CRITICAL/);
});
