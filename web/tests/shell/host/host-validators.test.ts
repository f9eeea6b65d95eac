import { describe, expect, it } from "vitest";
import { validateHostEvent, validateHostRequest, validateHostResponse } from "../../../shell/host/host-capabilities";
import { isHostResult, isAbsoluteUrl, isSourceSnapshot } from "../../../shell/host/host-validators";
import { defineQuilloryHostFactory, validateHostFactory } from "../../../shell/host/host-contract";

const text = { contentType: "text", content: "hello" };
const image = (metadata: unknown) => ({ contentType: "image", content: "data:image/png;base64,AA==", metadata });

describe("validateHostRequest", () => {
  const cases: Array<[string, unknown, string | null]> = [
    ["not an object", null, "Host request is missing a known capability type."],
    ["unknown type", { type: "storage.wipe" }, "Host request is missing a known capability type."],
    ["storage.read", { type: "storage.read", key: "k" }, null],
    ["storage.read blank key", { type: "storage.read", key: "  " }, "storage.read requires a non-empty key."],
    ["storage.write empty value", { type: "storage.write", key: "k", value: "", durability: "eventual" }, null],
    [
      "storage.write number value",
      { type: "storage.write", key: "k", value: 1, durability: "eventual" },
      "storage.write requires a non-empty key, string value, and valid durability.",
    ],
    [
      "storage.write extra key",
      { type: "storage.write", key: "k", value: "v", durability: "immediate", x: 1 },
      "storage.write requires a non-empty key, string value, and valid durability.",
    ],
    [
      "storage.remove bad durability",
      { type: "storage.remove", key: "k", durability: "soon" },
      "storage.remove requires a non-empty key and valid durability.",
    ],
    ["storage.flush", { type: "storage.flush" }, null],
    ["storage.flush undefined extra key", { type: "storage.flush", x: undefined }, "storage.flush accepts no payload."],
    ["tray.feedback extra key", { type: "tray.feedback", now: true }, "tray.feedback accepts no payload."],
    ["capture ack", { type: "source.selection-capture-ack", handled: "yes" }, "source.selection-capture-ack requires a boolean handled result."],
    ["commit", { type: "output.commit", snapshot: text, mode: "copy" }, null],
    ["commit bad mode", { type: "output.commit", snapshot: text, mode: "type" }, "output.commit requires a valid snapshot and output mode."],
    ["window action", { type: "window.perform", action: "fullscreen" }, "window.perform requires a known window action."],
    ["preference.read", { type: "preference.read", name: "theme" }, "preference.read requires a known preference name."],
    [
      "pollingInterval 0",
      { type: "preference.write", name: "pollingInterval", value: 0 },
      "preference.write requires a value matching its preference name.",
    ],
    ["pollingInterval 0.5", { type: "preference.write", name: "pollingInterval", value: 0.5 }, null],
    [
      "stayOnTop string",
      { type: "preference.write", name: "stayOnTop", value: "true" },
      "preference.write requires a value matching its preference name.",
    ],
    [
      "auth",
      {
        type: "auth.authorize",
        challenge: { provider: "google", authorizationUrl: "https://a.example/x", callbackUrl: "quillory://auth/callback" },
      },
      null,
    ],
    [
      "auth relative url",
      { type: "auth.authorize", challenge: { provider: "google", authorizationUrl: "/x", callbackUrl: "quillory://auth/callback" } },
      "auth.authorize requires a valid provider and absolute authorization URLs.",
    ],
    ["external relative", { type: "external.open", url: "docs/help" }, "external.open requires an absolute URL."],
    ["confirm blank title", { type: "dialog.confirm", title: " ", message: "m" }, "dialog.confirm requires a non-empty title and message."],
    [
      "alert bad kind",
      { type: "dialog.alert", title: "t", message: "m", kind: "fatal" },
      "dialog.alert requires a non-empty title, message, and valid kind.",
    ],
    [
      "update.install extra key",
      { type: "update.install", update: { version: "1", currentVersion: "0", notes: "" } },
      "update.install requires valid update metadata.",
    ],
    [
      "save image text data url",
      { type: "file.save-image", dataUrl: "data:text/plain;base64,AA==", suggestedName: "a.png" },
      "file.save-image requires an image data URL and suggested file name.",
    ],
  ];
  it.each(cases)("%s", (_name, request, expected) => {
    expect(validateHostRequest(request)).toBe(expected);
  });
});

describe("snapshots and results", () => {
  it.each<[string, unknown, boolean]>([
    ["text", text, true],
    ["empty content", { contentType: "text", content: "" }, true],
    ["metadata null", { ...text, metadata: null }, false],
    ["metadata empty", image({}), true],
    ["width 0", image({ width: 0 }), false],
    ["width NaN", image({ width: Number.NaN }), false],
    ["width Infinity", image({ width: Infinity }), false],
    ["originalContent not an image", image({ originalContent: "https://x" }), false],
    ["unknown metadata key", image({ colour: "red" }), false],
    ["extra key", { ...text, id: 1 }, false],
  ])("snapshot %s", (_name, snapshot, valid) => {
    expect(isSourceSnapshot(snapshot)).toBe(valid);
  });

  it.each<[unknown, boolean]>([
    [{ ok: true }, false],
    [{ ok: true, value: undefined }, true],
    [{ ok: false, error: { code: "internal", message: "x", retryable: false } }, true],
    [{ ok: false, error: { code: "boom", message: "x", retryable: false } }, false],
    [{ ok: false, error: { code: "internal", message: "  ", retryable: false } }, false],
    [{ ok: false, error: { code: "internal", message: "x" } }, false],
  ])("isHostResult(%j) is %s", (value, expected) => {
    expect(isHostResult(value)).toBe(expected);
  });

  it("treats a relative reference as not absolute", () => {
    expect(isAbsoluteUrl("notes/1")).toBe(false);
    expect(isAbsoluteUrl("quillory://auth/callback")).toBe(true);
  });
});

