// The static skeleton of the window. It is rendered once at mount; every
// other part of the page finds its elements by id, class or data attribute
// and works on them directly. Texts come from the data-i18n* keys.
import { Fragment, h, type ComponentChildren, type VNode } from "preact";
import type { HostPresentationProfile } from "./host-contract";

type Props = Record<string, unknown>;

const SVG = (props: Props, ...children: ComponentChildren[]): VNode =>
  h("svg", { xmlns: "http://www.w3.org/2000/svg", "aria-hidden": "true", focusable: "false", ...props }, ...children);

const stroked = (size: number, d: string, extra: Props = {}) =>
  SVG(
    { width: size, height: size, viewBox: `0 0 ${size} ${size}`, fill: "none", stroke: "currentColor", ...extra },
    h("path", { d, "stroke-linecap": "round", "stroke-linejoin": "round" }),
  );

const filled24 = (d: string, extra: Props = {}) =>
  SVG({ width: 24, height: 24, viewBox: "0 0 24 24", fill: "currentColor", ...extra }, h("path", { d }));

// ---- glyphs -------------------------------------------------------------------

const ClipboardOutline = () =>
  SVG(
    { width: 48, height: 48, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 1.5 },
    h("rect", { x: 5, y: 4, width: 14, height: 17, rx: 2 }),
    h("rect", { x: 9, y: 2.5, width: 6, height: 3.5, rx: 1 }),
  );

const WINDOW_GLYPHS = {
  close: { macos: "M2.5 2.5l5 5M7.5 2.5l-5 5", default: "M19 6.41 17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 19 19 17.59 13.41 12z" },
  minimize: { macos: "M2 5h6", default: "M6 11h12v2H6z" },
  maximize: { macos: "M5 2v6M2 5h6", default: "M5 5h14v14H5V5zm2 2v10h10V7H7z" },
} as const;

const GEAR =
  "M19.14 12.94c.04-.31.06-.62.06-.94s-.02-.63-.07-.94l2.03-1.58a.5.5 0 0 0 .12-.64l-1.92-3.32a.5.5 0 0 0-.6-.22l-2.39.96a7.03 7.03 0 0 0-1.62-.94l-.36-2.54A.49.49 0 0 0 13.9 2h-3.84a.49.49 0 0 0-.48.42l-.36 2.54c-.59.24-1.13.56-1.62.94l-2.39-.96a.5.5 0 0 0-.6.22L2.69 8.48a.49.49 0 0 0 .12.64l2.03 1.58c-.05.31-.08.64-.08.94s.02.63.07.94l-2.03 1.58a.5.5 0 0 0-.12.64l1.92 3.32c.12.22.38.3.6.22l2.39-.96c.5.38 1.03.7 1.62.94l.36 2.54c.05.24.25.42.49.42h3.84c.24 0 .44-.18.48-.42l.36-2.54c.59-.24 1.13-.56 1.62-.94l2.39.96c.22.08.48 0 .6-.22l1.92-3.32a.49.49 0 0 0-.12-.64l-2.01-1.58zM12 15.6A3.6 3.6 0 1 1 12 8.4a3.6 3.6 0 0 1 0 7.2z";
const SEND = "M2.01 21 23 12 2.01 3 2 10l15 2-15 2z";
const PLUS = "M19 13h-6v6h-2v-6H5v-2h6V5h2v6h6v2z";

