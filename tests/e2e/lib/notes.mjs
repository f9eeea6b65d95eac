// The Notes view's dialog, driven as a user drives it.
import { waitFor } from "./harness.mjs";

/** Opens the Notes view, then adds a Note of `text` through its dialog and submits it. */
export async function submitNote(app, text) {
  await app.page(() => document.getElementById("titlebar-notes").click());
  await waitFor("the Notes view's Add button", () =>
    app.page(() => document.querySelector("#notes-content button.add-note-btn") !== null),
  );
  await app.page((noteText) => {
    document.querySelector("#notes-content button.add-note-btn").click();
    const content = document.getElementById("note-content");
    content.value = noteText;
    content.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("note-submit-btn").click();
  }, text);
}
