// The entry actions dialog, filled by views/entry-actions/entry-actions-dialog.ts.
import { h } from "preact";

export function EntryActionsDialog() {
  return h(
    "dialog",
    { id: "entry-actions-modal", class: "modal", "aria-labelledby": "entry-actions-modal-title" },
    h(
      "div",
      { class: "modal-content entry-actions-modal-content" },
      h("h2", { id: "entry-actions-modal-title", class: "visually-hidden", "data-i18n": "dialogs.entryActions" }),
      h("ul", { id: "entry-actions-modal-content", class: "entry-actions-list" }),
    ),
  );
}
