import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { errorResult, okResult, type HostEvent, type SourceSnapshot } from "../../shell/host/host-contract";
import { bindRuntimeHost, dispatchHostEvent } from "../../shell/host/host-runtime";
import { setCurrentLanguage } from "../../i18n";
import { FakeHost, flushMicrotasks } from "../support/fake-host";
import { expectShownFromTables } from "../support/shown-texts";

// The Notes and settings stores hydrate from the bound host when first loaded.
const host = new FakeHost();
let release = bindRuntimeHost(host);

const load = async () => ({
  events: await import("../../clipboard/clipboard-events"),
  copy: await import("../../clipboard/copy-paste"),
  current: await import("../../clipboard/current-clipboard"),
  notes: await import("../../stores/notes-store"),
  settings: await import("../../stores/settings-store"),
  account: await import("../../sync/account-state"),
  permission: await import("../../clipboard/paste-permission"),
  platform: await import("../../shell/environment/platform"),
});
let m: Awaited<ReturnType<typeof load>>;

let sequence = 0;
type EventBody = HostEvent extends infer E ? (E extends HostEvent ? Omit<E, "sequence"> : never) : never;
const emit = (event: EventBody) => dispatchHostEvent({ ...event, sequence: ++sequence } as HostEvent);
const notesState = () => m.notes.scratchpadStore.getState();
const clipboardNow = () => m.current.currentClipboardStore.getState().currentClipboard;
const signIn = (id: string) => {
  m.account.announceAuthEvent(id);
  m.account.adoptAccountUser({ id, email: `${id}@example.com` });
};

beforeAll(async () => {
  m = await load();
  await vi.waitFor(() => expect(m.notes.scratchpadStore.persist.hasHydrated()).toBe(true));
  await m.settings.whenSettingsReady();
});

beforeEach(() => {
  host.requests.length = 0;
  host.override = null;
  host.failWrites = null;
  host.commitFailure = null;
  m.account.resetAccountStateForTests();
  m.notes.scratchpadStore.setState({ notes: [], pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] });
  m.current.currentClipboardStore.getState().setCurrentClipboard(null);
  m.settings.setHideOnSelect(true);
  m.settings.setAutoPasteOnSelect(true);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});

afterEach(async () => {
  m.events.cleanupClipboardListeners();
  await m.events.drainClipboardEventHandlers();
  vi.useRealTimers();
});

describe("current clipboard", () => {
  it("keeps the prompt-result mark only for the same text, whatever its line ends", () => {
    const store = m.current.currentClipboardStore.getState();
    const mark = () => m.current.currentClipboardStore.getState().lastPromptResultId;
    store.setLastPromptResultId("p1", "line one\nline two");
    store.setCurrentClipboard({ contentType: "text", content: "line one\r\nline two" });
    expect(mark()).toBe("p1");
    store.setCurrentClipboard({ contentType: "image", content: "data:image/png;base64,AA" });
    expect(mark()).toBeUndefined();
    store.setLastPromptResultId("p1", "x");
    store.setCurrentClipboard({ contentType: "text", content: "y" });
    expect(m.current.currentClipboardStore.getState()).toMatchObject({ lastPromptResultId: undefined, lastPromptResultContent: undefined });
  });

  it("converts image snapshots both ways", () => {
    const snapshot: SourceSnapshot = {
      contentType: "image",
      content: "data:thumb",
      metadata: {
        mimeType: "image/png",
        width: 4,
        height: 2,
        origin: "clipboard",
        originalContent: "data:full",
        isThumbnail: false,
        thumbnailSize: 10,
        originalSize: 20,
      },
    };
    const content = m.current.toAppContent(snapshot);
    expect(content.metadata).toEqual({
      mimeType: "image/png",
      imageWidth: 4,
      imageHeight: 2,
      originalImageData: "data:full",
      isThumbnail: false,
      thumbnailSize: 10,
      originalSize: 20,
    });
    const { origin: _dropped, ...rest } = snapshot.metadata ?? {};
    expect(m.current.toHostSnapshot(content)).toEqual({ ...snapshot, metadata: rest });
    expect(m.current.toHostSnapshot({ contentType: "image", content: "data:t", metadata: { imageWidth: 0 } })).toEqual({
      contentType: "image",
      content: "data:t",
      metadata: {},
    });
  });
});

