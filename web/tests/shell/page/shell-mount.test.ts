import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { errorResult, okResult, type HostPresentationProfile, type HostResult } from "../../../shell/host/host-contract";
import type { QuilloryHost } from "../../../shell/host/host-connection";
import { appShellMarkup } from "../../../app/app-shell";
import { mountShell, type MountedShell } from "../../../shell/page/shell-mount";

function fakeHost(windowControls: HostPresentationProfile["windowControls"] = "shown") {
  const answers: Array<() => HostResult<undefined>> = [];
  const host = {
    profile: { windowControls },
    request: vi.fn(async () => okResult(undefined)),
    dispose: vi.fn(async () => {
      await Promise.resolve();
      return (answers.shift() ?? (() => okResult(undefined)))();
    }),
  };
  return { host: host as QuilloryHost & typeof host, failNextDispose: (r: HostResult<undefined>) => answers.push(() => r) };
}

function newRoot(): HTMLElement {
  const root = document.createElement("div");
  root.id = "quillory-root";
  document.body.replaceChildren(root);
  return root;
}

async function mounted(root: HTMLElement, host: QuilloryHost): Promise<MountedShell> {
  const result = await mountShell(root, host, appShellMarkup);
  if (!result.ok) throw new Error(result.error.message);
  return result.value;
}

const SHELL_IDS = [
  "loading-overlay",
  "titlebar",
  "titlebar-close",
  "titlebar-minimize",
  "titlebar-maximize",
  "titlebar-prompts",
  "titlebar-notes",
  "titlebar-settings",
  "app",
  "search-results-announcement",
  "notes-view",
  "content-container",
  "notes-content",
  "prompts-view",
  "prompts-content",
  "settings-view",
  "settingsForm",
  "language",
  "theme-preference",
  "transparent-background",
  "hide-on-select",
  "auto-paste-on-select",
  "auto-paste-description",
  "polling-interval",
  "autostart",
  "automatic-updates",
  "stay-on-top",
  "sign-in-group",
  "cloud-sync-login-btn",
  "sign-out-group",
  "settings-account-email",
  "settings-logout-btn",
  "settings-account-member-since",
  "footer-version-link",
  "app-version-settings",
  "footer-support-link",
  "footer-updater-group",
  "footer-updater-status",
  "quick-prompt-container",
  "quick-prompt-preview",
  "quick-prompt-preview-content",
  "quick-prompt-form",
  "quick-prompt-input",
  "quick-prompt-submit",
  "quick-add-container",
  "quick-add-preview",
  "quick-add-preview-content",
  "quick-add-status",
  "quick-add-form",
  "quick-add-submit",
  "quick-add-submit-label",
  "account-modal",
  "account-modal-title",
  "account-modal-title-text",
  "account-close-btn",
  "account-modal-content",
  "auth-unlock-template",
  "entry-actions-modal",
  "entry-actions-modal-title",
  "entry-actions-modal-content",
  "note-modal",
  "note-modal-title",
  "note-modal-description",
  "note-modal-close-btn",
  "note-form",
  "note-content",
  "note-submit-btn",
  "note-id",
  "prompt-modal",
  "prompt-modal-title",
  "prompt-modal-description",
  "prompt-modal-close-btn",
  "promptForm",
  "prompt-id",
  "prompt-description",
  "prompt-content",
  "prompt-save-btn",
];

afterEach(() => {
  document.body.className = "";
  document.body.replaceChildren();
});

