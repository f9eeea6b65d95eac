// Routes the host's clipboard events: changes update the current clipboard,
// a captured selection becomes a Note (always acknowledged to the host), and
// failed pastes, captures and clipboard access reach the user as dialogs.
import { describeSaveFailure, withTechnicalDetail } from "../i18n/failure-text";
import { translate } from "../i18n/translate";
import { dialogService } from "../shell/host/dialog-service";
import { STARTUP_CANCELLED_REASON } from "../shell/host/durable-shutdown";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import type { HostEvent, SourceSnapshot } from "../shell/host/host-contract";
import {
  getAppInfo,
  readAccessibilityPermission,
  requestAccessibilityPermission,
  sendSelectionCaptureAck,
  showTrayFeedback,
} from "../shell/host/host-client";
import { HostCapabilityRequestError, subscribeHostEvents } from "../shell/host/host-runtime";
import { logger } from "../shell/diagnostics/logger";
import { isMacOS } from "../shell/environment/platform";
import { sharedWhileRunning } from "../shell/async/single-flight";
import { HOST_FAILURE_KINDS } from "../shell/host/host-error";
import { isClipboardReadTimeout, withTimeout } from "../shell/desktop/desktop-adapter-inputs";
import type { Note } from "../stores/note-record";
import { flushScratchpadStore, retryScratchpadWrites, scratchpadStore } from "../stores/notes-store";
import { captureAccountLease, runInExecutionBoundary } from "../sync/account-state";
import { readCurrentSource } from "./copy-paste";
import { currentClipboardStore, toAppContent, type AppContent } from "./current-clipboard";
import { handlePastePermissionError, isPastePermissionDenied } from "./paste-permission";
import { clearQuickAddRetries, registerQuickAddRetry } from "./quick-add-dock";

const INITIAL_READ_TIMEOUT_MS = 1000;
const INITIAL_READ_TIMEOUT_MESSAGE = "Initial clipboard read timed out.";

interface SourceEventItem {
  snapshot: SourceSnapshot | null;
}

interface SourceEventStream {
  subscribe(listener: (item: SourceEventItem) => void): (() => void) | { unsubscribe(): void };
}

let sourceGeneration = 0;
let stopHostEvents: (() => void) | null = null;
let stopSourceStream: (() => void) | null = null;
const inFlightCaptures = new Set<Promise<void>>();

function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted !== true) return;
  throw signal.reason instanceof Error ? signal.reason : new Error(STARTUP_CANCELLED_REASON);
}

function setCurrentClipboardFromSource(content: AppContent | null, initial: boolean): void {
  currentClipboardStore.getState().setCurrentClipboard(content);
  const line = `[CLIPBOARD_EVENTS] Updated ${initial ? "initial" : "clipboard-changed"} clipboard (${content?.contentType ?? "empty"})`;
  if (initial) logger.info(line);
  else logger.debug(line);
}

function applySourceSnapshot(snapshot: SourceSnapshot | null): void {
  sourceGeneration += 1;
  setCurrentClipboardFromSource(snapshot === null ? null : toAppContent(snapshot), false);
  document.documentElement.dataset.quillorySource = snapshot === null ? "unavailable" : (snapshot.metadata?.origin ?? "clipboard");
}

const sameAppContent = (a: AppContent | null, b: AppContent) => a !== null && a.contentType === b.contentType && a.content === b.content;

function forgetIfStillCurrent(content: AppContent): void {
  const clipboard = currentClipboardStore.getState();
  if (sameAppContent(clipboard.currentClipboard, content)) clipboard.setCurrentClipboard(null);
}

