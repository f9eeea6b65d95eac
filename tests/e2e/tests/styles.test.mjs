// The stylesheet in the real web view: themes under a light and a dark
// desktop, the pressed button, view switching, the content column's pads and
// clamp, the sorting look, the dock's clipboard state and no looping animation
// once the app waits, with screenshots of the main views and a dialog in both
// themes (kept in the build folder).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import { APP_BINARY, createProfile, launchApp, requireEngine, waitFor } from "../lib/harness.mjs";
import { calibrate, screenPointOf, withXInputState, xdotool } from "../lib/x-input.mjs";

const execFileP = promisify(execFile);
const TIMEOUT = 10000;
const SHOTS = process.env.QUILLORY_SCREENSHOT_DIR ?? join(dirname(dirname(APP_BINARY)), "e2e-screenshots");

const WHITE = "rgb(255, 255, 255)";
const ZINC_900 = "rgb(24, 24, 27)";

// A GTK desktop preferring dark (or not) for the app's own HOME.
function desktopScheme(profile, scheme) {
  const dir = join(profile.home, ".config", "gtk-3.0");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "settings.ini"), `[Settings]\ngtk-application-prefer-dark-theme=${scheme === "dark" ? 1 : 0}\n`);
}

async function launchWith(t, scheme) {
  const profile = createProfile();
  t.after(() => profile.remove());
  desktopScheme(profile, scheme);
  const app = await launchApp({ profile });
  await app.waitForInteractive(TIMEOUT);
  return app;
}

// Waits out every running transition and finite animation, so checks read
// end states; the looping ones (spinners, pulses) never finish.
const settle = (app) =>
  app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    Promise.all(finite.map((a) => a.finished.catch(() => undefined))).then(() => done(true));
  `);

// Looping animations still playing, wherever they are: each one keeps the
// web process painting while the app waits, shown or not.
const loopingAnimations = (app) =>
  app.page(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime === Infinity)
      .map((a) => {
        const target = a.effect?.target;
        return `${a.animationName ?? a.id} on ${target?.id ? `#${target.id}` : `.${[...(target?.classList ?? [])].join(".")}`}`;
      }),
  );

const setTheme = (app, theme) =>
  app.page((value) => {
    if (value === null) document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", value);
  }, theme);

// Resolved colours of tokens, through a probe styled by CSSOM (the policy
// refuses style attributes, not the object model).
const tokenColours = (app) =>
  app.page(() => {
    const probe = document.createElement("div");
    probe.style.setProperty("background-color", "var(--bg-primary)");
    probe.style.setProperty("color", "var(--text-primary)");
    probe.style.setProperty("border", "2px solid var(--color-primary)");
    document.body.append(probe);
    const s = getComputedStyle(probe);
    const out = { bg: s.backgroundColor, text: s.color, outline: s.borderTopColor };
    probe.remove();
    return out;
  });

const styleOf = (app, selector, props) =>
  app.page(
    (sel, names) => {
      const el = document.querySelector(sel);
      if (el === null) return null;
      const s = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n)]));
    },
    selector,
    props,
  );

async function openTab(app, view) {
  await app.driver.findElement(By.css(`#titlebar button[data-view="${view}"]`)).click();
  await app.driver.wait(async () => (await app.page(() => document.getElementById("app").dataset.view)) === view, TIMEOUT);
  await settle(app);
}

async function resizeWindow(app, width, height) {
  const win = await app.mainWindow();
  const size = (w, h) =>
    execFileP("xdotool", ["windowsize", "--sync", win.id, String(w), String(h)], { timeout: 5000 }).catch(() => {});
  await size(width, height);
  // A client-side decorated window's frame is wider than its page: size the window so the page gets the width.
  await sleep(200);
  const frame = width - (await app.page(() => window.innerWidth));
  if (frame > 0) await size(width + frame, height + frame);
  await app.driver.wait(async () => (await app.page(() => window.innerWidth)) === width, TIMEOUT, `the window did not become ${width}px wide`);
}

// WebKit answers a screenshot after the next painted frame, and a web view
// that does not composite paints only what changed: a still page would keep
// the request waiting. An empty pixel laid out while the request waits gives
// that frame and changes nothing in the picture.
const nudgePaint = (app) =>
  app.page(() => {
    const pixel = document.createElement("div");
    pixel.style.setProperty("position", "fixed");
    pixel.style.setProperty("inset", "0 auto auto 0");
    pixel.style.setProperty("width", "1px");
    pixel.style.setProperty("height", "1px");
    document.body.append(pixel);
    requestAnimationFrame(() => requestAnimationFrame(() => pixel.remove()));
  });

