// The parts of the window's real skeleton the views work in, laid out as the shell lays them.
import { h } from "preact";
import { EntryActionsDialog } from "../../views/entry-actions/entry-actions-dialog-markup";
import { NoteDialog, NotesView, SearchResultsAnnouncement } from "../../views/notes/notes-view-markup";
import { PromptsView } from "../../smart-paste/smart-paste-markup";
import { Titlebar } from "../../views/frame/titlebar-markup";
import { mountMarkup } from "../support/page-markup";

export function mountViewShell(): void {
  mountMarkup(
    h(
      "main",
      {},
      Titlebar(false),
      h(
        "div",
        { id: "app", "data-view": "prompts" },
        h("div", { class: "app-scroll" }, h("div", { class: "app-inner" }, SearchResultsAnnouncement(), NotesView(), PromptsView())),
        h("div", { class: "app-dock" }),
      ),
    ),
    EntryActionsDialog(),
    NoteDialog(),
  );
}

export const scrollArea = () => document.querySelector<HTMLElement>(".app-scroll")!;
