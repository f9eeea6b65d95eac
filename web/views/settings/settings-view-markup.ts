// The settings form and its footer, driven by views/settings/settings-view.ts (the
// account rows by views/account/account-dialog.ts).
import { h, type ComponentChildren } from "preact";
import { fieldMessage, group, labelled } from "../../shell/page/markup";
import { SETTINGS_KEYS } from "./settings-keys";

const select = (id: string, textKey: string, options: ReadonlyArray<[string, string]>) =>
  group({}, labelled(textKey, h("select", { id, name: id }, ...options.map(([value, key]) => h("option", { value, "data-i18n": key }))), id));

const checkbox = (id: string, textKey: string, extra: ComponentChildren = null) =>
  group({ "data-desktop-only": "" }, labelled(textKey, h("input", { type: "checkbox", id, name: id }), id), extra);

export function SettingsView() {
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
        select(SETTINGS_KEYS.LANGUAGE, "settings.language.label", [
          ["en", "settings.language.en"],
          ["es", "settings.language.es"],
          ["pt", "settings.language.pt"],
        ]),
        select(SETTINGS_KEYS.THEME_PREFERENCE, "settings.theme.label", [
          ["system", "settings.theme.system"],
          ["light", "settings.theme.light"],
          ["dark", "settings.theme.dark"],
        ]),
        checkbox(SETTINGS_KEYS.TRANSPARENT_BACKGROUND, "settings.transparentBackground"),
        h("h3", { class: "settings-section-title", "data-i18n": "settings.system" }),
        checkbox(SETTINGS_KEYS.HIDE_ON_SELECT, "settings.hideOnSelect"),
        checkbox(
          SETTINGS_KEYS.AUTO_PASTE_ON_SELECT,
          "settings.autoPasteOnSelect",
          h("p", { class: "settings-description" }, h("span", { id: "auto-paste-description", "data-i18n": "settings.autoPasteDescription" })),
        ),
        group(
          {},
          labelled(
            "settings.pollingInterval",
            h("input", {
              type: "number",
              id: SETTINGS_KEYS.POLLING_INTERVAL,
              name: SETTINGS_KEYS.POLLING_INTERVAL,
              // The settings store's limits (POLLING_LIMITS): the field offers
              // nothing the store would refuse. Not imported: the shell renders
              // before the host is bound, and the store reads it when loaded.
              min: 500,
              max: 50000,
              step: 100,
            }),
            SETTINGS_KEYS.POLLING_INTERVAL,
          ),
          fieldMessage(SETTINGS_KEYS.POLLING_INTERVAL),
        ),
        checkbox(SETTINGS_KEYS.AUTOSTART, "settings.autostart"),
        checkbox(
          SETTINGS_KEYS.AUTOMATIC_UPDATES,
          "settings.automaticUpdates",
          h(
            "p",
            { class: "settings-description" },
            h("span", { id: "automatic-updates-description", "data-i18n": "settings.automaticUpdatesDescription" }),
          ),
        ),
        checkbox(SETTINGS_KEYS.STAY_ON_TOP, "settings.stayOnTop"),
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
        h("p", { id: "web-sandbox-status", class: "settings-description", hidden: true }),
      ),
    ),
  );
}