const GoogleLogo = () =>
  SVG(
    { width: 18, height: 18, viewBox: "0 0 18 18" },
    h("path", { fill: "#4285F4", d: "M17.64 9.2c0-.64-.06-1.25-.16-1.84H9v3.48h4.84a4.14 4.14 0 0 1-1.8 2.72v2.26h2.91c1.7-1.57 2.69-3.87 2.69-6.62z" }),
    h("path", { fill: "#34A853", d: "M9 18c2.43 0 4.47-.8 5.96-2.18l-2.91-2.26c-.81.54-1.84.86-3.05.86-2.34 0-4.33-1.58-5.04-3.71H.96v2.33A9 9 0 0 0 9 18z" }),
    h("path", { fill: "#FBBC05", d: "M3.96 10.71A5.41 5.41 0 0 1 3.68 9c0-.59.1-1.17.28-1.71V4.96H.96A9 9 0 0 0 0 9c0 1.45.35 2.83.96 4.04l3-2.33z" }),
    h("path", { fill: "#EA4335", d: "M9 3.58c1.32 0 2.51.45 3.44 1.35l2.58-2.58A9 9 0 0 0 .96 4.96l3 2.33C4.67 5.16 6.66 3.58 9 3.58z" }),
  );

const AppleLogo = () =>
  SVG(
    { width: 18, height: 18, viewBox: "0 0 18 18", fill: "currentColor" },
    h("path", {
      d: "M14.6 9.56c-.02-2 1.64-2.97 1.71-3.01-.93-1.37-2.39-1.56-2.9-1.58-1.24-.13-2.42.73-3.05.73-.63 0-1.6-.71-2.63-.69-1.35.02-2.6.79-3.3 2-1.41 2.44-.36 6.06 1.01 8.04.67.97 1.47 2.06 2.52 2.02 1.01-.04 1.39-.65 2.61-.65s1.56.65 2.63.63c1.09-.02 1.78-.99 2.44-1.97.77-1.12 1.09-2.21 1.1-2.27-.02-.01-2.12-.81-2.14-3.25zM12.6 3.66c.56-.68.93-1.62.83-2.56-.8.03-1.78.54-2.35 1.21-.51.6-.97 1.55-.85 2.47.9.07 1.81-.45 2.37-1.12z",
    }),
  );

// ---- pieces -------------------------------------------------------------------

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

