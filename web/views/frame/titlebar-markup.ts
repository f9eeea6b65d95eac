// The title bar: window buttons (views/input/document-events.ts runs their
// data-window-action) and the view tabs (views/frame/view-manager.ts).
import { h } from "preact";
import { filled24, stroked } from "../../shell/page/markup";

const WINDOW_GLYPHS = {
  close: {
    macos: "M2.5 2.5l5 5M7.5 2.5l-5 5",
    default: "M19 6.41 17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 19 19 17.59 13.41 12z",
  },
  minimize: { macos: "M2 5h6", default: "M6 11h12v2H6z" },
  maximize: { macos: "M5 2v6M2 5h6", default: "M5 5h14v14H5V5zm2 2v10h10V7H7z" },
} as const;

const GEAR =
  "M19.14 12.94c.04-.31.06-.62.06-.94s-.02-.63-.07-.94l2.03-1.58a.5.5 0 0 0 .12-.64l-1.92-3.32a.5.5 0 0 0-.6-.22l-2.39.96a7.03 7.03 0 0 0-1.62-.94l-.36-2.54A.49.49 0 0 0 13.9 2h-3.84a.49.49 0 0 0-.48.42l-.36 2.54c-.59.24-1.13.56-1.62.94l-2.39-.96a.5.5 0 0 0-.6.22L2.69 8.48a.49.49 0 0 0 .12.64l2.03 1.58c-.05.31-.08.64-.08.94s.02.63.07.94l-2.03 1.58a.5.5 0 0 0-.12.64l1.92 3.32c.12.22.38.3.6.22l2.39-.96c.5.38 1.03.7 1.62.94l.36 2.54c.05.24.25.42.49.42h3.84c.24 0 .44-.18.48-.42l.36-2.54c.59-.24 1.13-.56 1.62-.94l2.39.96c.22.08.48 0 .6-.22l1.92-3.32a.49.49 0 0 0-.12-.64l-2.01-1.58zM12 15.6A3.6 3.6 0 1 1 12 8.4a3.6 3.6 0 0 1 0 7.2z";

// A warning sign: the web view runs without its sandbox, or as root.
const WARNING = "M1 21h22L12 2 1 21zm12-3h-2v-2h2v2zm0-4h-2v-4h2v4z";

function WindowButton(action: keyof typeof WINDOW_GLYPHS, titleKey: string, ariaKey: string, hidden: boolean) {
  const glyph = WINDOW_GLYPHS[action];
  return h(
    "button",
    {
      type: "button",
      id: `titlebar-${action}`,
      class: "titlebar",
      tabIndex: -1,
      disabled: hidden,
      "data-window-action": action,
      "data-i18n-title": titleKey,
      "data-i18n-aria": ariaKey,
    },
    h("span", { class: "titlebar-icon titlebar-glyph-macos" }, stroked(10, glyph.macos, { "stroke-width": 1.2 })),
    h("span", { class: "titlebar-icon titlebar-glyph-default" }, filled24(glyph.default)),
  );
}

export function Titlebar(hidden: boolean) {
  return h(
    "header",
    { id: "titlebar", class: "desktop-toolbar", "data-drag-region": "" },
    h(
      "div",
      { class: "titlebar-window-controls", ...(hidden ? { "aria-hidden": "true" } : {}) },
      WindowButton("close", "window.close", "window.closeApp", hidden),
      WindowButton("minimize", "window.minimize", "window.minimize", hidden),
      WindowButton("maximize", "window.maximize", "window.maximize", hidden),
    ),
    h(
      "div",
      { class: "titlebar-tabs" },
      h(
        "button",
        {
          type: "button",
          id: "titlebar-prompts",
          class: "titlebar titlebar-tab",
          tabIndex: -1,
          "data-view": "prompts",
          "data-i18n-aria": "navigation.showPrompts",
        },
        h("span", { "data-i18n": "navigation.prompts" }),
      ),
      h(
        "button",
        {
          type: "button",
          id: "titlebar-notes",
          class: "titlebar titlebar-tab",
          tabIndex: -1,
          "data-view": "notes",
          "data-i18n-aria": "navigation.showNotes",
        },
        h("span", { "data-i18n": "navigation.notes" }),
      ),
    ),
    h(
      "div",
      { class: "titlebar-aux" },
      // Shown by views/frame/web-sandbox-notice.ts when there is something to say.
      h(
        "button",
        { type: "button", id: "web-sandbox-notice", class: "titlebar titlebar-icon-button", tabIndex: -1, hidden: true },
        h("span", { class: "titlebar-icon" }, filled24(WARNING)),
        h("span", { id: "web-sandbox-notice-label", class: "visually-hidden" }),
      ),
      h(
        "button",
        {
          type: "button",
          id: "titlebar-settings",
          class: "titlebar titlebar-icon-button",
          tabIndex: -1,
          "data-view": "settings",
          "data-i18n-aria": "navigation.openSettings",
          "data-i18n-title": "navigation.openSettings",
        },
        h("span", { class: "titlebar-icon" }, filled24(GEAR)),
        h("span", { class: "visually-hidden", "data-i18n": "navigation.settings" }),
      ),
    ),
  );
}
