import type { CommandBridge } from "./command-bridge";
import { singleFlight } from "../async/single-flight";

const loading = singleFlight<CommandBridge>(() => import("./command-bridge").then((module) => module.commandBridgeModule));

/** The bridge is its own chunk; it is fetched once, on first use. */
export function loadCommandBridge(): Promise<CommandBridge> {
  return loading.run();
}
