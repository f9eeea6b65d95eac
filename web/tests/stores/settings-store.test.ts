import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorResult, okResult, type HostRequest, type HostResult } from "../../shell/host/host-contract";
import { createSettingsStore, type SettingsActions, type SettingsValues } from "../../stores/settings-store";
import { FakeHost } from "../support/fake-host";

function memoryStore(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  const writes: string[] = [];
  const text = {
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => {
      writes.push(key);
      values.set(key, value);
    },
    removeItem: (key: string) => void values.delete(key),
  };
  return { values, writes, storage: text };
}

async function hydratedStore(initial: Record<string, string> = {}) {
  const memory = memoryStore(initial);
  const { store } = createSettingsStore(memory.storage);
  await vi.waitFor(() => expect(store.persist.hasHydrated()).toBe(true));
  return { ...memory, store };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

describe("a save of the file that fails after the write was accepted", () => {
  it("tells once that settings are not saved, with the save's error, and only when settings were among its keys", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const memory = memoryStore();
    let fail: (error: unknown, keys: ReadonlySet<string>) => void = () => undefined;
    const { store, watchNotSaved } = createSettingsStore(memory.storage, "settings-store", undefined, (listener) => {
      fail = listener;
      return () => undefined;
    });
    await vi.waitFor(() => expect(store.persist.hasHydrated()).toBe(true));
    const told = vi.fn();
    watchNotSaved(told);
    fail(new Error("no space"), new Set(["quillory.sync.device-id"]));
    expect(told).not.toHaveBeenCalled();
    const full = new Error("No space left on device");
    fail(full, new Set(["quillory.sync.device-id", "settings-store"]));
    fail(new Error("again"), new Set(["settings-store"]));
    expect(told.mock.calls).toEqual([["write-failed", full]]);
  });
});

describe("settings setters", () => {
  it.each<[keyof SettingsActions, unknown, keyof SettingsValues, unknown]>([
    ["setPollingInterval", 100, "pollingInterval", 500],
    ["setPollingInterval", 60000, "pollingInterval", 50000],
    ["setPollingInterval", 1234.5, "pollingInterval", 1234.5],
    ["setPollingInterval", "x", "pollingInterval", 2000],
    ["setPollingInterval", Number.NaN, "pollingInterval", 2000],
    ["setThemePreference", "blue", "themePreference", "system"],
    ["setThemePreference", "dark", "themePreference", "dark"],
    ["setLanguage", "pt", "language", "pt"],
  ])("%s(%s) stores %s = %s", async (setter, input, field, stored) => {
    const { store } = await hydratedStore();
    (store.getState()[setter] as (value: unknown) => void)(input);
    expect(store.getState()[field]).toBe(stored);
  });

  it("turning hide-on-select off also turns auto-paste off, and not back on", async () => {
    const { store } = await hydratedStore();
    store.getState().setHideOnSelect(false);
    expect(store.getState()).toMatchObject({ hideOnSelect: false, autoPasteOnSelect: false });
    store.getState().setHideOnSelect(true);
    expect(store.getState()).toMatchObject({ hideOnSelect: true, autoPasteOnSelect: false });
  });

  it("hydrates stored members as stored, ignoring anything but the settings", async () => {
    const { store, writes } = await hydratedStore({
      "settings-store": JSON.stringify({ state: { pollingInterval: 100, setStayOnTop: "x", stayOnTop: false }, version: 0 }),
    });
    expect(store.getState().pollingInterval).toBe(100);
    expect(store.getState().stayOnTop).toBe(false);
    expect(typeof store.getState().setStayOnTop).toBe("function");
    expect(writes).toEqual([]);
  });
});

