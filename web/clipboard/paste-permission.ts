// Whether the host may send the paste keystroke. Only macOS hosts gate it
// behind a permission; everywhere else pasting needs no consent.
import { translate } from "../i18n/translate";
import { dialogService } from "../shell/host/dialog-service";
import { HOST_FAILURE_KINDS, hostErrorKind } from "../shell/host/host-error";
import { readAccessibilityPermission, requestAccessibilityPermission } from "../shell/host/host-client";
import { logger } from "../shell/diagnostics/logger";
import { isMacOS } from "../shell/environment/platform";
import { sharedWhileRunning } from "../shell/async/single-flight";
import { setAutoPasteOnSelect } from "../stores/settings-store";

/** A failed paste (a command's failure, or a paste-error event) that a permission would let through. */
export function isPastePermissionDenied(error: unknown): boolean {
  return hostErrorKind(error) === HOST_FAILURE_KINDS.pastePermission;
}

const showRecoveryDialog = sharedWhileRunning(async () => {
  const choice = await dialogService.showPermissionWarning(
    translate("errors.accessibilityPermissionRequired"),
    `${translate("errors.accessibilityPermissionMessage")}\n\n${translate("errors.accessibilityPermissionIdentity")}`,
    translate("errors.accessibilityOpenSettings"),
    translate("errors.accessibilityDisablePaste"),
  );
  if (choice === "open-settings") {
    logger.info("[PASTE_PERMISSION] User chose to open Accessibility settings");
    await requestAccessibilityPermission();
  } else {
    logger.info("[PASTE_PERMISSION] User chose to disable Paste on trigger");
    setAutoPasteOnSelect(false);
  }
});

export async function ensurePastePermission(): Promise<boolean> {
  if (!isMacOS()) return true;
  if (await readAccessibilityPermission()) return true;
  logger.warn("[PASTE_PERMISSION] Paste event permission is missing");
  await showRecoveryDialog();
  return false;
}

export async function handlePastePermissionError(): Promise<void> {
  if (await readAccessibilityPermission()) {
    logger.info("[PASTE_PERMISSION] Paste event permission was restored before recovery UI");
    return;
  }
  await showRecoveryDialog();
}

export const pastePermissionModule = Object.freeze({
  ensurePastePermission,
  handlePastePermissionError,
  isPastePermissionDenied,
});
export type PastePermissionModule = typeof pastePermissionModule;
