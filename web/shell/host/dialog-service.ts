import { requestConfirmation, requestWindowExit, showAppWindow } from "./host-client";
import { HostCapabilityRequestError, showHostAlert } from "./host-runtime";

type PermissionWarningChoice = "open-settings" | "disable-paste";

async function showError(title: string, message: string): Promise<void> {
  const shown = await showHostAlert(title, message, "error");
  if (!shown) console.error(`${title}: ${message}`);
}

// The host's yes/no question shows its own buttons; the labels stay unused.
async function showPermissionWarning(
  title: string,
  message: string,
  _openLabel: string,
  _disableLabel: string,
): Promise<PermissionWarningChoice> {
  await showAppWindow();
  return (await requestConfirmation(message, { title })) ? "open-settings" : "disable-paste";
}

async function showPermissionRequired(title: string, message: string): Promise<boolean> {
  await showAppWindow();
  return requestConfirmation(message, { title });
}

/** A yes/no question over the app's window; no is the default answer. */
async function confirm(title: string, message: string): Promise<boolean> {
  await showAppWindow();
  return requestConfirmation(message, { title });
}

async function showFatalError(title: string, message: string): Promise<void> {
  try {
    const shown = await showHostAlert(title, message, "error");
    if (!shown) console.error(`[FATAL] ${title}: ${message}`);
  } catch (error) {
    // The exit below matters more than the alert that failed.
    console.error(`[FATAL] ${title}: ${message}`, error);
  }
  try {
    await requestWindowExit();
  } catch (error) {
    if (!(error instanceof HostCapabilityRequestError && error.code === "unsupported")) throw error;
  }
}

export const dialogService = Object.freeze({ showError, confirm, showPermissionWarning, showPermissionRequired, showFatalError });