describe("start-up and routing", () => {
  it("drops an initial read that a clipboard change overtook", async () => {
    let answer: (value: ReturnType<typeof okResult>) => void = () => undefined;
    host.override = (request) => (request.type === "source.read" ? new Promise((resolve) => (answer = resolve)) : undefined);
    const polling = vi.fn(async () => undefined);
    const started = m.events.initializeClipboard(polling);
    await vi.waitFor(() => expect(host.of("source.read")).toHaveLength(1));
    expect(polling).toHaveBeenCalledOnce();
    emit({ type: "source.changed", snapshot: { contentType: "text", content: "newer" } });
    answer(okResult({ contentType: "text", content: "stale" }));
    await started;
    expect(clipboardNow()).toEqual({ contentType: "text", content: "newer" });
  });

  it("marks where the last applied snapshot came from", async () => {
    await m.events.initializeClipboard();
    const origin = () => document.documentElement.dataset.quillorySource;
    emit({ type: "source.changed", snapshot: { contentType: "text", content: "a" } });
    expect(origin()).toBe("clipboard");
    emit({ type: "source.changed", snapshot: { contentType: "text", content: "b", metadata: { origin: "selection" } } });
    expect(origin()).toBe("selection");
    emit({ type: "source.changed", snapshot: null });
    expect([origin(), clipboardNow()]).toEqual(["unavailable", null]);
  });

  it("lets an external stream replace the host's change events", async () => {
    let push: (item: { snapshot: SourceSnapshot | null }) => void = () => undefined;
    await m.events.initializeClipboard(null, null, { subscribe: (listener) => ((push = listener), () => undefined) });
    emit({ type: "source.changed", snapshot: { contentType: "text", content: "from host" } });
    expect(clipboardNow()).toBeNull();
    push({ snapshot: { contentType: "text", content: "from stream" } });
    expect(clipboardNow()?.content).toBe("from stream");
  });

  it("goes on after an initial read that times out or is unsupported", async () => {
    vi.useFakeTimers();
    host.override = (request) => (request.type === "source.read" ? new Promise(() => undefined) : undefined);
    const started = m.events.initializeClipboard();
    await vi.advanceTimersByTimeAsync(1000);
    await expect(started).resolves.toBeUndefined();
    vi.useRealTimers();
    host.override = (request) => (request.type === "source.read" ? errorResult("unsupported", "no source") : undefined);
    await expect(m.events.initializeClipboard()).resolves.toBeUndefined();
    // A read the adapter gave up on is told by its code, whatever its wording.
    host.override = (request) => (request.type === "source.read" ? errorResult("unavailable", "the owner never answered", true) : undefined);
    await expect(m.events.initializeClipboard()).resolves.toBeUndefined();
  });

  it.each([
    {
      case: "a failing initial read",
      setup: () => (host.override = (r) => (r.type === "source.read" ? errorResult("internal", "broken read") : undefined)),
      args: [] as unknown[],
      message: "broken read",
    },
    {
      case: "a failing initial read worded as a timeout",
      setup: () =>
        (host.override = (r) => (r.type === "source.read" ? errorResult("internal", "Desktop clipboard read timed out.") : undefined)),
      args: [] as unknown[],
      message: "Desktop clipboard read timed out.",
    },
    {
      case: "a failing start of polling",
      setup: () => undefined,
      args: [async () => Promise.reject(new Error("no poller"))],
      message: "no poller",
    },
    {
      case: "an aborted start",
      setup: () => undefined,
      args: [null, AbortSignal.abort("gone")],
      message: "Quillory startup was cancelled",
    },
    {
      case: "an accessibility read failure",
      setup: () => (host.override = (r) => (r.type === "accessibility.read" ? errorResult("internal", "no a11y") : undefined)),
      args: [],
      message: "no a11y",
    },
  ])("fails start-up on $case", async ({ setup, args, message }) => {
    setup();
    await expect((m.events.initializeClipboard as (...a: unknown[]) => Promise<void>)(...args)).rejects.toThrow(message);
  });

  it("shows a failed paste as a paste that failed after a copy that worked, naming no key it cannot know", async () => {
    await m.events.initializeClipboard();
    emit({ type: "output.paste-error", message: "" });
    emit({ type: "output.paste-error", message: "xdotool: no active window" });
    await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(2));
    expect(host.of("dialog.alert").map(({ title, message }) => [title, message])).toEqual([
      ["Couldn't paste", "It's on the clipboard, but pasting it into the other window didn't work. Paste it there yourself."],
      ["Couldn't paste", "It's on the clipboard, but pasting it into the other window didn't work. Paste it there yourself."],
    ]);
  });

  describe("a failed selection capture, in the user's language", () => {
    beforeEach(() => setCurrentLanguage("es"));
    afterEach(() => setCurrentLanguage("en"));

    const XDOTOOL_MISSING =
      "Linux selection capture requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. (No such file or directory)";
    // The page decides on the kind: a reworded host text of the same kind shows the same.
    const reworded = (text: string) => `Reworded by a newer host: ${text.length}`;
    it.each<[string, string, string | undefined, (hostText: string) => string]>([
      [
        "nothing selected",
        "Selection capture timed out before the clipboard change could be verified.",
        "timed-out",
        () => "Primero selecciona un texto y luego pulsa Alt+S para guardarlo como nota.",
      ],
      [
        "Quillory's own window",
        "Select text in another app before capturing it as a Note",
        "own-window",
        () => "Selecciona primero un texto en otra aplicación: Alt+S guarda como nota el texto de otras aplicaciones.",
      ],
      [
        "no window id",
        "Unable to identify the active app for selection capture (xdotool returned an invalid window id: invalid digit found in string).",
        "no-target",
        () => "Quillory no pudo saber qué aplicación tiene la selección. Haz clic en esa aplicación y vuelve a pulsar Alt+S.",
      ],
      [
        "another window since",
        "The active app changed before selection capture could start",
        "no-target",
        () => "Quillory no pudo saber qué aplicación tiene la selección. Haz clic en esa aplicación y vuelve a pulsar Alt+S.",
      ],
      [
        "no xdotool",
        XDOTOOL_MISSING,
        "needs-x11",
        (text) => `Para capturar el texto seleccionado hacen falta xdotool y una sesión X11.\n\nDetalles: ${text}`,
      ],
      [
        "the terminal's selection taken",
        "Another app has taken the terminal's selection; select the text in the terminal again before capturing it as a Note",
        "selection-taken",
        () => "Otra aplicación tomó la selección antes de que Quillory pudiera leerla. Vuelve a seleccionar el texto y pulsa Alt+S.",
      ],
      [
        "too large a selection",
        "The text selected in the terminal is too large to capture as a Note (over 16 MiB)",
        "too-large",
        () => "El texto seleccionado es demasiado grande para guardarlo como nota.",
      ],
      [
        "a kind not known yet",
        "clipboard read worker disconnected",
        "worker-gone",
        (text) => `Quillory no pudo capturar el texto seleccionado. Inténtalo de nuevo.\n\nDetalles: ${text}`,
      ],
      [
        "no kind, though worded as a known one",
        "Selection capture timed out before the clipboard change could be verified.",
        undefined,
        (text) => `Quillory no pudo capturar el texto seleccionado. Inténtalo de nuevo.\n\nDetalles: ${text}`,
      ],
    ])("%s", async (_case, hostText, kind, shown) => {
      await m.events.initializeClipboard();
      const texts = kind === undefined ? [hostText] : [hostText, reworded(hostText)];
      // One capture alert at a time: each is answered before the next failure comes.
      for (const [index, message] of texts.entries()) {
        emit({ type: "source.selection-capture-error", message, ...(kind === undefined ? {} : { kind }) });
        await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(index + 1));
        await flushMicrotasks();
      }
      const alerts = host.of("dialog.alert");
      expect(alerts.map((alert) => [alert.title, alert.message])).toEqual(texts.map((text) => ["No se pudo guardar la selección", shown(text)]));
      for (const alert of alerts) expectShownFromTables(alert.message);
    });
  });
});

