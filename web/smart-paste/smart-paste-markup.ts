// Smart Paste's static markup: the quick prompt in the dock
// (smart-paste/quick-prompt.ts), the prompts view (smart-paste/prompts-view.ts)
// and the prompt dialog (smart-paste/prompt-dialog.ts).
import { h } from "preact";
import { filled24, SVG } from "../shell/page/markup";
import { FormDialog, formField, type FormDialogSpec } from "../views/dom/form-dialog";

export const PROMPT_DIALOG: FormDialogSpec = {
  ids: { dialog: "prompt-modal", form: "promptForm", recordId: "prompt-id", submit: "prompt-save-btn" },
  closeLabelKey: "dialogs.closePrompt",
  add: { heading: "promptForm.addTitle", description: "promptForm.addDescription", submit: "promptForm.addButton" },
  edit: { heading: "promptForm.editTitle", description: "promptForm.editDescription", submit: "promptForm.saveButton" },
};

const SEND = "M2.01 21 23 12 2.01 3 2 10l15 2-15 2z";

export function QuickPromptDock() {
  return h(
    "div",
    { id: "quick-prompt-container", class: "current-clipboard-dock" },
    h(
      "section",
      {
        id: "quick-prompt-preview",
        class: "current-clipboard-preview",
        "aria-live": "polite",
        "aria-atomic": "true",
        "data-i18n-aria": "quickPrompt.previewLabel",
      },
      h("div", { id: "quick-prompt-preview-content", class: "current-clipboard-preview-content" }),
    ),
    h(
      "form",
      { id: "quick-prompt-form", class: "current-clipboard-form" },
      h("textarea", {
        id: "quick-prompt-input",
        class: "quick-prompt-input",
        name: "quick-prompt-input",
        rows: 1,
        maxLength: 2000,
        "data-i18n-placeholder": "quickPrompt.placeholder",
        "data-i18n-aria": "quickPrompt.placeholder",
      }),
      h(
        "button",
        {
          type: "submit",
          id: "quick-prompt-submit",
          class: "current-clipboard-submit quick-prompt-submit",
          disabled: true,
          "data-i18n-title": "quickPrompt.submit",
          "data-i18n-aria": "quickPrompt.submit",
        },
        filled24(SEND, { class: "icon-send" }),
        SVG(
          { class: "icon-loading", width: 24, height: 24, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2.5 },
          h("path", { d: "M12 3a9 9 0 0 1 9 9", "stroke-linecap": "round" }),
        ),
      ),
    ),
  );
}

export function PromptsView() {
  return h("div", { id: "prompts-view", class: "view-container" }, h("div", { id: "prompts-content", class: "container" }));
}

export function PromptDialog() {
  const description = h("input", {
    type: "text",
    id: "prompt-description",
    name: "description",
    required: true,
    minLength: 3,
    maxLength: 100,
    "data-i18n-placeholder": "promptForm.descriptionPlaceholder",
  });
  const content = h("textarea", {
    id: "prompt-content",
    name: "content",
    rows: 4,
    required: true,
    minLength: 3,
    maxLength: 2000,
    "data-i18n-placeholder": "promptForm.contentPlaceholder",
  });
  return FormDialog(PROMPT_DIALOG, formField("promptForm.description", description), formField("promptForm.content", content));
}
