// The Notes view's container and the note dialog (views/notes/notes-view.ts), and
// the live region views/list/list-render.ts announces search results in.
import { h } from "preact";
import { closeButton, fieldMessage, group, labelled } from "../../shell/page/markup";

export function SearchResultsAnnouncement() {
  return h("div", { id: "search-results-announcement", class: "visually-hidden", role: "status", "aria-live": "polite", "aria-atomic": "true" });
}

export function NotesView() {
  return h(
    "div",
    { id: "notes-view", class: "view-container" },
    h("div", { id: "content-container" }, h("div", { id: "notes-content", class: "container" })),
  );
}

export function NoteDialog() {
  return h(
    "dialog",
    {
      id: "note-modal",
      class: "modal",
      "aria-labelledby": "note-modal-title",
      "aria-describedby": "note-modal-description",
      "data-mode": "add",
    },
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
        { id: "note-form", class: "modal-form", noValidate: true },
        h("input", { type: "hidden", id: "note-id", name: "note-id", value: "" }),
        group(
          {},
          labelled(
            "noteForm.content",
            h("textarea", {
              id: "note-content",
              name: "content",
              rows: 6,
              required: true,
              maxLength: 10000,
              "data-i18n-placeholder": "noteForm.contentPlaceholder",
            }),
            "note-content",
          ),
          fieldMessage("note-content"),
          h("button", { type: "submit", id: "note-submit-btn", class: "btn btn-primary", "data-i18n": "noteForm.addButton" }),
        ),
      ),
    ),
  );
}
