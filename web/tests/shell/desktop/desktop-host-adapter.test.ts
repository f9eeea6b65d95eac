import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClipboardReadResult } from "../../../clipboard/clipboard-snapshot";
import type { PastePermissionModule } from "../../../clipboard/paste-permission";
import { createDesktopAdapter, createDesktopHostFactory, type DesktopAdapterOptions } from "../../../app/desktop-host-factory";
import { acceptDeepLink, validateImageFileName, withTimeout, type DesktopSettings } from "../../../shell/desktop/desktop-adapter-inputs";
import { hostErrorKind, hostFailure } from "../../../shell/host/host-error";
import type { HostAdapterConnection, HostEvent, HostRequest } from "../../../shell/host/host-contract";
import { connectHost } from "../../../shell/host/host-connection";
import { loadCommandBridge } from "../../../shell/desktop/load-command-bridge";
import { installHostChannel, removeHostChannel } from "../../support/host-channel";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** Clipboard reads that finish when the test says so; counts overlapping reads. */
function controlledReads() {
  const started: Array<ReturnType<typeof deferred<ClipboardReadResult>>> = [];
  let outstanding = 0;
  let maxOutstanding = 0;
  const read = () => {
    const next = deferred<ClipboardReadResult>();
    started.push(next);
    outstanding += 1;
    maxOutstanding = Math.max(maxOutstanding, outstanding);
    return next.promise.finally(() => (outstanding -= 1));
  };
  return { read, started, maxOutstanding: () => maxOutstanding };
}

const text = (content: string) => ({ contentType: "text" as const, content, metadata: { origin: "clipboard" as const } });
const readOf = (fingerprint: string, complete = true, snapshot: ClipboardReadResult["snapshot"] = text("x")) => ({
  complete,
  fingerprint,
  snapshot,
});

function fakeSettings(): DesktopSettings & { calls: unknown[] } {
  const calls: unknown[] = [];
  return {
    calls,
    getStayOnTop: () => true,
    getPollingInterval: () => 2000,
    getAutomaticUpdates: () => true,
    setStayOnTop: (on) => void calls.push(["stayOnTop", on]),
    setPollingInterval: (value) => void calls.push(["pollingInterval", value]),
    setAutomaticUpdates: (on) => void calls.push(["automaticUpdates", on]),
  };
}

const pastePermission = (): PastePermissionModule => ({
  ensurePastePermission: async () => true,
  handlePastePermissionError: vi.fn(async () => undefined),
  isPastePermissionDenied: (error) => hostErrorKind(error) === "paste-permission",
});

async function connect(options: DesktopAdapterOptions & { flush?: () => Promise<void> } = {}) {
  const events: HostEvent[] = [];
  const flush = options.flush ?? (async () => undefined);
  const result = await connectHost(
    createDesktopHostFactory({
      loadSettings: async () => fakeSettings(),
      loadPastePermission: async () => pastePermission(),
      eventTarget: new EventTarget(),
      ...options,
      loadBridge: async () => ({ ...(await loadCommandBridge()), flushDesktopStorage: flush }),
    }),
    { onEvent: (event) => events.push(event) },
  );
  if (!result.ok) throw new Error(result.error.message);
  const changes = () => events.filter((e) => e.type === "source.changed");
  return { host: result.value, events, changes };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  removeHostChannel();
});

