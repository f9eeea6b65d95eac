// The quick-add half of the dock: the current clipboard's preview and the
// button that keeps it (clipboard/quick-add-dock.ts).
import { h } from "preact";
import { filled24 } from "../shell/page/markup";

const PLUS = "M19 13h-6v6h-2v-6H5v-2h6V5h2v6h6v2z";

export function QuickAddDock() {
  return h(
    "div",
    { id: "quick-add-container", class: "current-clipboard-dock" },
    h(
      "section",
      {
        id: "quick-add-preview",
        class: "current-clipboard-preview is-empty",
        "aria-live": "polite",
        "aria-atomic": "true",
        "data-i18n-aria": "quickAdd.previewLabel",
      },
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
  );
}
