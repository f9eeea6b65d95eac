import { describe, expect, it } from "vitest";
import { TRANSLATIONS } from "../../i18n";

function leaves(node: unknown, prefix = ""): Map<string, unknown> {
  const found = new Map<string, unknown>();
  for (const [name, value] of Object.entries(node as Record<string, unknown>)) {
    const key = prefix === "" ? name : `${prefix}.${name}`;
    if (value !== null && typeof value === "object") for (const [k, v] of leaves(value, key)) found.set(k, v);
    else found.set(key, value);
  }
  return found;
}

const tables = { en: leaves(TRANSLATIONS.en), es: leaves(TRANSLATIONS.es), pt: leaves(TRANSLATIONS.pt) };
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe("translation tables", () => {
  it("hold the same 266 keys in every language, each a non-empty text that is not its key", () => {
    const english = [...tables.en.keys()].sort();
    expect(english).toHaveLength(266);
    for (const table of Object.values(tables)) {
      expect([...table.keys()].sort()).toEqual(english);
      for (const [key, text] of table) {
        expect(typeof text, key).toBe("string");
        expect((text as string).trim(), key).not.toBe("");
        expect(text, key).not.toBe(key);
      }
    }
  });

  // The tray's Quit label is the host's (host/app/tray/tray.cpp): signing out must never read as quitting.
  it.each([
    ["en", "Quit"],
    ["es", "Salir"],
    ["pt", "Sair"],
  ] as const)("in %s, signing out reads apart from the tray's %s", (language, quit) => {
    for (const key of ["settings.account.signOut", "settings.account.signingOut"]) {
      expect((tables[language].get(key) as string).replace(/\.+$/, "")).not.toBe(quit);
    }
  });

  it("carry the English placeholders, and only those, in Spanish and Portuguese", () => {
    for (const [key, text] of tables.en) {
      for (const language of ["es", "pt"] as const) {
        expect(placeholders(tables[language].get(key) as string), `${language} ${key}`).toEqual(placeholders(text as string));
      }
    }
  });

  it("keep the feature name untranslated and name the product where the English does", () => {
    for (const [key, text] of tables.en) {
      if (!(text as string).includes("Smart Paste")) continue;
      expect(tables.es.get(key), key).toContain("Smart Paste");
      expect(tables.pt.get(key), key).toContain("Smart Paste");
    }
    const named = [...tables.en].filter(([, text]) => (text as string).includes("Quillory")).map(([key]) => key);
    expect(named.sort()).toEqual(
      [
        "settings.updateReady",
        "webSandbox.unconfinedMessage",
        "webSandbox.rootMessage",
        "webSandbox.aboutRoot",
        "quickAdd.saveFailed",
        "errors.accessibilityPermissionMessage",
        "errors.accessibilityPermissionIdentity",
        "errors.selectionCaptureAccessibilityPermissionMessage",
        "errors.storageUnreadableTitle",
        "errors.storeFileUnreadableMessage",
        "errors.storedValueUnreadableMessage",
        "common.loadingApp",
        "errors.accountChangedWhileEditingPrompt",
        "errors.accountChangedWhileCopying",
        "errors.signInBrowserFailed",
        "errors.storeFileTooLargeMessage",
        "failures.saveCauseNoSpace",
        "failures.saveCauseReadOnly",
        "failures.saveCauseSourceChanged",
        "failures.saveCauseTooLarge",
        "failures.saveCauseUnreadable",
        "settings.automaticUpdatesManaged",
        "failures.noteDeleteNotSavedMessage",
        "errors.signInCallbackSpent",
        "errors.signInRefused",
        "errors.noHostCopyText",
        "errors.noHostCopyContent",
        "errors.noHostCopyImage",
        "account.linkSignIn.asAccount",
        "account.linkSignIn.anAccount",
        "account.syncStopped.message",
        "failures.captureNoTarget",
        "failures.captureSelectionTaken",
        "failures.captureFailed",
        "failures.noteActionFailed",
        "failures.promptActionFailed",
        "failures.promptSaveFailed",
        "failures.smartPasteRunFailed",
        "failures.smartPasteImageUnreadable",
        "failures.smartPasteCopyFailed",
        "failures.settingChangeFailed",
        "failures.hostUnavailable",
        "failures.hostClosing",
        "failures.permissionDenied",
        "failures.startupFailed",
        "failures.exitBlocked",
        "failures.settingsNotReadMessage",
        "failures.settingsNotWrittenMessage",
        "failures.reorderFailedMessage",
        "failures.signInUnavailableMessage",
        "failures.storedNotEnvelope",
        "failures.storedOtherVersion",
        "quit.heldNotice",
        "quit.anywayMessage",
        "quit.anywayNoFolder",
      ].sort(),
    );
    for (const language of ["es", "pt"] as const) {
      for (const key of named) {
        const text = tables[language].get(key) as string;
        if (key === "errors.accessibilityPermissionMessage") expect(text).not.toContain("Quillory");
        else expect(text, `${language} ${key}`).toContain("Quillory");
      }
    }
  });

  it.each<[string, string]>([
    ["common.loadingWithTarget", "Loading {{target}}"],
    ["search.resultsAria", "Search results for {{query}}"],
    ["search.resultsCount", "{{count}} results found"],
    ["search.noResults", 'No {{context}} found for "{{query}}"'],
    ["dialogs.bulkDeleteNotesTitle", "Delete {{count}} notes"],
    ["dialogs.bulkDeleteNotesMessage", "Delete {{count}} selected notes? This can't be undone."],
    ["dialogs.bulkDeletePromptsTitle", "Delete {{count}} Smart Pastes"],
    ["dialogs.bulkDeletePromptsMessage", "Delete {{count}} selected Smart Pastes? This can't be undone."],
    ["settings.appearance", "Appearance"],
    ["settings.theme.label", "Theme"],
    ["settings.theme.system", "System"],
    ["settings.theme.light", "Light"],
    ["settings.theme.dark", "Dark"],
    ["settings.language.label", "Language"],
    ["settings.language.en", "English"],
    ["settings.language.es", "Spanish"],
    ["settings.language.pt", "Portuguese"],
    ["settings.transparentBackground", "Transparent background"],
    ["settings.autostart", "Start on system boot"],
    ["settings.automaticUpdates", "Automatic updates"],
    ["settings.automaticUpdatesDescription", "Download and install updates in the background."],
    ["settings.stayOnTop", "Stay on top"],
    ["settings.hideOnSelect", "Hide on trigger"],
    ["settings.autoPasteOnSelect", "Paste on trigger"],
    ["settings.autoPasteDescription", "Requires hide on trigger. May need extra OS permissions."],
    ["settings.pollingInterval", "Polling interval (ms)"],
    ["settings.version", "Version:"],
    ["settings.updateInstalling", "Updating to v{{version}}..."],
    ["settings.updateReady", "Update v{{version}} ready. Restart Quillory to update."],
    ["currentClipboard.onClipboardStatus", "On clipboard"],
    ["notes.empty", "No notes yet. Add one or save your current clipboard."],
    ["notes.textLabel", "Note: {{content}}"],
    ["notes.currentTitle", "Currently in clipboard"],
    ["notes.navigationHint", "Tab to navigate, Enter to copy and paste"],
    ["prompts.navigationHint", "Tab to navigate, Enter to generate and copy"],
    ["prompts.promptLabel", "Prompt: {{description}}"],
    ["prompts.unlock.signInMessage", "Sign in to sync Smart Pastes and notes between devices."],
    ["quickAdd.saveFailed", "Couldn't save this Note. Try again before closing Quillory."],
    ["quickAdd.previewEmpty", "Copy something first, then add it to Notes."],
    ["quickPrompt.previewEmpty", "Copy something first. Smart Paste transforms whatever is on your clipboard."],
    ["promptValidation.empty", "Prompt can't be empty"],
    ["promptValidation.tooShort", "Prompt too short (minimum {{min}} characters)"],
    ["promptValidation.tooLong", "Prompt too long (maximum {{max}} characters)"],
    ["promptValidation.descriptionRequired", "Description is required."],
    ["promptValidation.contentRequired", "Prompt content is required."],
    ["promptValidation.invalidInput", "Invalid input"],
    ["actions.copyAndPasteTitle", "Copy to clipboard, hide app and paste into previous window"],
    ["actions.executePromptTitle", "Generate result and copy to clipboard"],
    ["errors.copyingError", "Error copying to clipboard"],
    ["errors.promptNotFound", "Smart Paste not found: {{promptId}}"],
    ["errors.promptExecutionFailed", "Smart Paste couldn't run"],
    ["errors.clipboardError", "Clipboard error"],
    ["failures.smartPasteCopyFailed", "Quillory couldn't put the Smart Paste result on the clipboard. Try again."],
    ["errors.actionFailed", "Action failed"],
    ["errors.promptNotFoundError", "Smart Paste not found"],
    ["errors.savePromptError", "Error saving Smart Paste"],
    ["errors.invalidPromptContent", "Invalid Smart Paste content: {{error}}"],
    ["errors.smartPasteGenericFailure", "Something went wrong. Try again later."],
    ["errors.smartPasteTimeout", "Smart Paste took too long. Please try again."],
    ["errors.promptClipboardEmpty", "Copy something to your clipboard, then try Smart Paste again."],
    ["errors.promptClipboardInsufficient", "The clipboard payload is insufficient to generate a response."],
    ["errors.hideAndPasteFailed", "Hide and paste failed."],
    ["errors.promptExecutingUpdate", "Can't update Smart Paste while it's running"],
    ["errors.permissionDenied", "Permission denied"],
    [
      "errors.permissionDeniedMessage",
      "Can't access clipboard.\n\nThis usually happens when the app is on a removable volume.\n\nTo fix this:\n1. Move the app to your Applications folder\n2. Grant permissions in System Preferences\n3. Restart the app",
    ],
    ["errors.accessibilityPermissionRequired", "Accessibility permission required"],
    [
      "errors.accessibilityPermissionMessage",
      "Quillory needs Accessibility permission to paste content.\n\nClick 'open settings' to grant permission, or 'disable paste' to turn off automatic pasting.",
    ],
    [
      "errors.accessibilityPermissionIdentity",
      "In the macOS Accessibility list, choose the Quillory app entry—not your Apple or developer account name.",
    ],
    ["errors.selectionCaptureAccessibilityPermissionRequired", "Accessibility permission required for selection capture"],
    ["errors.selectionCaptureAccessibilityPermissionMessage", "Quillory needs Accessibility permission to capture selected text."],
    ["errors.authFailed", "Authentication failed"],
    ["errors.authInvalidLink", "Invalid login link"],
    ["errors.authSessionFailed", "Couldn't start session"],
    ["errors.authUnexpectedError", "Something went wrong during authentication"],
    ["errors.authMissingTokens", "Login data is incomplete. Try signing in again."],
    ["errors.imagePreparationFailedMessage", "Couldn't prepare the clipboard image for Smart Paste."],
    ["errors.imageTooLargeMessage", "The image exceeds the {{maxSizeMB}}MB limit. Use a smaller image and try again."],
  ])("English %s is the fixed text", (key, text) => {
    expect(tables.en.get(key)).toBe(text);
  });

  it.each<[string, string, string]>([
    ["settings.language.en", "Inglés", "Inglês"],
    ["settings.language.es", "Español", "Espanhol"],
    ["settings.language.pt", "Portugués", "Português"],
    ["settings.updateInstalling", "Actualizando a v{{version}}...", "Atualizando para v{{version}}..."],
  ])("Spanish and Portuguese %s are the fixed texts", (key, es, pt) => {
    expect([tables.es.get(key), tables.pt.get(key)]).toEqual([es, pt]);
  });
});
