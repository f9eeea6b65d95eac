import { beforeAll, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { getCurrentLanguage, initDomTranslations, setCurrentLanguage } from "../../../i18n/index";
import { createDesktopHostFactory } from "../../../app/desktop-host-factory";
import { errorResult, okResult, type HostRequest } from "../../../shell/host/host-contract";
import { connectHost } from "../../../shell/host/host-connection";
import { bindRuntimeHost, HostCapabilityRequestError } from "../../../shell/host/host-runtime";
import { appShellMarkup } from "../../../app/app-shell";
import { mountShell } from "../../../shell/page/shell-mount";
import { defaultSettings, POLLING_LIMITS, settingsStore } from "../../../stores/settings-store";
import { FakeHost, flushMicrotasks } from "../../support/fake-host";
import { installHostChannel, removeHostChannel } from "../../support/host-channel";
import { expectShownFromTables } from "../../support/shown-texts";

vi.mock("../../../sync/auth-service", async () => {
  const state = await import("../../../sync/account-state");
  return {
    AuthService: {
      signOut: vi.fn(async () => ({ error: null })),
      getCachedAuthState: state.getCachedAuthState,
      captureAccountLease: state.captureAccountLease,
    },
  };
});

const { cleanupSettingsSideEffects, initSettingsSideEffects } = await import("../../../views/settings/settings-side-effects");
const view = await import("../../../views/settings/settings-view");
const updater = await import("../../../views/settings/updater-controller");

const host = new FakeHost();
bindRuntimeHost(host);

// The host's preferences; autostartAnswer, when set, is what it reads back whatever was written.
const prefs = { autostart: true as boolean, autostartAnswer: null as boolean | null, failPolling: false };
function preferenceHost(request: HostRequest) {
  if (request.type === "preference.read" && request.name === "autostart") {
    return okResult(prefs.autostartAnswer ?? prefs.autostart);
  }
  if (request.type === "preference.write") {
    if (request.name === "pollingInterval" && prefs.failPolling) return errorResult("internal", "polling refused");
    if (request.name === "autostart") prefs.autostart = request.value as boolean;
    return okResult(undefined);
  }
  if (request.type === "app.info") return okResult({ version: "1.2.3", platform: "linux", deviceName: "test" });
  return undefined;
}
host.override = preferenceHost;

const el = <T extends HTMLElement = HTMLInputElement>(id: string) => document.getElementById(id) as T;
const writes = (name: string) =>
  host
    .of("preference.write")
    .filter((r) => r.name === name)
    .map((r) => r.value);
const alerts = () => host.of("dialog.alert").map((r) => [r.title, r.message]);
const change = async (id: string, value: string | boolean) => {
  const control = el<HTMLInputElement>(id);
  if (typeof value === "boolean") control.checked = value;
  else control.value = value;
  control.dispatchEvent(new Event("change"));
  await flushMicrotasks();
};

beforeAll(async () => {
  const root = document.createElement("div");
  document.body.append(root);
  expect((await mountShell(root, host, appShellMarkup)).ok).toBe(true);
  initDomTranslations();
});

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  cleanupSettingsSideEffects();
  view.cleanupSettingsView();
  settingsStore.setState(defaultSettings());
  setCurrentLanguage("en");
  Object.assign(prefs, { autostart: true, autostartAnswer: null, failPolling: false });
  await initSettingsSideEffects();
  await view.initSettingsView();
  host.requests.length = 0;
});

