// Small helpers for the page's static markup: icons drawn with one path, and
// the labelled form rows the dialogs and settings share.
import { h, type ComponentChildren, type VNode } from "preact";

type Props = Record<string, unknown>;

export const SVG = (props: Props, ...children: ComponentChildren[]): VNode =>
  h("svg", { xmlns: "http://www.w3.org/2000/svg", "aria-hidden": "true", focusable: "false", ...props }, ...children);

export const stroked = (size: number, d: string, extra: Props = {}) =>
  SVG(
    { width: size, height: size, viewBox: `0 0 ${size} ${size}`, fill: "none", stroke: "currentColor", ...extra },
    h("path", { d, "stroke-linecap": "round", "stroke-linejoin": "round" }),
  );

export const filled24 = (d: string, extra: Props = {}) =>
  SVG({ width: 24, height: 24, viewBox: "0 0 24 24", fill: "currentColor", ...extra }, h("path", { d }));

export const group = (props: Props, ...children: ComponentChildren[]) => h("div", { class: "settings-group", ...props }, ...children);

export const labelled = (textKey: string, control: VNode<any>, forId?: string) =>
  h("label", forId === undefined ? {} : { for: forId }, h("span", { "data-i18n": textKey }), control);

/** Where the page tells a field's problem (`views/dom/field-message.ts`); hidden until then. */
export const fieldMessage = (fieldId: string) => h("p", { id: `${fieldId}-message`, class: "field-message", role: "alert", hidden: true });

export const closeButton = (id: string, ariaKey: string) => h("button", { type: "button", id, class: "close", "data-i18n-aria": ariaKey }, "×");
