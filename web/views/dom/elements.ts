// The element factory every view builds its entries with. Texts always
// become text nodes: nothing a user typed or copied is parsed as markup.
interface ElementProps {
  className?: string;
  id?: string;
  tabIndex?: number;
  role?: string;
  title?: string;
  dataset?: Readonly<Record<string, string | undefined>>;
}

type ElementChild = Node | string | null | undefined | false;

export function createElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: ElementProps = {},
  ...children: ElementChild[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (props.className !== undefined) element.className = props.className;
  if (props.id !== undefined) element.id = props.id;
  if (props.tabIndex !== undefined) element.tabIndex = props.tabIndex;
  if (props.role !== undefined) element.setAttribute("role", props.role);
  if (props.title !== undefined) element.title = props.title;
  if (props.dataset !== undefined) {
    for (const [name, value] of Object.entries(props.dataset)) {
      if (value !== undefined) element.dataset[name] = value;
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return element;
}

export function createStatusMark(label: string, title: string, watermark: Element): HTMLDivElement {
  const mark = createElement("div", { className: "entry-status-mark", title, role: "img" });
  mark.setAttribute("aria-label", label);
  mark.append(createElement("div", { className: "entry-status-watermark" }, watermark));
  return mark;
}

export function createStatusGutter(elements: readonly Element[], side: "left" | "right" = "left"): HTMLDivElement {
  return createElement("div", { className: `entry-status-gutter entry-status-gutter--${side}` }, ...elements);
}
