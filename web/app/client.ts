// The page client: its start in named phases, and the clean-up that stops
// every service and flushes every store before the page goes away.
import { cleanupClipboardListeners, initializeClipboard } from "../clipboard/clipboard-events";
import { quickAddDock } from "../clipboard/quick-add-dock";
import { promptsClientStore, smartPaste } from "./smart-paste";
import { cleanupDomTranslations, describeFailure, initDomTranslations, initLanguage, translate } from "../i18n";
import { scratchpadDurableStore } from "../stores/notes-store";
import { getAutomaticUpdates, getLanguage, getPollingInterval, settingsHydrationFailure, settingsStore } from "../stores/settings-store";
import { watchStorageProblems } from "../shell/storage/storage-problems";
import { uiStateStore } from "../stores/ui-state";
import { ViewManager } from "../views/frame/view-manager";
import { AuthService } from "../sync/auth-service";
import { initStoreSync, setStoreSyncSink } from "../sync/store-change-bridge";
import { registerSyncControl } from "../sync/sync-control";
import { syncManager } from "../sync/manager-wiring";
import { configureAuthStorage, type AuthStorage } from "../sync/supabase-client";
import { cleanupAccountDialog } from "../views/account/account-dialog";
import { AccountManager, deepLinkHandler } from "../views/account/account-manager";
import { DocumentEvents, KeyboardHandler } from "../views/input/app-input";
import { initEntryActionsDialog } from "../views/entry-actions/entry-actions-dialog";
import { cleanupInlineSearch, initInlineSearch } from "../views/notes/inline-search";
import { notesController } from "../views/notes/notes";
import { cleanupSettingsSideEffects, initSettingsSideEffects } from "../views/settings/settings-side-effects";
import { cacheAccessibilityStatus, cleanupSettingsView, initSettingsView } from "../views/settings/settings-view";
import { isAutomaticUpdatesBuildEnabled, runUpdater } from "../views/settings/updater-controller";
import { showStorageProblems } from "../views/frame/storage-problems-dialog";
import { cleanupWebSandboxNotice, initWebSandboxNotice } from "../views/frame/web-sandbox-notice";
import { initStoreReactions } from "../views/frame/store-reactions";
import { cleanupAppScroll, initAppScroll } from "../shell/page/app-scroll";
import { waitUnlessAborted } from "../shell/async/bounded-wait";
import { dialogService } from "../shell/host/dialog-service";
import { CLIENT_SHUTDOWN_REASON, STARTUP_CANCELLED_REASON } from "../shell/host/durable-shutdown";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { captureError, initErrorReporting } from "../shell/diagnostics/error-reporting";
import { flushHostStorage } from "../shell/host/host-client";
import type { QuilloryHost } from "../shell/host/host-connection";
import { bindRuntimeHost, subscribeHostEvents } from "../shell/host/host-runtime";
import { logger } from "../shell/diagnostics/logger";
import { getHostKind, initPlatform } from "../shell/environment/platform";
import { singleFlight } from "../shell/async/single-flight";
import { startLoadingOverlayWatchdog, withRendererSpan } from "../shell/diagnostics/startup-telemetry";

// Loading the client is what turns error reporting on (when the build has an endpoint).
initErrorReporting();

export interface ClientOptions {
  host: QuilloryHost;
  registerCleanupOnUnload?: boolean;
  startNativePolling: () => Promise<void>;
  takePendingDeepLinks: () => Promise<string[]>;
  authStorage?: AuthStorage;
}

interface StartupOptions {
  startNativePolling: () => Promise<void>;
  takePendingDeepLinks: () => Promise<string[]>;
}

// ---- persisted stores ------------------------------------------------------------

interface PersistApi {
  hasHydrated(): boolean;
  onFinishHydration(listener: (state: any) => void): () => void;
}

/** A persisted store whose writes must reach the store file before exit. */
export interface DurableClientStore {
  /** "scratchpad" or "prompts": the name in hydration log lines. */
  readonly name: string;
  readonly persist: PersistApi;
  /** Rejects when hydration failed; start-up fails with it. */
  readonly hydrationFailure?: Promise<unknown>;
  flush(): Promise<void>;
  retryFailedWrites(): Promise<void>;
  count?(): number;
}

