// Names and argument keys of the framework components' commands, kept in one
// place so the page follows the host when a component's wire format moves.

export type ResourceId = number;

export const cmd = {
  clipboardReadText: "plugin:clipboard-manager|read_text",
  clipboardReadImage: "plugin:clipboard-manager|read_image",
  clipboardWriteText: "plugin:clipboard-manager|write_text",
  clipboardWriteImage: "plugin:clipboard-manager|write_image",
  clipboardClear: "plugin:clipboard-manager|clear",
  imageSize: "plugin:image|size",
  imageRgba: "plugin:image|rgba",
  imagePng: "plugin:image|png",
  imageSha256: "plugin:image|sha256",
  thumbnailDataUrl: "plugin:thumbnail|data_url",
  resourcesClose: "plugin:resources|close",
  storeLoad: "plugin:store|load",
  storeGet: "plugin:store|get",
  storeSet: "plugin:store|set",
  storeHas: "plugin:store|has",
  storeDelete: "plugin:store|delete",
  storeKeys: "plugin:store|keys",
  storeSave: "plugin:store|save",
  storeSplice: "plugin:store|splice",
  storeReload: "plugin:store|reload",
  appVersion: "plugin:app|version",
  osPlatform: "plugin:os|platform",
  osHostname: "plugin:os|hostname",
  windowHide: "plugin:window|hide",
  windowClose: "plugin:window|close",
  windowMinimize: "plugin:window|minimize",
  windowToggleMaximize: "plugin:window|toggle_maximize",
  windowIsFocused: "plugin:window|is_focused",
  dialogAsk: "plugin:dialog|ask",
  dialogMessage: "plugin:dialog|message",
  openerOpenUrl: "plugin:opener|open_url",
  log: "plugin:log|log",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  deepLinkGetCurrent: "plugin:deep-link|get_current",
} as const;

export const events = {
  log: "log://log",
  deepLinkOpen: "deep-link://new-url",
  // Window events are scoped by label: "window://<label>/focus-changed".
  windowFocusChanged: (label: string) => `window://${label}/focus-changed`,
} as const;

export const args = {
  clipboardWriteText: (text: string, label?: string) => (label === undefined ? { text } : { text, label }),
  clipboardWriteImage: (pngBytes: Uint8Array) => ({ image: Array.from(pngBytes) }),
  resource: (rid: ResourceId) => ({ rid }),
  storeLoad: (path: string, options: { defaults: Record<string, unknown>; autoSave: boolean }) => ({ path, options }),
  storeKey: (rid: ResourceId, key: string) => ({ rid, key }),
  storeSet: (rid: ResourceId, key: string, value: unknown) => ({ rid, key, value }),
  storeSave: (rid: ResourceId, keys?: readonly string[]) => (keys === undefined ? { rid } : { rid, keys }),
  storeSplice: (rid: ResourceId, key: string, change: TextSplice) => ({ rid, key, ...change }),
  window: (label: string) => ({ label }),
  dialogAsk: (message: string, title: string, kind: DialogKind) => ({ message, title, kind }),
  dialogMessage: (message: string, title: string, kind: DialogKind) => ({ message, title, kind }),
  openUrl: (url: string) => ({ url }),
  log: (level: LogLevel, message: string) => ({ level, message }),
} as const;

/** A new text made of ranges [start, length] of a text of `baseLength` UTF-16 units, and texts, in order. */
export interface TextSplice {
  baseLength: number;
  parts: ([number, number] | string)[];
}

export type DialogKind = "info" | "warning" | "error";

/** Host log levels as numbers on the wire: 1 trace … 5 error. */
export const LOG_LEVEL = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type LogLevel = (typeof LOG_LEVEL)[keyof typeof LOG_LEVEL];

/** Shape of the focus event payload: a bare boolean or { focused }. */
export function focusedFromPayload(payload: unknown): boolean | null {
  if (typeof payload === "boolean") return payload;
  if (payload !== null && typeof payload === "object" && typeof (payload as { focused?: unknown }).focused === "boolean") {
    return (payload as { focused: boolean }).focused;
  }
  return null;
}

/** `plugin:store|get` answers either the value (null when absent) or [value, exists]. */
export function storeValueFromReply(reply: unknown): unknown {
  if (Array.isArray(reply) && reply.length === 2 && typeof reply[1] === "boolean") {
    return reply[1] ? reply[0] : undefined;
  }
  return reply === null ? undefined : reply;
}