it("a second failed capture while its alert is open shows no second alert; after it closes, the next one shows", async () => {
  let close!: () => void;
  host.override = (request) =>
    request.type === "dialog.alert" ? new Promise((resolve) => (close = () => resolve(okResult(undefined)))) : undefined;
  await m.events.initializeClipboard();
  const nothingSelected = {
    type: "source.selection-capture-error",
    message: "Selection capture timed out before the clipboard change could be verified.",
  } as const;
  emit(nothingSelected);
  emit(nothingSelected);
  await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(1));
  await flushMicrotasks();
  expect(host.of("dialog.alert")).toHaveLength(1);
  close();
  await flushMicrotasks();
  emit(nothingSelected);
  await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(2));
  close();
});

describe("captured selections", () => {
  const capture = async (content: string) => {
    await m.events.initializeClipboard();
    host.requests.length = 0;
    emit({ type: "source.selection-captured", snapshot: { contentType: "text", content, metadata: { origin: "selection" } } });
    await m.events.drainClipboardEventHandlers();
  };
  const acks = () => host.of("source.selection-capture-ack").map((ack) => ack.handled);

  it("ignores blanks but still answers the host", async () => {
    await capture("   ");
    expect(acks()).toEqual([false]);
    expect(notesState().notes).toEqual([]);
  });

  it("stores new text, flushes it and asks for the tray check mark", async () => {
    signIn("u1");
    await capture("picked words");
    expect(acks()).toEqual([true]);
    expect(notesState().notes.map((n) => [n.content, n.metadata?.syncOwnerUserId])).toEqual([["picked words", "u1"]]);
    expect(host.of("storage.write")).toHaveLength(1);
    expect(host.of("storage.flush").length).toBeGreaterThan(0);
    expect(host.of("tray.feedback")).toHaveLength(1);
    expect(clipboardNow()?.content).toBe("picked words");
  });

  it("treats a duplicate of a visible Note as handled, without the check mark", async () => {
    notesState().addNote("again");
    await capture("again");
    expect(acks()).toEqual([true]);
    expect(notesState().notes).toHaveLength(1);
    expect(host.of("tray.feedback")).toHaveLength(0);
  });

  it("signed out, keeps a capture that only another account holds as a Note of its own, and offers its retry", async () => {
    host.failWrites = "internal";
    notesState().addNote("again", "text", { syncOwnerUserId: "u1" });
    await flushMicrotasks();
    await capture("again");
    const visible = notesState().getVisibleNotesForUser(null);
    expect(visible.map((note) => note.content)).toEqual(["again"]);
    expect(notesState().notes).toHaveLength(2);
    const dock = await import("../../clipboard/quick-add-dock");
    expect(dock.getQuickAddRetries().map((retry) => retry.noteId)).toEqual([visible[0]?.id]);
    expect(host.of("dialog.alert")).toHaveLength(1);
  });

  it("stores nothing for an account that signed out before its turn", async () => {
    signIn("u1");
    await m.events.initializeClipboard();
    let open: () => void = () => undefined;
    const busy = m.account.runInExecutionBoundary(() => new Promise<void>((resolve) => (open = resolve)));
    emit({ type: "source.selection-captured", snapshot: { contentType: "text", content: "secret" } });
    await flushMicrotasks();
    expect(clipboardNow()?.content).toBe("secret");
    m.account.clearAccount();
    open();
    await busy;
    await m.events.drainClipboardEventHandlers();
    expect(notesState().notes).toEqual([]);
    expect(clipboardNow()).toBeNull();
    expect(acks()).toEqual([false]);
  });

  it("keeps a Note whose save failed, offers the retry and tells the user why", async () => {
    host.failWrites = "internal";
    host.failWritesKind = "no-space";
    try {
      await capture("unsaved");
    } finally {
      host.failWritesKind = null;
    }
    expect(acks()).toEqual([false]);
    expect(notesState().notes.map((n) => n.content)).toEqual(["unsaved"]);
    const dock = await import("../../clipboard/quick-add-dock");
    expect(dock.getQuickAddRetries()).toEqual([{ noteId: notesState().notes[0]?.id, userId: null }]);
    expect(host.of("dialog.alert").map(({ title, message }) => [title, message])).toEqual([
      [
        "Note not saved",
        "The disk Quillory saves to is full. Free some space, then try again.\n\nCouldn't save this Note. Try again before closing Quillory.\n\nDetails: storage.write failed (internal): disk full",
      ],
    ]);
  });

  it("answers the host and drains while the failed save's alert is still open", async () => {
    host.failWrites = "internal";
    host.override = (request) => (request.type === "dialog.alert" ? new Promise(() => undefined) : undefined);
    await capture("unsaved"); // drains: a quit meanwhile is not held by the open alert
    expect(acks()).toEqual([false]);
    expect(host.of("dialog.alert")).toHaveLength(1);
  });

  it("drains handlers that start while it waits", async () => {
    await m.events.initializeClipboard();
    const held: Array<() => void> = [];
    host.override = (request) =>
      request.type === "source.selection-capture-ack" && held.length === 0
        ? new Promise((resolve) => held.push(() => resolve(okResult(undefined))))
        : undefined;
    emit({ type: "source.selection-captured", snapshot: { contentType: "text", content: "one" } });
    let drained = false;
    const draining = m.events.drainClipboardEventHandlers().then(() => (drained = true));
    await vi.waitFor(() => expect(held).toHaveLength(1));
    emit({ type: "source.selection-captured", snapshot: { contentType: "text", content: "two" } });
    held[0]?.();
    await draining;
    expect(drained).toBe(true);
    expect(
      notesState()
        .notes.map((n) => n.content)
        .sort(),
    ).toEqual(["one", "two"]);
    expect(host.of("source.selection-capture-ack").map((ack) => ack.handled)).toEqual([true, true]);
  });
});

