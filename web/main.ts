// Minimal page: shows the name and honours the host's exit handshake.
import { isDesktopHost } from "./shell/host-bindings";
import { loadCommandBridge } from "./shell/load-command-bridge";

async function start(): Promise<void> {
  if (!isDesktopHost()) return;
  const bridge = await loadCommandBridge();
  await bridge.listen("request-app-exit", () => {
    void bridge.invokeAuthorizedExitApp();
  });
  // An exit requested before the page was listening is held by the host.
  if (await bridge.takePendingAppExit()) await bridge.invokeAuthorizedExitApp();
}

void start().catch((error: unknown) => console.error("[APP_INIT] Start failed:", error));