async function screenshot(app, name) {
  mkdirSync(SHOTS, { recursive: true });
  let taken = false;
  const shot = app.driver.takeScreenshot().finally(() => (taken = true));
  while (!taken) {
    await Promise.race([shot, sleep(100)]).catch(() => undefined);
    if (!taken) await nudgePaint(app);
  }
  writeFileSync(join(SHOTS, `${name}.png`), Buffer.from(await shot, "base64"));
}

async function openNoteDialog(app) {
  await app.driver.findElement(By.css("#notes-content button.add-note-btn")).click();
  const field = await app.driver.findElement(By.id("note-content"));
  await app.driver.wait(until.elementIsVisible(field), TIMEOUT);
  await settle(app);
  return field;
}

async function addNote(app, text) {
  const field = await openNoteDialog(app);
  await field.sendKeys(text);
  await app.driver.findElement(By.id("note-submit-btn")).click();
  await app.driver.wait(async () => !(await app.page(() => document.getElementById("note-modal").open)), TIMEOUT);
}

const closeDialogs = (app) => app.page(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

// {no attribute, light, dark} on this desktop; the expected theme per row.
async function checkThemeTable(app, desktop) {
  assert.equal(await app.page(() => matchMedia("(prefers-color-scheme: dark)").matches), desktop === "dark", "the desktop's scheme reached the page");
  const seen = {};
  for (const attribute of [null, "light", "dark"]) {
    await setTheme(app, attribute);
    seen[attribute ?? "none"] = await tokenColours(app);
  }
  const light = { bg: WHITE, text: ZINC_900, outline: ZINC_900 };
  assert.deepEqual(seen.light, light);
  assert.notEqual(seen.dark.bg, WHITE);
  assert.notEqual(seen.dark.text, ZINC_900);
  assert.equal(seen.dark.outline, seen.dark.text, "outlines follow the text colour");
  assert.deepEqual(seen.none, desktop === "dark" ? seen.dark : light);
  return seen;
}

test("themes, controls, views, layout, sorting and the dock on a light desktop", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "light");
  const dark = (await checkThemeTable(app, "light")).dark;

  // The start-up overlay fades out to hidden: transitions run to their end in
  // this web view, and the faded overlay leaves nothing to read or click.
  await settle(app);
  assert.deepEqual(await styleOf(app, "#loading-overlay", ["opacity", "visibility", "pointer-events"]), {
    opacity: "0",
    visibility: "hidden",
    "pointer-events": "none",
  });
  // Once started, the app waits without a loop: the faded overlay's pulse holds still.
  assert.deepEqual(await loopingAnimations(app), []);

  // A live switch: the window's own background changes with no reload.
  await setTheme(app, null);
  await app.page(() => (window.__styleSwitchMarker = 1));
  await settle(app);
  const before = await styleOf(app, "#titlebar", ["background-color"]);
  await setTheme(app, "dark");
  await settle(app);
  const after = await styleOf(app, "#titlebar", ["background-color"]);
  assert.notEqual(after["background-color"], before["background-color"]);
  assert.equal(await app.page(() => window.__styleSwitchMarker), 1);
  assert.equal((await styleOf(app, "main", ["border-top-color"]))["border-top-color"], dark.text);
  await setTheme(app, null);

  // The frame: a 2px outline, 8px corners, a transparent document.
  const frame = await styleOf(app, "main", ["border-top-width", "border-top-left-radius"]);
  assert.deepEqual(frame, { "border-top-width": "2px", "border-top-left-radius": "8px" });
  assert.equal((await styleOf(app, "html", ["background-color"]))["background-color"], "rgba(0, 0, 0, 0)");

  // Each view shows its own section and dock only.
  const shown = () =>
    app.page(() =>
      Object.fromEntries(
        ["notes-view", "prompts-view", "settings-view", "quick-add-container", "quick-prompt-container"].map((id) => [
          id,
          getComputedStyle(document.getElementById(id)).display !== "none",
        ]),
      ),
    );
  // The Notes dock shows whenever its controller has not hidden it.
  await app.page(() => (document.getElementById("quick-add-container").hidden = false));
  await openTab(app, "settings");
  assert.deepEqual(await shown(), { "notes-view": false, "prompts-view": false, "settings-view": true, "quick-add-container": false, "quick-prompt-container": false });
  await openTab(app, "prompts");
  assert.deepEqual(await shown(), { "notes-view": false, "prompts-view": true, "settings-view": false, "quick-add-container": false, "quick-prompt-container": true });
  await openTab(app, "notes");
  assert.deepEqual(await shown(), { "notes-view": true, "prompts-view": false, "settings-view": false, "quick-add-container": true, "quick-prompt-container": false });
  await app.page(() => (document.getElementById("quick-add-container").hidden = true));
  assert.equal((await shown())["quick-add-container"], false, "a hidden Notes dock stays hidden");
  await app.page(() => (document.getElementById("quick-add-container").hidden = false));

  // The active tab: white, outlined and shadowed in the text colour.
  const tab = await styleOf(app, "#titlebar-notes", ["background-color", "border-top-color", "box-shadow"]);
  assert.deepEqual(tab, { "background-color": WHITE, "border-top-color": ZINC_900, "box-shadow": `${ZINC_900} 2px 2px 0px 0px` });

  // A pressed primary button moves by the press offset and loses its shadow.
  await openNoteDialog(app);
  const submit = await app.driver.findElement(By.id("note-submit-btn"));
  const rest = await styleOf(app, "#note-submit-btn", ["transform", "box-shadow"]);
  assert.deepEqual(rest, { transform: "none", "box-shadow": `${ZINC_900} 4px 4px 0px 0px` });
  await app.driver.actions({ async: true }).move({ origin: submit }).press().perform();
  await settle(app);
  const pressed = await styleOf(app, "#note-submit-btn", ["transform", "box-shadow"]);
  await app.driver.actions({ async: true }).release().perform();
  assert.deepEqual(pressed, { transform: "matrix(1, 0, 0, 1, 2, 2)", "box-shadow": `${ZINC_900} 0px 0px 0px 0px` });
  await closeDialogs(app);

  await addNote(app, "A first Note, short.");
  const LONG_NOTE = "A second Note with a longer text that wraps over more than one line in the list, as Notes often do.";
  await addNote(app, LONG_NOTE);

  // A long Note is clamped to two lines and still reads as shown text.
  const clamp = await app.page(() => {
    const [short, long] = [...document.querySelectorAll("#notes-content .note-entry .clamp-2-lines")];
    return { lines: Math.round(long.getBoundingClientRect().height / short.getBoundingClientRect().height), cut: long.scrollHeight > long.clientHeight };
  });
  assert.deepEqual(clamp, { lines: 2, cut: true });
  const entryTexts = await Promise.all((await app.driver.findElements(By.css("#notes-content .note-entry"))).map((e) => e.getText()));
  assert.ok(entryTexts.includes(LONG_NOTE), `WebDriver reads the clamped Note: ${JSON.stringify(entryTexts)}`);

  // Pads change at 700px; the column is clamped to 860px.
  await resizeWindow(app, 699, 640);
  assert.deepEqual(await styleOf(app, ".app-inner", ["padding-left", "padding-right"]), { "padding-left": "42px", "padding-right": "52px" });
  await resizeWindow(app, 700, 640);
  assert.deepEqual(await styleOf(app, ".app-inner", ["padding-left", "padding-right"]), { "padding-left": "48px", "padding-right": "48px" });
  await resizeWindow(app, 1200, 720);
  assert.equal(await app.page(() => document.querySelector(".app-inner").getBoundingClientRect().width), 860);
  // The column does not go below 370px while its area is wider than that.
  const narrow = await app.page(() => {
    const main = document.querySelector("main");
    main.style.setProperty("width", "400px");
    const width = document.querySelector(".app-inner").getBoundingClientRect().width;
    main.style.removeProperty("width");
    return width;
  });
  assert.equal(narrow, 370);
  await resizeWindow(app, 800, 640);

  // Sorting: everything but the sorted list dims, and blurs.
  await app.page(() => {
    document.getElementById("app").classList.add("is-sorting");
    document.querySelector("#notes-content .entries-list, #notes-content [role=list]").classList.add("sortable-list", "is-sorting");
  });
  await settle(app);
  assert.deepEqual(await styleOf(app, "#notes-content .list-title-row", ["opacity", "filter"]), { opacity: "0.45", filter: "blur(2px)" });
  assert.deepEqual(await styleOf(app, "#quick-add-container", ["opacity", "filter"]), { opacity: "0.72", filter: "brightness(0.72) blur(2px)" });
  assert.deepEqual(await styleOf(app, "#notes-content .is-sorting", ["opacity", "filter"]), { opacity: "1", filter: "none" });
  await screenshot(app, "notes-sorting-light");
  await app.page(() => document.querySelectorAll(".is-sorting").forEach((el) => el.classList.remove("is-sorting")));

  // The dock turns amber with the orange border while it holds the clipboard.
  await app.page(() => document.getElementById("quick-add-container").classList.add("is-on-clipboard"));
  await settle(app);
  // The amber tint lies over the dock's own opaque colour.
  assert.deepEqual(await styleOf(app, "#quick-add-container", ["background-color", "background-image", "border-top-color"]), {
    "background-color": WHITE,
    "background-image": "linear-gradient(rgb(254, 243, 199), rgb(254, 243, 199))",
    "border-top-color": "rgb(192, 74, 0)",
  });

  // Screenshots of the views and a dialog, light then dark.
  for (const theme of ["light", "dark"]) {
    await setTheme(app, theme);
    await openTab(app, "notes");
    await settle(app);
    await screenshot(app, `notes-${theme}`);
    await openTab(app, "prompts");
    await settle(app);
    await screenshot(app, `smart-paste-${theme}`);
    await openTab(app, "settings");
    await settle(app);
    await screenshot(app, `settings-${theme}`);
    await openTab(app, "notes");
    await openNoteDialog(app);
    await screenshot(app, `note-dialog-${theme}`);
    await closeDialogs(app);
  }
  await settle(app);
  assert.deepEqual(await loopingAnimations(app), []);
});

