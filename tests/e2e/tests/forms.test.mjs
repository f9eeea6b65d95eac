// Enter in every text field of the page, pressed on the X server: no form
// submits by navigation, so the page is never reloaded and the app never quits.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import { launchApp, requireEngine, sleep, waitFor } from "../lib/harness.mjs";

const execFileP = promisify(execFile);
const TIMEOUT = 10000;
// Long enough for a navigation to have unloaded the page and for exit_app to end the process.
const SETTLE_MS = 1500;

const xdotool = (...args) => execFileP("xdotool", args, { timeout: 5000 });

// Each field: how to bring it up and focus it (in the page), and what to type first.
const FIELDS = [
  {
    name: "Notes search",
    typed: "abc",
    show: () => {
      document.getElementById("titlebar-notes").click();
      const input = document.querySelector('#notes-content input[data-inline-search-input="true"]');
      input.focus();
      return document.activeElement === input;
    },
  },
  {
    name: "settings polling interval",
    typed: "1500",
    show: () => {
      document.getElementById("titlebar-settings").click();
      const input = document.getElementById("polling-interval");
      input.value = "";
      input.focus();
      return document.activeElement === input;
    },
  },
  {
    name: "quick prompt",
    typed: "fix this",
    show: () => {
      document.getElementById("titlebar-prompts").click();
      const input = document.getElementById("quick-prompt-input");
      input.focus();
      return document.activeElement === input;
    },
  },
  {
    name: "Note dialog content",
    typed: "a note",
    show: () => {
      document.getElementById("titlebar-notes").click();
      const dialog = document.getElementById("note-modal");
      if (!dialog.open) dialog.showModal();
      const input = document.getElementById("note-content");
      input.focus();
      return document.activeElement === input;
    },
    close: "note-modal",
  },
  {
    name: "prompt dialog content",
    typed: "Polish the text",
    show: () => {
      const dialog = document.getElementById("prompt-modal");
      if (!dialog.open) dialog.showModal();
      const input = document.getElementById("prompt-content");
      input.focus();
      return document.activeElement === input;
    },
  },
  {
    name: "prompt dialog description",
    typed: "Polish",
    // With the required content filled in, Enter here submits the prompt form.
    show: () => {
      const input = document.getElementById("prompt-description");
      input.focus();
      return document.activeElement === input;
    },
    close: "prompt-modal",
  },
];

test("Enter in each text field keeps the page and the app running", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  const win = await app.mainWindow();
  await app.page(() => {
    window.__e2ePageMarker = "before-enter";
    window.__e2eChanges = [];
    window.__e2eSubmitted = [];
    document.addEventListener("change", (event) => window.__e2eChanges.push(event.target.id), true);
    document.addEventListener("submit", (event) => window.__e2eSubmitted.push(event.target.id || event.target.className), true);
    return true;
  });

  for (const field of FIELDS) {
    await xdotool("windowactivate", "--sync", win.id).catch(() => {});
    await waitFor(`the ${field.name} field to take the focus`, () => app.page(field.show), { timeout: TIMEOUT });
    await xdotool("type", "--delay", "20", field.typed);
    await waitFor(`"${field.typed}" in the ${field.name} field`, () =>
      app.page(() => document.activeElement?.value ?? "").then((value) => value.includes(field.typed)),
    );
    await xdotool("key", "Return");
    await sleep(SETTLE_MS);
    assert.equal(app.exitCode(), null, `the app exited after Enter in the ${field.name} field\n${app.output()}`);
    assert.equal(
      await app.page(() => window.__e2ePageMarker ?? null),
      "before-enter",
      `the page was reloaded after Enter in the ${field.name} field`,
    );
    if (field.close) await app.page((id) => (document.getElementById(id).close(), true), field.close);
  }

  assert.ok(!app.output().includes("exit_app command invoked"), app.output());
  // Enter submitted the forms of the single-line fields (the textareas only took a new line), and none navigated.
  // The search form's Enter is the search's own (it runs the first result), so no submit reaches the document.
  assert.deepEqual(await app.page(() => window.__e2eSubmitted), [
    "settingsForm",
    "promptForm",
  ]);
  // The settings field got its change event with the Enter, so its binding applies the value.
  assert.ok((await app.page(() => window.__e2eChanges)).includes("polling-interval"));
  assert.equal(await app.page(() => document.getElementById("polling-interval").value), "1500");
});

// The engine's own bubbles ("Fill out this field") speak English whatever the
// page's language; the dialogs tell a field's problem themselves.
test("in Spanish and Portuguese an empty dialog field is told in that language under the field", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  const cases = [
    ["es", "Escribe algo para guardarlo como nota.", "La descripción es obligatoria."],
    ["pt", "Escreva algo para guardar como nota.", "A descrição é obrigatória."],
  ];
  for (const [language, noteText, promptText] of cases) {
    await app.page((lang) => {
      const select = document.getElementById("language");
      select.value = lang;
      select.dispatchEvent(new Event("change"));
      return true;
    }, language);
    await waitFor(`the page in ${language}`, () => app.page((lang) => document.documentElement.lang === lang, language));
    const shown = await app.page(() => {
      const told = (id) => {
        const message = document.getElementById(`${id}-message`);
        return message === null || message.hidden ? null : message.textContent;
      };
      document.getElementById("titlebar-notes").click();
      document.querySelector("#notes-content .add-note-btn").click();
      document.getElementById("note-submit-btn").click();
      const note = told("note-content");
      document.getElementById("note-modal").close();
      document.getElementById("prompt-modal").showModal();
      document.getElementById("prompt-save-btn").click();
      const prompt = told("prompt-description");
      document.getElementById("prompt-modal").close();
      return { note, prompt };
    });
    assert.deepEqual(shown, { note: noteText, prompt: promptText });
  }
});

// Typed on the X server into the real number field: too small, too large and
// letters are all refused by one rule the field says in words.
test("the polling field refuses 100, 99999 and letters alike, and says its rule", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchApp();
  t.after(() => app.close());
  await app.waitForInteractive(TIMEOUT);
  const win = await app.mainWindow();
  for (const typed of ["100", "99999", "abc"]) {
    await xdotool("windowactivate", "--sync", win.id).catch(() => {});
    await waitFor("the polling field to take the focus", () => app.page(FIELDS[1].show), { timeout: TIMEOUT });
    await xdotool("type", "--delay", "20", typed);
    await xdotool("key", "Return");
    const shown = await waitFor(`${typed}: the field's answer`, async () => {
      const state = await app.page(() => {
        const message = document.getElementById("polling-interval-message");
        return { value: document.getElementById("polling-interval").value, message: message.hidden ? null : message.textContent };
      });
      return state.message === null ? null : state;
    });
    assert.deepEqual(shown, { value: "2000", message: "Enter a whole number of milliseconds from 500 to 50000." }, typed);
  }
  assert.equal(await app.page(() => document.getElementById("polling-interval").value), "2000");
});