// Flushed in registration order: Notes before prompts.
const durableStores: DurableClientStore[] = [];
const flushFailed = new Set<DurableClientStore>();

export function registerDurableStore(store: DurableClientStore): () => void {
  durableStores.push(store);
  return () => {
    const at = durableStores.indexOf(store);
    if (at >= 0) durableStores.splice(at, 1);
    flushFailed.delete(store);
  };
}

/** The durable stores whose last flush failed ("scratchpad", "prompts"): what a held quit keeps. */
export function unsavedStoreNames(): string[] {
  return durableStores.filter((store) => flushFailed.has(store)).map((store) => store.name);
}

registerDurableStore(scratchpadDurableStore);
registerDurableStore(promptsClientStore);

function waitForStoreHydration(name: string, persist: PersistApi, failure?: Promise<unknown>): Promise<void> {
  if (persist.hasHydrated()) {
    logger.debug(`[STORE_UTILS] ${name} store already hydrated`);
    return Promise.resolve();
  }
  return new Promise<void>((resolve, reject) => {
    const unsubscribe = persist.onFinishHydration(() => {
      unsubscribe();
      logger.debug(`[STORE_UTILS] ${name} store hydrated`);
      resolve();
    });
    failure?.then(
      () => undefined,
      (error: unknown) => {
        unsubscribe();
        reject(error);
      },
    );
  });
}

async function waitForSettingsHydration(): Promise<void> {
  try {
    await waitForStoreHydration("settings", settingsStore.persist, settingsHydrationFailure);
  } catch (error) {
    // Settings that could not be read leave the defaults in force; the
    // settings store writes nothing back until the user changes one.
    logger.warn(`[STORE_INIT] Settings unavailable, using defaults: ${toErrorMessage(error)}`);
  }
}

async function hydrateStores(): Promise<void> {
  await Promise.all([
    waitForSettingsHydration(),
    ...durableStores.map((store) => waitForStoreHydration(store.name, store.persist, store.hydrationFailure)),
  ]);
  logger.debug("[STORE_INIT] All stores hydrated successfully");
  try {
    const access = {
      settingsPollingInterval: getPollingInterval(),
      promptsCount: durableStores.find((store) => store.name === "prompts")?.count?.() ?? 0,
    };
    logger.debug(`[STORE_INIT] Store access test successful: ${JSON.stringify(access)}`);
  } catch (error) {
    logger.error(`[STORE_INIT] Store accessibility test failed after hydration: ${toErrorMessage(error)}`);
    throw error;
  }
}

// ---- loading overlay, cancellation ------------------------------------------------------

function hideLoadingOverlay(removalDelayMs?: number): void {
  const overlay = document.getElementById("loading-overlay");
  if (overlay === null) return;
  overlay.classList.add("hidden");
  const insideShell = () => overlay.closest('[data-quillory-shared-shell="true"]') !== null;
  if (removalDelayMs === undefined || insideShell()) return;
  if (removalDelayMs <= 0) {
    overlay.remove();
    return;
  }
  setTimeout(() => {
    if (!insideShell()) overlay.remove();
  }, removalDelayMs);
}

function throwIfStartupCancelled(signal: AbortSignal): void {
  if (!signal.aborted) return;
  throw signal.reason instanceof Error ? signal.reason : new Error(STARTUP_CANCELLED_REASON);
}

function waitForDomReady(): Promise<void> {
  if (document.readyState !== "loading") return Promise.resolve();
  return new Promise((resolve) => document.addEventListener("DOMContentLoaded", () => resolve(), { once: true }));
}

// ---- window focus ----------------------------------------------------------------------

let stopFocusTracking: (() => void) | null = null;

function markFocused(focused: boolean): void {
  document.body.classList.toggle("window-focused", focused);
  document.body.classList.toggle("window-blurred", !focused);
}

function initWindowFocusTracking(): void {
  if (stopFocusTracking !== null) {
    logger.warn("[WINDOW_CONTROLS] Already initialized, cleaning up first");
    cleanupWindowFocusTracking();
  }
  // The host's first focus event normally comes before this subscription.
  markFocused(true);
  stopFocusTracking = subscribeHostEvents((event) => {
    if (event.type !== "window.focus-changed") return;
    markFocused(event.focused);
    logger.debug(`[WINDOW_CONTROLS] Window focus changed: ${event.focused ? "focused" : "blurred"}`);
  });
  logger.info("[WINDOW_CONTROLS] Initialized semantic focus tracking");
}