// Custom properties the root element carries. WebKitGTK restyles the root
// each time a dialog opens modally and keeps memory for every rebuild of
// the custom properties declared there: the tokens belong to body.
const rootCustomProperties = (app) =>
  app.page(() => {
    const style = getComputedStyle(document.documentElement);
    const named = ["--bg-primary", "--text-primary", "--color-primary", "--font-family", "--content-max-width"];
    return [...new Set([...style].filter((name) => name.startsWith("--")).concat(named.filter((name) => style.getPropertyValue(name) !== "")))];
  });

test("the theme table on a dark desktop", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "dark");
  await checkThemeTable(app, "dark");
  for (const theme of [null, "light", "dark"]) {
    await setTheme(app, theme);
    assert.deepEqual(await rootCustomProperties(app), [], `custom properties on the root with the theme ${theme}`);
  }
  await setTheme(app, null);
  await settle(app);
  await screenshot(app, "smart-paste-dark-desktop");
});

test("light chosen on a dark desktop is the theme of the next start's first paint", async (t) => {
  if (!requireEngine(t)) return;
  const profile = createProfile();
  t.after(() => profile.remove());
  desktopScheme(profile, "dark");
  const first = await launchApp({ profile, statusArea: true });
  await first.waitForInteractive(TIMEOUT);
  await first.page(() => {
    const select = document.getElementById("theme-preference");
    select.value = "light";
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  assert.equal(await first.page(() => document.documentElement.getAttribute("data-theme")), "light");
  await first.clickTrayItem("Quit");
  assert.equal(await first.waitForExit(TIMEOUT), 0, first.output());
  await first.close();

  const second = await launchApp({ profile });
  await second.waitForInteractive(TIMEOUT);
  // The document's own early script, run again as it ran before the first paint.
  const early = await second.page(() => {
    const root = document.documentElement;
    const applied = root.getAttribute("data-theme");
    root.removeAttribute("data-theme");
    const script = [...document.querySelectorAll("head script:not([src])")].find((s) => s.textContent.includes("earlyThemeBootstrap"));
    // A copy of the same text: the page's policy admits that script by its hash.
    const copy = document.createElement("script");
    copy.textContent = script.textContent;
    document.head.append(copy);
    copy.remove();
    const painted = root.getAttribute("data-theme");
    if (applied === null) root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", applied);
    return { painted, dark: matchMedia("(prefers-color-scheme: dark)").matches };
  });
  assert.deepEqual(early, { painted: "light", dark: true });
});

// A computed colour is see-through when it carries an alpha below 1.
const seeThrough = (colour) => /rgba\([^)]*,\s*0?\.\d+\)|\/\s*0?\.\d+\s*\)/.test(colour);

