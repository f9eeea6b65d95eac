// The hosted services of a test build, as local stand-ins: the backend
// (standins/backend, HTTPS on 127.0.0.1:443 with a certificate made at start,
// real PostgreSQL) and the completion service (standins/completion on the
// website port the test build names), plus what a test profile needs to sign
// in through them: a "browser" that follows the sign-in page's redirect back
// into the app. Each start returns a stop(); call it in t.after.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { APP_BINARY, sleep, waitFor } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..", "..");
const TEST_SETTINGS = join(repo, "tests", "build-settings.test.env");
const BACKEND_BIN = join(repo, "standins", "backend", "bin", "backend-standin.mjs");
const COMPLETION_BIN = join(repo, "standins", "completion", "server.mjs");
const BROWSER = join(here, "..", "bin", "sign-in-browser");

// PostgreSQL's first start (initdb) takes a while on a loaded runner.
const BACKEND_START_MS = 90000;
const STOP_GRACE_MS = 10000;
// The ports are fixed by the test build: a run elsewhere on the machine may
// hold one for a while, so a start waits its turn this long.
const PORT_WAIT_MS = 180000;
const BACKEND_PORT = 443;

function testSetting(key) {
  const line = readFileSync(TEST_SETTINGS, "utf8").split("\n").find((l) => l.startsWith(`${key}=`));
  return line?.slice(key.length + 1).trim() ?? "";
}

/** The completion stand-in's port, from the test build's website URL. */
export const COMPLETION_PORT = Number(new URL(testSetting("BUILD_WEBSITE_URL")).port);

async function portIsFree(port) {
  const probe = createServer();
  const free = await new Promise((resolveProbe) => {
    probe.once("error", () => resolveProbe(false));
    probe.listen(port, "127.0.0.1", () => resolveProbe(true));
  });
  if (free) await new Promise((r) => probe.close(r));
  return free;
}

async function waitForPort(port, deadline) {
  while (!(await portIsFree(port))) {
    if (Date.now() > deadline) throw new Error(`127.0.0.1:${port} stayed in use`);
    await sleep(1000);
  }
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await Promise.race([once(child, "exit"), sleep(STOP_GRACE_MS)]);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

/**
 * Starts the backend stand-in on the test build's backend URL. `control` has
 * the operations of standins/backend/README.md that these tests use, called
 * over HTTPS with the stand-in's own certificate as the only one trusted.
 */
export async function startBackend() {
  const portDeadline = Date.now() + PORT_WAIT_MS;
  for (;;) {
    await waitForPort(BACKEND_PORT, portDeadline);
    const started = await spawnBackend();
    if (started.state !== null) return backendHandle(started);
    // Taken between the probe and the stand-in's own listen: wait again.
    if (!started.log.includes("EADDRINUSE") || Date.now() > portDeadline) {
      throw new Error(`the backend stand-in ${started.failure}\n--- backend stand-in ---\n${started.log}`);
    }
  }
}

async function spawnBackend() {
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-backend-"));
  const stateFile = join(dir, "state.json");
  const out = { log: "", state: null, failure: null };
  const child = spawn(process.execPath, [BACKEND_BIN, "--state", stateFile, "--cert-dir", dir, "--settings", TEST_SETTINGS], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (chunk) => (out.log += chunk));
  child.stderr.on("data", (chunk) => (out.log += chunk));
  // Its last words may arrive after the exit.
  const outputDone = new Promise((r) => child.once("close", r));
  out.stop = async () => {
    await stopChild(child);
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + BACKEND_START_MS;
  for (;;) {
    // Read whole: the file may be seen between its creation and its write.
    try {
      out.state = JSON.parse(readFileSync(stateFile, "utf8"));
      return out;
    } catch {
      // not written yet
    }
    out.failure = child.exitCode !== null ? `exited ${child.exitCode}` : Date.now() > deadline ? "did not start in time" : null;
    if (out.failure !== null) {
      await out.stop();
      await Promise.race([outputDone, sleep(2000)]);
      return out;
    }
    await sleep(200);
  }
}

function backendHandle({ state, stop }) {
  const ca = readFileSync(state.certPath);
  const call = (method, path, body) => httpsJson(state, ca, method, path, body);
  return {
    url: state.url,
    anonKey: state.anonKey,
    certPath: state.certPath,
    control: {
      createUser: (b) => call("POST", "/users", b),
      pickOAuthUser: (b) => call("POST", "/oauth-user", b),
      issueSession: (b) => call("POST", "/sessions", b),
      injectFault: (b) => call("POST", "/faults", b),
      requests: () => call("GET", "/requests"),
      clearRequests: () => call("DELETE", "/requests"),
    },
    stop,
  };
}

async function httpsJson(state, ca, method, path, body) {
  const { request } = await import("node:https");
  const target = new URL(`${state.controlUrl}${path}`);
  const text = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolveCall, reject) => {
    const req = request(
      target,
      {
        method,
        ca,
        timeout: 10000,
        headers: { "x-standin-control": state.controlToken, "content-type": "application/json" },
      },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (data += chunk));
        res.on("end", () => {
          const parsed = data === "" ? null : JSON.parse(data);
          if (res.statusCode >= 200 && res.statusCode < 300) resolveCall(parsed);
          else reject(new Error(`control ${method} ${path}: ${res.statusCode} ${data}`));
        });
      },
    );
    req.once("timeout", () => req.destroy(new Error(`control ${method} ${path}: no answer`)));
    req.once("error", reject);
    req.end(text);
  });
}

