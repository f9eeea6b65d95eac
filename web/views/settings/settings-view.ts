// The settings form bound to the settings store and the host, with start at
// login, the footer (version, update status, links) and the account buttons.
import { SUPPORTED_LANGUAGES, describeFailure, describeSaveFailure, translate } from "../../i18n/index";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { getWebsiteBaseUrl } from "../../shell/environment/app-config";
import { dialogService } from "../../shell/host/dialog-service";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import {
  getAutostartPreference,
  getHostAppVersion,
  openExternal,
  readAccessibilityPermission,
  setAutostartPreference,
} from "../../shell/host/host-client";
import { HostCapabilityRequestError } from "../../shell/host/host-runtime";
import { logger } from "../../shell/diagnostics/logger";
import { isMacOS } from "../../shell/environment/platform";
import * as settings from "../../stores/settings-store";
import { POLLING_LIMITS, THEMES, VIEWS } from "../../stores/settings-store";
import { getTypedElement } from "../dom/dom-queries";
import { clearFieldMessage, showFieldMessage } from "../dom/field-message";
import { SETTINGS_KEYS } from "./settings-keys";
import { registerViewRenderer } from "../frame/view-manager";
import { writePollingIntervalFromForm, writeStayOnTopFromForm } from "./settings-side-effects";
import { subscribeUpdaterStatus, type UpdaterStatus } from "./updater-controller";
import { handleSettingsSignOut, openAccountDialog, renderSettingsAccountSection, setAccountGroupsVisible } from "../account/account-dialog";

interface SettingBinding {
  id: string;
  type: "select" | "checkbox" | "number";
  get(): unknown;
  set(value: never): void | Promise<void>;
  /** Text to value, for the non-checkbox controls. */
  transform?(text: string): unknown;
  isValid(value: unknown): boolean;
  /** What a refused value is told, under the field; without it a refusal only shows the stored value again. */
  rule?(): string;
}

const isBoolean = (value: unknown) => typeof value === "boolean";
const oneOf = (values: readonly string[]) => (value: unknown) => typeof value === "string" && values.includes(value);
const parseWholeNumber = (text: string) => (/^\d+$/.test(text.trim()) ? Number.parseInt(text.trim(), 10) : Number.NaN);

const SETTING_BINDINGS: readonly SettingBinding[] = Object.freeze([
  { id: SETTINGS_KEYS.LANGUAGE, type: "select", get: settings.getLanguage, set: settings.setLanguage, isValid: oneOf(SUPPORTED_LANGUAGES) },
  {
    id: SETTINGS_KEYS.AUTOMATIC_UPDATES,
    type: "checkbox",
    get: settings.getAutomaticUpdates,
    set: settings.setAutomaticUpdates,
    isValid: isBoolean,
  },
  {
    id: SETTINGS_KEYS.POLLING_INTERVAL,
    type: "number",
    get: settings.getPollingInterval,
    set: (value: number) => writePollingIntervalFromForm(value),
    transform: parseWholeNumber,
    // One rule for every refusal (too small, too large, not a number), said in words.
    isValid: (value) =>
      Number.isInteger(value) &&
      (value as number) >= POLLING_LIMITS.MIN_POLLING_INTERVAL &&
      (value as number) <= POLLING_LIMITS.MAX_POLLING_INTERVAL,
    rule: () =>
      translate("settings.pollingIntervalRule", {
        min: POLLING_LIMITS.MIN_POLLING_INTERVAL,
        max: POLLING_LIMITS.MAX_POLLING_INTERVAL,
      }),
  },
  {
    id: SETTINGS_KEYS.HIDE_ON_SELECT,
    type: "checkbox",
    get: settings.getHideOnSelect,
    set: (on: boolean) => {
      settings.setHideOnSelect(on);
      applyAutoPasteAvailability();
    },
    isValid: isBoolean,
  },
  {
    id: SETTINGS_KEYS.AUTO_PASTE_ON_SELECT,
    type: "checkbox",
    get: settings.getAutoPasteOnSelect,
    set: settings.setAutoPasteOnSelect,
    isValid: isBoolean,
  },
  { id: SETTINGS_KEYS.STAY_ON_TOP, type: "checkbox", get: settings.getStayOnTop, set: writeStayOnTopFromForm, isValid: isBoolean },
  {
    id: SETTINGS_KEYS.THEME_PREFERENCE,
    type: "select",
    get: settings.getThemePreference,
    set: settings.setThemePreference,
    isValid: oneOf(Object.values(THEMES)),
  },
  {
    id: SETTINGS_KEYS.TRANSPARENT_BACKGROUND,
    type: "checkbox",
    get: settings.getTransparentBackground,
    set: settings.setTransparentBackground,
    isValid: isBoolean,
  },
]);

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

