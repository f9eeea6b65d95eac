// The one module that calls host commands and framework components directly.
// Loaded on demand (dynamic import) by the desktop adapter and the bootstrap.
import { createSupabaseStorage, flushDesktopStorage } from "../storage/desktop-storage";
import { decodeDataUrl } from "../host/image-data-url";
import { appConfig } from "../environment/app-config";
import { validateExternalUrl } from "./external-url-guard";
import { HOST_FAILURE_KINDS, hostErrorKind, hostFailure } from "../host/host-error";
import type { WebSandboxStatus } from "../host/host-records";
import { isWebSandboxStatus } from "../host/host-validators";
import {
  attachConsole,
  clipboard,
  components,
  getCurrentWebviewWindow,
  getCurrentWindow,
  hostLog,
  invoke,
  isDesktopHost,
  listen,
  type HostImage,
  type HostUpdate,
} from "../host-bindings";

export { isDesktopHost };

interface ShortcutRegistration {
  shortcut: string;
  registered: boolean;
}

interface ShortcutRegistrationStatus {
  showHide: ShortcutRegistration;
  captureSelection: ShortcutRegistration;
}

interface MacosInstallDiagnostics {
  isRemovableVolume: boolean;
  executablePath: string;
  signingAuthority: string | null;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

// The bridge's own records go to the host's log, not to the page logger.
function bridgeLog(level: "debug" | "warn", message: string): void {
  if (isDesktopHost()) {
    void hostLog[level](message).catch(() => undefined);
  } else {
    console[level](message);
  }
}

async function command(name: string, args?: object): Promise<void> {
  if (!isDesktopHost()) return;
  await invoke(name, args);
}

export const invokeShowApp = () => command("show_app");
export const requestDurableAppExit = () => command("tray_quit_app");
export const invokeAuthorizedExitApp = () => command("exit_app");
export const holdAppExit = () => command("hold_app_exit");
export const startClipboardPolling = () => command("start_clipboard_polling");
export const quiesceNativeSelectionCapture = () => command("quiesce_native_selection_capture");
export const invokeShowSelectionCaptureFeedback = () => command("show_selection_capture_feedback");
export const invokeHideAndPaste = () => command("hide_and_paste");
export const acknowledgeClipboardChange = (eventId: number, fingerprint: string) =>
  command("acknowledge_clipboard_change", { eventId, fingerprint });
export const acknowledgeSelectionCapture = (handled: boolean) => command("acknowledge_selection_capture", { handled });
export const setAutostart = (enabled: boolean) => command("set_autostart", { enabled });
export const setPollingInterval = (milliseconds: number) => command("set_polling_interval", { intervalMs: milliseconds });
export const invokeSetStayOnTop = (enabled: boolean) => command("set_stay_on_top", { enabled });
export const invokeUpdateTrayLanguage = (language: string) => command("update_tray_language", { language });

export async function takePendingAppExit(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  return (await invoke<unknown>("take_pending_app_exit")) === true;
}

/** Where the host would keep a copy of what it cannot save; null when nowhere takes writes. */
export async function unsavedCopyFolder(): Promise<string | null> {
  if (!isDesktopHost()) return null;
  try {
    const folder = await invoke<unknown>("unsaved_copy_folder");
    return typeof folder === "string" && folder !== "" ? folder : null;
  } catch {
    return null;
  }
}

export async function takePendingDeepLinks(): Promise<string[]> {
  if (!isDesktopHost()) return [];
  const generation = await invoke<number>("prepare_deep_link_handler");
  const urls = await invoke<unknown>("take_pending_deep_links", { generation });
  return Array.isArray(urls) ? urls.filter((url): url is string => typeof url === "string") : [];
}

export async function registerGlobalShortcuts(): Promise<ShortcutRegistrationStatus | null> {
  if (!isDesktopHost()) return null;
  return invoke<ShortcutRegistrationStatus>("register_global_shortcuts");
}

export async function isAutostartEnabled(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  return (await invoke<unknown>("is_autostart_enabled")) === true;
}

export async function saveImageAsFile(dataUrl: string, fileName: string): Promise<boolean> {
  if (!isDesktopHost()) return false;
  const pngBytes = Array.from(decodeDataUrl(dataUrl));
  return (await invoke<unknown>("save_png_image_file", { defaultFilename: fileName, pngBytes })) === true;
}

async function succeeds(name: string, failureLine: string): Promise<boolean> {
  if (!isDesktopHost()) return false;
  try {
    await invoke(name);
    return true;
  } catch (error) {
    bridgeLog("warn", `${failureLine}: ${errorText(error)}`);
    return false;
  }
}

export const invokeCheckAccessibilityPermissions = () =>
  succeeds("check_accessibility_permissions", "[DESKTOP_BRIDGE] Accessibility permissions check failed");
export const invokeRequestAccessibilityPermissions = () =>
  succeeds("request_accessibility_permissions", "[DESKTOP_BRIDGE] Accessibility permissions request failed");

export async function getMacosInstallDiagnostics(): Promise<MacosInstallDiagnostics | null> {
  if (!isDesktopHost()) return null;
  try {
    return await invoke<MacosInstallDiagnostics>("get_macos_install_diagnostics");
  } catch (error) {
    bridgeLog("debug", `[DESKTOP_BRIDGE] macOS install diagnostics unavailable: ${errorText(error)}`);
    return null;
  }
}

/** How the host runs the web process; null outside the desktop host or when it cannot say. */
export async function getWebSandboxStatus(): Promise<WebSandboxStatus | null> {
  if (!isDesktopHost()) return null;
  try {
    const status = await invoke<unknown>("get_web_sandbox_status");
    return isWebSandboxStatus(status) ? (status as WebSandboxStatus) : null;
  } catch (error) {
    bridgeLog("debug", `[DESKTOP_BRIDGE] Web sandbox status unavailable: ${errorText(error)}`);
    return null;
  }
}

/** Hides the window while the user is sent elsewhere; shows it again if that fails. */
async function hideAppWhile<T>(task: () => Promise<T>): Promise<T> {
  await invoke("hide_app");
  try {
    return await task();
  } catch (error) {
    try {
      await invoke("show_app");
    } catch (showError) {
      bridgeLog("warn", `[DESKTOP_BRIDGE] Failed to restore app after external navigation failure: ${errorText(showError)}`);
    }
    throw error;
  }
}

export async function openAuthSession(url: string, callbackScheme: string): Promise<string> {
  if (!isDesktopHost()) throw new Error("Authentication sessions require the desktop host");
  return hideAppWhile(() => invoke<string>("open_auth_session", { url, callbackScheme }));
}

export async function nativeSignInWithApple(): Promise<string> {
  if (!isDesktopHost()) throw new Error("Native Apple sign-in requires the desktop host");
  return invoke<string>("native_sign_in_with_apple");
}

export async function getAppVersion(): Promise<string | null> {
  return isDesktopHost() ? components.getVersion() : null;
}

export async function getOsPlatform(): Promise<string | null> {
  return isDesktopHost() ? components.platform() : null;
}

export async function getHostname(): Promise<string | null> {
  return isDesktopHost() ? components.hostname() : null;
}

export async function checkForUpdate(): Promise<HostUpdate | null> {
  if (!isDesktopHost()) return null;
  return components.check();
}

export async function confirmDialog(message: string, title: string): Promise<boolean> {
  if (!isDesktopHost()) return window.confirm(message);
  return components.ask(message, { title, kind: "warning" });
}

/** The clipboard holds no image, or none it could convert: not a failure worth a warning. */
function isExpectedImageReadMiss(error: unknown): boolean {
  const kind = hostErrorKind(error);
  return kind === HOST_FAILURE_KINDS.clipboardNoContent || kind === HOST_FAILURE_KINDS.clipboardUnconvertible;
}

export async function readClipboardImage(): Promise<HostImage | null> {
  if (!isDesktopHost()) return null;
  try {
    return await clipboard.readImage();
  } catch (error) {
    const message = errorText(error);
    if (isExpectedImageReadMiss(error)) {
      bridgeLog("debug", `[DESKTOP_BRIDGE] Clipboard image not available: ${message}`);
      return null;
    }
    bridgeLog("warn", `[DESKTOP_BRIDGE] Failed to read clipboard image: ${message}`);
    // An Error either way, its kind kept for the callers that tell failures apart.
    throw hostFailure(message, hostErrorKind(error));
  }
}

export async function openExternalUrl(url: string): Promise<void> {
  const verdict = validateExternalUrl(url, appConfig.supabase.url);
  if (!verdict.ok) throw new Error(verdict.message);
  if (!isDesktopHost()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await hideAppWhile(() => components.openUrl(url));
}

export const message = components.message;
export const readText = clipboard.readText;
export const writeText = clipboard.writeText;
export const writeImage = clipboard.writeImage;
export const onDeepLinkOpen = components.onOpenUrl;
export { attachConsole, getCurrentWebviewWindow, getCurrentWindow, listen };
export { createSupabaseStorage, flushDesktopStorage };

export const commandBridgeModule = Object.freeze({
  invokeShowApp,
  requestDurableAppExit,
  invokeAuthorizedExitApp,
  holdAppExit,
  takePendingAppExit,
  unsavedCopyFolder,
  takePendingDeepLinks,
  registerGlobalShortcuts,
  startClipboardPolling,
  acknowledgeClipboardChange,
  quiesceNativeSelectionCapture,
  acknowledgeSelectionCapture,
  invokeShowSelectionCaptureFeedback,
  invokeHideAndPaste,
  isAutostartEnabled,
  setAutostart,
  setPollingInterval,
  invokeSetStayOnTop,
  invokeUpdateTrayLanguage,
  saveImageAsFile,
  invokeCheckAccessibilityPermissions,
  invokeRequestAccessibilityPermissions,
  getMacosInstallDiagnostics,
  getWebSandboxStatus,
  openAuthSession,
  nativeSignInWithApple,
  getAppVersion,
  getOsPlatform,
  getHostname,
  checkForUpdate,
  confirmDialog,
  readClipboardImage,
  openExternalUrl,
  createSupabaseStorage,
  flushDesktopStorage,
  attachConsole,
  listen,
  message,
  readText,
  writeText,
  writeImage,
  getCurrentWindow,
  getCurrentWebviewWindow,
  onDeepLinkOpen,
});

export type CommandBridge = typeof commandBridgeModule;