test("the dark theme keeps the clipboard dock opaque", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "dark");
  for (const theme of [null, "dark"]) {
    await setTheme(app, theme);
    await openTab(app, "notes");
    await app.page(() => {
      const dock = document.getElementById("quick-add-container");
      dock.hidden = false;
      dock.classList.add("is-on-clipboard");
    });
    await settle(app);
    const { "background-color": colour } = await styleOf(app, "#quick-add-container", ["background-color"]);
    assert.equal(seeThrough(colour), false, `the dock's background ${colour} with data-theme ${theme}`);
  }
});

test("a narrow list column tightens the search box and the add button", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "light");
  // A title row inside a container of each width, styled by the page's own sheet.
  const margins = await app.page(() =>
    [400, 800].map((width) => {
      const box = document.createElement("div");
      box.style.setProperty("container-type", "inline-size");
      box.style.setProperty("width", `${width}px`);
      const row = document.createElement("div");
      row.className = "list-title-row";
      const search = document.createElement("div");
      search.className = "title-search-control";
      const add = document.createElement("button");
      add.className = "add-note-btn";
      row.append(search, add);
      box.append(row);
      document.body.append(box);
      const found = { search: getComputedStyle(search).marginInlineStart, add: getComputedStyle(add).marginInlineEnd };
      box.remove();
      return found;
    }),
  );
  const [narrow, wide] = margins;
  assert.notEqual(narrow.search, wide.search, "the search box's margin");
  assert.notEqual(narrow.add, wide.add, "the add button's margin");
  assert.ok(Math.abs(parseFloat(narrow.search)) < Math.abs(parseFloat(wide.search)), JSON.stringify(margins));
});