/**
 * Starts the completion stand-in on the test build's website port. It takes
 * a bearer token only when the backend stand-in knows the session.
 * `setOutcome` and `requests` drive its control routes.
 */
export async function startCompletion(backend) {
  await waitForPort(COMPLETION_PORT, Date.now() + PORT_WAIT_MS);
  let log = "";
  const child = spawn(
    process.execPath,
    [
      COMPLETION_BIN,
      "--port", String(COMPLETION_PORT),
      "--verify-url", `${backend.url}/auth/v1/user`,
      "--verify-apikey", backend.anonKey,
    ],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NODE_EXTRA_CA_CERTS: backend.certPath } },
  );
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const base = `http://127.0.0.1:${COMPLETION_PORT}`;
  const stop = () => stopChild(child);
  try {
    await waitFor("the completion stand-in", () => {
      if (child.exitCode !== null) throw new Error(`exited ${child.exitCode}: ${log}`);
      return log.includes("listening");
    });
  } catch (error) {
    await stop();
    throw error;
  }
  const control = async (method, path, body) => {
    const response = await fetch(`${base}/__standin/${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  return {
    url: base,
    setOutcome: (outcome) => control("POST", "outcome", outcome),
    requests: () => control("GET", "requests"),
    reset: () => control("POST", "reset", {}),
    stop,
  };
}

/**
 * Makes the sign-in "browser" the https handler of a test profile's desktop,
 * so the app's opener hands it the authorize URL. Call before the first launch.
 */
export function installSignInBrowser(profile) {
  const applications = join(profile.home, ".local", "share", "applications");
  const config = join(profile.home, ".config");
  mkdirSync(applications, { recursive: true, mode: 0o700 });
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(applications, "quillory-e2e-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Sign-in browser (end-to-end tests)",
      `Exec=${BROWSER} %u`,
      "MimeType=x-scheme-handler/https;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  writeFileSync(join(config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=quillory-e2e-browser.desktop\n");
}

/** The app's environment for a launch against the stand-ins. */
export function standinEnv(backend) {
  return { QUILLORY_TEST_BACKEND_CERT: backend.certPath };
}

/** What the sign-in browser did during a launch (see bin/sign-in-browser). */
export function browserLog(app) {
  try {
    return readFileSync(join(app.dir, "browser.log"), "utf8");
  } catch {
    return "";
  }
}

// The crash-ingest stand-in on the test build's report endpoint, for one
// test; returns a reader of the events it recorded (JSON lines).
const INGEST_PORT = 47811;
const INGEST_KEY = "5e1f7e57c0de4a11b0a710c0ffee0042";
const INGEST_STANDIN = join(dirname(dirname(APP_BINARY)), "standins", "crash-ingest", "crash-ingest-standin");

export async function startIngest(t) {
  const dir = mkdtempSync(join(tmpdir(), "quillory-e2e-ingest-"));
  const out = join(dir, "events.jsonl");
  const child = spawn(INGEST_STANDIN, ["--port", String(INGEST_PORT), "--key", INGEST_KEY, "--out", out], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  t.after(() => {
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });
  await waitFor("the crash-ingest stand-in", () => {
    if (child.exitCode !== null) throw new Error(`crash-ingest stand-in exited: ${log}`);
    return log.includes("listening");
  });
  return () => (existsSync(out) ? readFileSync(out, "utf8") : "");
}
