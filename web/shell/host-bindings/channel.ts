// The page's side of the host channel. The native layer injects
// window.__HOST_BRIDGE__ before any page script runs.

export type UnlistenFn = () => void;

export interface HostBridge {
  readonly desktop: true;
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
  resourceUrl(id: number): string;
}

declare global {
  interface Window {
    __HOST_BRIDGE__?: HostBridge;
  }
}

function bridge(): HostBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const candidate = window.__HOST_BRIDGE__;
  return candidate !== undefined && candidate !== null && candidate.desktop === true ? candidate : undefined;
}

export function isDesktopHost(): boolean {
  return bridge() !== undefined;
}

function requireBridge(what: string): HostBridge {
  const found = bridge();
  if (found === undefined) throw new Error(`${what} requires the desktop host`);
  return found;
}

/** Calls a host command; rejects with the host's plain error text, or an Error with a `kind` (see hostErrorKind). */
export function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  let channel: HostBridge;
  try {
    channel = requireBridge(`Command ${cmd}`);
  } catch (error) {
    return Promise.reject(error);
  }
  return channel.invoke(cmd, args ?? {}) as Promise<T>;
}

/** Listens to a host event; resolves to a function that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  let channel: HostBridge;
  try {
    channel = requireBridge(`Event ${event}`);
  } catch (error) {
    return Promise.reject(error);
  }
  return channel
    .listen(event, (payload) => handler(payload as T))
    .then((unlisten) => {
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        unlisten();
      };
    });
}

export function resourceUrl(id: number): string {
  return requireBridge("Resource access").resourceUrl(id);
}
