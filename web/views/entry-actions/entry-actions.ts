// The actions an entry offers; buttons carry them in data-action.
export const ENTRY_ACTIONS = Object.freeze({
  WRITE_TO_CLIPBOARD: "write-to-clipboard",
  TOGGLE_ENTRY_DIALOG: "toggle-entry-dialog",
  ADD_NOTE: "add-note",
  EDIT_NOTE: "edit-note",
  COPY_TO_CLIPBOARD_ONLY: "copy-to-clipboard-only",
  DELETE_NOTE: "delete-note",
  SAVE_IMAGE_AS_FILE: "save-image-as-file",
  EXECUTE_PROMPT: "execute-prompt",
  ADD_PROMPT: "add-prompt",
  EDIT_PROMPT: "edit-prompt",
  DELETE_PROMPT: "delete-prompt",
  IMPORT_DEFAULT_PROMPTS: "import-default-prompts",
} as const);
export type EntryAction = (typeof ENTRY_ACTIONS)[keyof typeof ENTRY_ACTIONS];
