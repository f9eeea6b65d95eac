// The Notes view's container and the note dialog (views/notes/notes-view.ts), and
// the live region views/list/list-render.ts announces search results in.
import { h } from "preact";
import { FormDialog, formField, type FormDialogSpec } from "../dom/form-dialog";

export const NOTE_DIALOG: FormDialogSpec = {
  ids: { dialog: "note-modal", form: "note-form", recordId: "note-id", submit: "note-submit-btn" },
  closeLabelKey: "noteForm.close",
  add: { heading: "noteForm.addTitle", description: "noteForm.addDescription", submit: "noteForm.addButton" },
  edit: { heading: "noteForm.editTitle", description: "noteForm.editDescription", submit: "noteForm.saveButton" },
};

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
  const content = h("textarea", {
    id: "note-content",
    name: "content",
    rows: 6,
    required: true,
    maxLength: 10000,
    "data-i18n-placeholder": "noteForm.contentPlaceholder",
  });
  return FormDialog(NOTE_DIALOG, formField("noteForm.content", content));
}
