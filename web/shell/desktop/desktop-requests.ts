// Host capability requests answered by host commands and framework components.
import type { CommandBridge } from "./command-bridge";
import {
  errorText,
  isClipboardReadTimeout,
  validateImageFileName,
  type DesktopAdapterLoaders,
  type DesktopSettings,
  type PastePermission,
} from "./desktop-adapter-inputs";
import {
  errorResult,
  okResult,
  type AppInfo,
  type AppPlatform,
  type AuthenticationProof,
  type HostPreference,
  type HostRequest,
  type HostRequestOf,
  type HostResult,
} from "../host/host-contract";
import { UpdatesManagedElsewhere, type HostUpdate } from "../host-bindings";
import { dispatchCapability, type CapabilityHandlers } from "../host/host-capabilities";
import { decodeDataUrl } from "../host/image-data-url";
import type { TextStorage } from "../storage/storage-keys";

/** Pastes after a copy; false when the paste was refused for lack of permission. */
async function pasteWithPermission(
  bridge: Pick<CommandBridge, "invokeHideAndPaste">,
  loadPastePermission: () => Promise<PastePermission>,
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

async function writeDesktopPreference(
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
    // The host first: a value it refuses must never reach the store, or the
    // next start would apply it.
    case "stayOnTop":
      if (typeof value !== "boolean") return invalid();
      await bridge.invokeSetStayOnTop(value);
      (await loadSettings()).setStayOnTop(value);
      break;
    case "pollingInterval":
      if (typeof value !== "number") return invalid();
      // The host clamps its own copy the same way.
      await bridge.setPollingInterval(value);
      (await loadSettings()).setPollingInterval(value);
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
  const webSandbox = await bridge.getWebSandboxStatus();
  if (webSandbox !== null) info.webSandbox = webSandbox;
  return okResult(info);
}

export interface RequestContext {
  bridge: CommandBridge;
  options: DesktopAdapterLoaders;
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

async function authorize(request: HostRequestOf<"auth.authorize">, bridge: CommandBridge): Promise<HostResult<AuthenticationProof>> {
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

const answered = (run: () => Promise<unknown>) => run().then(() => okResult(undefined));

const DESKTOP_HANDLERS: CapabilityHandlers<RequestContext> = {
  "storage.read": async (request, { storage }) => okResult(await storage.getItem(request.key)),
  "storage.write": (request, { bridge, storage }) =>
    answered(async () => {
      await storage.setItem(request.key, request.value);
      if (request.durability === "immediate") await bridge.flushDesktopStorage();
    }),
  "storage.remove": (request, { bridge, storage }) =>
    answered(async () => {
      await storage.removeItem(request.key);
      if (request.durability === "immediate") await bridge.flushDesktopStorage();
    }),
  "storage.flush": (_request, { bridge }) => answered(() => bridge.flushDesktopStorage()),
  "source.read": async (_request, { options }) => {
    try {
      return okResult(await options.readSourceSnapshot());
    } catch (error) {
      // A clipboard owner too slow to answer: worth asking again later.
      if (isClipboardReadTimeout(error)) return errorResult("unavailable", errorText(error), true);
      throw error;
    }
  },
  "source.selection-capture-ack": (request, { bridge }) => answered(() => bridge.acknowledgeSelectionCapture(request.handled)),
  "output.commit": commitOutput,
  "window.perform": (request, { bridge }) => answered(() => performWindowAction(request, bridge)),
  "tray.feedback": (_request, { bridge }) => answered(() => bridge.invokeShowSelectionCaptureFeedback()),
  "preference.read": async (request, { bridge, options }) => {
    if (request.name === "autostart") return okResult(await bridge.isAutostartEnabled());
    const settings = await options.loadSettings();
    if (request.name === "stayOnTop") return okResult(settings.getStayOnTop());
    if (request.name === "pollingInterval") return okResult(settings.getPollingInterval());
    return okResult(settings.getAutomaticUpdates());
  },
  "preference.write": (request, { bridge, options }) => writeDesktopPreference(request.name, request.value, bridge, options.loadSettings),
  "auth.authorize": (request, { bridge }) => authorize(request, bridge),
  "external.open": (request, { bridge }) => answered(() => bridge.openExternalUrl(request.url)),
  "dialog.confirm": async (request, { bridge }) => okResult(await bridge.confirmDialog(request.message, request.title)),
  "dialog.alert": (request, { bridge }) => answered(() => bridge.message(request.message, { title: request.title, kind: request.kind })),
  "app.info": (_request, { bridge }) => readAppInfo(bridge),
  "accessibility.read": async (_request, { bridge }) => okResult(await bridge.invokeCheckAccessibilityPermissions()),
  "accessibility.request": async (_request, { bridge }) => okResult(await bridge.invokeRequestAccessibilityPermissions()),
  "update.check": async (_request, { bridge, updates }) => {
    let update: HostUpdate | null;
    try {
      update = await bridge.checkForUpdate();
    } catch (error) {
      if (error instanceof UpdatesManagedElsewhere) return errorResult("unsupported", error.message);
      throw error;
    }
    if (update === null) return okResult(null);
    // The host holds every checked update until its handle is closed.
    const replaced = updates.get(update.version);
    updates.set(update.version, update);
    if (replaced !== undefined && replaced !== update) void replaced.close().catch(() => undefined);
    return okResult({ version: update.version, currentVersion: update.currentVersion });
  },
  "update.install": async (request, { updates }) => {
    const update = updates.get(request.update.version);
    if (update === undefined) return errorResult("conflict", "The requested update was not checked in this session.");
    await update.downloadAndInstall();
    updates.delete(request.update.version);
    return okResult(undefined);
  },
  "file.save-image": async (request, { bridge }) => {
    const name = validateImageFileName(request.suggestedName);
    if (!name.ok) return name;
    return okResult(await bridge.saveImageAsFile(request.dataUrl, name.value));
  },
};

export async function handleDesktopRequest(request: HostRequest, context: RequestContext): Promise<HostResult<unknown>> {
  return dispatchCapability(DESKTOP_HANDLERS, request, context);
}