test("hovering the Google sign-in button keeps its white border in the dark theme chosen on a light desktop", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "light");
  await openTab(app, "settings");
  await app.page(() => document.getElementById("cloud-sync-login-btn").click());
  const button = '#account-modal-content [data-auth-element="google-button"]';
  await waitFor("the Google button", () => app.page((sel) => document.querySelector(sel) !== null, button), { timeout: TIMEOUT });
  const offset = await calibrate(app);
  for (const theme of ["dark"]) {
    await setTheme(app, theme);
    const at = await screenPointOf(app, offset, button);
    await xdotool("mousemove", at.x + 3, at.y + 2, "sleep", 0.05, "mousemove", at.x, at.y);
    await waitFor("the hover", () => app.page((sel) => document.querySelector(sel).matches(":hover"), button), { timeout: TIMEOUT });
    await settle(app);
    const { "border-top-color": border } = await styleOf(app, button, ["border-top-color"]);
    assert.equal(border, WHITE, `the hovered border with data-theme ${theme}`);
    await xdotool("mousemove", 1, 1);
  }
});

test("the signed-in e-mail breaks only where the address cannot fit on a line of its own", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "light");
  await openTab(app, "settings");
  await app.page(() => {
    const select = document.getElementById("language");
    select.value = "es";
    select.dispatchEvent(new Event("change"));
  });
  await app.driver.wait(async () => (await app.page(() => document.documentElement.lang)) === "es", TIMEOUT);
  // The summary as a signed-in account shows it, at the window's own width and in a narrow column.
  const lines = (address, width) =>
    app.page(
      (text, columnWidth) => {
        const group = document.getElementById("sign-out-group");
        group.hidden = false;
        group.style.setProperty("width", columnWidth === null ? "" : `${columnWidth}px`);
        const email = document.getElementById("settings-account-email");
        email.textContent = text;
        const range = document.createRange();
        range.selectNodeContents(email);
        const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
        const header = email.parentElement;
        return { lines: tops.size, overflows: header.scrollWidth > header.clientWidth + 1 };
      },
      address,
      width,
    );
  assert.deepEqual(await lines("you@quillory.local", null), { lines: 1, overflows: false }, "a short address at the window's width");
  assert.deepEqual(await lines("you@quillory.local", 240), { lines: 1, overflows: false }, "a short address in a narrow column");
  const long = await lines("someone.with.a.really.long.name@subdomain.quillory.example.org", 240);
  assert.ok(long.lines > 1 && !long.overflows, `an address wider than the column still fits it: ${JSON.stringify(long)}`);
});