function cleanupWindowFocusTracking(): void {
  const stop = stopFocusTracking;
  stopFocusTracking = null;
  stop?.();
}

// ---- deep links --------------------------------------------------------------------------

// ---- start -----------------------------------------------------------------------------

async function initPlatformAndI18n(signal: AbortSignal): Promise<void> {
  await initPlatform();
  throwIfStartupCancelled(signal);
  logger.info(`[APP_INIT] Running in semantic ${getHostKind()} host`);
  initAppScroll();
  await hydrateStores();
  throwIfStartupCancelled(signal);
  initLanguage(getLanguage());
  initDomTranslations();
  // Start-up goes on while the dialog is open: the app works on what it could
  // read. Keys first read later (the session, sync state) are reported as found.
  registrations.storageProblems();
  registrations.storageProblems = watchStorageProblems((found) => {
    void showStorageProblems(found, dialogService.showError).catch((error: unknown) =>
      logger.error(`[STORE_INIT] Could not report unreadable stored data: ${toErrorMessage(error)}`),
    );
  });
}

async function initStoresAndManagers(signal: AbortSignal): Promise<void> {
  throwIfStartupCancelled(signal);
  await initSettingsSideEffects();
  throwIfStartupCancelled(signal);
  // The quick prompt and inline search take their places between the Notes
  // controller and the dock.
  ViewManager.initialize();
  notesController.initialize();
  smartPaste.initialize();
  quickAddDock.initialize();
  initInlineSearch();
  registrations.entryActions = initEntryActionsDialog();
}

async function initializeInteractiveShell(signal: AbortSignal, options: StartupOptions): Promise<void> {
  await withRendererSpan("app.startup.settings", { phase: "settings" }, async () => {
    throwIfStartupCancelled(signal);
    await initSettingsView();
  });
  await withRendererSpan("app.startup.clipboard_listeners", { phase: "clipboard_listeners" }, () =>
    initializeClipboard(options.startNativePolling, signal),
  );
  throwIfStartupCancelled(signal);
  // Document key listeners run in the order they were added: DocumentEvents first.
  DocumentEvents.initialize();
  KeyboardHandler.initialize();
  // Not awaited: the check and the install run in the background.
  void withRendererSpan("app.startup.updater", { phase: "updater" }, () => {
    void runUpdater({ isAutomaticUpdatesEnabled: () => isAutomaticUpdatesBuildEnabled() && getAutomaticUpdates() });
  }).catch((error: unknown) => logger.warn(`[UPDATER] Could not start: ${toErrorMessage(error)}`));
  const stopReactions = initStoreReactions();
  const stopSync = initStoreSync();
  registrations.storeSubscriptions = () => {
    stopReactions();
    stopSync();
  };
}

async function initializeCoreAuth(signal: AbortSignal): Promise<void> {
  logger.info("[APP_INIT] Initializing core auth state");
  await withRendererSpan("app.startup.auth", { phase: "auth" }, async () => {
    throwIfStartupCancelled(signal);
    await AuthService.initialize();
  });
  smartPaste.ensureBuiltInPrompts();
}

function markInteractive(signal: AbortSignal): void {
  throwIfStartupCancelled(signal);
  uiStateStore.getState().setIsLoading(false);
  hideLoadingOverlay(200);
  logger.info("[APP_INIT] Loading overlay hidden");
}