function showActionFailed(error: unknown): void {
  void dialogService
    .showError(translate("errors.actionFailed"), describeFailure(error, "failures.settingChangeFailed"))
    .catch((error: unknown) => logger.error(`[SETTINGS] Error dialog failed: ${toErrorMessage(error)}`));
}

// ---- the eight controls ----------------------------------------------------------

function showStoreValue(binding: SettingBinding, control: HTMLInputElement | HTMLSelectElement): void {
  const value = binding.get();
  if (binding.type === "checkbox") (control as HTMLInputElement).checked = value === true;
  else control.value = String(value);
}

function bindSetting(binding: SettingBinding): (() => void) | null {
  const control = byId<HTMLInputElement | HTMLSelectElement>(binding.id);
  if (control === null) {
    logger.warn(`[SETTINGS] Element not found: ${binding.id}`);
    return null;
  }
  showStoreValue(binding, control);
  const onChange = async () => {
    const value =
      binding.type === "checkbox" ? (control as HTMLInputElement).checked : (binding.transform ?? ((text: string) => text))(control.value);
    if (!binding.isValid(value)) {
      logger.warn(`[SETTINGS] Invalid value for ${binding.id}: ${control.value}`);
      showStoreValue(binding, control);
      if (binding.rule !== undefined && control instanceof HTMLInputElement) showFieldMessage(control, binding.rule(), { focus: false });
      return;
    }
    if (control instanceof HTMLInputElement) clearFieldMessage(control);
    control.disabled = true;
    try {
      await binding.set(value as never);
      showStoreValue(binding, control);
    } catch (error) {
      const message = toErrorMessage(error);
      logger.error(`[SETTINGS] Error updating ${binding.id}: ${message}`);
      showStoreValue(binding, control);
      showActionFailed(error);
    } finally {
      control.disabled = false;
      if (binding.id === SETTINGS_KEYS.AUTO_PASTE_ON_SELECT) applyAutoPasteAvailability();
    }
  };
  // A rule on show is told again in the new language, and goes once the user types.
  const onLanguage = () => {
    if (binding.rule !== undefined && control instanceof HTMLInputElement && control.getAttribute("aria-invalid") === "true") {
      showFieldMessage(control, binding.rule(), { focus: false });
    }
  };
  const onInput = () => {
    if (control instanceof HTMLInputElement) clearFieldMessage(control);
  };
  // Letters in a number field reach no change event when the field was empty
  // (its value stays ""): the engine's bad input is refused on Enter and on leaving.
  const onBadInput = (event: Event) => {
    if (event instanceof KeyboardEvent && event.key !== "Enter") return;
    if (control instanceof HTMLInputElement && control.validity.badInput) void onChange();
  };
  control.addEventListener("change", onChange);
  if (binding.rule !== undefined) {
    control.addEventListener("input", onInput);
    control.addEventListener("keydown", onBadInput);
    control.addEventListener("blur", onBadInput);
  }
  const stopLanguage = binding.rule === undefined ? () => undefined : listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage);
  return () => {
    control.removeEventListener("change", onChange);
    control.removeEventListener("input", onInput);
    control.removeEventListener("keydown", onBadInput);
    control.removeEventListener("blur", onBadInput);
    stopLanguage();
    if (control instanceof HTMLInputElement) clearFieldMessage(control);
  };
}

/** Auto-paste only makes sense while the window hides on select. */
function applyAutoPasteAvailability(): void {
  const box = getTypedElement(SETTINGS_KEYS.AUTO_PASTE_ON_SELECT, "input");
  if (box !== null) {
    const available = settings.getHideOnSelect();
    box.disabled = !available;
    box.checked = available && settings.getAutoPasteOnSelect();
  }
  const description = byId("auto-paste-description");
  if (description !== null) description.hidden = !isMacOS();
}

function syncAutoPasteCheckbox(): void {
  applyAutoPasteAvailability();
  if (isMacOS()) {
    void cacheAccessibilityStatus()
      .then(applyAutoPasteAvailability)
      .catch((error: unknown) => logger.warn(`[SETTINGS] Accessibility status unavailable: ${toErrorMessage(error)}`));
  }
}

// ---- accessibility ---------------------------------------------------------------