describe("validateHostResponse", () => {
  const info = { version: "0.4.2", platform: "linux", deviceName: "desk" };
  it.each<[string, { type: never; name?: string }, unknown, string | null]>([
    ["storage.read number", { type: "storage.read" as never }, 3, "returned a non-string storage value."],
    ["storage.read null", { type: "storage.read" as never }, null, null],
    ["write answers null", { type: "storage.write" as never }, null, "must return undefined on success."],
    ["write answers undefined", { type: "window.perform" as never }, undefined, null],
    [
      "preference mismatch",
      { type: "preference.read" as never, name: "pollingInterval" },
      true,
      "returned a value that does not match preference pollingInterval.",
    ],
    ["app.info", { type: "app.info" as never }, info, null],
    ["app.info version null", { type: "app.info" as never }, { ...info, version: null }, null],
    ["app.info web sandbox", { type: "app.info" as never }, { ...info, webSandbox: { sandboxed: true, asRoot: false, reason: "" } }, null],
    [
      "app.info web sandbox of another shape",
      { type: "app.info" as never },
      { ...info, webSandbox: { sandboxed: true, asRoot: false } },
      "returned invalid application metadata.",
    ],
    [
      "app.info without version",
      { type: "app.info" as never },
      { platform: "linux", deviceName: "desk" },
      "returned invalid application metadata.",
    ],
    [
      "pending proof with url",
      { type: "auth.authorize" as never },
      { kind: "pending", url: "https://x" },
      "returned an invalid authentication proof.",
    ],
    ["confirm string", { type: "dialog.confirm" as never }, "yes", "returned a non-boolean value."],
    ["update extra key", { type: "update.check" as never }, { version: "1", currentVersion: "0", x: 1 }, "returned invalid update metadata."],
  ])("%s", (_name, request, value, expected) => {
    expect(validateHostResponse(request, value)).toBe(expected);
  });
});

describe("validateHostEvent", () => {
  const selection = image({ origin: "selection" });
  it.each<[string, unknown, string | null]>([
    ["unknown type beats bad sequence", { type: "nope", sequence: 0 }, "Host adapter emitted an event with an unknown type."],
    [
      "sequence before payload",
      { type: "source.changed", sequence: 1.5 },
      "Host event source.changed requires a positive safe-integer sequence.",
    ],
    ["source.changed without snapshot", { type: "source.changed", sequence: 1 }, "Host event source.changed contains an invalid snapshot."],
    ["source.changed null snapshot", { type: "source.changed", sequence: 1, snapshot: null }, null],
    [
      "captured from clipboard",
      { type: "source.selection-captured", sequence: 1, snapshot: image({ origin: "clipboard" }) },
      "Host event source.selection-captured contains an invalid snapshot.",
    ],
    [
      "captured without metadata",
      { type: "source.selection-captured", sequence: 1, snapshot: text },
      "Host event source.selection-captured contains an invalid snapshot.",
    ],
    ["captured from selection", { type: "source.selection-captured", sequence: 2, snapshot: selection }, null],
    ["lifecycle with payload", { type: "host.connected", sequence: 1, extra: 1 }, "Host event host.connected contains an invalid payload."],
    [
      "focus not boolean",
      { type: "window.focus-changed", sequence: 1, focused: 1 },
      "Host event window.focus-changed requires a boolean focused value.",
    ],
    [
      "deep link relative",
      { type: "deep-link.received", sequence: 1, url: "auth/callback" },
      "Host event deep-link.received requires an absolute URL.",
    ],
    [
      "update status message number",
      { type: "update.status", sequence: 1, status: "checking", message: 1 },
      "Host event update.status contains an invalid status payload.",
    ],
  ])("%s", (_name, event, expected) => {
    expect(validateHostEvent(event)).toBe(expected);
  });
});

describe("host factory", () => {
  const createAdapter = () => ({ profile: { windowControls: "shown" as const }, connect: () => ({ ok: true as const, value: null as never }) });

  it("refuses an invalid profile before a missing constructor", () => {
    expect(() => defineQuilloryHostFactory({ profile: { windowControls: "x" } as never, createAdapter: 1 as never })).toThrow(
      "Quillory host profile must declare shown or hidden-reserve-space window controls.",
    );
    expect(() => defineQuilloryHostFactory({ profile: { windowControls: "shown" }, createAdapter: 1 as never })).toThrow(
      "Quillory host factory requires createAdapter().",
    );
  });

  it("accepts only branded factories", () => {
    const factory = defineQuilloryHostFactory({ profile: { windowControls: "shown" }, createAdapter });
    expect(validateHostFactory(factory).ok).toBe(true);
    expect(Object.isFrozen(factory) && Object.isFrozen(factory.profile)).toBe(true);
    expect(validateHostFactory({ profile: { windowControls: "shown" } })).toEqual({
      ok: false,
      error: { code: "invalid-input", message: "Host factory must be created with defineQuilloryHostFactory().", retryable: false },
    });
  });
});