async function captureSelectionAsNote(text: string): Promise<void> {
  let handled = false;
  try {
    if (text.trim() === "") return;
    const lease = captureAccountLease();
    if (!lease.isCurrent) return;
    const content: AppContent = { contentType: "text", content: text };
    setCurrentClipboardFromSource(content, false);

    let remembered: Note | null = null;
    let created: Note | null;
    try {
      created = await runInExecutionBoundary(
        async () => {
          if (!lease.isCurrent) return null;
          const store = scratchpadStore.getState();
          const note = store.addClipboardSnapshotAsNote(content, lease.userId);
          if (note !== null) {
            remembered = note;
            await flushScratchpadStore();
          } else {
            remembered = store.findClipboardDuplicate(content, lease.userId) ?? null;
            await retryScratchpadWrites();
          }
          // Everything is on disk now, earlier failed saves included.
          clearQuickAddRetries();
          return note;
        },
        { accountLease: lease },
      );
    } catch (error) {
      logger.error(`[CLIPBOARD_EVENTS] Selection Note persistence failed: ${toErrorMessage(error)}`);
      const kept = remembered as Note | null;
      if (kept !== null) {
        registerQuickAddRetry(kept.id, lease.userId, error);
        // Not awaited: the quit drains these handlers, and an alert the user
        // has not closed yet must not hold it.
        void dialogService
          .showError(translate("quickAdd.saveFailedTitle"), describeSaveFailure(error, "quickAdd.saveFailed"))
          .catch((dialogError: unknown) =>
            logger.error(`[CLIPBOARD_EVENTS] Selection Note failure dialog failed: ${toErrorMessage(dialogError)}`),
          );
      }
      if (!lease.isCurrent) forgetIfStillCurrent(content);
      return;
    }

    if (created === null) {
      if (!lease.isCurrent) {
        forgetIfStillCurrent(content);
        return;
      }
      handled = true;
      return;
    }
    logger.info(`[CLIPBOARD_EVENTS] Captured selection as Note (${created.id})`);
    handled = true;
    try {
      await showTrayFeedback();
    } catch (error) {
      logger.error(`[CLIPBOARD_EVENTS] Selection Note was created but tray feedback failed: ${toErrorMessage(error)}`);
    }
  } finally {
    try {
      await sendSelectionCaptureAck(handled);
    } catch (error) {
      logger.error(`[CLIPBOARD_EVENTS] Selection capture acknowledgement failed: ${toErrorMessage(error)}`);
    }
  }
}

function trackSelectionCapture(text: string): void {
  const handler: Promise<void> = captureSelectionAsNote(text).catch((error: unknown) => {
    logger.error(`[CLIPBOARD_EVENTS] Selection capture handling failed: ${toErrorMessage(error)}`);
  });
  inFlightCaptures.add(handler);
  void handler.finally(() => inFlightCaptures.delete(handler));
}

export async function drainClipboardEventHandlers(): Promise<void> {
  while (inFlightCaptures.size > 0) await Promise.allSettled([...inFlightCaptures]);
}

const showSelectionPermissionDialog = sharedWhileRunning(async () => {
  const confirmed = await dialogService.showPermissionRequired(
    translate("errors.selectionCaptureAccessibilityPermissionRequired"),
    `${translate("errors.selectionCaptureAccessibilityPermissionMessage")}\n\n${translate("errors.accessibilityPermissionIdentity")}`,
  );
  if (confirmed) {
    logger.info("[SELECTION_CAPTURE_PERMISSION] User chose to open Accessibility settings");
    await requestAccessibilityPermission();
  }
});

async function recoverSelectionCapturePermission(): Promise<void> {
  if (!isMacOS()) return;
  if (await readAccessibilityPermission()) {
    logger.info("[SELECTION_CAPTURE_PERMISSION] Accessibility permission was restored before recovery UI");
    return;
  }
  logger.warn("[SELECTION_CAPTURE_PERMISSION] Accessibility permission is missing");
  await showSelectionPermissionDialog();
}

function showErrorDialog(title: string, message: string): void {
  void dialogService.showError(title, message).catch((error: unknown) => {
    logger.error(`[CLIPBOARD_EVENTS] Error dialog failed: ${toErrorMessage(error)}`);
  });
}