describe("settings form", () => {
  it("shows the store's values and writes each control's change back", async () => {
    settingsStore.setState({ hideOnSelect: false, stayOnTop: false, themePreference: "light", automaticUpdates: false });
    await view.initSettingsView();
    host.requests.length = 0;
    expect([el("hide-on-select").checked, el("stay-on-top").checked, el("automatic-updates").checked]).toEqual([false, false, false]);
    expect(el<HTMLSelectElement>("theme-preference").value).toBe("light");
    expect(el("polling-interval").value).toBe("2000");

    const cases: Array<[string, string | boolean, keyof ReturnType<typeof defaultSettings>, unknown]> = [
      ["automatic-updates", true, "automaticUpdates", true],
      ["hide-on-select", true, "hideOnSelect", true],
      ["auto-paste-on-select", false, "autoPasteOnSelect", false],
      ["stay-on-top", true, "stayOnTop", true],
      ["theme-preference", "dark", "themePreference", "dark"],
      ["transparent-background", true, "transparentBackground", true],
      ["language", "pt", "language", "pt"],
    ];
    for (const [id, value, field, stored] of cases) {
      await change(id, value);
      expect(settingsStore.getState()[field], id).toBe(stored);
    }
    // Written by the form once; the store change that follows is not sent again.
    expect(writes("stayOnTop")).toEqual([true]);
  });

  it("applies theme and transparency to the html element, and keeps the theme where the first paint reads it", async () => {
    installHostChannel();
    onTestFinished(() => removeHostChannel());
    const firstPaintTheme = () => JSON.parse(window.localStorage.getItem("settings-store") ?? "{}").state?.themePreference;
    await change("theme-preference", "dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(firstPaintTheme()).toBe("dark");
    await change("theme-preference", "system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(firstPaintTheme()).toBe("system");
    await change("transparent-background", true);
    expect(document.documentElement.getAttribute("data-transparent")).toBe("");
    await change("transparent-background", false);
    expect(document.documentElement.hasAttribute("data-transparent")).toBe(false);
  });

  it("sends at start-up the stay-on-top value of after the polling round trip", async () => {
    cleanupSettingsSideEffects();
    let answerPolling: () => void = () => undefined;
    host.override = (request) => {
      if (request.type === "preference.write" && request.name === "pollingInterval") {
        return new Promise((resolve) => (answerPolling = () => resolve(okResult(undefined))));
      }
      return preferenceHost(request);
    };
    try {
      settingsStore.setState({ stayOnTop: false });
      host.requests.length = 0;
      const starting = initSettingsSideEffects();
      await flushMicrotasks();
      settingsStore.setState({ stayOnTop: true });
      answerPolling();
      await starting;
      expect(writes("stayOnTop").at(-1)).toBe(true);
    } finally {
      host.override = preferenceHost;
    }
  });

  it("accepts whole polling intervals from 500 to 50000 and sends each once; refuses all else with one rule, in words", async () => {
    const message = el("polling-interval-message");
    const rule = "Enter a whole number of milliseconds from 500 to 50000.";
    for (const refused of ["100", "499", "50001", "99999", "abc", "1e3", "750.5", ""]) {
      await change("polling-interval", refused);
      expect([el("polling-interval").value, message.hidden, message.textContent], refused).toEqual(["2000", false, rule]);
      expect(el("polling-interval").getAttribute("aria-invalid"), refused).toBe("true");
    }
    expect(writes("pollingInterval")).toEqual([]);
    setCurrentLanguage("pt");
    el("language").focus();
    window.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "pt" } }));
    expect(message.textContent).toBe("Digite um número inteiro de milissegundos de 500 a 50000.");
    expect(document.activeElement).toBe(el("language"));
    setCurrentLanguage("en");

    for (const accepted of ["500", "1500", "50000"]) await change("polling-interval", accepted);
    expect(settingsStore.getState().pollingInterval).toBe(50000);
    expect([message.hidden, el("polling-interval").hasAttribute("aria-invalid")]).toEqual([true, false]);
    expect(writes("pollingInterval")).toEqual([500, 1500, 50000]);

    // A change made elsewhere is sent by the side effects.
    settingsStore.getState().setPollingInterval(900);
    expect(writes("pollingInterval")).toEqual([500, 1500, 50000, 900]);
  });

  it("keeps the stored interval and reports a host that refuses it, in the user's language", async () => {
    expect([el("polling-interval").min, el("polling-interval").max]).toEqual([
      String(POLLING_LIMITS.MIN_POLLING_INTERVAL),
      String(POLLING_LIMITS.MAX_POLLING_INTERVAL),
    ]);
    setCurrentLanguage("es");
    prefs.failPolling = true;
    await change("polling-interval", "1500");
    expect(settingsStore.getState().pollingInterval).toBe(2000);
    expect(el("polling-interval").value).toBe("2000");
    expect(el("polling-interval").disabled).toBe(false);
    const [[title, body]] = alerts() as [[string, string]];
    expect(title).toBe("La acción falló");
    expect(body).toMatch(/^Quillory no pudo cambiar este ajuste\. Inténtalo de nuevo\.\n\nDetalles: .*polling refused/);
    expectShownFromTables(body);
  });

  it("says once, in the user's language, that settings are not being saved", async () => {
    // A page of its own: the store tells this once for the page.
    view.cleanupSettingsView();
    vi.resetModules();
    const runtime = await import("../../../shell/host/host-runtime");
    const pageHost = new FakeHost();
    pageHost.override = preferenceHost;
    const release = runtime.bindRuntimeHost(pageHost);
    try {
      const i18n = await import("../../../i18n/index");
      const store = await import("../../../stores/settings-store");
      await expect(store.whenSettingsReady()).resolves.toBe("hydrated");
      const pageView = await import("../../../views/settings/settings-view");
      await pageView.initSettingsView();
      i18n.setCurrentLanguage("pt");
      pageHost.failWrites = "internal";
      store.setThemePreference("dark");
      await vi.waitFor(() => expect(pageHost.of("dialog.alert")).toHaveLength(1));
      store.setStayOnTop(false);
      await new Promise((resolve) => setTimeout(resolve, 20));
      expect(pageHost.of("dialog.alert").map((r) => [r.title, r.message])).toEqual([
        [
          "As configurações não estão sendo salvas",
          "O Quillory não conseguiu salvar suas configurações. As alterações feitas agora podem se perder na próxima vez que o Quillory iniciar.\n\nDetalhes: storage.write failed (internal): disk full",
        ],
      ]);
      pageView.cleanupSettingsView();
    } finally {
      release();
    }
  });

  it("disables and unchecks auto-paste while hide-on-select is off", async () => {
    await change("hide-on-select", false);
    expect([el("auto-paste-on-select").disabled, el("auto-paste-on-select").checked]).toEqual([true, false]);
    expect(settingsStore.getState().autoPasteOnSelect).toBe(false);
    await change("hide-on-select", true);
    expect(el("auto-paste-on-select").disabled).toBe(false);
  });

  it("switches the language once, re-translates the page and relabels the tray", async () => {
    const channel = installHostChannel();
    const desktop = await connectHost(createDesktopHostFactory({ eventTarget: window }), {});
    expect(desktop.ok).toBe(true);
    const events: unknown[] = [];
    const onLanguage = (event: Event) => events.push((event as CustomEvent).detail);
    window.addEventListener("language-changed", onLanguage);
    try {
      await change("language", "es");
      expect(events).toEqual([{ language: "es" }]);
      expect(getCurrentLanguage()).toBe("es");
      expect(document.documentElement.lang).toBe("es");
      expect(document.querySelector('[data-i18n="settings.support"]')?.textContent).toBe("Soporte");
      expect(channel.commands("update_tray_language")).toEqual([{ language: "es" }]);
    } finally {
      window.removeEventListener("language-changed", onLanguage);
      if (desktop.ok) await desktop.value.dispose();
      removeHostChannel();
    }
  });
});