// The native tooltip is a window of its own, mapped while it shows.
async function tooltipShown() {
  const { stdout } = await execFileP("xwininfo", ["-root", "-children", "-int"], { timeout: 5000 });
  const ids = [...stdout.matchAll(/^\s+(\d+) /gm)].map((match) => match[1]);
  for (const id of ids) {
    const type = await execFileP("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"], { timeout: 5000 }).catch(() => ({ stdout: "" }));
    if (!type.stdout.includes("_NET_WM_WINDOW_TYPE_TOOLTIP")) continue;
    const info = await execFileP("xwininfo", ["-id", id], { timeout: 5000 }).catch(() => ({ stdout: "" }));
    if (info.stdout.includes("IsViewable")) return true;
  }
  return false;
}

test("no entry tooltip stays over the sign-in dialog or an entry's actions menu", async (t) => {
  if (!requireEngine(t)) return;
  const app = await launchWith(t, "light");
  const entry = ".prompt-entry";
  await waitFor("a Smart Paste entry", () => app.page((sel) => document.querySelector(sel) !== null, entry), { timeout: TIMEOUT });
  await settle(app);
  const offset = await calibrate(app);
  const hoverUntilTooltip = async (over = entry) => {
    const at = await screenPointOf(app, offset, over);
    await xdotool("mousemove", at.x + 3, at.y + 2, "sleep", 0.05, "mousemove", at.x, at.y);
    // The tooltip comes once the pointer rests after a movement over the entry.
    let step = 1;
    await waitFor(
      "the entry's tooltip",
      async () => {
        step = -step;
        await xdotool("mousemove_relative", "--", step, 0, "sleep", 0.8);
        return tooltipShown();
      },
      { timeout: TIMEOUT, interval: 0 },
    );
    return at;
  };

  // Signed out, a click on a Smart Paste opens the sign-in dialog.
  await hoverUntilTooltip();
  await xdotool("click", 1);
  await waitFor("the sign-in dialog", () => app.page(() => document.getElementById("account-modal").open), { timeout: TIMEOUT }).catch(
    withXInputState,
  );
  await sleep(1500);
  assert.equal(await tooltipShown(), false, "a tooltip over the sign-in dialog");
  await app.page(() => document.getElementById("account-modal").close());

  // Its actions menu, opened without a click (as the menu key does) under the resting pointer.
  await sleep(300);
  await hoverUntilTooltip();
  await app.page((sel) => document.querySelector(sel).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })), entry);
  await waitFor("the actions menu", () => app.page(() => document.getElementById("entry-actions-modal").open), { timeout: TIMEOUT });
  await sleep(1500);
  assert.equal(await tooltipShown(), false, "a tooltip over the actions menu");
  await app.page(() => document.getElementById("entry-actions-modal").close());

  // A Notes list too short to scroll, with 1 Note and with 4.
  await app.page(() => document.getElementById("titlebar-notes").click());
  for (const count of [1, 4]) {
    const listed = () => app.page(() => document.querySelectorAll("#notes-content .note-entry").length);
    for (let have = await listed(); have < count; have += 1) {
      await app.page((text) => {
        document.querySelector("#notes-content .add-note-btn").click();
        document.getElementById("note-content").value = text;
        document.getElementById("note-submit-btn").click();
        return true;
      }, `note ${have + 1}`);
      // Listed before its save ends; the dialog closes once it has.
      await waitFor(
        `${have + 1} Notes listed and saved`,
        async () => (await listed()) === have + 1 && !(await app.page(() => document.getElementById("note-modal").open)),
        { timeout: TIMEOUT },
      );
    }
    const short = await app.page(() => {
      const area = document.querySelector(".app-scroll");
      return area.scrollHeight <= area.clientHeight;
    });
    assert.ok(short, `${count} Notes: the list is too short to scroll`);
    await sleep(300);
    await hoverUntilTooltip("#notes-content .note-entry");
    await app.page(() =>
      document.querySelector("#notes-content .note-entry").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
    );
    await waitFor("the Note's actions menu", () => app.page(() => document.getElementById("entry-actions-modal").open), { timeout: TIMEOUT });
    await sleep(1500);
    assert.equal(await tooltipShown(), false, `${count} Notes: a tooltip over the actions menu`);
    await app.page(() => document.getElementById("entry-actions-modal").close());
  }
});