describe("shared settings envelope fixture", () => {
  interface Case {
    name: string;
    writtenByPage?: Partial<SettingsValues>;
    storeFile?: unknown;
    storeFileText?: string;
    expect: { stayOnTop: boolean; stayOnTopRestored: boolean; language: string; languageRestored: boolean; restoredLanguageText: string | null };
  }
  const fixture = JSON.parse(readFileSync(resolve(__dirname, "../../../tests/fixtures/settings-envelopes.json"), "utf8")) as { cases: Case[] };

  const SETTERS: Record<keyof SettingsValues, keyof SettingsActions> = {
    pollingInterval: "setPollingInterval",
    hideOnSelect: "setHideOnSelect",
    autoPasteOnSelect: "setAutoPasteOnSelect",
    stayOnTop: "setStayOnTop",
    themePreference: "setThemePreference",
    language: "setLanguage",
    transparentBackground: "setTransparentBackground",
    autostartEnabled: "setAutostartEnabled",
    automaticUpdates: "setAutomaticUpdates",
  };

  it.each(fixture.cases.filter((c) => c.writtenByPage !== undefined).map((c) => [c.name, c] as const))(
    "the page writes exactly the stored text: %s",
    async (_name, testCase) => {
      const { store, values } = await hydratedStore();
      for (const [field, value] of Object.entries(testCase.writtenByPage ?? {})) {
        (store.getState()[SETTERS[field as keyof SettingsValues]] as (v: unknown) => void)(value);
      }
      await vi.waitFor(() => expect(values.get("settings-store")).toBe((testCase.storeFile as Record<string, string>)["settings-store"]));
    },
  );

  // The start-up read's rules, to keep the table honest for both suites.
  function startupRead(text: string) {
    const result = {
      stayOnTop: true,
      stayOnTopRestored: false,
      language: "en",
      languageRestored: false,
      restoredLanguageText: null as string | null,
    };
    let file: unknown;
    try {
      file = JSON.parse(text);
    } catch {
      return result;
    }
    if (file === null || typeof file !== "object" || Array.isArray(file)) return result;
    const members = file as Record<string, unknown>;
    const inner = typeof members["settings-store"] === "string" ? members["settings-store"] : members["dev-settings-store"];
    if (typeof inner !== "string") return result;
    let envelope: unknown;
    try {
      envelope = JSON.parse(inner);
    } catch {
      return result;
    }
    const state = (envelope as { state?: unknown } | null)?.state;
    if (state === null || typeof state !== "object" || Array.isArray(state)) return result;
    const { stayOnTop, language } = state as Record<string, unknown>;
    if (typeof stayOnTop === "boolean") Object.assign(result, { stayOnTop, stayOnTopRestored: true });
    if (typeof language === "string") {
      Object.assign(result, {
        language: ["es", "pt"].includes(language) ? language : "en",
        languageRestored: true,
        restoredLanguageText: language,
      });
    }
    return result;
  }

  it.each(fixture.cases.map((c) => [c.name, c] as const))("start-up conclusion: %s", (_name, testCase) => {
    const text = testCase.storeFileText ?? JSON.stringify(testCase.storeFile);
    expect(startupRead(text)).toEqual(testCase.expect);
  });
});

