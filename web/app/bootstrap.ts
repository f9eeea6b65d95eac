// The desktop page's start and end: connect the host, mount the shell, arm
// the exit handshake, start the client; on every quit, the durable shutdown.
import { translate, withTechnicalDetail } from "../i18n";
import type { CommandBridge } from "../shell/desktop/command-bridge";
import { dialogService } from "../shell/host/dialog-service";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import type { HostFactory } from "../shell/host/host-contract";
import { flushHostStorage } from "../shell/host/host-client";
import { bindRuntimeHost, dispatchHostEvent } from "../shell/host/host-runtime";
import { createDurableShutdown, isStartupAbort, type DurableShutdown } from "../shell/host/durable-shutdown";
import { logger } from "../shell/diagnostics/logger";
import { mountWithHostFactory, type MountedShell } from "../shell/page/shell-mount";
import { appShellMarkup } from "./app-shell";
import type { ClientOptions } from "./client";
import { createHeldQuitView } from "./held-quit";

type BootstrapBridge = Pick<
  CommandBridge,
  | "attachConsole"
  | "getCurrentWindow"
  | "holdAppExit"
  | "invokeAuthorizedExitApp"
  | "listen"
  | "quiesceNativeSelectionCapture"
  | "registerGlobalShortcuts"
  | "startClipboardPolling"
  | "takePendingDeepLinks"
  | "takePendingAppExit"
  | "unsavedCopyFolder"
>;

export interface ClientModule {
  startQuilloryClient(options: ClientOptions): Promise<void>;
  stopQuilloryClient(): Promise<void>;
  unsavedStoreNames?(): string[];
}

interface ClipboardEventsModule {
  drainClipboardEventHandlers(): Promise<void>;
}

/** What the bootstrap loads on demand; tests give their own. */
export interface DesktopBootstrapModules {
  loadBridge(): Promise<BootstrapBridge>;
  loadHostAdapter(): Promise<{ createDesktopHostFactory(): HostFactory }>;
  loadClient(): Promise<ClientModule>;
  loadClipboardEvents(): Promise<ClipboardEventsModule>;
}

const ROOT_ID = "quillory-root";
// While the page holds a quit it cannot finish, it tells the host it is still
// there well inside the host's deadline for a page that stopped answering.
const HOLD_EXIT_PING_MS = 2000;

function blockContextMenu(target: Document = document): void {
  target.addEventListener("contextmenu", (event) => event.preventDefault());
}

// The page is the whole app: a form that submitted would navigate it away,
// and the unload would quit. Each form's own submit handler does its work.
function blockFormNavigation(target: Document = document): void {
  target.addEventListener("submit", (event) => event.preventDefault(), { capture: true });
}

// What a held quit keeps, in the user's words.
function heldText(storeNames: readonly string[]): string {
  const notes = storeNames.includes("scratchpad");
  const prompts = storeNames.includes("prompts");
  if (notes && prompts) return translate("quit.heldNotesAndPrompts");
  if (notes) return translate("quit.heldNotes");
  if (prompts) return translate("quit.heldPrompts");
  return translate("quit.heldChanges");
}

async function exitOrLog(bridge: BootstrapBridge, failureLine: string): Promise<void> {
  try {
    await bridge.invokeAuthorizedExitApp();
  } catch (error) {
    console.error(failureLine, error);
  }
}

/** Handle on a started desktop page, for tests. */
interface DesktopPage {
  readonly durable: DurableShutdown | null;
}

