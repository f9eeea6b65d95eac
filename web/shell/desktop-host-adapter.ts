// The page's host inside the desktop app: capabilities served by host
// commands and framework components, host events turned into capability
// events. Clipboard changes are read one at a time and acknowledged only when
// the page read what the host announced.
import type { ClipboardReadResult } from "../clipboard/clipboard-snapshot";
import type { PastePermissionModule } from "../clipboard/paste-permission";
import { decodeDataUrl } from "./image-data-url";
import type { TextStorage } from "./storage-keys";
import type { CommandBridge } from "./command-bridge";
import {
  acceptDeepLink,
  CLIPBOARD_READ_TIMEOUT_MESSAGE,
  CLIPBOARD_READ_TIMEOUT_MS,
  DEFAULT_PASTE_ERROR_MESSAGE,
  isClipboardReadTimeout,
  parseClipboardSourceEvent,
  shouldAcknowledgeClipboardSourceDelivery,
  validateImageFileName,
  withTimeout,
} from "./desktop-host-adapter-helpers";
import {
  defineQuilloryHostFactory,
  errorResult,
  okResult,
  type AppInfo,
  type AppPlatform,
  type HostAdapter,
  type HostAdapterConnection,
  type HostEmit,
  type HostEvent,
  type HostFactory,
  type HostPreference,
  type HostRequest,
  type HostRequestOf,
  type HostRequestOptions,
  type HostResult,
  type SourceSnapshot,
} from "./host-contract";
import type { HostUpdate, UnlistenFn } from "./host-bindings";
import { loadCommandBridge } from "./load-command-bridge";

export {
  CLIPBOARD_READ_TIMEOUT_MESSAGE,
  CLIPBOARD_READ_TIMEOUT_MS,
  DEFAULT_PASTE_ERROR_MESSAGE,
  acceptDeepLink,
  parseClipboardSourceEvent,
  shouldAcknowledgeClipboardSourceDelivery,
  validateImageFileName,
  withTimeout,
};

const DESKTOP_PROFILE = Object.freeze({ windowControls: "shown" as const });
const LANGUAGES: readonly string[] = ["en", "es", "pt"];

/** The settings the adapter reads and writes for host preferences. */
export interface DesktopSettings {
  getStayOnTop(): boolean;
  getPollingInterval(): number;
  getAutomaticUpdates(): boolean;
  setStayOnTop(on: boolean): void;
  setPollingInterval(value: unknown): void;
  setAutomaticUpdates(on: boolean): void;
}

export interface DesktopAdapterOptions {
  loadBridge?: () => Promise<CommandBridge>;
  loadSettings?: () => Promise<DesktopSettings>;
  loadPastePermission?: () => Promise<PastePermissionModule>;
  readClipboardSnapshot?: () => Promise<ClipboardReadResult>;
  readSourceSnapshot?: () => Promise<SourceSnapshot | null>;
  /** Where the page raises "language-changed". */
  eventTarget?: EventTarget;
}

interface ResolvedOptions {
  loadBridge: () => Promise<CommandBridge>;
  loadSettings: () => Promise<DesktopSettings>;
  loadPastePermission: () => Promise<PastePermissionModule>;
  readClipboardSnapshot: () => Promise<ClipboardReadResult>;
  readSourceSnapshot: () => Promise<SourceSnapshot | null>;
  eventTarget: EventTarget;
}