let accessibilityGranted: boolean | null = null;

export async function cacheAccessibilityStatus(): Promise<void> {
  try {
    accessibilityGranted = await readAccessibilityPermission();
  } catch (error) {
    if (!(error instanceof HostCapabilityRequestError && error.code === "unsupported")) throw error;
    logger.debug("[SETTINGS] Host does not require accessibility permission");
    accessibilityGranted = true;
  }
  logger.debug(`[SETTINGS] Accessibility status cached: granted=${accessibilityGranted}`);
}

// ---- start at login --------------------------------------------------------------

const isUnsupported = (error: unknown) => error instanceof HostCapabilityRequestError && error.code === "unsupported";

// A start-up mismatch is shown once per process, not on every re-bind.
let autostartProblemReported = false;

async function readAutostart(): Promise<boolean | "unsupported"> {
  try {
    return await getAutostartPreference();
  } catch (error) {
    if (isUnsupported(error)) return "unsupported";
    throw error;
  }
}

/** Brings the host's registration in line with the saved preference; the box shows what the host has. */
async function syncAutostartAtStart(box: HTMLInputElement): Promise<void> {
  let actual: boolean | "unsupported" | null = null;
  try {
    const saved = settings.getAutostartEnabled();
    actual = await readAutostart();
    if (actual !== "unsupported" && actual !== saved) {
      try {
        await setAutostartPreference(saved);
      } finally {
        actual = await readAutostart();
      }
      if (actual !== saved) throw new Error(translate("errors.autostartSavedMismatch"));
    }
  } catch (error) {
    // Start at login is not worth a failed start: report it and go on.
    const message = toErrorMessage(error);
    logger.error(`[SETTINGS] Failed to sync autostart: ${message}`);
    if (!autostartProblemReported) {
      autostartProblemReported = true;
      showActionFailed(error);
    }
  }
  if (actual === "unsupported") logger.debug("[SETTINGS] Host does not support autostart");
  box.checked = actual === true;
}

async function bindAutostart(): Promise<(() => void) | null> {
  const box = getTypedElement(SETTINGS_KEYS.AUTOSTART, "input");
  if (box === null) {
    logger.warn("[SETTINGS] Autostart element not found");
    return null;
  }
  await syncAutostartAtStart(box);
  const onChange = async () => {
    const requested = box.checked;
    const previous = !requested;
    box.disabled = true;
    try {
      await setAutostartPreference(requested);
      if ((await getAutostartPreference()) !== requested) throw new Error(translate("errors.autostartRequestedMismatch"));
      settings.setAutostartEnabled(requested);
      box.checked = requested;
    } catch (error) {
      const message = toErrorMessage(error);
      logger.error(`[SETTINGS] Failed to set autostart: ${message}`);
      box.checked = previous;
      showActionFailed(error);
    } finally {
      box.disabled = false;
    }
  };
  box.addEventListener("change", onChange);
  return () => box.removeEventListener("change", onChange);
}

// ---- footer ----------------------------------------------------------------------

let appVersion: string | null = null;

async function showVersionLabel(): Promise<void> {
  try {
    appVersion = await getHostAppVersion();
  } catch (error) {
    logger.warn(`[SETTINGS] Application version unavailable: ${toErrorMessage(error)}`);
    appVersion = null;
  }
  const label = byId("app-version-settings");
  if (label !== null && appVersion !== null) label.textContent = `v${appVersion}`;
}

/** "" for English (or no language), else "/<code>". */
function languageSegment(): string {
  const lang = document.documentElement.getAttribute("lang") ?? "";
  return lang === "" || lang === "en" ? "" : `/${lang}`;
}

const supportUrl = (): string => `${getWebsiteBaseUrl()}${languageSegment()}/support/`;
const releaseNotesUrl = (version: string): string => `${getWebsiteBaseUrl()}${languageSegment()}/releases/v${version}/`;

function updaterStatusText(status: UpdaterStatus): string {
  if (status.updateVersion === null) return "";
  if (status.status === "installing") return translate("settings.updateInstalling", { version: status.updateVersion });
  if (status.status === "pending-restart") return translate("settings.updateReady", { version: status.updateVersion });
  return "";
}

let lastStatus: UpdaterStatus | null = null;

/**
 * A copy the package manager updates offers no updates of its own: the box
 * is unavailable and unchecked, and says where updates come from. The stored
 * choice stays as it was.
 */
