// The window's static skeleton, put together from the pieces that sit beside
// the code using their ids. It is rendered once at mount; every other part of
// the page finds its elements by id, class or data attribute and works on
// them directly. Texts come from the data-i18n* keys.
import { Fragment, h } from "preact";
import { translate } from "../i18n";
import { QuickAddDock } from "../clipboard/quick-add-dock-markup";
import type { HostPresentationProfile } from "../shell/host/host-contract";
import { SVG } from "../shell/page/markup";
import type { ShellMarkup } from "../shell/page/shell-mount";
import { PromptDialog, PromptsView, QuickPromptDock } from "../smart-paste/smart-paste-markup";
import { AccountDialog, AuthSignInPanel, AuthUnlockTemplate } from "../views/account/account-dialog-markup";
import { EntryActionsDialog } from "../views/entry-actions/entry-actions-dialog-markup";
import { NoteDialog, NotesView, SearchResultsAnnouncement } from "../views/notes/notes-view-markup";
import { SettingsView } from "../views/settings/settings-view-markup";
import { Titlebar } from "../views/frame/titlebar-markup";

const ClipboardOutline = () =>
  SVG(
    { width: 48, height: 48, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 1.5 },
    h("rect", { x: 5, y: 4, width: 14, height: 17, rx: 2 }),
    h("rect", { x: 9, y: 2.5, width: 6, height: 3.5, rx: 1 }),
  );

function Dock() {
  return h("div", { class: "app-dock" }, h("div", { class: "app-dock-inner" }, QuickPromptDock(), QuickAddDock()));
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
        h("div", { class: "app-inner" }, SearchResultsAnnouncement(), NotesView(), PromptsView(), SettingsView()),
      ),
      Dock(),
    ),
  );
}

function AppShell({ profile }: { profile: HostPresentationProfile }) {
  const hidden = profile.windowControls === "hidden-reserve-space";
  return h(
    Fragment,
    null,
    h(
      "div",
      {
        id: "loading-overlay",
        role: "status",
        "aria-live": "polite",
        "aria-label": translate("common.loadingApp"),
        "data-i18n-aria": "common.loadingApp",
      },
      h(
        "div",
        { class: "loading-content" },
        h("div", { class: "loading-icon loading-pulse" }, ClipboardOutline()),
        h("p", { class: "loading-title" }, "Quillory"),
      ),
    ),
    Main(hidden),
    AccountDialog(),
    EntryActionsDialog(),
    NoteDialog(),
    PromptDialog(),
    AuthUnlockTemplate(),
  );
}

export const appShellMarkup: ShellMarkup = Object.freeze({ Shell: AppShell, TemplateContent: AuthSignInPanel });