describe("copy and paste of Notes", () => {
  it.each([
    { hide: true, paste: true, mode: "copy-and-paste" },
    { hide: true, paste: false, mode: "copy" },
    { hide: false, paste: true, mode: "copy" },
  ])("hideOnSelect $hide, autoPasteOnSelect $paste → $mode", async ({ hide, paste, mode }) => {
    m.settings.setHideOnSelect(hide);
    m.settings.setAutoPasteOnSelect(paste);
    const note = notesState().addNote("payload") as NonNullable<ReturnType<ReturnType<typeof notesState>["addNote"]>>;
    await m.copy.copyAndPasteNote(note.id);
    await m.copy.copyNote(note.id);
    expect(host.of("output.commit").map((c) => [c.snapshot.content, c.mode])).toEqual([
      ["payload", mode],
      ["payload", "copy"],
    ]);
    expect(clipboardNow()).toEqual({ contentType: "text", content: "payload", metadata: {} });
  });

  it("refuses to copy for an account that changed while waiting, and writes nothing", async () => {
    signIn("u1");
    const note = notesState().addClipboardSnapshotAsNote({ contentType: "text", content: "mine" }, "u1");
    let open: () => void = () => undefined;
    const busy = m.account.runInExecutionBoundary(() => new Promise<void>((resolve) => (open = resolve)));
    const copying = m.copy.copyAndPasteNote(note?.id as string);
    m.account.announceAuthEvent("u2");
    await flushMicrotasks();
    open();
    await busy;
    await expect(copying).rejects.toThrow("Quillory account changed while copying this Note. Try again.");
    expect(host.of("output.commit")).toEqual([]);
  });

  it("reports an account change during the write and leaves the current clipboard alone", async () => {
    signIn("u1");
    const note = notesState().addClipboardSnapshotAsNote({ contentType: "text", content: "mine" }, "u1");
    host.override = (request) => {
      if (request.type === "output.commit") m.account.announceAuthEvent("u2");
      return undefined;
    };
    await expect(m.copy.copyNote(note?.id as string)).rejects.toThrow("Quillory account changed while copying this Note. Try again.");
    expect(host.of("output.commit")).toHaveLength(1);
    expect(clipboardNow()).toBeNull();
  });

  it("does nothing for a Note that is gone", async () => {
    await m.copy.copyAndPasteNote("deleted");
    await m.copy.copyNote("deleted");
    expect(host.of("output.commit")).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("[CLIPBOARD] No note found for id: deleted");
  });

  it("copies text when the host cannot paste; images get no such fallback", async () => {
    host.override = (request) =>
      request.type === "output.commit" && request.mode === "copy-and-paste" ? errorResult("unsupported", "no paste") : undefined;
    await expect(m.copy.copyTextWithAutoPaste("result")).resolves.toBe(false);
    expect(host.clipboard?.content).toBe("result");
    expect(console.warn).toHaveBeenCalledWith("[CLIPBOARD] Host does not support direct paste; copied the result instead");
    await expect(m.copy.copyContentWithAutoPaste({ contentType: "image", content: "data:x" })).rejects.toThrow("no paste");
  });

  it("sends the full image while it is in memory, and the thumbnail alone after a restart", async () => {
    const withFull = notesState().addNote("data:thumb", "image", { isThumbnail: true, originalImageData: "data:full" });
    const restored = notesState().addNote("data:thumb2", "image", { isThumbnail: true });
    await m.copy.copyNote(withFull?.id as string);
    await m.copy.copyNote(restored?.id as string);
    expect(host.of("output.commit").map((c) => c.snapshot.metadata)).toEqual([
      { originalContent: "data:full", isThumbnail: true },
      { isThumbnail: true },
    ]);
  });

  it("names the missing host in each copy failure", async () => {
    release();
    try {
      await expect(m.copy.copyText("x")).rejects.toThrow("No Quillory host is available to copy text.");
      await expect(m.copy.copyContentOnly({ contentType: "text", content: "x" })).rejects.toThrow(
        "No Quillory host is available to copy content.",
      );
      await expect(m.copy.copyContentWithAutoPaste({ contentType: "image", content: "data:x" })).rejects.toThrow(
        "No Quillory host is available to copy image content.",
      );
      await expect(m.copy.copyContentOnly({ contentType: "text", content: "" })).rejects.toThrow(
        "Invalid clipboard content provided to writeClipboardContent",
      );
    } finally {
      release = bindRuntimeHost(host);
    }
  });
});

