// Cloud sync between two devices of one user: the real app, signed in through
// an e-mail link, and a second device writing rows through the backend
// stand-in. Changes on either side reach the other through the live channel;
// a second user sees none of them.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { By, until } from "selenium-webdriver";
import { readTableAs, signInWithEmailLink, startTestBackend } from "../lib/backend.mjs";
import { launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";
import { standinEnv } from "../lib/standins.mjs";

const TIMEOUT = 20000;
const OTHER_DEVICE = "device-b";

const noteTexts = (app) =>
  app.page(() => [...document.querySelectorAll("#notes-content .note-entry .entry-body")].map((el) => el.textContent));
const promptDescriptions = (app) =>
  app.page(() => [...document.querySelectorAll("#prompts-content .prompt-entry .prompt-description")].map((el) => el.textContent));

async function waitForList(what, read, expected) {
  let last;
  await waitFor(what, async () => {
    last = await read();
    return JSON.stringify(last) === JSON.stringify(expected);
  }, { timeout: TIMEOUT }).catch(() => assert.deepEqual(last, expected, what));
}

async function openTab(app, view) {
  await app.driver.findElement(By.css(`#titlebar button[data-view="${view}"]`)).click();
  await waitFor(`the ${view} view`, async () => (await app.page(() => document.getElementById("app").dataset.view)) === view);
}

// A list re-renders as sync applies rows (and as the built-in prompts are
// seeded at start), so the button is looked up when clicked, and clicked again
// while its dialog has not opened.
async function clickAdd(app, selector, dialogId) {
  await waitFor(`the ${dialogId} dialog to open`, async () => {
    const open = (id) => document.getElementById(id)?.open === true;
    if (await app.page(open, dialogId)) return true;
    await app.page((css) => document.querySelector(css).click(), selector);
    await sleep(250);
    return app.page(open, dialogId);
  });
}

async function submitNoteDialog(app, text) {
  const field = await app.driver.findElement(By.id("note-content"));
  await app.driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.clear();
  await field.sendKeys(text);
  await app.driver.findElement(By.id("note-submit-btn")).click();
  await waitFor("the Note dialog to close", async () => !(await app.page(() => document.getElementById("note-modal").open)));
}

async function entryAction(app, entrySelector, text, action) {
  const entries = await app.driver.findElements(By.css(entrySelector));
  let target = null;
  for (const entry of entries) if ((await entry.getText()).includes(text)) target = entry;
  assert.ok(target, `an entry shows "${text}"`);
  // A save scrolls the list back to the top smoothly; the entry is brought into view once that settled.
  let last = null;
  await waitFor("the list to stop scrolling", async () => {
    const top = await app.page(() => document.querySelector(".app-scroll")?.scrollTop ?? 0);
    const settled = top === last;
    last = top;
    return settled;
  }, { interval: 150 });
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center', behavior: 'instant' })", target);
  await app.driver.actions({ async: true }).contextClick(target).perform();
  const button = await app.driver.wait(
    until.elementLocated(By.css(`#entry-actions-modal-content button[data-action="${action}"]`)),
    TIMEOUT,
  );
  await app.driver.wait(until.elementIsVisible(button), TIMEOUT);
  await button.click();
}

const noteAction = (app, text, action) => entryAction(app, "#notes-content .note-entry", text, action);
const promptAction = (app, text, action) => entryAction(app, "#prompts-content .prompt-entry", text, action);

// Typed text stays lower case: typing under Xvfb loses the shift state.
async function submitPromptDialog(app, description, content) {
  const field = await app.driver.findElement(By.id("prompt-description"));
  await app.driver.wait(until.elementIsVisible(field), TIMEOUT);
  await field.clear();
  await field.sendKeys(description);
  const body = await app.driver.findElement(By.id("prompt-content"));
  await body.clear();
  await body.sendKeys(content);
  await app.driver.findElement(By.id("prompt-save-btn")).click();
  await waitFor("the prompt dialog to close", async () => !(await app.page(() => document.getElementById("prompt-modal").open)));
}

// What the app keeps in its store file, for a failure's message.
function storedState(app) {
  try {
    const file = execFileSync("find", [app.home, "-name", "app-store.json"], { encoding: "utf8" }).trim().split("\n")[0];
    const store = JSON.parse(readFileSync(file, "utf8"));
    return JSON.stringify({ error: store["quillory.sync.error"], prompts: JSON.parse(store["prompts-store-v4"] ?? "null")?.state?.prompts?.filter((p) => !p.metadata?.templateId) });
  } catch (error) {
    return `no store file: ${error.message}`;
  }
}

const noteRow = (id, content, sortOrder) => ({
  id,
  type: "scratchpad-note",
  content: JSON.stringify({ id, timestamp: Date.now(), content, contentType: "text", sortOrder }),
});
const promptRow = (id, description, content, sortOrder) => ({
  id,
  type: "ai-prompt",
  content: JSON.stringify({ id, description, content, sortOrder }),
});

async function cloudRows(backend, userId, type) {
  const rows = await backend.control.readRows({ userId });
  return rows.filter((row) => row.type === type).map((row) => ({ ...row, payload: JSON.parse(row.content) }));
}
const cloudNotes = (backend, userId) => cloudRows(backend, userId, "scratchpad-note");
const cloudPrompts = (backend, userId) => cloudRows(backend, userId, "ai-prompt");

test("two devices of one user converge through the live channel; another user sees none of it", async (t) => {
  if (!requireEngine(t)) return;
  const backend = await startTestBackend();
  t.after(() => backend.stop());
  const user = await backend.control.createUser({ email: "sync-owner@example.test" });
  const stranger = await backend.control.createUser({ email: "sync-stranger@example.test" });

  const app = await launchApp({ env: standinEnv(backend) });
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  // A prompt made while signed out becomes the account's at sign-in.
  await clickAdd(app, "#prompts-content button.add-prompt-btn", "prompt-modal");
  await submitPromptDialog(app, "made before sign-in", "say it before");
  // A sign-in link the user did not ask for, refused with the question's default: the
  // link is checked with the backend, and nothing is adopted (a yes would fetch its user at once).
  backend.control.clearRequests();
  await signInWithEmailLink(app, backend, stranger.email, { accept: false });
  await sleep(1000);
  const authCalls = backend.control.requests().filter((r) => r.kind === "auth").map((r) => `${r.method} ${r.path}`);
  assert.deepEqual(authCalls, ["POST /auth/v1/verify"]);
  assert.deepEqual(await backend.control.readRows({ userId: stranger.id, table: "devices" }), []);
  await signInWithEmailLink(app, backend, user.email);

  // Signed in and subscribed: the device registered and the live channel joined.
  const device = await waitFor("the app's device row", async () => (await backend.control.readRows({ userId: user.id, table: "devices" }))[0], {
    timeout: TIMEOUT,
  }).catch((error) => {
    const requests = backend.control.requests().map((r) => `${r.method} ${r.path} ${r.status ?? ""}`);
    error.message += `\n--- backend requests ---\n${requests.join("\n")}\n--- app output ---\n${app.output().slice(-4000)}`;
    throw error;
  });
  await waitFor("the app's live channel", () => backend.control.realtime.channels().some((c) => c.userId === user.id), { timeout: TIMEOUT });
  assert.match(device.name, / \(linux\)$/);

  await t.test("a prompt made before sign-in reaches the cloud", async () => {
    const [row] = await waitFor("the earlier prompt in the cloud", async () => {
      const rows = await cloudPrompts(backend, user.id);
      return rows.length === 1 && rows[0].payload.description === "made before sign-in" ? rows : null;
    }, { timeout: TIMEOUT }).catch((error) => {
      error.message += `\n${storedState(app)}`;
      throw error;
    });
    await backend.control.deleteRows({ userId: user.id, ids: [row.id] });
    await waitFor("the prompt deleted elsewhere gone", async () => !(await promptDescriptions(app)).includes("made before sign-in"), { timeout: TIMEOUT });
  });

  await openTab(app, "notes");

  await t.test("Notes of the other device appear, change, reorder and disappear", async () => {
    const [a, b] = [randomUUID(), randomUUID()];
    await backend.control.writeRows({ userId: user.id, deviceId: OTHER_DEVICE, rows: [noteRow(a, "from b: first", 0), noteRow(b, "from b: second", 1)] });
    await waitForList("the other device's Notes", () => noteTexts(app), ["from b: first", "from b: second"]);
    await backend.control.writeRows({ userId: user.id, deviceId: OTHER_DEVICE, rows: [noteRow(a, "from b: first, edited", 0)] });
    await waitForList("the edited Note", () => noteTexts(app), ["from b: first, edited", "from b: second"]);
    await backend.control.writeRows({
      userId: user.id,
      deviceId: OTHER_DEVICE,
      rows: [noteRow(a, "from b: first, edited", 1), noteRow(b, "from b: second", 0)],
    });
    await waitForList("the reordered Notes", () => noteTexts(app), ["from b: second", "from b: first, edited"]);
    await backend.control.deleteRows({ userId: user.id, ids: [a, b] });
    await waitForList("the deleted Notes gone", () => noteTexts(app), []);
  });

  await t.test("Notes of the app reach the other device", async () => {
    await clickAdd(app, "#notes-content button.add-note-btn", "note-modal");
    await submitNoteDialog(app, "from the app");
    const [row] = await waitFor("the app's Note in the cloud", async () => {
      const rows = await cloudNotes(backend, user.id);
      return rows.length === 1 && rows[0].payload.content === "from the app" ? rows : null;
    }, { timeout: TIMEOUT });
    assert.equal(row.device_id, device.device_id);

    await noteAction(app, "from the app", "edit-note");
    await submitNoteDialog(app, "from the app, edited");
    await waitFor("the edit in the cloud", async () => (await cloudNotes(backend, user.id))[0]?.payload.content === "from the app, edited", { timeout: TIMEOUT });

    await noteAction(app, "from the app, edited", "delete-note");
    await waitFor("the deletion in the cloud", async () => (await cloudNotes(backend, user.id)).length === 0, { timeout: TIMEOUT });
    await waitForList("the app's list", () => noteTexts(app), []);
  });

  await t.test("prompts of the other device appear, change, reorder and disappear", async () => {
    await openTab(app, "prompts");
    const builtIns = await promptDescriptions(app);
    const [p, q] = [randomUUID(), randomUUID()];
    await backend.control.writeRows({
      userId: user.id,
      deviceId: OTHER_DEVICE,
      rows: [promptRow(p, "Synced prompt one", "Say one", 100), promptRow(q, "Synced prompt two", "Say two", 101)],
    });
    const mine = async () => (await promptDescriptions(app)).filter((d) => d.startsWith("Synced prompt"));
    await waitForList("the other device's prompts", mine, ["Synced prompt one", "Synced prompt two"]);
    await backend.control.writeRows({ userId: user.id, deviceId: OTHER_DEVICE, rows: [promptRow(p, "Synced prompt one, renamed", "Say one", 100)] });
    await waitForList("the renamed prompt", mine, ["Synced prompt one, renamed", "Synced prompt two"]);
    await backend.control.writeRows({
      userId: user.id,
      deviceId: OTHER_DEVICE,
      rows: [promptRow(p, "Synced prompt one, renamed", "Say one", 101), promptRow(q, "Synced prompt two", "Say two", 100)],
    });
    await waitForList("the reordered prompts", mine, ["Synced prompt two", "Synced prompt one, renamed"]);
    await backend.control.deleteRows({ userId: user.id, ids: [p, q] });
    await waitForList("the deleted prompts gone", mine, []);
    assert.deepEqual(await promptDescriptions(app), builtIns, "the built-in prompts stay as they were");
  });

  await t.test("prompts of the app reach the other device", async () => {
    await clickAdd(app, "#prompts-content button.add-prompt-btn", "prompt-modal");
    await submitPromptDialog(app, "app prompt", "say it from the app");
    const [row] = await waitFor("the app's prompt in the cloud", async () => {
      const rows = await cloudPrompts(backend, user.id);
      return rows.length === 1 && rows[0].payload.description === "app prompt" ? rows : null;
    }, { timeout: TIMEOUT }).catch((error) => {
      error.message += `\n${storedState(app)}`;
      throw error;
    });
    assert.equal(row.device_id, device.device_id);
    assert.equal(row.payload.content, "say it from the app");

    await promptAction(app, "app prompt", "edit-prompt");
    await submitPromptDialog(app, "app prompt, renamed", "say it from the app");
    await waitFor("the rename in the cloud", async () => (await cloudPrompts(backend, user.id))[0]?.payload.description === "app prompt, renamed", { timeout: TIMEOUT });

    await promptAction(app, "app prompt, renamed", "delete-prompt");
    await waitFor("the deletion in the cloud", async () => (await cloudPrompts(backend, user.id)).length === 0, { timeout: TIMEOUT });
  });

  await t.test("another user's rows never reach the app, and that user reads none of the owner's", async () => {
    const foreign = randomUUID();
    await backend.control.writeRows({ userId: stranger.id, deviceId: "stranger-device", rows: [noteRow(foreign, "the stranger's", 0)] });
    const owners = randomUUID();
    await backend.control.writeRows({ userId: user.id, deviceId: OTHER_DEVICE, rows: [noteRow(owners, "the owner's", 0)] });
    await openTab(app, "notes");
    // The owner's later row arriving proves the stranger's earlier one had its chance.
    await waitForList("only the owner's Note", () => noteTexts(app), ["the owner's"]);

    const session = await backend.control.issueSession({ userId: stranger.id });
    const seen = await readTableAs(backend, session.access_token, "synced_items");
    assert.deepEqual(seen.map((row) => row.id), [foreign]);
    const devices = await readTableAs(backend, session.access_token, "devices");
    assert.deepEqual(devices, []);
  });
});
