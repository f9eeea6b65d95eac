// Small component bindings: app, os, dialog, opener, updater, deep link.
import { invoke, listen, type UnlistenFn } from "./channel";
import { args, cmd, events, type DialogKind } from "./wire";

export function getVersion(): Promise<string> {
  return invoke<string>(cmd.appVersion);
}

export function platform(): Promise<string> {
  return invoke<string>(cmd.osPlatform);
}

export function hostname(): Promise<string | null> {
  return invoke<string | null>(cmd.osHostname);
}

export function ask(message: string, options: { title: string; kind: DialogKind }): Promise<boolean> {
  return invoke<unknown>(cmd.dialogAsk, args.dialogAsk(message, options.title, options.kind)).then((v) => v === true);
}

export function message(text: string, options: { title: string; kind: DialogKind }): Promise<void> {
  return invoke<void>(cmd.dialogMessage, args.dialogMessage(text, options.title, options.kind));
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>(cmd.openerOpenUrl, args.openUrl(url));
}

export interface HostUpdate {
  readonly version: string;
  readonly currentVersion: string;
  downloadAndInstall(): Promise<void>;
  close(): Promise<void>;
}

interface UpdateReply {
  rid: number;
  version: string;
  currentVersion: string;
}

function isUpdateReply(value: unknown): value is UpdateReply {
  if (value === null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return typeof v.rid === "number" && typeof v.version === "string" && typeof v.currentVersion === "string";
}

/** The host's answer for a copy it must not replace (a package owns it, or it cannot be written). */
export class UpdatesManagedElsewhere extends Error {
  override readonly name = "UpdatesManagedElsewhere";
}

/** Asks the updater; null when the running version is current. */
export async function check(): Promise<HostUpdate | null> {
  const reply = await invoke<unknown>(cmd.updaterCheck);
  if (reply === null || reply === undefined) return null;
  if (typeof reply === "object" && typeof (reply as { unsupported?: unknown }).unsupported === "string") {
    throw new UpdatesManagedElsewhere((reply as { unsupported: string }).unsupported);
  }
  if (!isUpdateReply(reply)) throw new Error("Updater returned malformed update metadata");
  const rid = reply.rid;
  return Object.freeze({
    version: reply.version,
    currentVersion: reply.currentVersion,
    downloadAndInstall: () => invoke<void>(cmd.updaterDownloadAndInstall, args.resource(rid)),
    close: () => invoke<void>(cmd.resourcesClose, args.resource(rid)),
  });
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<unknown>(events.deepLinkOpen, (payload) => {
    if (Array.isArray(payload)) handler(payload.filter((url): url is string => typeof url === "string"));
  });
}