describe("clipboard delivery", () => {
  it("ignores a repeat in flight, keeps one waiting event and drops what a newer event overtook", async () => {
    const host = installHostChannel();
    const reads = controlledReads();
    const { changes } = await connect({ readClipboardSnapshot: reads.read });

    host.fire("clipboard-changed", { eventId: 7, fingerprint: "F7" });
    host.fire("clipboard-changed", { eventId: 7, fingerprint: "F7" });
    host.fire("clipboard-changed", { eventId: 8, fingerprint: "F8" });
    host.fire("clipboard-changed", { eventId: 9, fingerprint: "F9" });
    expect(reads.started).toHaveLength(1);

    reads.started[0]?.resolve(readOf("F7"));
    await settle();
    expect(changes()).toEqual([]);
    expect(reads.started).toHaveLength(2);

    reads.started[1]?.resolve(readOf("F9", true, text("nine")));
    await settle();
    expect(changes()).toEqual([expect.objectContaining({ snapshot: text("nine") })]);
    expect(host.commands("acknowledge_clipboard_change")).toEqual([{ eventId: 9, fingerprint: "F9" }]);
    expect(reads.started).toHaveLength(2);
    expect(reads.maxOutstanding()).toBe(1);
  });

  it.each<[string, string, ClipboardReadResult, boolean]>([
    ["an empty clipboard is delivered and acknowledged", "", readOf("", true, null), true],
    ["an incomplete image read is neither delivered nor acknowledged", "image:1x1:4:ab", readOf("image:1x1:4:ab", false), false],
    ["a fingerprint the host did not announce is neither delivered nor acknowledged", "text:1:aa", readOf("text:1:bb"), false],
  ])("%s", async (_name, announced, read, delivered) => {
    const host = installHostChannel();
    const { changes } = await connect({ readClipboardSnapshot: async () => read });
    host.fire("clipboard-changed", { eventId: 3, fingerprint: announced });
    await settle();
    expect(changes().map((e) => (e as { snapshot: unknown }).snapshot)).toEqual(delivered ? [read.snapshot] : []);
    expect(host.commands("acknowledge_clipboard_change")).toEqual(delivered ? [{ eventId: 3, fingerprint: announced }] : []);
  });

  it("a read past its deadline emits nothing and holds the next read until it settles", async () => {
    vi.useFakeTimers();
    const host = installHostChannel();
    const reads = controlledReads();
    const { changes } = await connect({ readClipboardSnapshot: reads.read });

    host.fire("clipboard-changed", { eventId: 7, fingerprint: "F7" });
    await vi.advanceTimersByTimeAsync(1200);
    host.fire("clipboard-changed", { eventId: 8, fingerprint: "F8" });
    await vi.advanceTimersByTimeAsync(300);
    expect(reads.started).toHaveLength(1);

    reads.started[0]?.resolve(readOf("F7"));
    await vi.advanceTimersByTimeAsync(0);
    expect(changes()).toEqual([]);
    expect(host.commands("acknowledge_clipboard_change")).toEqual([]);
    expect(reads.started).toHaveLength(2);
    expect(reads.maxOutstanding()).toBe(1);
  });

  it("delivers the host's repeat of a change whose slow read proved it, without reading again", async () => {
    vi.useFakeTimers();
    const host = installHostChannel();
    const reads = controlledReads();
    const { changes } = await connect({ readClipboardSnapshot: reads.read });

    host.fire("clipboard-changed", { eventId: 7, fingerprint: "F7" });
    await vi.advanceTimersByTimeAsync(1500);
    reads.started[0]?.resolve(readOf("F7", true, text("big")));
    await vi.advanceTimersByTimeAsync(0);
    expect(changes()).toEqual([]);

    host.fire("clipboard-changed", { eventId: 7, fingerprint: "F7" });
    await vi.advanceTimersByTimeAsync(0);
    expect(reads.started).toHaveLength(1);
    expect(changes()).toEqual([expect.objectContaining({ snapshot: text("big") })]);
    expect(host.commands("acknowledge_clipboard_change")).toEqual([{ eventId: 7, fingerprint: "F7" }]);
  });

  it("a captured selection makes the read in flight stale; a blank capture is refused", async () => {
    const host = installHostChannel();
    const reads = controlledReads();
    const { events, changes } = await connect({ readClipboardSnapshot: reads.read });

    host.fire("capture-selection-as-note", "   ");
    await settle();
    expect(host.commands("acknowledge_selection_capture")).toEqual([{ handled: false }]);

    host.fire("clipboard-changed", { eventId: 4, fingerprint: "F4" });
    host.fire("capture-selection-as-note", "  picked text ");
    reads.started[0]?.resolve(readOf("F4"));
    await settle();
    expect(changes()).toEqual([]);
    expect(events.filter((e) => e.type === "source.selection-captured")).toEqual([
      expect.objectContaining({ snapshot: { contentType: "text", content: "  picked text ", metadata: { origin: "selection" } } }),
    ]);
  });
});