function showPermissionDenied(): void {
  void dialogService
    .showFatalError(translate("errors.permissionDenied"), translate("errors.permissionDeniedMessage"))
    .catch((error: unknown) => logger.error(`[CLIPBOARD_EVENTS] Error dialog failed: ${toErrorMessage(error)}`));
}

// The host's capture texts stay in its log and on the wire; the user reads the
// translated text of their kind, and the host's wording after it only where it helps.
const CAPTURE_FAILURE_TEXTS: Readonly<Record<string, { key: string; detail: boolean }>> = {
  [HOST_FAILURE_KINDS.captureTimedOut]: { key: "failures.captureNothingSelected", detail: false },
  [HOST_FAILURE_KINDS.captureOwnWindow]: { key: "failures.captureOwnWindow", detail: false },
  [HOST_FAILURE_KINDS.captureNoTarget]: { key: "failures.captureNoTarget", detail: false },
  [HOST_FAILURE_KINDS.captureNeedsX11]: { key: "failures.captureNeedsX11", detail: true },
  [HOST_FAILURE_KINDS.captureSelectionTaken]: { key: "failures.captureSelectionTaken", detail: false },
  [HOST_FAILURE_KINDS.captureTooLarge]: { key: "failures.captureTooLarge", detail: false },
};

/** The dialog body for a failed capture: its kind's text, the host's wording after it only where it helps. */
function selectionCaptureFailureText(hostText: string, kind: string | undefined): string {
  const known = kind !== undefined && Object.hasOwn(CAPTURE_FAILURE_TEXTS, kind) ? CAPTURE_FAILURE_TEXTS[kind] : undefined;
  if (known === undefined) return withTechnicalDetail(translate("failures.captureFailed"), hostText);
  return known.detail ? withTechnicalDetail(translate(known.key), hostText) : translate(known.key);
}

// One capture alert at a time: Alt+S pressed again while the alert is open
// (nothing selected, say) would stack a second, identical one over it.
let captureAlertOpen = false;

function showCaptureFailure(hostText: string, kind: string | undefined): void {
  if (captureAlertOpen) {
    logger.info("[CLIPBOARD_EVENTS] Capture alert already open; not shown again");
    return;
  }
  captureAlertOpen = true;
  void dialogService
    .showError(translate("failures.captureTitle"), selectionCaptureFailureText(hostText, kind))
    .catch((error: unknown) => logger.error(`[CLIPBOARD_EVENTS] Error dialog failed: ${toErrorMessage(error)}`))
    .finally(() => {
      captureAlertOpen = false;
    });
}

function runLogged(work: Promise<void>): void {
  void work.catch((error: unknown) => logger.error(`[CLIPBOARD_EVENTS] Permission recovery failed: ${toErrorMessage(error)}`));
}

function routeHostEvent(event: HostEvent, hasExternalStream: boolean): void {
  switch (event.type) {
    case "source.changed":
      if (!hasExternalStream) applySourceSnapshot(event.snapshot);
      return;
    case "source.selection-captured":
      sourceGeneration += 1;
      trackSelectionCapture(event.snapshot.contentType === "text" ? event.snapshot.content : "");
      return;
    case "source.selection-capture-error":
      if (event.kind === HOST_FAILURE_KINDS.capturePermission) runLogged(recoverSelectionCapturePermission());
      else if (isPastePermissionDenied(event)) runLogged(handlePastePermissionError());
      else {
        logger.warn(`[CLIPBOARD_EVENTS] Selection capture failed: ${event.message}`);
        showCaptureFailure(event.message, event.kind);
      }
      return;
    case "source.permission-error":
      logger.error("[CLIPBOARD_EVENTS] Permission error detected - cannot access clipboard");
      showPermissionDenied();
      return;
    case "output.paste-error":
      logger.error(`[CLIPBOARD_EVENTS] Paste failed after hide: ${event.message}`);
      if (isPastePermissionDenied(event)) runLogged(handlePastePermissionError());
      // The copy itself worked: say so, not the host's technical reason (logged above).
      else showErrorDialog(translate("errors.pasteFailedTitle"), translate("errors.pasteFailedMessage"));
      return;
    default:
      return;
  }
}

