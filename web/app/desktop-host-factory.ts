// The desktop host factory with its default loaders: the stores and the
// clipboard reader are loaded on first use, each as its own chunk.
import { desktopAdapter, desktopHostFactory } from "../shell/desktop/desktop-host-adapter";
import type { DesktopAdapterLoaders } from "../shell/desktop/desktop-adapter-inputs";
import type { HostAdapter, HostFactory } from "../shell/host/host-contract";
import { loadCommandBridge } from "../shell/desktop/load-command-bridge";

export type DesktopAdapterOptions = Partial<DesktopAdapterLoaders>;

function desktopAdapterLoaders(options: DesktopAdapterOptions = {}): DesktopAdapterLoaders {
  return {
    loadBridge: options.loadBridge ?? loadCommandBridge,
    loadSettings: options.loadSettings ?? (() => import("../stores/settings-store")),
    loadPastePermission: options.loadPastePermission ?? (() => import("../clipboard/paste-permission").then((m) => m.pastePermissionModule)),
    readClipboardSnapshot:
      options.readClipboardSnapshot ?? (() => import("../clipboard/clipboard-snapshot").then((m) => m.readClipboardSnapshot())),
    readSourceSnapshot: options.readSourceSnapshot ?? (() => import("../clipboard/clipboard-snapshot").then((m) => m.readSourceSnapshot())),
    eventTarget: options.eventTarget ?? window,
  };
}

export function createDesktopAdapter(options: DesktopAdapterOptions = {}): HostAdapter {
  return desktopAdapter(desktopAdapterLoaders(options));
}

export function createDesktopHostFactory(options: DesktopAdapterOptions = {}): HostFactory {
  return desktopHostFactory(desktopAdapterLoaders(options));
}