describe("start at login", () => {
  it("saves a change the host confirms, and restores one it does not", async () => {
    await change("autostart", false);
    expect([el("autostart").checked, settingsStore.getState().autostartEnabled]).toEqual([false, false]);

    prefs.autostartAnswer = false;
    await change("autostart", true);
    expect([el("autostart").checked, el("autostart").disabled]).toEqual([false, false]);
    expect(settingsStore.getState().autostartEnabled).toBe(false);
    expect(alerts()).toEqual([["Action failed", "Autostart registration did not match the requested setting"]]);
  });

  it("repairs the registration at start and goes on when it cannot, reporting that once", async () => {
    prefs.autostart = false;
    await view.initSettingsView();
    expect(writes("autostart")).toEqual([true]);
    expect(el("autostart").checked).toBe(true);
    expect(alerts()).toEqual([]);

    prefs.autostartAnswer = false;
    await expect(view.initSettingsView()).resolves.toBeUndefined();
    await view.initSettingsView();
    expect(el("autostart").checked).toBe(false);
    expect(settingsStore.getState().autostartEnabled).toBe(true);
    expect(alerts()).toEqual([["Action failed", "Autostart registration did not match the saved preference"]]);
  });

  it("leaves the box unchecked on a host without start at login", async () => {
    host.override = (request) => (request.type === "preference.read" ? errorResult("unsupported", "no autostart") : preferenceHost(request));
    try {
      await view.initSettingsView();
      expect(el("autostart").checked).toBe(false);
      expect(alerts()).toEqual([]);
    } finally {
      host.override = preferenceHost;
    }
  });
});

