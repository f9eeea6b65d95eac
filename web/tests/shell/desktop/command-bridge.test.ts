import { afterEach, describe, expect, it, vi } from "vitest";
import { validateExternalUrl } from "../../../shell/desktop/external-url-guard";
import * as bridge from "../../../shell/desktop/command-bridge";
import { attachConsole } from "../../../shell/host-bindings";
import { hostFailure } from "../../../shell/host/host-error";
import { installHostChannel, removeHostChannel } from "../../support/host-channel";

const BACKEND = "https://proj.backend.example";

describe("validateExternalUrl", () => {
  it.each<[string, string | undefined, string | null]>([
    ["https://quillory.app/pricing", BACKEND, null],
    ["https://WWW.Quillory.APP/help", BACKEND, null],
    ["https://quillory.app:443/x", BACKEND, null],
    ["https://quillory.app:8443/x", BACKEND, "Blocked external URL with non-default port: 8443"],
    ["https://user:pw@quillory.app/", BACKEND, "Blocked external URL with credentials."],
    ["http://quillory.app/", BACKEND, "Blocked external URL with disallowed protocol: http:"],
    ["javascript:alert(1)", BACKEND, "Blocked external URL with disallowed protocol: javascript:"],
    ["not a url", BACKEND, "Blocked invalid external URL."],
    ["https://proj.backend.example/auth/v1/authorize?provider=google", BACKEND, null],
    ["https://proj.backend.example/auth/v1/token", BACKEND, "Blocked external URL with disallowed host: proj.backend.example"],
    ["https://evil.example/auth/v1/authorize", BACKEND, "Blocked external URL with disallowed host: evil.example"],
    ["https://evil.example/", undefined, "Blocked external URL with disallowed host: evil.example"],
    ["https://evil.example/", "::bad", "Configured Supabase URL is invalid."],
    ["https://evil.example/", "http://proj.backend.example", "Configured Supabase URL must use https: http:"],
    [
      "https://evil.example/",
      "https://proj.backend.example:8443",
      "Configured Supabase URL must not include credentials or a non-default port.",
    ],
  ])("%s (backend %s)", (url, backend, refusal) => {
    const verdict = validateExternalUrl(url, backend);
    expect(verdict.ok ? null : verdict.message).toBe(refusal);
  });
});

afterEach(() => {
  removeHostChannel();
});

describe("inside the desktop host", () => {
  it("shows the window again when opening a URL fails, before the caller hears of it", async () => {
    const { calls } = installHostChannel({
      "plugin:opener|open_url": () => Promise.reject("Not allowed to open url https://quillory.app/x"),
    });
    await expect(bridge.openExternalUrl("https://quillory.app/x")).rejects.toBe("Not allowed to open url https://quillory.app/x");
    expect(calls.map(([cmd]) => cmd)).toEqual(["hide_app", "plugin:opener|open_url", "show_app"]);
  });

  it("refuses a blocked URL without touching the window", async () => {
    const { calls } = installHostChannel({});
    await expect(bridge.openExternalUrl("http://quillory.app/")).rejects.toThrow("Blocked external URL with disallowed protocol: http:");
    expect(calls).toEqual([]);
  });

  it("takes pending deep links with the generation the host prepared", async () => {
    const { calls } = installHostChannel({
      prepare_deep_link_handler: () => 7,
      take_pending_deep_links: () => ["quillory://auth/callback?code=1"],
    });
    expect(await bridge.takePendingDeepLinks()).toEqual(["quillory://auth/callback?code=1"]);
    expect(calls[1]).toEqual(["take_pending_deep_links", { generation: 7 }]);
  });

  // Told by the kind the host gives, whatever its wording; any other failure keeps its kind for the caller.
  it.each<[string, string | undefined, boolean]>([
    ["The clipboard contents were not available in the requested format or the clipboard is empty.", "no-content", true],
    ["No picture on the clipboard, worded anew", "no-content", true],
    [
      "The image or the text that was about the be transferred to/from the clipboard could not be converted to the appropriate format.",
      "unconvertible",
      true,
    ],
    ["The clipboard contents were not available in the requested format or the clipboard is empty.", undefined, false],
    ["clipboard is busy with another operation", "busy", false],
  ])("classifies the image read failure %j of kind %s (no image: %s)", async (text, kind, expectedMiss) => {
    installHostChannel({ "plugin:clipboard-manager|read_image": () => Promise.reject(kind === undefined ? text : hostFailure(text, kind)) });
    const read = bridge.readClipboardImage();
    if (expectedMiss) await expect(read).resolves.toBeNull();
    else await expect(read).rejects.toMatchObject({ message: text, ...(kind === undefined ? {} : { kind }) });
  });

  it("sends PNG bytes as a list of numbers with the wire keys", async () => {
    const { calls } = installHostChannel({ save_png_image_file: () => true });
    expect(await bridge.saveImageAsFile("data:image/png;base64,iVBORw==", "a.png")).toBe(true);
    expect(calls[0]).toEqual(["save_png_image_file", { defaultFilename: "a.png", pngBytes: [0x89, 0x50, 0x4e, 0x47] }]);
  });

  it("copies host log records to the console without colour codes", async () => {
    const host = installHostChannel({});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const stop = await attachConsole();
    host.fire("log://log", { level: 4, message: "\u001b[33m[CLIPBOARD_POLLER] slow\u001b[0m" });
    expect(warn).toHaveBeenCalledWith("[CLIPBOARD_POLLER] slow");
    stop();
    expect(host.listening("log://log")).toBe(false);
  });
});

describe("outside the desktop host", () => {
  it("answers each wrapper with its fixed value and calls nothing", async () => {
    expect(bridge.isDesktopHost()).toBe(false);
    expect(await bridge.takePendingAppExit()).toBe(false);
    expect(await bridge.takePendingDeepLinks()).toEqual([]);
    expect(await bridge.registerGlobalShortcuts()).toBeNull();
    expect(await bridge.isAutostartEnabled()).toBe(false);
    expect(await bridge.saveImageAsFile("not even a data url", "a.png")).toBe(false);
    expect(await bridge.invokeCheckAccessibilityPermissions()).toBe(false);
    expect(await bridge.getMacosInstallDiagnostics()).toBeNull();
    expect(await bridge.getWebSandboxStatus()).toBeNull();
    expect(await bridge.getAppVersion()).toBeNull();
    expect(await bridge.checkForUpdate()).toBeNull();
    expect(await bridge.readClipboardImage()).toBeNull();
    await expect(bridge.invokeShowApp()).resolves.toBeUndefined();
    await expect(bridge.openAuthSession("https://x.example", "quillory")).rejects.toThrow();
    await expect(bridge.nativeSignInWithApple()).rejects.toThrow("Native Apple sign-in requires the desktop host");
  });

  it("exposes the bridge as one frozen module object", () => {
    expect(Object.isFrozen(bridge.commandBridgeModule)).toBe(true);
    expect(Object.keys(bridge.commandBridgeModule)).toHaveLength(44);
  });
});
