import { beforeEach, describe, expect, it, vi } from "vitest";
import { HostCapabilityRequestError } from "../../../shell/host/host-runtime";
import {
  getUpdaterStatus,
  resetUpdaterForTests,
  runUpdater,
  subscribeUpdaterStatus,
  type UpdaterOverrides,
  type UpdaterStatus,
} from "../../../views/settings/updater-controller";

const quiet = { info: vi.fn(), warn: vi.fn(), debug: vi.fn() };
const base = (overrides: UpdaterOverrides = {}): UpdaterOverrides => ({
  isDevelopmentBuild: () => false,
  isAutomaticUpdatesEnabled: () => true,
  getAppVersion: async () => "1.0.0",
  checkForUpdate: async () => null,
  logger: quiet,
  ...overrides,
});
const install = vi.fn(async () => undefined);
const unsupported = new HostCapabilityRequestError("update.check", { code: "unsupported", message: "managed", retryable: false });

beforeEach(() => {
  resetUpdaterForTests();
  install.mockClear();
});

describe("runUpdater", () => {
  const table: Array<[string, UpdaterOverrides, string[], Partial<UpdaterStatus>]> = [
    ["a development build", { isDevelopmentBuild: () => true }, ["unsupported"], { appVersion: null }],
    ["automatic updates off", { isAutomaticUpdatesEnabled: () => false }, ["disabled"], {}],
    ["no update", {}, ["checking", "up-to-date"], { appVersion: "1.0.0", updateVersion: null }],
    [
      "an update",
      { checkForUpdate: async () => ({ version: "1.1.0", downloadAndInstall: install }) },
      ["checking", "available", "installing", "pending-restart"],
      { appVersion: "1.0.0", updateVersion: "1.1.0" },
    ],
    [
      "a host that manages updates itself",
      { checkForUpdate: async () => Promise.reject(unsupported) },
      ["checking", "unsupported"],
      { appVersion: "1.0.0" },
    ],
    [
      "a failed check",
      { checkForUpdate: async () => Promise.reject(new Error("offline")) },
      ["checking", "failed"],
      { errorMessage: "offline" },
    ],
    [
      "a failed install",
      {
        checkForUpdate: async () => ({ version: "1.1.0", downloadAndInstall: async () => Promise.reject(new Error("signature mismatch")) }),
      },
      ["checking", "available", "installing", "failed"],
      { updateVersion: "1.1.0", errorMessage: "signature mismatch" },
    ],
  ];

  it.each(table)("%s", async (_name, overrides, states, last) => {
    const seen: string[] = [];
    subscribeUpdaterStatus((status) => seen.push(status.status));
    await runUpdater(base(overrides));
    expect(seen).toEqual(["idle", ...states]);
    expect(getUpdaterStatus()).toMatchObject(last);
  });

  it("checks at most once per process, and only once enabled", async () => {
    const check = vi.fn(async () => null);
    await runUpdater(base({ isAutomaticUpdatesEnabled: () => false, checkForUpdate: check }));
    expect(check).not.toHaveBeenCalled();
    await runUpdater(base({ checkForUpdate: check }));
    await runUpdater(base({ checkForUpdate: check }));
    expect(check).toHaveBeenCalledTimes(1);
    expect(getUpdaterStatus().status).toBe("up-to-date");
  });

  it("runs the check and the install inside their spans", async () => {
    const spans: string[] = [];
    await runUpdater(
      base({
        checkForUpdate: async () => ({ version: "2.0.0", downloadAndInstall: install }),
        withSpan: async (name, options, work) => {
          spans.push(`${name}:${options.phase}`);
          return work();
        },
      }),
    );
    expect(spans).toEqual(["app.updater.check:check", "app.updater.install:install"]);
    expect(install).toHaveBeenCalledTimes(1);
  });
});
