// The add-or-edit dialog the Note and prompt forms share: its markup, its
// elements found again by the ids the markup gave them, and its texts for
// each mode. One spec names a dialog for all three, so they cannot drift.
import { h, type ComponentChildren, type VNode } from "preact";
import { translate } from "../../i18n/index";
import { closeButton, fieldMessage, group, labelled } from "../../shell/page/markup";
import { getTypedElement } from "./dom-queries";

type FormDialogMode = "add" | "edit";

interface FormDialogTexts {
  heading: string;
  description: string;
  submit: string;
}

export interface FormDialogSpec {
  /** Its title, description and close button are named after the dialog's id. */
  ids: { dialog: string; form: string; recordId: string; submit: string };
  closeLabelKey: string;
  /** Translation keys of the heading, the description and the submit button in each mode. */
  add: FormDialogTexts;
  edit: FormDialogTexts;
}

const titleId = (spec: FormDialogSpec) => `${spec.ids.dialog}-title`;
const descriptionId = (spec: FormDialogSpec) => `${spec.ids.dialog}-description`;
const closeId = (spec: FormDialogSpec) => `${spec.ids.dialog}-close-btn`;

/** A labelled field and the place under it where its problem is told. */
export function formField<P extends { id: string }>(labelKey: string, control: VNode<P>) {
  const { id } = control.props;
  return [labelled(labelKey, control, id), fieldMessage(id)];
}

/** The dialog in add mode, `fields` in its form above the submit button. */
export function FormDialog(spec: FormDialogSpec, ...fields: ComponentChildren[]) {
  const texts = spec.add;
  return h(
    "dialog",
    {
      id: spec.ids.dialog,
      class: "modal",
      "aria-labelledby": titleId(spec),
      "aria-describedby": descriptionId(spec),
      "data-mode": "add",
    },
    h(
      "div",
      { class: "modal-content" },
      h(
        "div",
        { class: "modal-header" },
        h("h2", { id: titleId(spec), "data-i18n": texts.heading }),
        h("p", { id: descriptionId(spec), class: "modal-description", "data-i18n": texts.description }),
        closeButton(closeId(spec), spec.closeLabelKey),
      ),
      h(
        "form",
        { id: spec.ids.form, class: "modal-form", noValidate: true },
        h("input", { type: "hidden", id: spec.ids.recordId, name: spec.ids.recordId, value: "" }),
        group({}, ...fields, h("button", { type: "submit", id: spec.ids.submit, class: "btn btn-primary", "data-i18n": texts.submit })),
      ),
    ),
  );
}

export interface FormDialogParts {
  dialog: HTMLDialogElement;
  form: HTMLFormElement;
  recordId: HTMLInputElement;
  title: HTMLElement;
  /** The line under the title that describes the dialog. */
  subtitle: HTMLElement;
  submit: HTMLButtonElement;
  closeButton: HTMLButtonElement;
}

/** The dialog's elements, or null while any of them is missing from the page. */
export function formDialogParts(spec: FormDialogSpec): FormDialogParts | null {
  const dialog = getTypedElement(spec.ids.dialog, "dialog");
  const form = getTypedElement(spec.ids.form, "form");
  const recordId = getTypedElement(spec.ids.recordId, "input");
  const title = document.getElementById(titleId(spec));
  const subtitle = document.getElementById(descriptionId(spec));
  const submit = getTypedElement(spec.ids.submit, "button");
  const close = getTypedElement(closeId(spec), "button");
  if (dialog === null || form === null || recordId === null || title === null || subtitle === null || submit === null || close === null) {
    return null;
  }
  return { dialog, form, recordId, title, subtitle, submit, closeButton: close };
}

/** Shows the mode's texts, in the current language, and marks the dialog with the mode. */
export function setFormDialogMode(parts: FormDialogParts, spec: FormDialogSpec, mode: FormDialogMode): void {
  const texts = spec[mode];
  const targets: [HTMLElement, string][] = [
    [parts.title, texts.heading],
    [parts.subtitle, texts.description],
    [parts.submit, texts.submit],
  ];
  for (const [element, key] of targets) {
    element.setAttribute("data-i18n", key);
    element.textContent = translate(key);
  }
  parts.dialog.setAttribute("data-mode", mode);
}