describe("paste permission", () => {
  // Only hosts that gate the keystroke send these kinds; the texts are any.
  it.each<[string, EventBody, string]>([
    [
      "a paste",
      { type: "output.paste-error", message: "Keystrokes are not allowed", kind: "paste-permission" },
      "Accessibility permission required",
    ],
    [
      "a capture that needed the paste's permission",
      { type: "source.selection-capture-error", message: "Keystrokes are not allowed", kind: "paste-permission" },
      "Accessibility permission required",
    ],
    [
      "a capture",
      { type: "source.selection-capture-error", message: "Reading selections is not allowed", kind: "capture-permission" },
      "Accessibility permission required for selection capture",
    ],
  ])("asks for the permission on macOS when the host refused %s for it", async (_case, event, title) => {
    await m.platform.initPlatform("?platform=macos");
    try {
      host.override = (request) => (request.type === "accessibility.read" ? okResult(false) : undefined);
      host.confirmAnswer = false;
      await m.events.initializeClipboard();
      host.requests.length = 0;
      emit(event);
      await vi.waitFor(() => expect(host.of("dialog.confirm").map((ask) => ask.title)).toEqual([title]));
      expect(host.of("dialog.alert")).toEqual([]);
    } finally {
      host.confirmAnswer = true;
      await m.platform.initPlatform("?platform=linux");
    }
  });

  it("asks nothing off macOS, and turns automatic pasting off when the user declines on macOS", async () => {
    await expect(m.permission.ensurePastePermission()).resolves.toBe(true);
    expect(host.of("accessibility.read")).toEqual([]);

    await m.platform.initPlatform("?platform=macos");
    try {
      host.override = (request) => (request.type === "accessibility.read" ? okResult(false) : undefined);
      host.confirmAnswer = false;
      await expect(m.permission.ensurePastePermission()).resolves.toBe(false);
      expect(m.settings.getAutoPasteOnSelect()).toBe(false);
      expect(host.of("dialog.confirm")[0]?.title).toBe("Accessibility permission required");
    } finally {
      host.confirmAnswer = true;
      await m.platform.initPlatform("?platform=linux");
    }
  });
});