function resolveOptions(options: DesktopAdapterOptions): ResolvedOptions {
  return {
    loadBridge: options.loadBridge ?? loadCommandBridge,
    loadSettings: options.loadSettings ?? (() => import("../stores/settings-store")),
    loadPastePermission:
      options.loadPastePermission ?? (() => import("../clipboard/paste-permission").then((m) => m.pastePermissionModule)),
    readClipboardSnapshot:
      options.readClipboardSnapshot ?? (() => import("../clipboard/clipboard-snapshot").then((m) => m.readClipboardSnapshot())),
    readSourceSnapshot:
      options.readSourceSnapshot ?? (() => import("../clipboard/clipboard-snapshot").then((m) => m.readSourceSnapshot())),
    eventTarget: options.eventTarget ?? window,
  };
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

// ---- request helpers ----------------------------------------------------------

/** Pastes after a copy; false when the paste was refused for lack of permission. */
export async function pasteWithPermission(
  bridge: Pick<CommandBridge, "invokeHideAndPaste">,
  loadPastePermission: () => Promise<PastePermissionModule>,
): Promise<boolean> {
  const permission = await loadPastePermission();
  if (!(await permission.ensurePastePermission())) return false;
  try {
    await bridge.invokeHideAndPaste();
    return true;
  } catch (error) {
    if (!permission.isPastePermissionDenied(error)) throw error;
    await permission.handlePastePermissionError();
    return false;
  }
}

export async function writeDesktopPreference(
  name: HostPreference,
  value: unknown,
  bridge: Pick<CommandBridge, "setAutostart" | "invokeSetStayOnTop" | "setPollingInterval">,
  loadSettings: () => Promise<DesktopSettings>,
): Promise<HostResult<undefined>> {
  const invalid = () => errorResult("invalid-input", `Invalid value for preference ${name}.`);
  switch (name) {
    case "autostart":
      if (typeof value !== "boolean") return invalid();
      await bridge.setAutostart(value);
      break;
    case "stayOnTop":
      if (typeof value !== "boolean") return invalid();
      (await loadSettings()).setStayOnTop(value);
      await bridge.invokeSetStayOnTop(value);
      break;
    case "pollingInterval":
      if (typeof value !== "number") return invalid();
      (await loadSettings()).setPollingInterval(value);
      // The host clamps its own copy the same way.
      await bridge.setPollingInterval(value);
      break;
    case "automaticUpdates":
      if (typeof value !== "boolean") return invalid();
      (await loadSettings()).setAutomaticUpdates(value);
      break;
    default:
      return invalid();
  }
  return okResult(undefined);
}

const KNOWN_PLATFORMS: readonly string[] = ["macos", "windows", "linux"];

async function readAppInfo(bridge: CommandBridge): Promise<HostResult<AppInfo>> {
  const platform = await bridge.getOsPlatform();
  if (platform === null || !KNOWN_PLATFORMS.includes(platform)) {
    return errorResult("unavailable", "Desktop platform could not be determined.");
  }
  const deviceName = (await bridge.getHostname())?.trim() ?? "";
  if (deviceName === "") return errorResult("unavailable", "Desktop device name could not be determined.");
  const installation = platform === "macos" ? await bridge.getMacosInstallDiagnostics() : null;
  const version = (await bridge.getAppVersion())?.trim() || null;
  const info: AppInfo = { version, platform: platform as AppPlatform, deviceName };
  if (installation !== null) info.installation = installation;
  return okResult(info);
}

interface RequestContext {
  bridge: CommandBridge;
  options: ResolvedOptions;
  updates: Map<string, HostUpdate>;
  storage: TextStorage;
}

async function commitOutput(request: HostRequestOf<"output.commit">, context: RequestContext): Promise<HostResult<undefined>> {
  if (request.mode === "insert") return errorResult("unsupported", "Desktop direct text insertion is unavailable.");
  const { snapshot } = request;
  if (snapshot.contentType === "image") {
    await context.bridge.writeImage(decodeDataUrl(snapshot.metadata?.originalContent ?? snapshot.content));
  } else {
    await context.bridge.writeText(snapshot.content);
  }
  if (request.mode === "copy-and-paste" && !(await pasteWithPermission(context.bridge, context.options.loadPastePermission))) {
    return errorResult("permission-denied", "Text was copied, but the desktop host could not paste it.");
  }
  return okResult(undefined);
}

async function performWindowAction(request: HostRequestOf<"window.perform">, bridge: CommandBridge): Promise<void> {
  const window = bridge.getCurrentWindow();
  switch (request.action) {
    case "show":
      return bridge.invokeShowApp();
    case "hide":
      return window.hide();
    case "close":
      return window.close();
    case "minimize":
      return window.minimize();
    case "maximize":
      return window.toggleMaximize();
    case "exit":
      return bridge.requestDurableAppExit();
  }
}

async function authorize(request: HostRequestOf<"auth.authorize">, bridge: CommandBridge): Promise<HostResult<unknown>> {
  const { challenge } = request;
  if ((await bridge.getOsPlatform()) === "macos") {
    if (challenge.provider === "apple") return okResult({ kind: "id-token", token: await bridge.nativeSignInWithApple() });
    const scheme = new URL(challenge.callbackUrl).protocol.replace(/:$/, "");
    try {
      return okResult({ kind: "callback-url", url: await bridge.openAuthSession(challenge.authorizationUrl, scheme) });
    } finally {
      await bridge.invokeShowApp().catch(() => undefined);
    }
  }
  await bridge.openExternalUrl(challenge.authorizationUrl);
  return okResult({ kind: "pending" });
}

export async function handleDesktopRequest(request: HostRequest, context: RequestContext): Promise<HostResult<unknown>> {
  const { bridge, options, storage } = context;
  switch (request.type) {
    case "storage.read":
      return okResult(await storage.getItem(request.key));
    case "storage.write":
      await storage.setItem(request.key, request.value);
      if (request.durability === "immediate") await bridge.flushDesktopStorage();
      return okResult(undefined);
    case "storage.remove":
      await storage.removeItem(request.key);
      if (request.durability === "immediate") await bridge.flushDesktopStorage();
      return okResult(undefined);
    case "storage.flush":
      await bridge.flushDesktopStorage();
      return okResult(undefined);
    case "source.read":
      return okResult(await options.readSourceSnapshot());
    case "source.selection-capture-ack":
      await bridge.acknowledgeSelectionCapture(request.handled);
      return okResult(undefined);
    case "output.commit":
      return commitOutput(request, context);
    case "window.perform":
      await performWindowAction(request, bridge);
      return okResult(undefined);
    case "tray.feedback":
      await bridge.invokeShowSelectionCaptureFeedback();
      return okResult(undefined);
    case "preference.read": {
      if (request.name === "autostart") return okResult(await bridge.isAutostartEnabled());
      const settings = await options.loadSettings();
      if (request.name === "stayOnTop") return okResult(settings.getStayOnTop());
      if (request.name === "pollingInterval") return okResult(settings.getPollingInterval());
      return okResult(settings.getAutomaticUpdates());
    }
    case "preference.write":
      return writeDesktopPreference(request.name, request.value, bridge, options.loadSettings);
    case "auth.authorize":
      return authorize(request, bridge);
    case "external.open":
      await bridge.openExternalUrl(request.url);
      return okResult(undefined);
    case "dialog.confirm":
      return okResult(await bridge.confirmDialog(request.message, request.title));
    case "dialog.alert":
      await bridge.message(request.message, { title: request.title, kind: request.kind });
      return okResult(undefined);
    case "app.info":
      return readAppInfo(bridge);
    case "accessibility.read":
      return okResult(await bridge.invokeCheckAccessibilityPermissions());
    case "accessibility.request":
      return okResult(await bridge.invokeRequestAccessibilityPermissions());
    case "update.check": {
      const update = await bridge.checkForUpdate();
      if (update === null) return okResult(null);
      // The host holds every checked update until its handle is closed.
      const replaced = context.updates.get(update.version);
      context.updates.set(update.version, update);
      if (replaced !== undefined && replaced !== update) void replaced.close().catch(() => undefined);
      return okResult({ version: update.version, currentVersion: update.currentVersion });
    }
    case "update.install": {
      const update = context.updates.get(request.update.version);
      if (update === undefined) return errorResult("conflict", "The requested update was not checked in this session.");
      await update.downloadAndInstall();
      context.updates.delete(request.update.version);
      return okResult(undefined);
    }
    case "file.save-image": {
      const name = validateImageFileName(request.suggestedName);
      if (!name.ok) return name;
      return okResult(await bridge.saveImageAsFile(request.dataUrl, name.value));
    }
  }
}

// ---- event intake -------------------------------------------------------------

interface ClipboardDeliveryItem {
  generation: number;
  eventId: number;
  fingerprint: string;
  /** A verified read that finished after its deadline, reused for the host's repeat. */
  lateRead?: ClipboardReadResult;
}

interface LateRead {
  eventId: number;
  fingerprint: string;
  generation: number;
  result: ClipboardReadResult;
}

type EventBody = HostEvent extends infer E ? (E extends HostEvent ? Omit<E, "sequence"> : never) : never;

class DesktopIntake {
  generation = 0;
  inFlight: ClipboardDeliveryItem | null = null;
  pending: ClipboardDeliveryItem | null = null;
  disposed = false;
  readonly #unlisten: UnlistenFn[] = [];
  readonly #timers: ReturnType<typeof setTimeout>[] = [];
  #late: LateRead | null = null;
  #removeLanguageListener: (() => void) | null = null;

  constructor(
    private readonly bridge: CommandBridge,
    private readonly options: ResolvedOptions,
    private readonly send: (event: EventBody) => void,
  ) {}

  #emit(event: EventBody): void {
    if (!this.disposed) this.send(event);
  }

  async register(): Promise<void> {
    const { bridge } = this;
    try {
      const add = async (pending: Promise<UnlistenFn>) => {
        this.#unlisten.push(await pending);
      };
      await add(bridge.listen("clipboard-changed", (payload) => this.onClipboardChanged(payload)));
      await add(bridge.listen("permission-error", () => this.#emit({ type: "source.permission-error" })));
      await add(bridge.listen("paste-error", (payload) => this.onPasteError(payload)));
      await add(bridge.listen("capture-selection-as-note", (payload) => this.onSelectionCaptured(payload)));
      await add(
        bridge.listen("selection-capture-error", (payload) => {
          if (typeof payload === "string" && payload.trim() !== "") {
            this.#emit({ type: "source.selection-capture-error", message: payload });
          }
        }),
      );
      await add(bridge.getCurrentWindow().onFocusChanged((focused) => this.#emit({ type: "window.focus-changed", focused })));
      await add(bridge.getCurrentWebviewWindow().listen("deep-link", (payload) => this.onDeepLink(payload)));
      await add(
        bridge.onDeepLinkOpen((urls) => {
          for (const url of urls) this.onDeepLink(url);
        }),
      );
      this.#listenForLanguage();
      this.#timers.push(
        setTimeout(() => {
          if (this.disposed) return;
          bridge
            .getCurrentWindow()
            .isFocused()
            .then((focused) => this.#emit({ type: "window.focus-changed", focused }))
            .catch(() => undefined);
        }, 0),
      );
    } catch (error) {
      this.teardown();
      throw error;
    }
  }

  #listenForLanguage(): void {
    const target = this.options.eventTarget;
    const onLanguage = (event: Event) => {
      if (this.disposed || !(event instanceof CustomEvent)) return;
      const language: unknown = (event.detail as { language?: unknown } | null)?.language;
      if (typeof language === "string" && LANGUAGES.includes(language)) {
        void this.bridge.invokeUpdateTrayLanguage(language).catch(() => undefined);
      }
    };
    target.addEventListener("language-changed", onLanguage);
    this.#removeLanguageListener = () => target.removeEventListener("language-changed", onLanguage);
  }

  onPasteError(payload: unknown): void {
    const message = typeof payload === "string" ? payload.trim() : "";
    this.#emit({ type: "output.paste-error", message: message === "" ? DEFAULT_PASTE_ERROR_MESSAGE : message });
  }

  onSelectionCaptured(payload: unknown): void {
    if (this.disposed || typeof payload !== "string" || payload.trim() === "") {
      this.bridge.acknowledgeSelectionCapture(false).catch((error: unknown) => {
        console.error(`[DESKTOP_HOST] Invalid selection capture result reporting failed: ${errorText(error)}`);
      });
      return;
    }
    // The capture rewrote the clipboard: a read already running is stale.
    this.generation += 1;
    this.#emit({
      type: "source.selection-captured",
      snapshot: { contentType: "text", content: payload, metadata: { origin: "selection" } },
    });
  }

  onDeepLink(payload: unknown): void {
    if (this.disposed) return;
    const url = acceptDeepLink(payload);
    if (url !== null) this.#emit({ type: "deep-link.received", url });
  }

  onClipboardChanged(payload: unknown): void {
    const event = parseClipboardSourceEvent(payload);
    if (event === null) return;
    if (event.eventId === this.inFlight?.eventId || event.eventId === this.pending?.eventId) return;

    const late = this.#late;
    this.#late = null;
    const reusable =
      late !== null &&
      late.generation === this.generation &&
      late.eventId === event.eventId &&
      late.fingerprint === event.fingerprint;

    this.generation += 1;
    const item: ClipboardDeliveryItem = { generation: this.generation, ...event };
    if (reusable) item.lateRead = late.result;
    if (this.inFlight !== null) {
      this.pending = item;
      return;
    }
    this.inFlight = item;
    void this.#deliver(item);
  }

  async #deliver(item: ClipboardDeliveryItem): Promise<void> {
    if (!this.disposed) {
      const read = item.lateRead !== undefined ? Promise.resolve(item.lateRead) : this.#startRead();
      try {
        const result = await withTimeout(read, CLIPBOARD_READ_TIMEOUT_MS, CLIPBOARD_READ_TIMEOUT_MESSAGE);
        if (this.#isDeliverable(item, result)) {
          this.#emit({ type: "source.changed", snapshot: result.snapshot });
          void this.bridge.acknowledgeClipboardChange(item.eventId, result.fingerprint).catch(() => undefined);
        }
      } catch (error) {
        if (isClipboardReadTimeout(error)) {
          // Keep the slot until the slow read settles, so reads never overlap.
          const settled = await read.catch(() => null);
          this.#rememberLateRead(item, settled);
        }
      }
    }
    this.#finish();
  }

  #startRead(): Promise<ClipboardReadResult> {
    try {
      return this.options.readClipboardSnapshot();
    } catch (error) {
      return Promise.reject(error);
    }
  }

  #isDeliverable(item: ClipboardDeliveryItem, result: ClipboardReadResult): boolean {
    return shouldAcknowledgeClipboardSourceDelivery(
      result.complete,
      item.generation,
      this.generation,
      this.disposed,
      item.fingerprint,
      result.fingerprint,
    );
  }

  // A read that missed its deadline but proved the announced content is kept,
  // so the host's next repeat of the same change is delivered without reading
  // (and re-encoding) a large image again on every poll.
  #rememberLateRead(item: ClipboardDeliveryItem, result: ClipboardReadResult | null): void {
    if (result === null || !this.#isDeliverable(item, result)) return;
    this.#late = { eventId: item.eventId, fingerprint: item.fingerprint, generation: this.generation, result };
  }

  #finish(): void {
    this.inFlight = null;
    if (this.disposed) {
      this.pending = null;
      return;
    }
    const next = this.pending;
    this.pending = null;
    if (next !== null) {
      this.inFlight = next;
      void this.#deliver(next);
    }
  }

  teardown(): void {
    this.generation += 1;
    this.pending = null;
    this.#late = null;
    this.#removeLanguageListener?.();
    this.#removeLanguageListener = null;
    for (const timer of this.#timers.splice(0)) clearTimeout(timer);
    for (const unlisten of this.#unlisten.splice(0)) {
      try {
        unlisten();
      } catch {
        // Teardown goes on for the other sources.
      }
    }
  }
}

