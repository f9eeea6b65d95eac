// Another program's side of the clipboard and of a paste: xclip for the
// clipboard, and our X11 peer window (built beside the app) that reports
// what is pasted into it.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { APP_BINARY, sleep, waitFor } from "./harness.mjs";

const execFileP = promisify(execFile);
const IN_CI = process.env.CI === "true" || process.env.CI === "1";
// Built beside the app by the same build (host/clipboard/tests/native).
export const PEER = join(dirname(APP_BINARY), "clipboard", "tests", "native", "quillory_x11_peer");
export const XCLIP = "/usr/bin/xclip";

export function requireTools(t, tools) {
  const missing = tools.filter((tool) => !existsSync(tool));
  if (missing.length === 0) return true;
  if (IN_CI) throw new Error(`missing ${missing.join(", ")}`);
  t.skip(`missing ${missing.join(", ")}`);
  return false;
}

export function putTextOnClipboard(text) {
  return new Promise((resolve, reject) => {
    const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    xclip.once("error", reject);
    xclip.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    xclip.stdin.end(text);
  });
}

// Offers a PNG file as another program would; resolves once xclip owns the clipboard.
export function putPngOnClipboard(file) {
  return new Promise((resolve, reject) => {
    const xclip = spawn("xclip", ["-selection", "clipboard", "-t", "image/png", "-i", file], { stdio: "ignore" });
    xclip.once("error", reject);
    xclip.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
  });
}

// Leaves the clipboard without an owner, as on a fresh session: an owner that
// an earlier test left behind would otherwise put its content in the app's dock.
export async function emptyClipboard() {
  const xclip = spawn(XCLIP, ["-selection", "clipboard", "-quiet", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  const exited = new Promise((resolve) => xclip.once("exit", resolve));
  xclip.stdin.end("");
  await waitFor("xclip to own the clipboard", async () => {
    const { stdout } = await execFileP("xclip", ["-selection", "clipboard", "-o"], { timeout: 5000 }).catch(() => ({ stdout: null }));
    return stdout === "";
  });
  xclip.kill();
  await exited;
}

export async function clipboardText() {
  const { stdout } = await execFileP("xclip", ["-selection", "clipboard", "-o"], { timeout: 5000 });
  return stdout;
}

export const hex = (text) => Buffer.from(text, "utf8").toString("hex");

// The peer window, active before the app starts so it is the window the user
// came from once the app hides. Ends when its standard input closes.
export async function startPeer(t) {
  const peer = spawn(PEER, ["--activate"], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  peer.stdout.on("data", (chunk) => (out += chunk));
  peer.stderr.on("data", (chunk) => (err += chunk));
  const stop = async () => {
    if (peer.exitCode !== null || peer.signalCode !== null) return;
    peer.stdin.end();
    await Promise.race([new Promise((r) => peer.once("exit", r)), sleep(3000)]);
    if (peer.exitCode === null && peer.signalCode === null) peer.kill("SIGKILL");
  };
  t.after(stop);
  await waitFor(`the peer to be ready (${err})`, () => out.includes("READY") || peer.exitCode !== null);
  assert.match(out, /^READY \d+ \d+/, `peer failed: ${err}`);
  return { lines: () => out.split("\n"), pasted: () => out.split("\n").filter((l) => l.startsWith("PASTED ")), stop };
}