describe("mountShell", () => {
  it("renders every shell element exactly once", async () => {
    const root = newRoot();
    await mounted(root, fakeHost().host);
    for (const id of SHELL_IDS) expect(document.querySelectorAll(`[id="${id}"]`).length, id).toBe(1);
    expect(document.getElementById("app")?.dataset.view).toBe("prompts");
    expect((document.getElementById("quick-prompt-submit") as HTMLButtonElement).disabled).toBe(true);
    expect((document.getElementById("quick-add-submit") as HTMLButtonElement).disabled).toBe(true);
    expect(root.dataset.quillorySharedShell).toBe("true");
    expect(document.querySelectorAll("[data-window-action]")).toHaveLength(3);
    expect([...document.querySelectorAll(".titlebar-tab")].map((tab) => (tab as HTMLElement).dataset.view)).toEqual(["prompts", "notes"]);
    for (const control of document.querySelectorAll("#settingsForm input, #settingsForm select")) {
      expect(control.getAttribute("name"), control.id).toBe(control.id);
    }
    const template = document.getElementById("auth-unlock-template") as HTMLTemplateElement;
    const panel = template.content.querySelectorAll("[data-auth-element]");
    expect([...panel].map((el) => el.getAttribute("data-auth-element"))).toEqual(["text", "oauth-buttons", "google-button", "apple-button"]);
    expect(document.querySelector("[style]")).toBeNull();
    expect(document.body.classList.contains("window-controls-hidden")).toBe(false);
  });

  it("disables and hides the window controls, keeping their space, under hidden-reserve-space", async () => {
    await mounted(newRoot(), fakeHost("hidden-reserve-space").host);
    expect(document.body.classList.contains("window-controls-hidden")).toBe(true);
    expect(document.querySelector(".titlebar-window-controls")?.getAttribute("aria-hidden")).toBe("true");
    for (const button of document.querySelectorAll<HTMLButtonElement>("[data-window-action]")) expect(button.disabled).toBe(true);
  });

  it("refuses a second mount into the same root, disposing the second host and keeping the first shell", async () => {
    const root = newRoot();
    const first = fakeHost();
    await mounted(root, first.host);
    const app = document.getElementById("app");
    const second = fakeHost();
    const result = await mountShell(root, second.host, appShellMarkup);
    expect(result).toEqual(errorResult("conflict", "Quillory is already mounted in this root."));
    expect(second.host.dispose).toHaveBeenCalledTimes(1);
    expect(first.host.dispose).not.toHaveBeenCalled();
    expect(document.getElementById("app")).toBe(app);
  });

  it("shares one host disposal between concurrent disposes, then answers already unmounted", async () => {
    const root = newRoot();
    const { host } = fakeHost();
    const shell = await mounted(root, host);
    const [a, b] = await Promise.all([shell.dispose(), shell.dispose()]);
    expect(a).toEqual(okResult(undefined));
    expect(b).toBe(a);
    expect(host.dispose).toHaveBeenCalledTimes(1);
    expect(root.childElementCount).toBe(0);
    expect(root.hasAttribute("data-quillory-shared-shell")).toBe(false);
    expect(await shell.dispose()).toEqual(errorResult("disposed", "Quillory is already unmounted."));
    // The root can take a shell again.
    await mounted(root, fakeHost().host);
  });

  it("stays mounted and retryable when the host's disposal fails", async () => {
    const root = newRoot();
    const { host, failNextDispose } = fakeHost();
    const shell = await mounted(root, host);
    const failure = errorResult("internal", "Desktop storage flush failed: disk full", true);
    failNextDispose(failure);
    expect(await shell.dispose()).toEqual(failure);
    expect(document.getElementById("app")).not.toBeNull();
    expect(await shell.dispose()).toEqual(okResult(undefined));
    expect(host.dispose).toHaveBeenCalledTimes(2);
  });
});

describe("early theme script", () => {
  const html = readFileSync(resolve(__dirname, "../../../index.html"), "utf8");
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1] ?? "";

  function run(stored: string | null, prefersDark: boolean) {
    localStorage.clear();
    if (stored !== null) localStorage.setItem("settings-store", stored);
    document.documentElement.removeAttribute("data-theme");
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: prefersDark && query === "(prefers-color-scheme: dark)" }) as MediaQueryList,
    );
    new Function(script)();
    return document.documentElement.getAttribute("data-theme");
  }

  it.each<[string | null, boolean, string | null]>([
    ['{"state":{"themePreference":"light"},"version":0}', true, "light"],
    ['{"state":{"themePreference":"dark"},"version":0}', false, "dark"],
    ['{"state":{"themePreference":"system"},"version":0}', true, "dark"],
    ['{"state":{"themePreference":"system"},"version":0}', false, null],
    ['{"state":{"themePreference":"sepia"},"version":0}', true, "dark"],
    [null, false, null],
  ])("stored %s on a dark system %s gives %s", (stored, dark, theme) => {
    expect(run(stored, dark)).toBe(theme);
  });

  it("warns about malformed JSON and sets nothing", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(run("{not json", true)).toBeNull();
    expect(warn).toHaveBeenCalledWith("Early theme bootstrap failed:", expect.any(SyntaxError));
  });

  it("is the document's only inline script and leaves a body holding only the root", () => {
    expect(html.match(/<script>/g)).toHaveLength(1);
    expect(/<body>\s*<div id="quillory-root"><\/div>\s*<\/body>/.test(html)).toBe(true);
  });
});