// ---- adapter --------------------------------------------------------------------

export function createDesktopAdapter(options: DesktopAdapterOptions = {}): HostAdapter {
  const resolved = resolveOptions(options);
  let sequence = 0;
  const updates = new Map<string, HostUpdate>();

  return {
    profile: { ...DESKTOP_PROFILE },
    async connect(emit: HostEmit): Promise<HostResult<HostAdapterConnection>> {
      const bridge = await resolved.loadBridge();
      const send = (event: EventBody) => emit({ ...event, sequence: ++sequence } as HostEvent);
      send({ type: "host.connected" });
      const intake = new DesktopIntake(bridge, resolved, send);
      await intake.register();
      const context: RequestContext = { bridge, options: resolved, updates, storage: bridge.createSupabaseStorage() };

      const connection: HostAdapterConnection = {
        request(request: HostRequest, requestOptions?: HostRequestOptions) {
          if (requestOptions?.signal?.aborted === true) {
            return errorResult("cancelled", "Desktop host request was cancelled.");
          }
          return handleDesktopRequest(request, context);
        },
        async dispose() {
          intake.disposed = true;
          try {
            await bridge.flushDesktopStorage();
          } catch (error) {
            intake.disposed = false;
            return errorResult("internal", `Desktop storage flush failed: ${errorText(error)}`, true);
          }
          intake.teardown();
          send({ type: "host.disposing" });
          send({ type: "host.disposed" });
          return okResult(undefined);
        },
      };
      return okResult(connection);
    },
  };
}

export function createDesktopHostFactory(options: DesktopAdapterOptions = {}): HostFactory {
  return defineQuilloryHostFactory({ profile: { ...DESKTOP_PROFILE }, createAdapter: () => createDesktopAdapter(options) });
}
