// The desktop bootstrap end to end over a fake host channel: one ordered log
// holds the host commands and the capability requests the page made.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { okResult, type HostResult } from "../../shell/host/host-contract";
import type { DurableClientStore } from "../../app/client";
import { FakeHost, fakeHostFactory } from "../support/fake-host";
import { installHostChannel, removeHostChannel, type CommandAnswer } from "../support/host-channel";

type ClientModule = typeof import("../../app/client");

interface World {
  log: string[];
  emit(event: string, payload?: unknown): void;
  listening(event: string): boolean;
  answers: Record<string, CommandAnswer>;
  host: FakeHost;
  disposals: Array<HostResult<undefined>>;
  errors: ReturnType<typeof vi.spyOn>;
}

let world: World;

function installWorld(): World {
  const log: string[] = [];
  const channel = installHostChannel(
    {
      take_pending_app_exit: () => false,
      prepare_deep_link_handler: () => 1,
      take_pending_deep_links: () => [],
      register_global_shortcuts: () => ({
        showHide: { shortcut: "Alt+V", registered: true },
        captureSelection: { shortcut: "Alt+S", registered: true },
      }),
    },
    { onInvoke: (cmd) => (cmd.startsWith("plugin:log") ? undefined : void log.push(cmd)) },
  );
  const host = fakeHost();
  return {
    log,
    emit: channel.fire,
    listening: channel.listening,
    answers: channel.answers,
    host,
    disposals: host.disposals,
    errors: vi.spyOn(console, "error").mockImplementation(() => undefined),
  };
}

// The bound host records its requests and disposals in the same log.
class LoggedHost extends FakeHost {
  override async dispose(): Promise<HostResult<undefined>> {
    world.log.push("host.dispose");
    return super.dispose();
  }
}

function fakeHost(): FakeHost {
  const host = new LoggedHost();
  host.override = (request) => {
    world.log.push(request.type === "window.perform" ? `window.perform:${request.action}` : request.type);
    // The host answers a page exit request with its own "request-app-exit".
    if (request.type === "window.perform" && request.action === "exit") setTimeout(() => world.emit("request-app-exit"), 0);
    if (request.type === "dialog.alert") world.log.push(`alert:${request.title}`);
    if (request.type === "preference.read") return okResult(null);
    if (request.type === "accessibility.request") return okResult(true);
    return undefined;
  };
  return host;
}

function notesStore(options: { hydrated?: boolean; failFlushes?: number; hydrationFailure?: Promise<never> } = {}) {
  let hydrated = options.hydrated ?? true;
  let failures = options.failFlushes ?? 0;
  const listeners: Array<() => void> = [];
  const store: DurableClientStore = {
    name: "notes-under-test",
    persist: {
      hasHydrated: () => hydrated,
      onFinishHydration: (listener) => {
        listeners.push(listener as () => void);
        return () => undefined;
      },
    },
    ...(options.hydrationFailure === undefined ? {} : { hydrationFailure: options.hydrationFailure }),
    flush: async () => {
      world.log.push("notes.flush");
      if (failures > 0) {
        failures -= 1;
        throw new Error("Notes write failed: disk full");
      }
    },
    retryFailedWrites: async () => {
      world.log.push("notes.retry");
    },
  };
  const finishHydration = () => {
    hydrated = true;
    for (const listener of listeners) listener();
  };
  return { store, finishHydration };
}

async function boot(
  setup: (client: ClientModule) => void = () => undefined,
  loadFails = false,
  clientLoaded: Promise<void> = Promise.resolve(),
) {
  const { startDesktop } = await import("../../app/bootstrap");
  const { loadCommandBridge } = await import("../../shell/desktop/load-command-bridge");
  const factory = await fakeHostFactory(world.host);
  return startDesktop({
    loadBridge: loadCommandBridge,
    loadHostAdapter: async () => ({ createDesktopHostFactory: () => factory }),
    loadClient: async () => {
      await clientLoaded;
      if (loadFails) throw new Error("Failed to fetch dynamically imported module: client.js");
      const client = await import("../../app/client");
      setup(client);
      return client;
    },
    loadClipboardEvents: async () => ({
      drainClipboardEventHandlers: async () => {
        world.log.push("drain");
      },
    }),
  });
}