function applyUpdatesAvailability(status: UpdaterStatus): void {
  const managed = status.managedOutside === true;
  const box = getTypedElement(SETTINGS_KEYS.AUTOMATIC_UPDATES, "input");
  if (box !== null) {
    box.disabled = managed;
    box.checked = managed ? false : settings.getAutomaticUpdates();
  }
  const description = byId("automatic-updates-description");
  if (description === null) return;
  const key = managed ? "settings.automaticUpdatesManaged" : "settings.automaticUpdatesDescription";
  description.setAttribute("data-i18n", key);
  description.textContent = translate(key);
}

function renderUpdaterStatus(): void {
  const text = lastStatus === null ? "" : updaterStatusText(lastStatus);
  const element = byId("footer-updater-status");
  if (element === null) return;
  element.textContent = text;
  (byId("footer-updater-group") ?? element).hidden = text === "";
}

function open(url: string): void {
  void openExternal(url).catch((error: unknown) => logger.warn(`[SETTINGS] Could not open ${url}: ${toErrorMessage(error)}`));
}

function bindFooter(): () => void {
  const group = byId("footer-updater-group") ?? byId("footer-updater-status");
  if (group !== null) group.hidden = true;
  const stopStatus = subscribeUpdaterStatus((status) => {
    lastStatus = status;
    renderUpdaterStatus();
    applyUpdatesAvailability(status);
  });
  const onClick = (event: MouseEvent) => {
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (link === null) return;
    if (link.id === "footer-support-link") {
      event.preventDefault();
      open(supportUrl());
    } else if (link.id === "footer-version-link") {
      event.preventDefault();
      if (appVersion !== null) open(releaseNotesUrl(appVersion));
    } else if ((link.getAttribute("href") ?? "").startsWith("http")) {
      event.preventDefault();
      open(link.href);
    }
  };
  const root = byId("settings-view") ?? document.body;
  root.addEventListener("click", onClick);
  return () => {
    stopStatus();
    root.removeEventListener("click", onClick);
  };
}

// ---- account buttons -------------------------------------------------------------

function bindAccountButtons(): () => void {
  const signIn = byId("cloud-sync-login-btn");
  const signOut = byId("settings-logout-btn");
  const onSignIn = () => openAccountDialog();
  const onSignOut = () => void handleSettingsSignOut();
  signIn?.addEventListener("click", onSignIn);
  signOut?.addEventListener("click", onSignOut);
  setAccountGroupsVisible(false);
  return () => {
    signIn?.removeEventListener("click", onSignIn);
    signOut?.removeEventListener("click", onSignOut);
  };
}

// ---- settings that are not being saved ------------------------------------------

function tellSettingsNotSaved(cause: settings.SettingsNotSavedCause, error?: unknown): void {
  const message =
    cause === "read-failed" ? translate("failures.settingsNotReadMessage") : describeSaveFailure(error, "failures.settingsNotWrittenMessage");
  void dialogService
    .showError(translate("failures.settingsNotSavedTitle"), message)
    .catch((error: unknown) => logger.error(`[SETTINGS] Error dialog failed: ${toErrorMessage(error)}`));
}

// ---- view ------------------------------------------------------------------------

const cleanups: Array<() => void> = [];

function runCleanups(): void {
  for (const cleanup of cleanups.splice(0).reverse()) {
    try {
      cleanup();
    } catch (error) {
      logger.warn(`[SETTINGS] Cleanup failed: ${toErrorMessage(error)}`);
    }
  }
}

export async function initSettingsView(): Promise<void> {
  cleanupSettingsView();
  logger.debug("[SETTINGS] Initializing settings");
  const keep = (cleanup: (() => void) | null) => {
    if (cleanup !== null) cleanups.push(cleanup);
  };
  try {
    for (const binding of SETTING_BINDINGS) keep(bindSetting(binding));
    keep(await bindAutostart());
    await showVersionLabel();
    applyAutoPasteAvailability();
    keep(bindFooter());
    keep(bindAccountButtons());
    const onLanguage = () => {
      renderUpdaterStatus();
      renderSettingsAccountSection();
    };
    keep(listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage));
    keep(registerViewRenderer(VIEWS.SETTINGS, syncAutoPasteCheckbox));
    keep(settings.watchSettingsNotSaved(tellSettingsNotSaved));
  } catch (error) {
    runCleanups();
    throw error;
  }
  logger.debug("[SETTINGS] Settings initialization complete");
}

export function cleanupSettingsView(): void {
  runCleanups();
  lastStatus = null;
}