function registerSourceEventRouting(sourceEvents?: SourceEventStream): number {
  cleanupClipboardListeners();
  const external = sourceEvents !== undefined && sourceEvents !== null;
  stopHostEvents = subscribeHostEvents((event) => routeHostEvent(event, external));
  const generation = sourceGeneration;
  if (external) {
    const subscription = sourceEvents.subscribe((item) => applySourceSnapshot(item.snapshot));
    stopSourceStream = typeof subscription === "function" ? subscription : () => subscription.unsubscribe();
  }
  logger.debug("[CLIPBOARD_EVENTS] Semantic host listeners registered");
  return generation;
}

export function cleanupClipboardListeners(): void {
  sourceGeneration += 1;
  const stopHost = stopHostEvents;
  const stopStream = stopSourceStream;
  stopHostEvents = null;
  stopSourceStream = null;
  stopHost?.();
  stopStream?.();
}

async function checkInstallLocation(): Promise<void> {
  const info = await getAppInfo();
  const installation = info.installation;
  if (installation?.isRemovableVolume !== true) return;
  logger.warn(
    `[CLIPBOARD_EVENTS] Running from removable volume: ${installation.executablePath} (signing: ${installation.signingAuthority ?? "unknown"})`,
  );
  await dialogService.showFatalError(translate("errors.permissionDenied"), translate("errors.permissionDeniedMessage"));
}

async function readInitialClipboard(generation: number): Promise<void> {
  logger.debug("[CLIPBOARD_EVENTS] Reading initial clipboard content...");
  try {
    const content = await withTimeout(readCurrentSource(), INITIAL_READ_TIMEOUT_MS, INITIAL_READ_TIMEOUT_MESSAGE);
    if (sourceGeneration !== generation) {
      logger.debug("[CLIPBOARD_EVENTS] Ignoring stale initial clipboard read after a source event");
      return;
    }
    if (content === null) {
      logger.debug("[CLIPBOARD_EVENTS] No initial clipboard content found");
      return;
    }
    setCurrentClipboardFromSource(content, true);
  } catch (error) {
    if (
      isClipboardReadTimeout(error) ||
      (error instanceof HostCapabilityRequestError && error.capability === "source.read" && error.code === "unavailable")
    ) {
      logger.warn("[CLIPBOARD_EVENTS] Initial clipboard read timed out; continuing startup");
      return;
    }
    if (error instanceof HostCapabilityRequestError && error.code === "unsupported") {
      logger.debug("[CLIPBOARD_EVENTS] Host does not expose a readable source");
      return;
    }
    throw error;
  }
}

export async function initializeClipboard(
  startNativePolling?: (() => Promise<unknown>) | null,
  signal?: AbortSignal | null,
  sourceEvents?: SourceEventStream | null,
): Promise<void> {
  logger.debug("[CLIPBOARD_EVENTS] Initializing host source monitoring...");
  const abortSignal = signal ?? undefined;
  throwIfAborted(abortSignal);
  await checkInstallLocation();
  throwIfAborted(abortSignal);
  const generation = registerSourceEventRouting(sourceEvents ?? undefined);
  if (startNativePolling) await startNativePolling();
  throwIfAborted(abortSignal);
  try {
    await readAccessibilityPermission();
  } catch (error) {
    if (!(error instanceof HostCapabilityRequestError && error.code === "unsupported")) throw error;
    logger.debug("[CLIPBOARD_EVENTS] Host does not require accessibility permission");
  }
  await readInitialClipboard(generation);
}
