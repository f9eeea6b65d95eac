// The theme the document's early script reads before the first paint. That
// script only sees the page's own local storage, where the desktop app keeps
// its settings nowhere else, so the chosen theme is mirrored there.
import { isDesktopHost } from "../host-bindings/channel";
import { logger } from "../diagnostics/logger";

const EARLY_THEME_KEY = "settings-store";

type LocalStorage = Pick<Storage, "setItem">;

export function rememberThemeForFirstPaint(
  theme: string,
  storage: () => LocalStorage = () => window.localStorage,
  isDesktop: () => boolean = isDesktopHost,
): void {
  // In a plain browser the settings store itself lives under this key.
  if (!isDesktop()) return;
  try {
    storage().setItem(EARLY_THEME_KEY, JSON.stringify({ state: { themePreference: theme } }));
  } catch (error) {
    logger.warn("[SETTINGS] Could not keep the theme for the first paint:", error);
  }
}
