import type { CommandBridge } from "./command-bridge";

let loading: Promise<CommandBridge> | null = null;

/** The bridge is its own chunk; it is fetched once, on first use. */
export function loadCommandBridge(): Promise<CommandBridge> {
  if (loading === null) {
    const attempt = import("./command-bridge").then((module) => module.commandBridgeModule);
    loading = attempt;
    attempt.catch(() => {
      if (loading === attempt) loading = null;
    });
  }
  return loading;
}
