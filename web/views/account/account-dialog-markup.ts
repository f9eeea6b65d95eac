// The account dialog, and the sign-in panel views/account/account-dialog.ts clones
// from #auth-unlock-template.
import { h } from "preact";
import { closeButton, SVG } from "../../shell/page/markup";

const GoogleLogo = () =>
  SVG(
    { width: 18, height: 18, viewBox: "0 0 18 18" },
    h("path", {
      fill: "#4285F4",
      d: "M17.64 9.2c0-.64-.06-1.25-.16-1.84H9v3.48h4.84a4.14 4.14 0 0 1-1.8 2.72v2.26h2.91c1.7-1.57 2.69-3.87 2.69-6.62z",
    }),
    h("path", {
      fill: "#34A853",
      d: "M9 18c2.43 0 4.47-.8 5.96-2.18l-2.91-2.26c-.81.54-1.84.86-3.05.86-2.34 0-4.33-1.58-5.04-3.71H.96v2.33A9 9 0 0 0 9 18z",
    }),
    h("path", {
      fill: "#FBBC05",
      d: "M3.96 10.71A5.41 5.41 0 0 1 3.68 9c0-.59.1-1.17.28-1.71V4.96H.96A9 9 0 0 0 0 9c0 1.45.35 2.83.96 4.04l3-2.33z",
    }),
    h("path", { fill: "#EA4335", d: "M9 3.58c1.32 0 2.51.45 3.44 1.35l2.58-2.58A9 9 0 0 0 .96 4.96l3 2.33C4.67 5.16 6.66 3.58 9 3.58z" }),
  );

const AppleLogo = () =>
  SVG(
    { width: 18, height: 18, viewBox: "0 0 18 18", fill: "currentColor" },
    h("path", {
      d: "M14.6 9.56c-.02-2 1.64-2.97 1.71-3.01-.93-1.37-2.39-1.56-2.9-1.58-1.24-.13-2.42.73-3.05.73-.63 0-1.6-.71-2.63-.69-1.35.02-2.6.79-3.3 2-1.41 2.44-.36 6.06 1.01 8.04.67.97 1.47 2.06 2.52 2.02 1.01-.04 1.39-.65 2.61-.65s1.56.65 2.63.63c1.09-.02 1.78-.99 2.44-1.97.77-1.12 1.09-2.21 1.1-2.27-.02-.01-2.12-.81-2.14-3.25zM12.6 3.66c.56-.68.93-1.62.83-2.56-.8.03-1.78.54-2.35 1.21-.51.6-.97 1.55-.85 2.47.9.07 1.81-.45 2.37-1.12z",
    }),
  );

export function AccountDialog() {
  return h(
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
  );
}

export function AuthUnlockTemplate() {
  return h("template", { id: "auth-unlock-template" });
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
