import { invoke, listen, type UnlistenFn } from "./channel";
import { args, cmd, events, focusedFromPayload } from "./wire";

export interface HostWindow {
  readonly label: string;
  hide(): Promise<void>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isFocused(): Promise<boolean>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
}

const MAIN_WINDOW_LABEL = "main";

function createWindowHandle(label: string): HostWindow {
  const windowArgs = args.window(label);
  return Object.freeze({
    label,
    hide: () => invoke<void>(cmd.windowHide, windowArgs),
    close: () => invoke<void>(cmd.windowClose, windowArgs),
    minimize: () => invoke<void>(cmd.windowMinimize, windowArgs),
    toggleMaximize: () => invoke<void>(cmd.windowToggleMaximize, windowArgs),
    isFocused: () => invoke<unknown>(cmd.windowIsFocused, windowArgs).then((value) => value === true),
    onFocusChanged: (handler: (focused: boolean) => void) =>
      listen(events.windowFocusChanged(label), (payload) => {
        const focused = focusedFromPayload(payload);
        if (focused !== null) handler(focused);
      }),
    listen: <T>(event: string, handler: (payload: T) => void) => listen<T>(event, handler),
  });
}

let mainWindow: HostWindow | undefined;

/** The page lives in one window; its web view shares the window's handle. */
export function getCurrentWindow(): HostWindow {
  mainWindow ??= createWindowHandle(MAIN_WINDOW_LABEL);
  return mainWindow;
}

export function getCurrentWebviewWindow(): HostWindow {
  return getCurrentWindow();
}
