// The backend stand-in started in this process, for tests that write and read
// rows "as another device" (lib/standins.mjs runs it as a child with fewer
// controls), and a sign-in of the real app through an e-mail link.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startBackend } from "../../../standins/backend/src/server.mjs";
import { answerQuestion } from "./account.mjs";
import { sleep } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

/** The backend URL and public key the test build was made with. */
export function testBackendSettings() {
  const settings = readFileSync(join(repo, "tests", "build-settings.test.env"), "utf8");
  const value = (key) => new RegExp(`^${key}=(.*)$`, "m").exec(settings)?.[1]?.trim();
  const url = value("BUILD_SUPABASE_URL");
  const anonKey = value("BUILD_SUPABASE_ANON_KEY");
  if (!url || !anonKey) throw new Error("tests/build-settings.test.env names no backend URL or key");
  return { url: new URL(url), anonKey };
}

/**
 * Starts the stand-in on the test build's port; another test run holding the
 * port is waited for. Launch the app with `standinEnv(backend)` to trust it.
 */
export async function startTestBackend({ waitMs = 120000 } = {}) {
  const { url, anonKey } = testBackendSettings();
  const port = Number(url.port || 443);
  const certDir = mkdtempSync(join(tmpdir(), "quillory-e2e-backend-"));
  const deadline = Date.now() + waitMs;
  for (;;) {
    try {
      const backend = await startBackend({ port, certDir, anonKey });
      return {
        ...backend,
        async stop() {
          await backend.stop();
          rmSync(certDir, { recursive: true, force: true });
        },
      };
    } catch (error) {
      if (error?.code !== "EADDRINUSE" || Date.now() > deadline) {
        rmSync(certDir, { recursive: true, force: true });
        throw error;
      }
      await sleep(1000);
    }
  }
}

/**
 * Opens the link of a sign-in e-mail for `email` in the running app, as a
 * browser would, and answers the app's question whether to sign in with it:
 * Yes, or (`accept: false`) the default, No.
 */
export async function signInWithEmailLink(app, backend, email, { accept = true } = {}) {
  const { token_hash: hash } = await backend.control.mintOtpHash({ email, type: "magiclink" });
  const link = `quillory://auth/otp?token_hash=${encodeURIComponent(hash)}&type=magiclink`;
  const main = await app.mainWindow();
  await app.gdbus([
    "--dest", "app.quillory.desktop", "--object-path", "/app/quillory/desktop",
    "--method", "org.freedesktop.Application.Open", `['${link}']`, "{}",
  ]);
  await answerQuestion(app, main.id, { yes: accept });
}

/** A table read as a signed-in user would make it, with that user's access token. */
export function readTableAs(backend, accessToken, table) {
  return new Promise((resolveRead, reject) => {
    const target = new URL(`/rest/v1/${table}?select=*`, backend.url);
    const req = request(
      target,
      {
        ca: readFileSync(backend.certPath),
        headers: { apikey: backend.anonKey, authorization: `Bearer ${accessToken}`, accept: "application/json" },
      },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () =>
          res.statusCode === 200 ? resolveRead(JSON.parse(body)) : reject(new Error(`${table}: ${res.statusCode} ${body}`)),
        );
      },
    );
    req.on("error", reject);
    req.end();
  });
}
