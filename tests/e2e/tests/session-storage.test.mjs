// The backend session in "app-store.json": sealed with a key from the Secret
// Service when one runs (a keyring on the test's own bus), kept as it is with
// a warning when none does.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { createProfile, launchApp, requireEngine } from "../lib/harness.mjs";
import { bundlePageModules } from "../lib/page-modules.mjs";

const TIMEOUT = 15000;
const KEY = "quillory-auth-token";

// The page's own storage layer, the one the backend client keeps its session in.
const STORAGE_MODULES = `
  import { desktopStorageAdapter, flushDesktopStorage } from "./shell/storage/desktop-storage";
  window.__e2eSession = {
    async write(value) {
      await desktopStorageAdapter.setItem(${JSON.stringify(KEY)}, value);
      await flushDesktopStorage();
      return true;
    },
    read: () => desktopStorageAdapter.getItem(${JSON.stringify(KEY)}),
  };
`;

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const base64url = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");

// A session the backend client keeps at start-up (unexpired, with its user),
// so a restart finds it where the test left it.
function sessionText() {
  const nonce = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  const expiresAt = Math.floor(Date.now() / 1000) + 3600;
  const user = { id: "6f1c2a47-6a43-4c1e-9a55-1b7d1e0c2f10", email: "e2e@example.test", aud: "authenticated", role: "authenticated" };
  const access = [
    base64url({ alg: "HS256", typ: "JWT" }),
    base64url({ sub: user.id, email: user.email, role: "authenticated", aud: "authenticated", exp: expiresAt, nonce }),
    "e2e-signature",
  ].join(".");
  const refresh = `e2e-refresh-${nonce}`;
  return {
    access,
    refresh,
    json: JSON.stringify({
      access_token: access,
      token_type: "bearer",
      expires_in: 3600,
      expires_at: expiresAt,
      refresh_token: refresh,
      user,
    }),
  };
}

async function writeSession(app, value) {
  await app.waitForInteractive(TIMEOUT);
  await app.driver.executeScript(await bundlePageModules(STORAGE_MODULES));
  assert.equal(await app.page((v) => window.__e2eSession.write(v), value), true);
}

test("with a Secret Service the session is sealed in the store file and read back after a restart", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const session = sessionText();

  const first = await launchApp({ profile, keyring: true });
  await writeSession(first, session.json);
  const file = findFile(profile.home, "app-store.json");
  const text = readFileSync(file, "utf8");
  const stored = JSON.parse(text);
  assert.ok(KEY in stored, "the key name stays readable");
  assert.match(stored[KEY], /^fw-sealed:v1:[A-Za-z0-9+/=]+$/);
  for (const secret of [session.access, session.refresh]) {
    assert.ok(!text.includes(secret), "no token in the store file");
    assert.ok(!first.output().includes(secret), "no token in the log");
  }
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.ok(!first.output().includes("are not sealed for now"), first.output());
  await first.close();

  const second = await launchApp({ profile, keyring: true });
  await second.waitForInteractive(TIMEOUT);
  await second.driver.executeScript(await bundlePageModules(STORAGE_MODULES));
  assert.equal(await second.page(() => window.__e2eSession.read()), session.json, second.output());
});

test("without a Secret Service the session is kept as it is and one warning names no token", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  const session = sessionText();

  const app = await launchApp({ profile });
  await writeSession(app, session.json);
  await app.page((v) => window.__e2eSession.write(v), `${session.json} `);
  const stored = JSON.parse(readFileSync(findFile(profile.home, "app-store.json"), "utf8"));
  assert.equal(stored[KEY], `${session.json} `);
  const output = app.output();
  assert.equal(output.split("are not sealed for now").length - 1, 1, output);
  assert.ok(!output.includes(session.access), "no token in the log");
});
