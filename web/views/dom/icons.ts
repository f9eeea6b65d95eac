// Named 24x24 outline icons, stroked in the current text colour.
interface IconDefinition {
  readonly viewBox: string;
  readonly body: string;
}

const VIEW_BOX = "0 0 24 24";
const stroked = (inner: string) =>
  `<g fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${inner}</g>`;
const icon = (inner: string): IconDefinition => Object.freeze({ viewBox: VIEW_BOX, body: stroked(inner) });

const CLIPBOARD = icon(
  '<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>',
);
const LIGHTNING = icon('<path d="M13 2 4 14h7l-1 8 9-12h-7l1-8z"/>');
const PLUS = icon('<path d="M12 5v14M5 12h14"/>');

const DEFINITIONS = {
  Clipboard: CLIPBOARD,
  ClipboardPaste: CLIPBOARD,
  Sparkles: LIGHTNING,
  Add: PLUS,
  Search: icon('<circle cx="11" cy="11" r="7"/><path d="m21 21-4.35-4.35"/>'),
  Trash: icon('<path d="M3 6h18M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6M10 11v6M14 11v6"/>'),
  Check: icon('<path d="M20 6 9 17l-5-5"/>'),
  Minus: icon('<path d="M5 12h14"/>'),
  Plus: PLUS,
  X: icon('<path d="M18 6 6 18M6 6l12 12"/>'),
  Loader2: icon('<path d="M21 12a9 9 0 1 1-6.22-8.56"/>'),
  ChevronLeft: icon('<path d="m15 18-6-6 6-6"/>'),
  User: icon('<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>'),
  Sun: icon(
    '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.93 4.93l1.41 1.41M17.66 17.66l1.41 1.41M2 12h2M20 12h2M4.93 19.07l1.41-1.41M17.66 6.34l1.41-1.41"/>',
  ),
  Moon: icon('<path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z"/>'),
  Zap: LIGHTNING,
  Target: icon('<circle cx="12" cy="12" r="10"/><circle cx="12" cy="12" r="6"/><circle cx="12" cy="12" r="2"/>'),
  Keyboard: icon('<rect x="2" y="5" width="20" height="14" rx="2"/><path d="M6 9h.01M10 9h.01M14 9h.01M18 9h.01M6 13h.01M18 13h.01M8 16h8"/>'),
  Palette: icon(
    '<path d="M12 22a10 10 0 1 1 10-10c0 2.5-2 4-4.5 4H16a2 2 0 0 0-1.5 3.3A1.7 1.7 0 0 1 12 22z"/><circle cx="7.5" cy="10.5" r="1"/><circle cx="12" cy="7.5" r="1"/><circle cx="16.5" cy="10.5" r="1"/>',
  ),
  Bot: icon('<rect x="4" y="8" width="16" height="12" rx="2"/><path d="M12 8V4M9 2h6M9 13v2M15 13v2"/>'),
  Power: icon('<path d="M12 2v10M18.36 6.64a9 9 0 1 1-12.73 0"/>'),
  EyeOff: icon(
    '<path d="M9.88 9.88a3 3 0 1 0 4.24 4.24M10.73 5.08A10 10 0 0 1 12 5c7 0 10 7 10 7a13.2 13.2 0 0 1-1.67 2.68M6.61 6.61A13.5 13.5 0 0 0 2 12s3 7 10 7a9.7 9.7 0 0 0 5.39-1.61M2 2l20 20"/>',
  ),
  ArrowUpToLine: icon('<path d="M5 3h14M18 13l-6-6-6 6M12 7v14"/>'),
} as const satisfies Record<string, IconDefinition>;

type IconName = keyof typeof DEFINITIONS;

interface RenderIconOptions {
  size?: number;
  className?: string;
  title?: string;
  ariaHidden?: boolean;
}

const escapeAttribute = (value: string) => value.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const escapeText = (value: string) => value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

export function renderIcon(name: IconName, options: RenderIconOptions = {}): string {
  const definition = DEFINITIONS[name];
  const size = String(options.size ?? 24);
  const attributes = [
    'xmlns="http://www.w3.org/2000/svg"',
    `width="${escapeAttribute(size)}"`,
    `height="${escapeAttribute(size)}"`,
    `viewBox="${escapeAttribute(definition.viewBox)}"`,
  ];
  if (options.className !== undefined) attributes.push(`class="${escapeAttribute(options.className)}"`);
  if (options.title !== undefined) {
    attributes.push('role="img"', `aria-label="${escapeAttribute(options.title)}"`);
  } else if (options.ariaHidden !== false) {
    attributes.push('aria-hidden="true"');
  }
  const title = options.title !== undefined ? `<title>${escapeText(options.title)}</title>` : "";
  return `<svg ${attributes.join(" ")}>${title}${definition.body}</svg>`;
}

/** Every icon, also pre-rendered at the default size. */
export const ICONS: Readonly<Record<IconName, IconDefinition & { readonly svg: string }>> = Object.freeze(
  Object.fromEntries(
    (Object.keys(DEFINITIONS) as IconName[]).map((name) => [name, Object.freeze({ ...DEFINITIONS[name], svg: renderIcon(name) })]),
  ) as Record<IconName, IconDefinition & { svg: string }>,
);

const SVG_NAMESPACE = "http://www.w3.org/2000/svg";

/** Parses icon markup of our own making (never user text) as an SVG element. */
export function createIconElement(markup: string): SVGSVGElement {
  const parsed = new DOMParser().parseFromString(markup.trim(), "image/svg+xml");
  const root = parsed.documentElement;
  if (root === null || root.namespaceURI !== SVG_NAMESPACE || root.localName !== "svg" || parsed.querySelector("parsererror") !== null) {
    throw new Error("Invalid SVG string provided to createIconElement");
  }
  return document.importNode(root, true) as unknown as SVGSVGElement;
}