async function initializePostInteractiveServices(signal: AbortSignal, options: StartupOptions): Promise<void> {
  logger.info("[APP_INIT] Initializing post-interactive services");
  await withRendererSpan("app.startup.accessibility", { phase: "accessibility" }, async () => {
    throwIfStartupCancelled(signal);
    await cacheAccessibilityStatus();
  });
  throwIfStartupCancelled(signal);
  await initWebSandboxNotice();
  await withRendererSpan("app.startup.sync", { phase: "sync" }, () => {
    throwIfStartupCancelled(signal);
    syncManager.initialize();
    setStoreSyncSink(syncManager);
    registerSyncControl({
      getStatus: () => (syncManager.getStatus().enabled ? "enabled" : "disabled"),
      enableSync: (userId) => syncManager.enableSync(userId),
      disableSync: () => syncManager.disableSync(),
    });
  });
  await withRendererSpan("app.startup.account", { phase: "account" }, async () => {
    throwIfStartupCancelled(signal);
    await AccountManager.initialize({ claimUnownedPrompts: (userId) => smartPaste.claimUnownedPrompts(userId) });
  });
  await withRendererSpan("app.startup.deep_link", { phase: "deep_link" }, async () => {
    throwIfStartupCancelled(signal);
    try {
      // A queued link may wait on the user (its sign-in question or failure
      // dialog); a quit meanwhile stops waiting for it, and its cleanup ends it.
      await waitUnlessAborted(deepLinkHandler.initialize({ takePendingDeepLinks: options.takePendingDeepLinks }), signal);
    } catch (error) {
      // Sign-in links are optional; the rest of the app works without them.
      logger.warn(`[APP_INIT] Pending deep links unavailable: ${toErrorMessage(error)}`);
    }
    throwIfStartupCancelled(signal);
  });
}

async function runStartupPhases(signal: AbortSignal, options: StartupOptions): Promise<void> {
  await Promise.all([initializeInteractiveShell(signal, options), initializeCoreAuth(signal)]);
  markInteractive(signal);
  await initializePostInteractiveServices(signal, options);
}

async function initializeApplication(signal: AbortSignal, options: StartupOptions): Promise<void> {
  const watchdog = startLoadingOverlayWatchdog();
  logger.debug("[APP_INIT] Starting application initialization...");
  try {
    await withRendererSpan("app.startup.initialize", { phase: "initialize" }, async () => {
      await withRendererSpan("app.startup.platform_i18n", { phase: "platform_i18n" }, () => initPlatformAndI18n(signal));
      await withRendererSpan("app.startup.stores_managers", { phase: "stores_managers" }, () => initStoresAndManagers(signal));
      await runStartupPhases(signal, options);
    });
    throwIfStartupCancelled(signal);
    logger.info("[APP_INIT] Application initialization complete");
  } finally {
    watchdog.stop();
  }
}

// ---- clean-up registrations --------------------------------------------------------------

const noop = () => undefined;

const registrations = {
  windowFocus: noop as () => void,
  storageProblems: noop as () => void,
  entryActions: noop as () => void,
  storeSubscriptions: noop as () => void,
  finalizer: null as (() => void) | null,
  finalizerRan: false,
  unloadListener: null as (() => void) | null,
};

function registerClientCleanup(options: { windowFocus: () => void; finalizer: () => void; registerCleanupOnUnload: boolean }): void {
  registrations.windowFocus = options.windowFocus;
  registrations.finalizer = options.finalizer;
  registrations.finalizerRan = false;
  if (options.registerCleanupOnUnload && registrations.unloadListener === null) {
    const onUnload = () => {
      registrations.unloadListener = null;
      void cleanupResources().catch((error: unknown) => logger.error(`[APP_INIT] Cleanup before unload failed: ${toErrorMessage(error)}`));
    };
    registrations.unloadListener = onUnload;
    window.addEventListener("beforeunload", onUnload, { once: true });
  }
}

function runCleanupFinalizer(): void {
  if (registrations.finalizerRan || registrations.finalizer === null) return;
  registrations.finalizerRan = true;
  registrations.finalizer();
}

function runOnce(which: "windowFocus" | "entryActions" | "storeSubscriptions" | "storageProblems"): void {
  const cleanup = registrations[which];
  registrations[which] = noop;
  cleanup();
}

// ---- services and resources ------------------------------------------------------------

/** The account service's clean-up and the sync manager's shutdown, together. */
function serviceStops(): Array<() => Promise<void>> {
  return [() => AuthService.cleanup(), () => syncManager.shutdown()];
}

const serviceShutdown = singleFlight(async () => {
  const outcomes = await Promise.allSettled(serviceStops().map((stop) => stop()));
  const failed = outcomes.find((outcome): outcome is PromiseRejectedResult => outcome.status === "rejected");
  if (failed !== undefined) throw failed.reason;
});

function shutdownServices(): Promise<void> {
  return serviceShutdown.run();
}