describe("other host events", () => {
  it("passes paste errors, deep links of our scheme and focus changes on", async () => {
    const host = installHostChannel({ "plugin:window|is_focused": () => true });
    const { events } = await connect();
    host.fire("paste-error", "   ");
    host.fire("paste-error", " xdotool failed ");
    host.fire("paste-error", { message: "Not allowed to send keys", kind: "paste-permission" });
    host.fire("deep-link", "https://evil.example/");
    host.fire("deep-link", "quillory://auth/callback?code=x#f");
    host.fire("deep-link://new-url", ["not a url", "quillory://auth/otp?t=1"]);
    host.fire("window://main/focus-changed", { focused: false });
    await settle();
    expect(events.slice(1).map(({ sequence: _s, ...rest }) => rest)).toEqual([
      { type: "output.paste-error", message: "The desktop host could not paste the copied content." },
      { type: "output.paste-error", message: "xdotool failed" },
      { type: "output.paste-error", message: "Not allowed to send keys", kind: "paste-permission" },
      { type: "deep-link.received", url: "quillory://auth/callback?code=x#f" },
      { type: "deep-link.received", url: "quillory://auth/otp?t=1" },
      { type: "window.focus-changed", focused: false },
      { type: "window.focus-changed", focused: true },
    ]);
  });

  it("passes a failed capture on with its kind, and drops one with no text", async () => {
    const host = installHostChannel({ "plugin:window|is_focused": () => true });
    const { events } = await connect();
    host.fire("selection-capture-error", "Selection capture timed out before the clipboard change could be verified.");
    host.fire("selection-capture-error", { message: "Nothing new was selected", kind: "timed-out" });
    host.fire("selection-capture-error", { kind: "timed-out" });
    host.fire("selection-capture-error", "  ");
    await settle();
    expect(events.filter((e) => e.type === "source.selection-capture-error").map(({ sequence: _s, ...rest }) => rest)).toEqual([
      { type: "source.selection-capture-error", message: "Selection capture timed out before the clipboard change could be verified." },
      { type: "source.selection-capture-error", message: "Nothing new was selected", kind: "timed-out" },
    ]);
  });

  it("relabels the tray when the page's language changes", async () => {
    const host = installHostChannel();
    const target = new EventTarget();
    await connect({ eventTarget: target });
    target.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "pt" } }));
    target.dispatchEvent(new CustomEvent("language-changed", { detail: { language: "de" } }));
    expect(host.commands("update_tray_language")).toEqual([{ language: "pt" }]);
  });
});

describe("dispose", () => {
  it("stays connected when the storage flush fails", async () => {
    const host = installHostChannel();
    const flush = vi.fn().mockRejectedValueOnce(new Error("disk full")).mockResolvedValue(undefined);
    const { host: quillory, events } = await connect({ flush });
    expect(await quillory.dispose()).toEqual({
      ok: false,
      error: { code: "internal", message: "Desktop storage flush failed: disk full", retryable: true },
    });
    host.fire("permission-error");
    expect(events.at(-1)?.type).toBe("source.permission-error");

    expect(await quillory.dispose()).toEqual({ ok: true, value: undefined });
    const last = events.slice(-2);
    expect(last.map((e) => e.type)).toEqual(["host.disposing", "host.disposed"]);
    expect(last[1]!.sequence).toBe(last[0]!.sequence + 1);
    host.fire("permission-error");
    host.fire("clipboard-changed", { eventId: 1, fingerprint: "" });
    expect(events.at(-1)?.type).toBe("host.disposed");
    expect(host.listening()).toBe(false);
  });
});