export async function startDesktop(modules: DesktopBootstrapModules): Promise<DesktopPage> {
  blockContextMenu();
  blockFormNavigation();
  const bridge = await modules.loadBridge();

  const root = document.getElementById(ROOT_ID);
  if (root === null) {
    await exitOrLog(bridge, "Quillory could not exit after the desktop root was missing.");
    throw new Error(`Quillory desktop requires #${ROOT_ID}.`);
  }

  void Promise.resolve()
    .then(() => bridge.attachConsole())
    .catch((error: unknown) => console.error("Quillory could not attach the desktop log console.", error));

  let shell: MountedShell;
  try {
    const adapter = await modules.loadHostAdapter();
    const mounted = await mountWithHostFactory({
      root,
      hostFactory: adapter.createDesktopHostFactory(),
      markup: appShellMarkup,
      onHostEvent: dispatchHostEvent,
    });
    if (!mounted.ok) throw new Error(`Quillory desktop host failed: ${mounted.error.message}`);
    shell = mounted.value;
  } catch (error) {
    await exitOrLog(bridge, "Quillory could not exit after desktop host startup failed.");
    throw error;
  }

  const releaseRuntimeHost = bindRuntimeHost(shell);
  // Loaded inside the guarded start below: a client that fails to load must
  // still leave a quit that ends the process.
  let client: ClientModule | null = null;

  let retryScheduled = false;

  const durable = createDurableShutdown({
    quiesceNativeCapture: async () => {
      // No user input may start new work from here on.
      root.setAttribute("inert", "");
      await bridge.quiesceNativeSelectionCapture();
    },
    drainClipboardEvents: async () => {
      const events = await modules.loadClipboardEvents();
      await events.drainClipboardEventHandlers();
    },
    cleanupClient: () => client?.stopQuilloryClient(),
    disposeHost: () => shell.dispose(),
    releaseRuntimeHost: () => releaseRuntimeHost(),
    // The exit listener stays: every later quit request ends in an exit too.
    invokeAuthorizedExit: () => bridge.invokeAuthorizedExitApp(),
  });

  const authorizeExitAfterDisposal = async () => {
    try {
      await bridge.invokeAuthorizedExitApp();
    } catch (error) {
      console.error("Quillory could not authorize exit after durable shutdown.", error);
    }
  };

  // The quit stays held, on purpose, until the user quits again: the host
  // must not end the process meanwhile and lose what could not be saved.
  // Meanwhile the window takes input again and says what it keeps.
  let held = false;
  const heldWhat = () => heldText(client?.unsavedStoreNames?.() ?? []);
  const heldView = createHeldQuitView(root, {
    quit: () => onQuitRequest(),
    minimize: () =>
      void bridge
        .getCurrentWindow()
        .minimize()
        .catch((error: unknown) => console.error("Quillory could not minimize.", error)),
    maximize: () =>
      void bridge
        .getCurrentWindow()
        .toggleMaximize()
        .catch((error: unknown) => console.error("Quillory could not maximize.", error)),
  });
  let holdTimer: ReturnType<typeof setInterval> | null = null;
  const holdExit = () => {
    if (holdTimer !== null) return;
    const ping = () => void bridge.holdAppExit().catch((error: unknown) => console.error("Quillory could not hold the exit.", error));
    ping();
    holdTimer = setInterval(ping, HOLD_EXIT_PING_MS);
  };
  const releaseExitHold = () => {
    if (holdTimer === null) return;
    clearInterval(holdTimer);
    holdTimer = null;
  };

  const holdQuit = () => {
    holdExit();
    held = true;
    heldView.show(heldWhat());
  };

  // Without this the window just stays open and the user never learns why.
  const reportBlockedExit = (error: unknown) => {
    holdQuit();
    void dialogService
      .showError(translate("errors.genericError"), withTechnicalDetail(translate("failures.exitBlocked"), toErrorMessage(error)))
      .catch((dialogError: unknown) => console.error("Quillory could not report the failed shutdown.", dialogError));
  };

  // Every caller of a running attempt shares it; its failure is handled once.
  const handledAttempts = new WeakSet<Promise<void>>();
  const runShutdown = (onFailure: (error: unknown) => void = onShutdownFailure): Promise<void> => {
    // A running attempt answers the host with its own calls, and takes no input.
    releaseExitHold();
    if (held) root.setAttribute("inert", "");
    const attempt = durable.shutdown();
    if (handledAttempts.has(attempt)) return attempt.catch(() => undefined);
    handledAttempts.add(attempt);
    return attempt.catch(onFailure);
  };

  const onRetryFailure = (error: unknown) => {
    console.error("Quillory durable shutdown retry failed.", error);
    if (durable.isHostDisposed()) void authorizeExitAfterDisposal();
    else reportBlockedExit(error);
  };

  function onShutdownFailure(error: unknown): void {
    console.error("Quillory durable shutdown failed.", error);
    if (durable.isHostDisposed()) {
      void authorizeExitAfterDisposal();
      return;
    }
    if (retryScheduled) {
      reportBlockedExit(error);
      return;
    }
    retryScheduled = true;
    setTimeout(() => void runShutdown(onRetryFailure), 0);
  }

  // A quit while one is held tries once more; failing again, the user chooses.
  let asking = false;
  const askQuitAnyway = async (error: unknown) => {
    if (asking) return;
    asking = true;
    try {
      const what = heldWhat();
      const folder = await bridge.unsavedCopyFolder();
      const message = folder === null ? translate("quit.anywayNoFolder", { what }) : translate("quit.anywayMessage", { what, folder });
      if (!(await dialogService.confirm(translate("quit.anywayTitle"), withTechnicalDetail(message, toErrorMessage(error))))) return;
      releaseExitHold();
      // The host's own exit save keeps the copy and ends with a failure code.
      await bridge.invokeAuthorizedExitApp();
    } catch (askError) {
      console.error("Quillory could not ask whether to quit anyway.", askError);
    } finally {
      asking = false;
    }
  };
  const onHeldQuitFailure = (error: unknown) => {
    console.error("Quillory durable shutdown failed.", error);
    if (durable.isHostDisposed()) {
      void authorizeExitAfterDisposal();
      return;
    }
    holdQuit();
    void askQuitAnyway(error);
  };
  function onQuitRequest(): void {
    void runShutdown(held ? onHeldQuitFailure : onShutdownFailure);
  }

  let heldExit = false;
  try {
    await bridge.listen("request-app-exit", () => onQuitRequest());
    client = await modules.loadClient();
    // A quit that came while the client was loading found no client to stop
    // and disposes the shell: nothing may start on it now.
    const quitMeanwhile = async () => {
      if (!durable.isStarted()) return false;
      if (!durable.isCompleted()) await runShutdown();
      return true;
    };
    if (await quitMeanwhile()) return { durable };

    if (await bridge.takePendingAppExit()) {
      heldExit = true;
      await durable.shutdown();
      return { durable };
    }
    if (await quitMeanwhile()) return { durable };

    await client.startQuilloryClient({
      host: shell,
      registerCleanupOnUnload: false,
      startNativePolling: () => bridge.startClipboardPolling(),
      takePendingDeepLinks: () => bridge.takePendingDeepLinks(),
    });
  } catch (error) {
    if (durable.isStarted() && !heldExit) {
      // A quit during start-up aborts the start; the shutdown under way is the ending.
      if (!durable.isCompleted()) await runShutdown();
      if (isStartupAbort(error)) return { durable };
      throw error;
    }
    // Also a failed shutdown of an exit the host held: one more try, then exit regardless.
    try {
      await durable.shutdown();
    } catch (shutdownError) {
      console.error("Quillory could not complete durable shutdown after startup failure.", shutdownError);
      await exitOrLog(bridge, "Quillory could not exit after startup failure cleanup failed.");
    }
    throw error;
  }

  try {
    const status = await bridge.registerGlobalShortcuts();
    if (status !== null && status !== undefined) {
      const unavailable = [status.showHide, status.captureSelection]
        .filter((entry) => entry !== undefined && entry !== null && entry.registered === false)
        .map((entry) => entry.shortcut);
      if (unavailable.length > 0) logger.warn("[SHORTCUT] Unavailable global shortcuts.", { unavailable });
    }
  } catch (error) {
    console.error("Quillory could not register global shortcuts.", error);
  }

  // An unload is never a quit: the host stays up and starts the page again,
  // so only the owed store save goes out; the exit waits for a quit request.
  window.addEventListener(
    "beforeunload",
    () => {
      flushHostStorage().catch((error: unknown) => console.error("Quillory could not save before unload.", error));
    },
    { once: true },
  );
  return { durable };
}
