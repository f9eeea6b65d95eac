// Carries every settings change to where it takes effect: the document's
// theme and transparency, the translation engine and the host.
import { getCurrentLanguage, setCurrentLanguage } from "../../i18n/index";
import { rememberThemeForFirstPaint } from "../../shell/page/early-theme";
import { LANGUAGE_CHANGED_EVENT, raisePageEvent } from "../../shell/page/page-events";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { setPollingIntervalPreference, setStayOnTopPreference } from "../../shell/host/host-client";
import { logger } from "../../shell/diagnostics/logger";
import { setPollingInterval, setStayOnTop, settingsStore, THEMES, type SettingsState, type ThemePreference } from "../../stores/settings-store";

// What the form is writing right now; the store change it causes is not sent again.
const inFlight: { pollingInterval: number | null; stayOnTop: boolean | null } = { pollingInterval: null, stayOnTop: null };

function applyTheme(theme: ThemePreference): void {
  const root = document.documentElement;
  if (theme === THEMES.LIGHT || theme === THEMES.DARK) root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
  rememberThemeForFirstPaint(theme);
}

function applyTransparency(on: boolean): void {
  document.documentElement.toggleAttribute("data-transparent", on);
}

function applyLanguage(language: string): void {
  setCurrentLanguage(language);
  raisePageEvent(LANGUAGE_CHANGED_EVENT, { language: getCurrentLanguage() });
}

async function syncPollingInterval(value: number): Promise<void> {
  try {
    await setPollingIntervalPreference(value);
  } catch (error) {
    logger.error(`[SETTINGS] Failed to sync polling interval: ${toErrorMessage(error)}`);
  }
}

async function syncStayOnTop(on: boolean): Promise<void> {
  try {
    await setStayOnTopPreference(on);
  } catch (error) {
    logger.error(`[SETTINGS] Failed to sync stay-on-top: ${toErrorMessage(error)}`);
  }
}

/** The form's write: the host first, then the store. */
export async function writePollingIntervalFromForm(value: number): Promise<void> {
  inFlight.pollingInterval = value;
  try {
    await setPollingIntervalPreference(value);
    setPollingInterval(value);
  } finally {
    if (inFlight.pollingInterval === value) inFlight.pollingInterval = null;
  }
}

export async function writeStayOnTopFromForm(on: boolean): Promise<void> {
  inFlight.stayOnTop = on;
  try {
    await setStayOnTopPreference(on);
    setStayOnTop(on);
  } finally {
    if (inFlight.stayOnTop === on) inFlight.stayOnTop = null;
  }
}

let unsubscribe: (() => void) | null = null;

function onSettingsChange(state: SettingsState, previous: SettingsState): void {
  if (state.themePreference !== previous.themePreference) applyTheme(state.themePreference);
  if (state.language !== previous.language) applyLanguage(state.language);
  if (state.transparentBackground !== previous.transparentBackground) applyTransparency(state.transparentBackground);
  if (state.pollingInterval !== previous.pollingInterval && state.pollingInterval !== inFlight.pollingInterval) {
    void syncPollingInterval(state.pollingInterval);
  }
  if (state.stayOnTop !== previous.stayOnTop && state.stayOnTop !== inFlight.stayOnTop) void syncStayOnTop(state.stayOnTop);
}

export async function initSettingsSideEffects(): Promise<void> {
  cleanupSettingsSideEffects();
  const state = settingsStore.getState();
  applyTheme(state.themePreference);
  applyTransparency(state.transparentBackground);
  applyLanguage(state.language);
  // Subscribed before the host round trips so no change made meanwhile is missed.
  unsubscribe = settingsStore.subscribe(onSettingsChange);
  await syncPollingInterval(state.pollingInterval);
  // Read again: the polling round trip gave the user time to change it.
  await syncStayOnTop(settingsStore.getState().stayOnTop);
  logger.info("[SETTINGS] Settings side effects initialized");
}

export function cleanupSettingsSideEffects(): void {
  const stop = unsubscribe;
  unsubscribe = null;
  stop?.();
}