describe("capability answers", () => {
  async function rawConnection(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const host = installHostChannel(answers);
    const settings = fakeSettings();
    const permission = pastePermission();
    const adapter = createDesktopAdapter({
      loadSettings: async () => settings,
      loadPastePermission: async () => permission,
      eventTarget: new EventTarget(),
    });
    const connected = await adapter.connect(() => undefined);
    if (!connected.ok) throw new Error(connected.error.message);
    return {
      host,
      settings,
      permission,
      request: (r: unknown, o?: { signal?: AbortSignal }) => (connected.value as HostAdapterConnection).request(r as HostRequest, o),
    };
  }
  const failure = (code: string, message: string) => ({ ok: false, error: expect.objectContaining({ code, message }) });

  it.each<[string, unknown, Record<string, (args: Record<string, unknown>) => unknown>, unknown]>([
    [
      "insert",
      { type: "output.commit", mode: "insert", snapshot: text("a") },
      {},
      failure("unsupported", "Desktop direct text insertion is unavailable."),
    ],
    [
      "paste refused for permission",
      { type: "output.commit", mode: "copy-and-paste", snapshot: text("a") },
      { hide_and_paste: () => Promise.reject(hostFailure("Accessibility permission not granted", "paste-permission")) },
      failure("permission-denied", "Text was copied, but the desktop host could not paste it."),
    ],
    [
      "preference of the wrong type",
      { type: "preference.write", name: "stayOnTop", value: "yes" },
      {},
      failure("invalid-input", "Invalid value for preference stayOnTop."),
    ],
    [
      "update not checked",
      { type: "update.install", update: { version: "9.9.9", currentVersion: "0.4.2" } },
      {},
      failure("conflict", "The requested update was not checked in this session."),
    ],
    [
      "unsafe image name",
      { type: "file.save-image", dataUrl: "data:image/png;base64,iVBORw==", suggestedName: "a/b.png" },
      {},
      failure("invalid-input", "Suggested image name must be a safe PNG filename."),
    ],
    [
      "unknown platform",
      { type: "app.info" },
      { "plugin:os|platform": () => "freebsd" },
      failure("unavailable", "Desktop platform could not be determined."),
    ],
    [
      "no device name",
      { type: "app.info" },
      { "plugin:os|platform": () => "linux", "plugin:os|hostname": () => "  " },
      failure("unavailable", "Desktop device name could not be determined."),
    ],
    [
      "app info",
      { type: "app.info" },
      { "plugin:os|platform": () => "linux", "plugin:os|hostname": () => " box \n", "plugin:app|version": () => "0.4.2" },
      { ok: true, value: { version: "0.4.2", platform: "linux", deviceName: "box" } },
    ],
    [
      "app info with how the web process runs",
      { type: "app.info" },
      {
        "plugin:os|platform": () => "linux",
        "plugin:os|hostname": () => "box",
        get_web_sandbox_status: () => ({ sandboxed: false, asRoot: true, reason: "bwrap is not installed" }),
      },
      {
        ok: true,
        value: {
          version: null,
          platform: "linux",
          deviceName: "box",
          webSandbox: { sandboxed: false, asRoot: true, reason: "bwrap is not installed" },
        },
      },
    ],
    [
      "app info with a web sandbox answer of another shape",
      { type: "app.info" },
      { "plugin:os|platform": () => "linux", "plugin:os|hostname": () => "box", get_web_sandbox_status: () => ({ sandboxed: "yes" }) },
      { ok: true, value: { version: null, platform: "linux", deviceName: "box" } },
    ],
    [
      "accessibility check failing",
      { type: "accessibility.read" },
      { check_accessibility_permissions: () => Promise.reject("no") },
      { ok: true, value: false },
    ],
    [
      "sign-in on linux",
      {
        type: "auth.authorize",
        challenge: { provider: "google", authorizationUrl: "https://quillory.app/auth", callbackUrl: "quillory://auth/callback" },
      },
      { "plugin:os|platform": () => "linux" },
      { ok: true, value: { kind: "pending" } },
    ],
  ])("%s", async (_name, request, answers, expected) => {
    const { request: send } = await rawConnection(answers);
    expect(await send(request)).toEqual(expected);
  });

  it("answers a source read that ran out of time as unavailable, to be asked again, and any other failure as it is", async () => {
    installHostChannel();
    const reads = [
      () => withTimeout(new Promise<never>(() => undefined), 1, "no answer in time"),
      () => Promise.reject(new Error("no answer in time")),
    ];
    const answers = [];
    for (const read of reads) {
      const adapter = createDesktopAdapter({
        loadSettings: async () => fakeSettings(),
        loadPastePermission: async () => pastePermission(),
        eventTarget: new EventTarget(),
        readSourceSnapshot: read,
      });
      const connected = await adapter.connect(() => undefined);
      if (!connected.ok) throw new Error(connected.error.message);
      answers.push(
        await Promise.resolve((connected.value as HostAdapterConnection).request({ type: "source.read" } as HostRequest)).catch(
          (error: unknown) => error,
        ),
      );
    }
    expect(answers[0]).toEqual({ ok: false, error: { code: "unavailable", message: "no answer in time", retryable: true } });
    expect(answers[1]).toEqual(new Error("no answer in time"));
  });

  it("sends the unclamped interval to the host and the value to the store", async () => {
    const { host, settings, request } = await rawConnection();
    await request({ type: "preference.write", name: "pollingInterval", value: 100 });
    expect(settings.calls).toEqual([["pollingInterval", 100]]);
    expect(host.commands("set_polling_interval")).toEqual([{ intervalMs: 100 }]);
  });

  it.each([
    ["stayOnTop", false, "set_stay_on_top"],
    ["pollingInterval", 750, "set_polling_interval"],
  ])("keeps %s out of the store when the host refuses it", async (name, value, command) => {
    const { settings, request } = await rawConnection({ [command]: () => Promise.reject("window manager refused") });
    await expect(request({ type: "preference.write", name, value })).rejects.toBe("window manager refused");
    expect(settings.calls).toEqual([]);
  });

  it("writes the full-size image of an image commit and toggles maximise", async () => {
    const { host, request } = await rawConnection();
    await request({
      type: "output.commit",
      mode: "copy",
      snapshot: { contentType: "image", content: "data:image/png;base64,AAAA", metadata: { originalContent: "data:image/png;base64,iVBORw==" } },
    });
    expect(host.commands("plugin:clipboard-manager|write_image")).toEqual([{ image: [0x89, 0x50, 0x4e, 0x47] }]);
    await request({ type: "window.perform", action: "maximize" });
    expect(host.commands("plugin:window|toggle_maximize")).toHaveLength(1);
  });

  it("installs only an update checked by this adapter, once", async () => {
    const { request } = await rawConnection({
      "plugin:updater|check": () => ({ rid: 5, version: "0.5.0", currentVersion: "0.4.2" }),
    });
    expect(await request({ type: "update.check" })).toEqual({ ok: true, value: { version: "0.5.0", currentVersion: "0.4.2" } });
    const install = { type: "update.install", update: { version: "0.5.0", currentVersion: "0.4.2" } };
    expect(await request(install)).toEqual({ ok: true, value: undefined });
    expect(await request(install)).toEqual(failure("conflict", "The requested update was not checked in this session."));
  });

  it("answers a check for a copy managed elsewhere as unsupported", async () => {
    const { host, request } = await rawConnection({
      "plugin:updater|check": () => ({ unsupported: "/usr/bin/quillory belongs to the package quillory" }),
    });
    expect(await request({ type: "update.check" })).toEqual(failure("unsupported", "/usr/bin/quillory belongs to the package quillory"));
    expect(host.commands("plugin:updater|download_and_install")).toEqual([]);
  });

  it("closes the handle of an update checked again, and installs through the newest one", async () => {
    let rid = 4;
    const { host, request } = await rawConnection({
      "plugin:updater|check": () => ({ rid: ++rid, version: "0.5.0", currentVersion: "0.4.2" }),
    });
    await request({ type: "update.check" });
    await request({ type: "update.check" });
    await vi.waitFor(() => expect(host.commands("plugin:resources|close")).toEqual([{ rid: 5 }]));
    await request({ type: "update.install", update: { version: "0.5.0", currentVersion: "0.4.2" } });
    expect(host.commands("plugin:updater|download_and_install")).toEqual([{ rid: 6 }]);
  });

  it("answers an already aborted request as cancelled", async () => {
    const { request } = await rawConnection();
    const controller = new AbortController();
    controller.abort();
    expect(await request({ type: "storage.flush" }, { signal: controller.signal })).toEqual(
      failure("cancelled", "Desktop host request was cancelled."),
    );
  });
});

