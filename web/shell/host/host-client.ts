// Typed capability requests for the rest of the page. Each one throws
// HostCapabilityRequestError on failure; callers decide what it means.
import type { AppInfo, HostPreference, HostPreferenceValues, UpdateMetadata, WindowAction } from "./host-contract";
import { requestHostCapability } from "./host-runtime";

const DEFAULT_DIALOG_TITLE = "Quillory";

function readPreference<N extends HostPreference>(name: N): Promise<HostPreferenceValues[N] | null> {
  return requestHostCapability({ type: "preference.read", name }) as Promise<HostPreferenceValues[N] | null>;
}

async function writePreference<N extends HostPreference>(name: N, value: HostPreferenceValues[N]): Promise<void> {
  await requestHostCapability({ type: "preference.write", name, value } as never);
}

export async function getAutostartPreference(): Promise<boolean> {
  const value = await readPreference("autostart");
  if (typeof value !== "boolean") throw new Error("Quillory host returned no autostart preference.");
  return value;
}

export const setAutostartPreference = (enabled: boolean) => writePreference("autostart", enabled);
export const setStayOnTopPreference = (enabled: boolean) => writePreference("stayOnTop", enabled);
export const setPollingIntervalPreference = (milliseconds: number) => writePreference("pollingInterval", milliseconds);

export const getAppInfo = (): Promise<AppInfo> => requestHostCapability({ type: "app.info" });
export const getHostAppVersion = async (): Promise<string | null> => (await getAppInfo()).version;

export const openExternal = (url: string) => requestHostCapability({ type: "external.open", url });
export const performWindowAction = (action: WindowAction) => requestHostCapability({ type: "window.perform", action });
export const showAppWindow = () => performWindowAction("show");
/** Starts the durable exit; the page shuts down when the host asks it to. */
export const requestWindowExit = () => performWindowAction("exit");
export const showTrayFeedback = () => requestHostCapability({ type: "tray.feedback" });
export const sendSelectionCaptureAck = (handled: boolean) => requestHostCapability({ type: "source.selection-capture-ack", handled });
export const readAccessibilityPermission = () => requestHostCapability({ type: "accessibility.read" });
export const requestAccessibilityPermission = () => requestHostCapability({ type: "accessibility.request" });
export const flushHostStorage = () => requestHostCapability({ type: "storage.flush" });

export interface HostUpdateOffer extends UpdateMetadata {
  downloadAndInstall(): Promise<void>;
}

export async function checkForHostUpdate(): Promise<HostUpdateOffer | null> {
  const update = await requestHostCapability({ type: "update.check" });
  if (update === null) return null;
  return {
    ...update,
    downloadAndInstall: async () => {
      await requestHostCapability({ type: "update.install", update });
    },
  };
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

export function defaultImageFileName(now: Date = new Date()): string {
  const date = `${now.getFullYear()}-${twoDigits(now.getMonth() + 1)}-${twoDigits(now.getDate())}`;
  const time = `${twoDigits(now.getHours())}${twoDigits(now.getMinutes())}${twoDigits(now.getSeconds())}`;
  return `clipboard-${date}-${time}.png`;
}

export function saveImageFile(dataUrl: string, suggestedName: string = defaultImageFileName()): Promise<boolean> {
  return requestHostCapability({ type: "file.save-image", dataUrl, suggestedName });
}

export function requestConfirmation(message: string, options: { title?: string } = {}): Promise<boolean> {
  return requestHostCapability({ type: "dialog.confirm", title: options.title ?? DEFAULT_DIALOG_TITLE, message });
}

export function requestConfirmationWithTitle(message: string, title?: string): Promise<boolean> {
  return requestConfirmation(message, title === undefined ? {} : { title });
}

export const hostStorage = Object.freeze({
  getItem: (key: string): Promise<string | null> => requestHostCapability({ type: "storage.read", key }),
  setItem: async (key: string, value: string): Promise<void> => {
    await requestHostCapability({ type: "storage.write", key, value, durability: "eventual" });
  },
  removeItem: async (key: string): Promise<void> => {
    await requestHostCapability({ type: "storage.remove", key, durability: "immediate" });
  },
});

type HostStorage = typeof hostStorage;

export const getHostStorage = (): HostStorage => hostStorage;
