// The parts of the shell markup the views work in.
export function mountViewShell(): void {
  document.body.innerHTML = `
    <div id="titlebar">
      <button type="button" id="titlebar-prompts" class="titlebar titlebar-tab" data-view="prompts"></button>
      <button type="button" id="titlebar-notes" class="titlebar titlebar-tab" data-view="notes"></button>
      <button type="button" id="titlebar-settings" class="titlebar" data-view="settings"></button>
    </div>
    <main id="app" data-view="prompts">
      <div class="app-scroll">
        <div id="search-results-announcement" role="status" aria-live="polite"></div>
        <div id="notes-view"><div id="content-container"><div id="notes-content" class="container"></div></div></div>
        <div id="prompts-view"><div id="prompts-content" class="container"></div></div>
      </div>
    </main>
    <dialog id="entry-actions-modal" class="modal">
      <div class="modal-content entry-actions-modal-content">
        <h2 id="entry-actions-modal-title" data-i18n="dialogs.entryActions"></h2>
        <ul id="entry-actions-modal-content" class="entry-actions-list"></ul>
      </div>
    </dialog>
    <dialog id="note-modal" class="modal" data-mode="add">
      <h2 id="note-modal-title" data-i18n="noteForm.addTitle"></h2>
      <p id="note-modal-description" data-i18n="noteForm.addDescription"></p>
      <button type="button" id="note-modal-close-btn"></button>
      <form id="note-form">
        <textarea id="note-content" name="content"></textarea>
        <button type="submit" id="note-submit-btn" data-i18n="noteForm.addButton"></button>
      </form>
    </dialog>`;
}

export const scrollArea = () => document.querySelector<HTMLElement>(".app-scroll")!;
