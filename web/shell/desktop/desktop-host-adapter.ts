// The page's host inside the desktop app: capabilities served by host
// commands and framework components, host events turned into capability
// events. The composition root gives it the loaders of what lives above.
import { errorText, type DesktopAdapterLoaders } from "./desktop-adapter-inputs";
import { DesktopIntake, type EventBody } from "./desktop-intake";
import { handleDesktopRequest, type RequestContext } from "./desktop-requests";
import {
  defineQuilloryHostFactory,
  errorResult,
  okResult,
  type HostAdapter,
  type HostAdapterConnection,
  type HostEmit,
  type HostEvent,
  type HostFactory,
  type HostRequest,
  type HostRequestOptions,
  type HostResult,
} from "../host/host-contract";
import type { HostUpdate } from "../host-bindings";

const DESKTOP_PROFILE = Object.freeze({ windowControls: "shown" as const });

export function desktopAdapter(loaders: DesktopAdapterLoaders): HostAdapter {
  const resolved = loaders;
  let sequence = 0;
  const updates = new Map<string, HostUpdate>();

  return {
    profile: { ...DESKTOP_PROFILE },
    async connect(emit: HostEmit): Promise<HostResult<HostAdapterConnection>> {
      const bridge = await resolved.loadBridge();
      const send = (event: EventBody) => emit({ ...event, sequence: ++sequence } as HostEvent);
      send({ type: "host.connected" });
      const intake = new DesktopIntake(bridge, resolved, send);
      await intake.register();
      const context: RequestContext = { bridge, options: resolved, updates, storage: bridge.createSupabaseStorage() };

      const connection: HostAdapterConnection = {
        request(request: HostRequest, requestOptions?: HostRequestOptions) {
          if (requestOptions?.signal?.aborted === true) {
            return errorResult("cancelled", "Desktop host request was cancelled.");
          }
          return handleDesktopRequest(request, context);
        },
        async dispose() {
          intake.disposed = true;
          try {
            await bridge.flushDesktopStorage();
          } catch (error) {
            intake.disposed = false;
            return errorResult("internal", `Desktop storage flush failed: ${errorText(error)}`, true);
          }
          intake.teardown();
          send({ type: "host.disposing" });
          send({ type: "host.disposed" });
          return okResult(undefined);
        },
      };
      return okResult(connection);
    },
  };
}

export function desktopHostFactory(loaders: DesktopAdapterLoaders): HostFactory {
  return defineQuilloryHostFactory({ profile: { ...DESKTOP_PROFILE }, createAdapter: () => desktopAdapter(loaders) });
}
