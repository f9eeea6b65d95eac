/** Element ids of the settings form's controls. */
export const SETTINGS_KEYS = Object.freeze({
  LANGUAGE: "language",
  AUTOSTART: "autostart",
  AUTOMATIC_UPDATES: "automatic-updates",
  POLLING_INTERVAL: "polling-interval",
  HIDE_ON_SELECT: "hide-on-select",
  AUTO_PASTE_ON_SELECT: "auto-paste-on-select",
  STAY_ON_TOP: "stay-on-top",
  THEME_PREFERENCE: "theme-preference",
  TRANSPARENT_BACKGROUND: "transparent-background",
} as const);