const count = (name: string) => world.log.filter((entry) => entry === name).length;
const before = (a: string, b: string) => world.log.indexOf(a) >= 0 && world.log.indexOf(a) < world.log.indexOf(b);
const exited = () => vi.waitFor(() => expect(count("exit_app")).toBeGreaterThan(0));
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

beforeEach(() => {
  vi.resetModules();
  for (const level of ["info", "warn", "debug", "log"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  document.body.innerHTML = '<div id="quillory-root"></div>';
  world = installWorld();
});

afterEach(() => {
  removeHostChannel();
  document.body.className = "";
});

describe("desktop bootstrap", () => {
  it("starts polling, then shortcuts, and ends with the overlay hidden", async () => {
    await boot();
    expect(before("start_clipboard_polling", "register_global_shortcuts")).toBe(true);
    expect(document.getElementById("loading-overlay")?.classList.contains("hidden")).toBe(true);
    expect(document.body.classList.contains("window-focused")).toBe(true);
    expect(document.getElementById("app")?.getAttribute("tabindex")).toBe("-1");
    expect(document.getElementById("titlebar-notes")?.textContent).toBe("Notes");
    expect(count("exit_app")).toBe(0);
  });

  it("hands the pending deep links to the deep-link handler, after polling and before shortcuts", async () => {
    world.answers.take_pending_deep_links = () => ["quillory://auth/callback?code=1"];
    await boot();
    expect(count("take_pending_deep_links")).toBe(1);
    expect(before("start_clipboard_polling", "prepare_deep_link_handler")).toBe(true);
    expect(before("prepare_deep_link_handler", "take_pending_deep_links")).toBe(true);
    expect(before("take_pending_deep_links", "register_global_shortcuts")).toBe(true);
  });

  it("lets no form submit by navigation, also one added later", async () => {
    await boot();
    const late = document.createElement("form");
    document.getElementById("notes-content")!.append(late);
    const forms = [...document.querySelectorAll("form")];
    expect(forms.map((form) => form.id)).toEqual(expect.arrayContaining(["settingsForm", "note-form", "promptForm", ""]));
    for (const form of forms) {
      const submit = new Event("submit", { bubbles: true, cancelable: true });
      // A form's own handler that stops the event still cannot let it navigate.
      form.addEventListener("submit", (event) => event.stopPropagation(), { once: true });
      form.dispatchEvent(submit);
      expect(submit.defaultPrevented, form.id).toBe(true);
    }
  });

  it("an unload saves what the host holds, never quiesces the host and never exits", async () => {
    await boot();
    world.log.length = 0;
    window.dispatchEvent(new Event("beforeunload"));
    await settle();
    expect(world.log).toContain("storage.flush");
    expect(world.log).not.toContain("quiesce_native_selection_capture");
    expect(world.log).not.toContain("host.dispose");
    expect(count("exit_app")).toBe(0);
  });

  it("shuts down at once, without starting the client, when the host already holds an exit", async () => {
    world.answers.take_pending_app_exit = () => true;
    await boot();
    expect(world.log).not.toContain("start_clipboard_polling");
    expect(world.log).not.toContain("register_global_shortcuts");
    const steps = ["quiesce_native_selection_capture", "drain", "storage.flush", "host.dispose", "exit_app"];
    const at = steps.map((step) => world.log.indexOf(step));
    expect(at.every((index, i) => index >= 0 && (i === 0 || index > at[i - 1]!))).toBe(true);
    expect(world.log.at(-1)).toBe("exit_app");
    expect(count("drain")).toBe(2);
    expect(document.getElementById("quillory-root")?.hasAttribute("inert")).toBe(true);
  });

  it("runs every shutdown step once for two exit requests in a row", async () => {
    const notes = notesStore();
    await boot((client) => client.registerDurableStore(notes.store));
    world.emit("request-app-exit");
    world.emit("request-app-exit");
    await exited();
    await settle();
    for (const step of ["quiesce_native_selection_capture", "notes.flush", "host.dispose", "exit_app"]) {
      expect(count(step), step).toBe(1);
    }
    expect(count("drain")).toBe(2);
  });

  it("retries a failed Notes flush once, from the first unfinished step, replaying the failed writes", async () => {
    const notes = notesStore({ failFlushes: 1 });
    await boot((client) => client.registerDurableStore(notes.store));
    world.emit("request-app-exit");
    await exited();
    await settle();
    expect(count("quiesce_native_selection_capture")).toBe(1);
    expect(count("drain")).toBe(2);
    expect(world.log.filter((e) => e.startsWith("notes."))).toEqual(["notes.flush", "notes.retry", "notes.flush"]);
    expect(count("exit_app")).toBe(1);
    expect(world.errors).toHaveBeenCalledWith("Quillory durable shutdown failed.", expect.any(Error));
  });

  it("counts a host that is already disposed as disposed", async () => {
    const { errorResult } = await import("../../shell/host/host-contract");
    await boot();
    world.disposals.push(errorResult("disposed", "Quillory host has already been disposed."));
    world.emit("request-app-exit");
    await exited();
    expect(count("host.dispose")).toBe(1);
  });

  it("never exits while the host cannot flush, tells the user, and exits on the next quit once it can", async () => {
    const { errorResult } = await import("../../shell/host/host-contract");
    await boot();
    const failure = errorResult("internal", "Desktop storage flush failed: read-only file system", true);
    world.disposals.push(failure, failure);
    world.emit("request-app-exit");
    await vi.waitFor(() => expect(count("host.dispose")).toBe(2));
    await vi.waitFor(() => expect(world.log).toContain("dialog.alert"));
    await settle();
    expect(count("exit_app")).toBe(0);
    // In words the user reads; the host's reason only as the marked detail.
    const alert = world.host.of("dialog.alert").find((request) => request.title === "Something went wrong.");
    expect(alert?.message).toMatch(
      /^Quillory couldn't save everything before quitting, so it stays open to keep your data\. Try quitting again\.\n\nDetails: .*read-only file system/,
    );
    expect(world.errors).toHaveBeenCalledWith("Quillory durable shutdown retry failed.", expect.any(Error));
    // The held quit tells the host the page is still there, so its deadline keeps the process.
    expect(count("hold_app_exit")).toBe(1);

    world.emit("request-app-exit");
    await exited();
    expect(count("host.dispose")).toBe(3);
    expect(count("quiesce_native_selection_capture")).toBe(1);
  });

  it("a quit during start-up does not wait for a queued sign-in link whose dialog waits on the user", async () => {
    world.answers.take_pending_deep_links = () => ["quillory://auth/callback?code=1"];
    const prior = world.host.override;
    world.host.override = (request) => (request.type === "dialog.alert" ? new Promise(() => undefined) : prior?.(request));
    void boot();
    await vi.waitFor(() => expect(world.host.of("dialog.alert").map((alert) => alert.title)).toContain("Authentication failed"), {
      timeout: 10000,
    });
    world.emit("request-app-exit");
    await exited();
  });

  it("while a quit is held the window works and says what it keeps; quitting again asks whether to quit anyway", async () => {
    const notes = notesStore({ failFlushes: Number.POSITIVE_INFINITY });
    await boot((client) => client.registerDurableStore({ ...notes.store, name: "scratchpad" }));
    world.answers.unsaved_copy_folder = () => "/home/user/.local/state/app.quillory.desktop";
    world.host.confirmAnswer = false;
    world.emit("request-app-exit");
    await vi.waitFor(() => expect(world.log).toContain("alert:Something went wrong."));
    const root = document.getElementById("quillory-root")!;
    expect(root.hasAttribute("inert")).toBe(false);
    expect(document.getElementById("held-quit-notice")?.textContent).toMatch(/^Not saved yet: your Notes\./);

    // The title bar's close works without the stopped client: a quit again, which fails again and asks.
    document.getElementById("titlebar-close")!.click();
    await vi.waitFor(() => expect(world.host.of("dialog.confirm")).toHaveLength(1));
    const question = world.host.of("dialog.confirm")[0]!;
    expect(question.title).toBe("Quit anyway?");
    expect(question.message).toMatch(
      /^Quillory still can't save your Notes\. If you quit now, it keeps a copy of them in \/home\/user\/\.local\/state\/app\.quillory\.desktop and .*\n\nDetails: .*disk full/,
    );
    // No: the quit stays held, the window usable.
    await settle();
    expect(count("exit_app")).toBe(0);
    expect(root.hasAttribute("inert")).toBe(false);
    expect(count("hold_app_exit")).toBeGreaterThanOrEqual(2);

    // Yes: the host's exit save keeps the copy; the page lets the exit through.
    world.host.confirmAnswer = true;
    world.emit("request-app-exit");
    await exited();
    expect(world.host.of("dialog.confirm")).toHaveLength(2);
  });

  it("holds a blocked quit with a ping every 2 s until the next quit runs", async () => {
    const { errorResult } = await import("../../shell/host/host-contract");
    await boot();
    vi.useFakeTimers();
    try {
      const failure = errorResult("internal", "Desktop storage flush failed: no space left on device", true);
      world.disposals.push(failure, failure);
      world.emit("request-app-exit");
      await vi.waitFor(() => expect(count("hold_app_exit")).toBe(1));
      await vi.advanceTimersByTimeAsync(6100);
      expect(count("hold_app_exit")).toBe(4);
      world.emit("request-app-exit");
      await vi.waitFor(() => expect(count("exit_app")).toBe(1));
      await vi.advanceTimersByTimeAsync(6100);
      expect(count("hold_app_exit")).toBe(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it("aborts a start that is still hydrating, cleans up only once it settled, and exits once", async () => {
    const notes = notesStore({ hydrated: false });
    const started = boot((client) => client.registerDurableStore(notes.store));
    // Loading the whole client graph takes its time on a busy machine.
    await vi.waitFor(() => expect(world.log).toContain("app.info"), { timeout: 10000 });
    await settle();
    world.emit("request-app-exit");
    await settle();
    expect(world.log).not.toContain("notes.flush");
    expect(count("exit_app")).toBe(0);

    notes.finishHydration();
    await started;
    await exited();
    await settle();
    expect(count("exit_app")).toBe(1);
    expect(world.log).not.toContain("start_clipboard_polling");
    expect(world.log).not.toContain("dialog.alert");
    expect(before("notes.flush", "host.dispose")).toBe(true);
  });

  it("starts nothing against the disposed shell after a quit while the client was still loading", async () => {
    let loaded: () => void = () => undefined;
    const started = boot(undefined, false, new Promise<void>((resolve) => (loaded = resolve)));
    // The exit listener is armed before the client is loaded.
    await vi.waitFor(() => expect(world.listening("request-app-exit")).toBe(true));
    world.emit("request-app-exit");
    await exited();
    const afterExit = world.log.length;
    loaded();
    await started;
    await settle();
    expect(world.log.slice(afterExit)).toEqual([]);
    expect(world.log).not.toContain("app.info");
    expect(world.log).not.toContain("start_clipboard_polling");
    expect(count("host.dispose")).toBe(1);
  });

  it("handles a failed shutdown of a quit during start-up once: retried, no dialog, one exit", async () => {
    const { errorResult } = await import("../../shell/host/host-contract");
    const notes = notesStore({ hydrated: false });
    const started = boot((client) => client.registerDurableStore(notes.store));
    await vi.waitFor(() => expect(world.log).toContain("app.info"), { timeout: 10000 });
    world.disposals.push(errorResult("internal", "Desktop storage flush failed: read-only file system", true));
    world.emit("request-app-exit");
    await settle();
    notes.finishHydration();
    await started;
    await exited();
    await settle();
    const failures = world.errors.mock.calls.filter(([line]) => line === "Quillory durable shutdown failed.");
    expect(failures).toHaveLength(1);
    expect(count("host.dispose")).toBe(2);
    expect(count("exit_app")).toBe(1);
    expect(world.log).not.toContain("dialog.alert");
  });

  it("exits after a held exit whose shutdown fails twice, and fails the start with that error", async () => {
    const { errorResult } = await import("../../shell/host/host-contract");
    world.answers.take_pending_app_exit = () => true;
    const failure = errorResult("internal", "Desktop storage flush failed: read-only file system", true);
    world.disposals.push(failure, failure);
    await expect(boot()).rejects.toThrow("Quillory could not flush durable state before exit");
    expect(count("host.dispose")).toBe(2);
    expect(world.log.at(-1)).toBe("exit_app");
    expect(count("exit_app")).toBe(1);
    expect(world.errors).toHaveBeenCalledWith("Quillory could not complete durable shutdown after startup failure.", expect.any(Error));
  });

  it("shows the fatal error for unreadable Notes, then shuts down through the host's exit request", async () => {
    const hydrationFailure = Promise.reject(new Error("Invalid persisted Notes state"));
    hydrationFailure.catch(() => undefined);
    const notes = notesStore({ hydrated: false, hydrationFailure });
    await expect(boot((client) => client.registerDurableStore(notes.store))).rejects.toThrow("Invalid persisted Notes state");
    await exited();
    await settle();
    expect(world.log).toContain("alert:Application Error");
    expect(world.host.of("dialog.alert").find((request) => request.title === "Application Error")?.message).toBe(
      "Quillory couldn't start and closes now.\n\nDetails: Invalid persisted Notes state",
    );
    expect(before("window.perform:exit", "exit_app")).toBe(true);
    // The host's own quit request that follows is answered with an exit too.
    expect(world.log.at(-1)).toBe("exit_app");
    expect(count("host.dispose")).toBe(1);
  });

  it("exits when the client cannot be loaded, and every later quit request exits again", async () => {
    await expect(boot(undefined, true)).rejects.toThrow("Failed to fetch dynamically imported module");
    expect(world.log.at(-1)).toBe("exit_app");
    expect(before("host.dispose", "exit_app")).toBe(true);
    world.emit("request-app-exit");
    await vi.waitFor(() => expect(count("exit_app")).toBe(2));
    expect(count("host.dispose")).toBe(1);
  });

  it("exits on a quit after a completed shutdown, as on the first", async () => {
    await boot();
    world.emit("request-app-exit");
    await exited();
    world.emit("request-app-exit");
    await vi.waitFor(() => expect(count("exit_app")).toBe(2));
    expect(count("quiesce_native_selection_capture")).toBe(1);
  });

  it("tells the user of stored data found unreadable after start-up, a burst in one dialog", async () => {
    await boot();
    await settle();
    expect(count("alert:Quillory couldn't read its saved data")).toBe(0);
    const { recordStorageProblem } = await import("../../shell/storage/storage-problems");
    for (const key of ["quillory-auth-token", "quillory.sync.error"]) {
      recordStorageProblem({ kind: "unreadable-value", key, asideKey: `${key}.unreadable-x`, detail: `${key} holds a JSON object, not text` });
    }
    await vi.waitFor(() => expect(world.log).toContain("alert:Quillory couldn't read its saved data"));
    await settle();
    expect(count("alert:Quillory couldn't read its saved data")).toBe(1);
  });

  it("exits when the root is missing", async () => {
    document.body.replaceChildren();
    await expect(boot()).rejects.toThrow("Quillory desktop requires #quillory-root.");
    expect(world.log).toEqual(["exit_app"]);
  });

  it("warns about shortcuts the desktop would not grant", async () => {
    world.answers.register_global_shortcuts = () => ({
      showHide: { shortcut: "Alt+V", registered: true },
      captureSelection: { shortcut: "Alt+S", registered: false },
    });
    await boot();
    expect(console.warn).toHaveBeenCalledWith('[SHORTCUT] Unavailable global shortcuts. {"unavailable":["Alt+S"]}');
  });
});