function Titlebar(hidden: boolean) {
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
        { type: "button", id: "titlebar-prompts", class: "titlebar titlebar-tab", tabIndex: -1, "data-view": "prompts", "data-i18n-aria": "navigation.showPrompts" },
        h("span", { "data-i18n": "navigation.prompts" }),
      ),
      h(
        "button",
        { type: "button", id: "titlebar-notes", class: "titlebar titlebar-tab", tabIndex: -1, "data-view": "notes", "data-i18n-aria": "navigation.showNotes" },
        h("span", { "data-i18n": "navigation.notes" }),
      ),
    ),
    h(
      "div",
      { class: "titlebar-aux" },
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

const group = (props: Props, ...children: ComponentChildren[]) => h("div", { class: "settings-group", ...props }, ...children);

const labelled = (textKey: string, control: VNode<any>, forId?: string) =>
  h("label", forId === undefined ? {} : { for: forId }, h("span", { "data-i18n": textKey }), control);

const select = (id: string, textKey: string, options: ReadonlyArray<[string, string]>) =>
  group(
    {},
    labelled(
      textKey,
      h("select", { id, name: id }, ...options.map(([value, key]) => h("option", { value, "data-i18n": key }))),
      id,
    ),
  );

const checkbox = (id: string, textKey: string, extra: ComponentChildren = null) =>
  group(
    { "data-desktop-only": "" },
    labelled(textKey, h("input", { type: "checkbox", id, name: id }), id),
    extra,
  );

function SettingsView() {
  return h(
    "div",
    { id: "settings-view", class: "view-container" },
    h(
      "div",
      { class: "container" },
      h(
        "form",
        { id: "settingsForm" },
        h("h3", { class: "settings-section-title", "data-i18n": "settings.appearance" }, "Appearance"),
        select("language", "settings.language.label", [
          ["en", "settings.language.en"],
          ["es", "settings.language.es"],
          ["pt", "settings.language.pt"],
        ]),
        select("theme-preference", "settings.theme.label", [
          ["system", "settings.theme.system"],
          ["light", "settings.theme.light"],
          ["dark", "settings.theme.dark"],
        ]),
        checkbox("transparent-background", "settings.transparentBackground"),
        h("h3", { class: "settings-section-title", "data-i18n": "settings.system" }),
        checkbox("hide-on-select", "settings.hideOnSelect"),
        checkbox(
          "auto-paste-on-select",
          "settings.autoPasteOnSelect",
          h("p", { class: "settings-description" }, h("span", { id: "auto-paste-description", "data-i18n": "settings.autoPasteDescription" })),
        ),
        group(
          {},
          labelled(
            "settings.pollingInterval",
            h("input", { type: "number", id: "polling-interval", name: "polling-interval", min: 100, max: 50000, step: 100 }),
            "polling-interval",
          ),
        ),
        checkbox("autostart", "settings.autostart"),
        checkbox(
          "automatic-updates",
          "settings.automaticUpdates",
          h("p", { class: "settings-description" }, h("span", { "data-i18n": "settings.automaticUpdatesDescription" })),
        ),
        checkbox("stay-on-top", "settings.stayOnTop"),
        h("h3", { class: "settings-section-title", "data-i18n": "navigation.account" }),
        group(
          { id: "sign-in-group", hidden: true },
          h("label", {}, h("span", { "data-i18n": "settings.account.syncRequiresSignIn" })),
          h("button", { type: "button", id: "cloud-sync-login-btn", class: "btn btn-text", "data-i18n": "settings.account.signIn" }),
        ),
        h(
          "div",
          { id: "sign-out-group", class: "settings-group settings-account-summary", hidden: true },
          h(
            "div",
            { class: "settings-account-header" },
            h("span", { class: "settings-account-label", "data-i18n": "settings.account.signedInAs" }),
            h("p", { id: "settings-account-email", class: "settings-account-email" }),
            h("button", { type: "button", id: "settings-logout-btn", class: "btn btn-text", "data-i18n": "settings.account.signOut" }),
          ),
          h(
            "dl",
            { class: "settings-account-details" },
            h("div", {}, h("dt", { "data-i18n": "settings.account.memberSince" }), h("dd", { id: "settings-account-member-since" })),
          ),
          h("p", { id: "settings-account-action-status", class: "settings-account-action-status", role: "status" }),
        ),
      ),
      h(
        "footer",
        { class: "settings-footer" },
        h(
          "span",
          { class: "settings-footer-links" },
          h(
            "a",
            { id: "footer-version-link", href: "#" },
            h("span", { "data-i18n": "settings.version" }),
            " ",
            h("span", { id: "app-version-settings" }),
          ),
          h("span", { "aria-hidden": "true" }, " · "),
          h("a", { id: "footer-support-link", href: "#", "data-i18n": "settings.support" }),
        ),
        h(
          "span",
          { id: "footer-updater-group", class: "footer-updater-group", role: "status", "aria-live": "polite", hidden: true },
          h("span", { id: "footer-updater-status" }),
        ),
      ),
    ),
  );
}

function Dock() {
  return h(
    "div",
    { class: "app-dock" },
    h(
      "div",
      { class: "app-dock-inner" },
      h(
        "div",
        { id: "quick-prompt-container", class: "current-clipboard-dock" },
        h(
          "section",
          { id: "quick-prompt-preview", class: "current-clipboard-preview", "aria-live": "polite", "aria-atomic": "true", "data-i18n-aria": "quickPrompt.previewLabel" },
          h("div", { id: "quick-prompt-preview-content", class: "current-clipboard-preview-content" }),
        ),
        h(
          "form",
          { id: "quick-prompt-form", class: "current-clipboard-form" },
          h("textarea", {
            id: "quick-prompt-input",
            class: "quick-prompt-input",
            name: "quick-prompt-input",
            rows: 1,
            maxLength: 2000,
            "data-i18n-placeholder": "quickPrompt.placeholder",
            "data-i18n-aria": "quickPrompt.placeholder",
          }),
          h(
            "button",
            {
              type: "submit",
              id: "quick-prompt-submit",
              class: "current-clipboard-submit quick-prompt-submit",
              disabled: true,
              "data-i18n-title": "quickPrompt.submit",
              "data-i18n-aria": "quickPrompt.submit",
            },
            filled24(SEND, { class: "icon-send" }),
            SVG(
              { class: "icon-loading", width: 24, height: 24, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2.5 },
              h("path", { d: "M12 3a9 9 0 0 1 9 9", "stroke-linecap": "round" }),
            ),
          ),
        ),
      ),
      h(
        "div",
        { id: "quick-add-container", class: "current-clipboard-dock" },
        h(
          "section",
          { id: "quick-add-preview", class: "current-clipboard-preview is-empty", "aria-live": "polite", "aria-atomic": "true", "data-i18n-aria": "quickAdd.previewLabel" },
          h(
            "div",
            { id: "quick-add-preview-content", class: "current-clipboard-preview-content" },
            h("p", { class: "current-clipboard-preview-text", "data-i18n": "quickAdd.previewEmpty" }),
          ),
        ),
        h("p", { id: "quick-add-status", class: "quick-add-status", role: "alert", hidden: true }),
        h(
          "form",
          { id: "quick-add-form", class: "quick-add-form" },
          h(
            "button",
            {
              type: "submit",
              id: "quick-add-submit",
              class: "btn btn-primary quick-add-submit",
              disabled: true,
              "data-i18n-title": "quickAdd.submit",
              "data-i18n-aria": "quickAdd.submit",
            },
            h("span", { id: "quick-add-submit-label", "data-i18n": "quickAdd.addHint" }),
            filled24(PLUS, { class: "icon-plus" }),
          ),
        ),
      ),
    ),
  );
}

function Main(hidden: boolean) {
  return h(
    "main",
    {},
    Titlebar(hidden),
    h(
      "div",
      { id: "app", "data-view": "prompts", "data-i18n-aria": "notes.mainAria" },
      h(
        "div",
        { class: "app-scroll" },
        h(
          "div",
          { class: "app-inner" },
          h("div", { id: "search-results-announcement", class: "visually-hidden", role: "status", "aria-live": "polite", "aria-atomic": "true" }),
          h(
            "div",
            { id: "notes-view", class: "view-container" },
            h("div", { id: "content-container" }, h("div", { id: "notes-content", class: "container" })),
          ),
          h("div", { id: "prompts-view", class: "view-container" }, h("div", { id: "prompts-content", class: "container" })),
          SettingsView(),
        ),
      ),
      Dock(),
    ),
  );
}

const closeButton = (id: string, ariaKey: string) =>
  h("button", { type: "button", id, class: "close", "data-i18n-aria": ariaKey }, "×");

function AppDialogs() {
  return [
    h(
      "dialog",
      { id: "account-modal", class: "modal", "aria-labelledby": "account-modal-title" },
      h(
        "div",
        { class: "modal-content" },
        h(
          "div",
          { class: "modal-header account-modal-header" },
          h(
            "div",
            { class: "modal-header-row" },
            h("h2", { id: "account-modal-title" }, h("span", { id: "account-modal-title-text", "data-i18n": "account.title" })),
            closeButton("account-close-btn", "account.closeDialog"),
          ),
        ),
        h("div", { id: "account-modal-content" }),
      ),
    ),
    h(
      "dialog",
      { id: "entry-actions-modal", class: "modal", "aria-labelledby": "entry-actions-modal-title" },
      h(
        "div",
        { class: "modal-content entry-actions-modal-content" },
        h("h2", { id: "entry-actions-modal-title", class: "visually-hidden", "data-i18n": "dialogs.entryActions" }),
        h("ul", { id: "entry-actions-modal-content", class: "entry-actions-list" }),
      ),
    ),
    h(
      "dialog",
      { id: "note-modal", class: "modal", "aria-labelledby": "note-modal-title", "aria-describedby": "note-modal-description", "data-mode": "add" },
      h(
        "div",
        { class: "modal-content" },
        h(
          "div",
          { class: "modal-header" },
          h("h2", { id: "note-modal-title", "data-i18n": "noteForm.addTitle" }),
          h("p", { id: "note-modal-description", class: "modal-description", "data-i18n": "noteForm.addDescription" }),
          closeButton("note-modal-close-btn", "noteForm.close"),
        ),
        h(
          "form",
          { id: "note-form", class: "modal-form" },
          h("input", { type: "hidden", id: "note-id", name: "note-id", value: "" }),
          group(
            {},
            labelled(
              "noteForm.content",
              h("textarea", { id: "note-content", name: "content", rows: 6, required: true, maxLength: 10000, "data-i18n-placeholder": "noteForm.contentPlaceholder" }),
              "note-content",
            ),
            h("button", { type: "submit", id: "note-submit-btn", class: "btn btn-primary", "data-i18n": "noteForm.addButton" }),
          ),
        ),
      ),
    ),
    h(
      "dialog",
      { id: "prompt-modal", class: "modal", "aria-labelledby": "prompt-modal-title", "aria-describedby": "prompt-modal-description", "data-mode": "add" },
      h(
        "div",
        { class: "modal-content" },
        h(
          "div",
          { class: "modal-header" },
          h("h2", { id: "prompt-modal-title", "data-i18n": "promptForm.addTitle" }),
          h("p", { id: "prompt-modal-description", class: "modal-description", "data-i18n": "promptForm.addDescription" }),
          closeButton("prompt-modal-close-btn", "dialogs.closePrompt"),
        ),
        h(
          "form",
          { id: "promptForm", class: "modal-form" },
          h("input", { type: "hidden", id: "prompt-id", name: "prompt-id", value: "" }),
          group(
            {},
            labelled(
              "promptForm.description",
              h("input", {
                type: "text",
                id: "prompt-description",
                name: "description",
                required: true,
                minLength: 3,
                maxLength: 100,
                "data-i18n-placeholder": "promptForm.descriptionPlaceholder",
              }),
              "prompt-description",
            ),
            labelled(
              "promptForm.content",
              h("textarea", {
                id: "prompt-content",
                name: "content",
                rows: 4,
                required: true,
                minLength: 3,
                maxLength: 2000,
                "data-i18n-placeholder": "promptForm.contentPlaceholder",
              }),
              "prompt-content",
            ),
            h("button", { type: "submit", id: "prompt-save-btn", class: "btn btn-primary", "data-i18n": "promptForm.addButton" }),
          ),
        ),
      ),
    ),
    h("template", { id: "auth-unlock-template" }),
  ];
}

/** The sign-in panel; mounted into the content of #auth-unlock-template. */
export function AuthSignInPanel() {
  return h(
    "div",
    { class: "auth-unlock-container" },
    h("p", { class: "prompts-overlay-text", "data-auth-element": "text", "data-i18n": "prompts.unlock.signInMessage" }),
    h(
      "div",
      { class: "oauth-buttons", "data-auth-element": "oauth-buttons" },
      h(
        "button",
        { type: "button", class: "oauth-button google", "data-auth-element": "google-button" },
        h("div", { class: "icon-wrapper" }, GoogleLogo()),
        h("span", { "data-i18n": "auth.continueWithGoogle" }),
      ),
      h(
        "button",
        { type: "button", class: "oauth-button apple", "data-auth-element": "apple-button" },
        h("div", { class: "icon-wrapper" }, AppleLogo()),
        h("span", { "data-i18n": "auth.continueWithApple" }),
      ),
    ),
  );
}

export function AppShell({ profile }: { profile: HostPresentationProfile }) {
  const hidden = profile.windowControls === "hidden-reserve-space";
  return h(
    Fragment,
    null,
    h(
      "div",
      { id: "loading-overlay", role: "status", "aria-live": "polite", "aria-label": "Loading Quillory" },
      h(
        "div",
        { class: "loading-content" },
        h("div", { class: "loading-icon loading-pulse" }, ClipboardOutline()),
        h("p", { class: "loading-title" }, "Quillory"),
      ),
    ),
    Main(hidden),
    ...AppDialogs(),
  );
}
