// The actions an entry offers; buttons carry them in data-action.
import { translate } from "../../i18n/index";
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
type EntryAction = (typeof ENTRY_ACTIONS)[keyof typeof ENTRY_ACTIONS];

/** One button of the entry actions dialog: its texts now, and their keys for a change of language. */
export interface EntryActionItem {
  label: string;
  action: EntryAction;
  title?: string;
  ariaLabel?: string;
  labelKey?: string;
  titleKey?: string;
  ariaLabelKey?: string;
}

export function entryAction(actionId: EntryAction, labelKey: string, titleKey: string, ariaLabelKey: string): EntryActionItem {
  return {
    label: translate(labelKey),
    action: actionId,
    title: translate(titleKey),
    ariaLabel: translate(ariaLabelKey),
    labelKey,
    titleKey,
    ariaLabelKey,
  };
}