async function flushDurableStores(): Promise<void> {
  for (const store of durableStores) {
    if (flushFailed.has(store)) await store.retryFailedWrites();
    try {
      await store.flush();
      flushFailed.delete(store);
    } catch (error) {
      flushFailed.add(store);
      throw error;
    }
  }
}

async function runCleanup(): Promise<void> {
  logger.info("[APP_INIT] Cleaning up resources before unload...");
  try {
    // Component clean-ups, each safe to repeat.
    runOnce("storeSubscriptions");
    runOnce("storageProblems");
    cleanupSettingsSideEffects();
    cleanupSettingsView();
    cleanupWebSandboxNotice();
    cleanupDomTranslations();
    runOnce("windowFocus");
    notesController.cleanup();
    DocumentEvents.cleanup();
    KeyboardHandler.cleanup();
    ViewManager.cleanup();
    smartPaste.cleanup();
    quickAddDock.cleanup();
    cleanupInlineSearch();
    runOnce("entryActions");
    cleanupAccountDialog();
    deepLinkHandler.cleanup();
    cleanupAppScroll();
    await shutdownServices();
    cleanupClipboardListeners();
    await flushDurableStores();
    await flushHostStorage();
  } catch (error) {
    try {
      runCleanupFinalizer();
    } catch {
      logger.error("[APP_INIT] Cleanup finalizer failed after cleanup error.");
    }
    throw error;
  }
  runCleanupFinalizer();
  logger.info("[APP_INIT] Cleanup complete");
}

const cleanupRun = singleFlight(runCleanup);

function cleanupResources(): Promise<void> {
  return cleanupRun.run();
}

// ---- client record --------------------------------------------------------------------

interface StartRecord {
  host: QuilloryHost;
  controller: AbortController;
  promise: Promise<void>;
}

let start: StartRecord | null = null;

async function startClient(options: ClientOptions, signal: AbortSignal): Promise<void> {
  const release = bindRuntimeHost(options.host);
  let cleanupRegistered = false;
  try {
    if (options.authStorage !== undefined) configureAuthStorage(options.authStorage);
    logger.debug(`[MAIN] Starting shared client at timestamp: ${Date.now()}`);
    throwIfStartupCancelled(signal);
    const app = document.getElementById("app");
    if (app === null) throw new Error("The shared Quillory shell did not render #app.");
    app.setAttribute("tabindex", "-1");
    initWindowFocusTracking();
    registerClientCleanup({
      windowFocus: cleanupWindowFocusTracking,
      finalizer: release,
      registerCleanupOnUnload: options.registerCleanupOnUnload ?? true,
    });
    cleanupRegistered = true;
    throwIfStartupCancelled(signal);
    await initializeApplication(signal, {
      startNativePolling: options.startNativePolling,
      takePendingDeepLinks: options.takePendingDeepLinks,
    });
    throwIfStartupCancelled(signal);
    logger.info("[MAIN] Shared client startup complete");
  } catch (error) {
    if (!cleanupRegistered) release();
    if (signal.aborted) throw error;
    captureError(error);
    const message = toErrorMessage(error);
    logger.error(`[MAIN] Fatal error during application startup: ${message}`);
    hideLoadingOverlay(0);
    try {
      await dialogService.showFatalError(translate("errors.applicationError"), describeFailure(error, "failures.startupFailed"));
    } catch (dialogError) {
      logger.error(`[MAIN] Fatal error dialog failed: ${toErrorMessage(dialogError)}`);
    }
    throw error;
  }
}

export function startQuilloryClient(options: ClientOptions): Promise<void> {
  if (start !== null) {
    return start.host === options.host ? start.promise : Promise.reject(new Error("Quillory client already started with a different host."));
  }
  const controller = new AbortController();
  const promise = waitForDomReady().then(() => startClient(options, controller.signal));
  const record: StartRecord = { host: options.host, controller, promise };
  start = record;
  promise.catch(() => {
    if (start === record) start = null;
  });
  return promise;
}

export async function stopQuilloryClient(): Promise<void> {
  const running = start;
  running?.controller.abort(new Error(CLIENT_SHUTDOWN_REASON));
  const services = shutdownServices();
  if (running !== null) await running.promise.catch(() => undefined);
  await services;
  await cleanupResources();
}