describe("the page's settings store", () => {
  let requests: HostRequest[] = [];
  let release: () => void = () => undefined;

  // The store module is loaded fresh per test, with the runtime it binds to.
  async function bindHost(answer: (request: HostRequest) => HostResult<unknown>) {
    vi.resetModules();
    const { bindRuntimeHost } = await import("../../shell/host/host-runtime");
    const host = new FakeHost();
    host.override = (request) => answer(request);
    requests = host.requests;
    release = bindRuntimeHost(host);
  }

  afterEach(() => {
    release();
  });

  it("after a failed read signals the failure, keeps the defaults and never writes over what it could not read", async () => {
    await bindHost((request) =>
      request.type === "storage.read" ? errorResult("internal", "Host request failed: store file unreadable") : okResult(undefined),
    );
    const settings = await import("../../stores/settings-store");
    await expect(settings.whenSettingsReady()).resolves.toBe("failed");
    await expect(settings.settingsHydrationFailure).rejects.toThrow("store file unreadable");
    expect(settings.isSettingsHydrationFailed()).toBe(true);
    expect(settings.settingsStore.persist.hasHydrated()).toBe(false);
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining("[SETTINGS_STORE] Settings store hydration failed:"));
    expect(settings.getStayOnTop()).toBe(true);
    expect(requests.map((r) => r.type)).toEqual(["storage.read"]);

    const told = vi.fn();
    settings.watchSettingsNotSaved(told);
    settings.setStayOnTop(false);
    expect(settings.getStayOnTop()).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(requests.map((r) => r.type)).toEqual(["storage.read"]);
    // The user is told, once, that the change is not being saved.
    settings.setLanguage("es");
    expect(told.mock.calls.map(([cause]) => cause)).toEqual(["read-failed"]);
  });

  it("tells once, also a listener that comes later, that a settings write failed", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await bindHost((request) =>
      request.type === "storage.write"
        ? errorResult("internal", "No space left on device")
        : okResult(request.type === "storage.read" ? null : undefined),
    );
    const settings = await import("../../stores/settings-store");
    await expect(settings.whenSettingsReady()).resolves.toBe("hydrated");
    settings.setStayOnTop(false);
    await vi.waitFor(() => expect(console.warn).toHaveBeenCalledWith(expect.stringContaining("[SETTINGS_STORE] Could not save settings")));
    settings.setLanguage("pt");
    await new Promise((resolve) => setTimeout(resolve, 20));
    const told = vi.fn();
    settings.watchSettingsNotSaved(told);
    const toldLater = vi.fn();
    settings.watchSettingsNotSaved(toldLater);
    expect(told.mock.calls.map(([cause]) => cause)).toEqual(["write-failed"]);
    expect(toldLater).not.toHaveBeenCalled();
  });

  it("reads a stored non-boolean automaticUpdates as true and an old interval as stored", async () => {
    const stored = JSON.stringify({ state: { automaticUpdates: "yes", pollingInterval: 100 }, version: 0 });
    await bindHost((request) => okResult(request.type === "storage.read" ? stored : undefined));
    const settings = await import("../../stores/settings-store");
    await expect(settings.whenSettingsReady()).resolves.toBe("hydrated");
    expect(settings.getAutomaticUpdates()).toBe(true);
    expect(settings.getPollingInterval()).toBe(100);
    expect(settings.getStayOnTop()).toBe(true);
  });

  it.each([
    ["another version", JSON.stringify({ state: { stayOnTop: false }, version: 3 }), "version 3"],
    ["a state that is not an object", JSON.stringify({ state: [false], version: 0 }), "a JSON array"],
    ["text that is not JSON", '{"state":', "not JSON"],
  ])("with %s hydrates the defaults and keeps the stored text aside before the first setter writes", async (_name, text, reason) => {
    await bindHost((request) => okResult(request.type === "storage.read" ? text : undefined));
    const settings = await import("../../stores/settings-store");
    const { storageProblems } = await import("../../shell/storage/storage-problems");
    await expect(settings.whenSettingsReady()).resolves.toBe("hydrated");
    expect(settings.getStayOnTop()).toBe(true);
    expect(storageProblems()).toEqual([
      expect.objectContaining({ kind: "unreadable-value", key: "settings-store", detail: expect.stringContaining(reason) }),
    ]);
    expect(requests.map((r) => r.type)).toEqual(["storage.read"]);

    settings.setLanguage("es");
    await vi.waitFor(() => expect(requests).toHaveLength(3));
    const [aside, write] = requests.slice(1) as Array<{ type: string; key: string; value: string }>;
    expect(aside).toMatchObject({ type: "storage.write", key: expect.stringMatching(/^settings-store\.unreadable-\d{4}-/), value: text });
    expect(write).toMatchObject({ type: "storage.write", key: "settings-store" });
    expect(JSON.parse(write?.value ?? "null").state.language).toBe("es");
  });
});