describe("footer", () => {
  it("shows the version and opens support and release notes in the page's language", async () => {
    expect(el("app-version-settings").textContent).toBe("v1.2.3");
    el("footer-support-link").click();
    el("footer-version-link").click();
    setCurrentLanguage("es");
    el("footer-support-link").click();
    el("footer-version-link").click();
    await flushMicrotasks();
    expect(host.of("external.open").map((r) => r.url)).toEqual([
      "https://quillory.app/support/",
      "https://quillory.app/releases/v1.2.3/",
      "https://quillory.app/es/support/",
      "https://quillory.app/es/releases/v1.2.3/",
    ]);
  });

  it("shows the install progress, then the ready text, in the current language", async () => {
    updater.resetUpdaterForTests();
    await view.initSettingsView();
    const text = () => el("footer-updater-status").textContent;
    expect(el("footer-updater-group").hidden).toBe(true);

    let finish!: () => void;
    const run = updater.runUpdater({
      isDevelopmentBuild: () => false,
      isAutomaticUpdatesEnabled: () => true,
      getAppVersion: async () => "1.2.3",
      checkForUpdate: async () => ({ version: "1.3.0", downloadAndInstall: () => new Promise<void>((r) => (finish = r)) }),
    });
    await flushMicrotasks();
    expect([el("footer-updater-group").hidden, text()]).toEqual([false, "Updating to v1.3.0..."]);
    finish();
    await run;
    expect(text()).toBe("Update v1.3.0 ready. Restart Quillory to update.");
    setCurrentLanguage("es");
    window.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "es" } }));
    expect(text()).not.toBe("Update v1.3.0 ready. Restart Quillory to update.");
    expect(text()).toContain("1.3.0");
  });
  it("a copy the package manager updates says so and leaves the updates box unavailable; a development build does not", async () => {
    const box = () => el("automatic-updates");
    const description = () => el("automatic-updates-description").textContent;
    for (const [development, managed] of [
      [true, false],
      [false, true],
    ] as const) {
      updater.resetUpdaterForTests();
      await view.initSettingsView();
      await updater.runUpdater({
        isDevelopmentBuild: () => development,
        isAutomaticUpdatesEnabled: () => true,
        getAppVersion: async () => "1.2.3",
        checkForUpdate: async () => {
          throw new HostCapabilityRequestError("update.check", { code: "unsupported", message: "managed by dpkg", retryable: false });
        },
      });
      expect([box().disabled, box().checked], `managed: ${managed}`).toEqual([managed, !managed]);
      expect(description()).toBe(
        managed ? "Updates for this copy of Quillory come from your package manager." : "Download and install updates in the background.",
      );
    }
    // The user's own choice is left as it was, and the text follows the language.
    expect(settingsStore.getState().automaticUpdates).toBe(true);
    setCurrentLanguage("pt");
    window.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "pt" } }));
    expect(description()).toBe("As atualizações desta cópia do Quillory vêm do seu gerenciador de pacotes.");
    expect(el("footer-updater-group").hidden).toBe(true);
  });
});
