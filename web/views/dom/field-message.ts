// A form field's problem, told by the page under the field in the current
// language. The forms carry `novalidate`: the engine's own bubbles speak the
// engine's language, not the user's.
type FormField = HTMLInputElement | HTMLTextAreaElement;

const messageId = (field: FormField) => `${field.id}-message`;

function messageElement(field: FormField): HTMLElement | null {
  if (field.id === "") return null;
  return field.ownerDocument.getElementById(messageId(field));
}

/** Shows `text` as the field's problem and, unless told not to, puts the focus on the field. */
export function showFieldMessage(field: FormField, text: string, { focus = true }: { focus?: boolean } = {}): void {
  field.setCustomValidity(text);
  field.setAttribute("aria-invalid", "true");
  const message = messageElement(field);
  if (message !== null) {
    message.textContent = text;
    message.hidden = false;
    field.setAttribute("aria-describedby", message.id);
  }
  if (focus) field.focus();
}

export function clearFieldMessage(field: FormField): void {
  field.setCustomValidity("");
  field.removeAttribute("aria-invalid");
  const message = messageElement(field);
  if (message === null) return;
  message.textContent = "";
  message.hidden = true;
  if (field.getAttribute("aria-describedby") === message.id) field.removeAttribute("aria-describedby");
}

export function clearFieldMessages(form: HTMLFormElement): void {
  for (const field of form.querySelectorAll<FormField>("input, textarea")) clearFieldMessage(field);
}

/** Whether any field of `form` shows a problem now. */
export function showsFieldMessage(form: HTMLFormElement): boolean {
  return form.querySelector('[aria-invalid="true"]') !== null;
}
