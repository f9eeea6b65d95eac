import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorResult, okResult, type HostRequest, type HostResult } from "../../../shell/host/host-contract";
import { bindRuntimeHost } from "../../../shell/host/host-runtime";
import { defaultImageFileName, hostStorage, requestConfirmation } from "../../../shell/host/host-client";
import { initPlatform } from "../../../shell/environment/platform";
import { dialogService } from "../../../shell/host/dialog-service";
import { cleanupAppScroll, initAppScroll, restoreScrollPosition, saveScrollPosition } from "../../../shell/page/app-scroll";
import { FakeHost } from "../../support/fake-host";

let requests: HostRequest[] = [];
let answer: (request: HostRequest) => HostResult<unknown> = () => okResult(undefined);
let release: () => void = () => undefined;

beforeEach(() => {
  answer = () => okResult(undefined);
  const host = new FakeHost();
  host.override = (request) => answer(request);
  requests = host.requests;
  release = bindRuntimeHost(host);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  release();
  document.body.className = "";
  document.body.innerHTML = "";
});

describe("host client", () => {
  it("writes eventually and removes immediately", async () => {
    await hostStorage.setItem("settings-store", "{}");
    await hostStorage.removeItem("settings-store");
    expect(requests).toEqual([
      { type: "storage.write", key: "settings-store", value: "{}", durability: "eventual" },
      { type: "storage.remove", key: "settings-store", durability: "immediate" },
    ]);
  });

  it("asks for confirmation under the app's title by default", async () => {
    answer = () => okResult(true);
    expect(await requestConfirmation("Delete?")).toBe(true);
    expect(requests[0]).toEqual({ type: "dialog.confirm", title: "Quillory", message: "Delete?" });
  });

  it("names saved images by local date and time with two-digit fields", () => {
    expect(defaultImageFileName(new Date(2025, 2, 3, 9, 5, 7))).toBe("clipboard-2025-03-03-090507.png");
  });
});

describe("initPlatform", () => {
  const linuxHost = (r: HostRequest) =>
    r.type === "app.info" ? okResult({ version: "0.4.2", platform: "linux", deviceName: "desk" }) : okResult(undefined);

  it.each<[string, string, (r: HostRequest) => HostResult<unknown>, { platform: string; isWeb: boolean }, string[]]>([
    ["mixed-case override", "?platform=MacOS", linuxHost, { platform: "macos", isWeb: true }, ["platform-macos", "web-platform"]],
    ["unknown override falls to the host", "?platform=beos", linuxHost, { platform: "linux", isWeb: false }, ["platform-linux"]],
    [
      "host cannot name its device",
      "",
      () => errorResult("unavailable", "Desktop device name could not be determined."),
      { platform: "linux", isWeb: true },
      ["platform-linux", "web-platform"],
    ],
  ])("%s", async (_name, search, host, expected, classes) => {
    answer = host;
    expect(await initPlatform(search)).toEqual(expected);
    expect([...document.body.classList]).toEqual(["desktop-platform", ...classes]);
  });
});

describe("dialogService.showFatalError", () => {
  it.each<[string, (r: HostRequest) => HostResult<unknown>, boolean]>([
    [
      "alert fails, exit still requested",
      (r) => (r.type === "dialog.alert" ? errorResult("internal", "no dialog") : okResult(undefined)),
      false,
    ],
    ["unsupported exit is ignored", (r) => (r.type === "window.perform" ? errorResult("unsupported", "no exit") : okResult(undefined)), false],
    ["other exit failure propagates", (r) => (r.type === "window.perform" ? errorResult("internal", "stuck") : okResult(undefined)), true],
  ])("%s", async (_name, host, rejects) => {
    answer = host;
    const outcome = dialogService.showFatalError("Start-up failed", "Storage unreadable");
    if (rejects) await expect(outcome).rejects.toMatchObject({ code: "internal" });
    else await expect(outcome).resolves.toBeUndefined();
    expect(requests.map((r) => r.type)).toEqual(["dialog.alert", "window.perform"]);
  });
});

describe("app scroll", () => {
  it("restores unknown and cleaned-up keys to the top and sets no dock height without a dock", () => {
    document.body.innerHTML = '<div id="app"><div class="app-scroll"></div></div>';
    const container = document.querySelector<HTMLElement>(".app-scroll")!;
    const scrollTo = vi.fn();
    container.scrollTo = scrollTo as never;
    initAppScroll();
    expect(console.info).toHaveBeenCalledWith("[APP_SCROLL] Using native CSS scrollbars on .app-scroll");
    expect(document.getElementById("app")!.style.getPropertyValue("--app-dock-height")).toBe("");

    restoreScrollPosition("never");
    container.scrollTop = 120;
    saveScrollPosition("notes");
    restoreScrollPosition("notes");
    cleanupAppScroll();
    restoreScrollPosition("notes");
    expect(scrollTo.mock.calls.map(([o]) => o.top)).toEqual([0, 120, 0]);
  });
});