describe("helpers", () => {
  it.each<[string, boolean]>([
    ["A.PNG", true],
    ["clipboard-2025-03-03-090507.png", true],
    ["a/b.png", false],
    ["a\\b.png", false],
    ["..", false],
    [`${"a".repeat(252)}.png`, false],
    ["bell\u0007.png", false],
    ["picture.jpg", false],
  ])("image file name %j accepted: %s", (name, accepted) => {
    expect(validateImageFileName(name).ok).toBe(accepted);
  });

  it.each<[unknown, string | null]>([
    ["quillory://auth/callback?code=x#f", "quillory://auth/callback?code=x#f"],
    ["QUILLORY://auth/otp", "QUILLORY://auth/otp"],
    ["https://quillory.app/auth/callback", null],
    ["not a url", null],
    [42, null],
  ])("deep link %j passes as %j", (url, passed) => {
    expect(acceptDeepLink(url)).toBe(passed);
  });

  it("withTimeout settles once and leaves no timer behind", async () => {
    vi.useFakeTimers();
    await expect(withTimeout(Promise.resolve(1), 1000, "late")).resolves.toBe(1);
    expect(vi.getTimerCount()).toBe(0);
    const slow = withTimeout(new Promise(() => undefined), 1000, "late");
    const rejected = expect(slow).rejects.toThrow("late");
    await vi.advanceTimersByTimeAsync(1000);
    await rejected;
  });
});
