// The web process, which decodes clipboard and synced images, runs inside
// WebKit's bubblewrap sandbox: its own pid and mount namespaces, no view of
// the user's files, while the page still works; where it cannot, or as root,
// the page says so.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { processTree } from "../lib/app-process.mjs";
import { launchReadyApp, requireEngine, waitFor } from "../lib/harness.mjs";

// The kernel keeps 15 bytes of a process's name.
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
const namespace = (pid, kind) => readlinkSync(`/proc/${pid}/ns/${kind}`);
const AS_ROOT = process.getuid() === 0;

// The title bar's warning and the settings' line, once the page has asked the host.
const sandboxNotice = (app) =>
  waitFor("the page to learn how its web process runs", () =>
    app.page(() => {
      const about = document.getElementById("web-sandbox-status");
      if (about === null || about.hidden) return null;
      const badge = document.getElementById("web-sandbox-notice");
      return { badge: badge.hidden ? null : badge.getAttribute("title"), about: about.textContent };
    }),
  );

test("the web process runs in its own pid and mount namespaces", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchReadyApp(t);
  const host = app.pid();
  const web = await waitFor("the web process", () => processTree(host).find((pid) => comm(pid) === "WebKitWebProces"));
  for (const kind of ["pid", "mnt", "net"]) {
    assert.notEqual(namespace(web, kind), namespace(host, kind), `the web process has its own ${kind} namespace`);
  }
  assert.match(app.output(), /web process runs in its sandbox/);
  // Root keeps every right in there: the app says so; otherwise it says nothing but the settings' line.
  assert.deepEqual(
    await sandboxNotice(app),
    AS_ROOT
      ? { badge: "Running as root", about: "Web view sandbox: no protection while Quillory runs as root" }
      : { badge: null, about: "Web view sandbox: on (your files and the network; X11 is shared, as with every X11 browser)" },
  );
  assert.equal(AS_ROOT, /web process runs as root: in its sandbox or not, it keeps uid 0 and every capability/.test(app.output()));
  // The framework's module for binary transfers still loads in there.
  assert.match(readFileSync(`/proc/${web}/maps`, "utf8"), /fw_web_module\.so/);

  // The user's files are not in the web process's view of the file system.
  const secret = join(app.home, "secret-note.txt");
  writeFileSync(secret, "private");
  assert.ok(existsSync(`/proc/${host}/root${secret}`), "the host sees the file");
  assert.ok(!existsSync(`/proc/${web}/root${secret}`), "the web process does not");

  // Nor does it hold a descriptor to one of them (the host's log, the store).
  const held = readdirSync(`/proc/${web}/fd`).flatMap((fd) => {
    try {
      return [readlinkSync(`/proc/${web}/fd/${fd}`)];
    } catch {
      return [];
    }
  });
  assert.ok(held.length > 0, "the web process's descriptors can be read");
  assert.deepEqual(
    held.filter((target) => target.startsWith(`${app.home}/`)),
    [],
    "the web process holds no file of the user's",
  );
});

test("without its sandbox the web process runs as the host does, and the page says so", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchReadyApp(t, { env: { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1" } });
  const web = await waitFor("the web process", () => processTree(app.pid()).find((pid) => comm(pid) === "WebKitWebProces"));
  assert.equal(namespace(web, "mnt"), namespace(app.pid(), "mnt"));
  assert.match(app.output(), /web process runs without its sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set/);
  assert.deepEqual(
    await sandboxNotice(app),
    AS_ROOT
      ? { badge: "Running as root", about: "Web view sandbox: no protection while Quillory runs as root" }
      : { badge: "Web view not sandboxed", about: "Web view sandbox: off on this system" },
  );
});
