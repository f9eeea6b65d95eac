// The host at the lowest level, as the native layer injects it before any
// page script runs: commands answered from a table, events pushed by name.
import type { HostBridge } from "../../shell/host-bindings";

export type CommandAnswer = (args: Record<string, unknown>) => unknown;

interface HostChannel {
  /** Every command the page invoked, in order, with its arguments. */
  readonly calls: Array<[string, Record<string, unknown>]>;
  /** Answers by command name; a command without one answers null. Tests may change them at any time. */
  readonly answers: Record<string, CommandAnswer>;
  /** Delivers a host event to every page listener of it. */
  fire(event: string, payload?: unknown): void;
  /** Whether the page listens for the event, or for any event when none is named. */
  listening(event?: string): boolean;
  /** The arguments of every call of one command. */
  commands(name: string): Array<Record<string, unknown>>;
}

interface HostChannelOptions {
  /** Sees each command as it is invoked, before it is answered. */
  onInvoke?: (command: string, args: Record<string, unknown>) => void;
}

/** Installs the channel as window.__HOST_BRIDGE__; removeHostChannel takes it away. */
export function installHostChannel(answers: Record<string, CommandAnswer> = {}, options: HostChannelOptions = {}): HostChannel {
  const calls: HostChannel["calls"] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const table: Record<string, CommandAnswer> = { ...answers };
  const bridge: HostBridge = {
    desktop: true,
    invoke: async (cmd, args) => {
      const given = (args ?? {}) as Record<string, unknown>;
      calls.push([cmd, args as Record<string, unknown>]);
      options.onInvoke?.(cmd, given);
      const answer = table[cmd];
      return answer === undefined ? null : answer(args as Record<string, unknown>);
    },
    listen: async (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    resourceUrl: (id) => `app://localhost/__resource/${id}`,
  };
  window.__HOST_BRIDGE__ = bridge;
  return {
    calls,
    answers: table,
    fire: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listening: (event) => (event === undefined ? [...listeners.values()].some((set) => set.size > 0) : (listeners.get(event)?.size ?? 0) > 0),
    commands: (name) => calls.filter(([cmd]) => cmd === name).map(([, args]) => args),
  };
}

export function removeHostChannel(): void {
  delete window.__HOST_BRIDGE__;
}
