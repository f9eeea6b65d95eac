// Whether the host may send the paste keystroke. Only macOS hosts gate it
// behind a permission; everywhere else pasting needs no consent.
import { dialogService } from "../shell/dialog-service";
import { toErrorMessage } from "../shell/error-message";
import { readAccessibilityPermission, requestAccessibilityPermission } from "../shell/host-client";
import { logger } from "../shell/logger";
import { isMacOS } from "../shell/platform";
import { setAutoPasteOnSelect } from "../stores/settings-store";

const PASTE_PERMISSION_MARKER = "Accessibility permission not granted";

// Shown only on macOS hosts; the translated texts replace these once the
// page's translation tables are in place.
const RECOVERY_TEXTS = Object.freeze({
  title: "Accessibility permission required",
  message:
    "Quillory needs Accessibility permission to paste content.\n\nClick 'open settings' to grant permission, or 'disable paste' to turn off automatic pasting.",
  identity: "In the macOS Accessibility list, choose the Quillory app entry—not your Apple or developer account name.",
  openSettings: "Open settings",
  disablePaste: "Disable paste",
});

export function isPastePermissionDenied(error: unknown): boolean {
  return toErrorMessage(error).includes(PASTE_PERMISSION_MARKER);
}

let recovery: Promise<void> | null = null;

function showRecoveryDialog(): Promise<void> {
  recovery ??= (async () => {
    const choice = await dialogService.showPermissionWarning(
      RECOVERY_TEXTS.title,
      `${RECOVERY_TEXTS.message}\n\n${RECOVERY_TEXTS.identity}`,
      RECOVERY_TEXTS.openSettings,
      RECOVERY_TEXTS.disablePaste,
    );
    if (choice === "open-settings") {
      logger.info("[PASTE_PERMISSION] User chose to open Accessibility settings");
      await requestAccessibilityPermission();
    } else {
      logger.info("[PASTE_PERMISSION] User chose to disable Paste on trigger");
      setAutoPasteOnSelect(false);
    }
  })().finally(() => {
    recovery = null;
  });
  return recovery;
}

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
