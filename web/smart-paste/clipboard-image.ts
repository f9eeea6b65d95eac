// The clipboard image a Smart Paste run sends: checked against the current
// clipboard, then scaled and re-encoded as JPEG on a canvas.
import type { AppContent } from "../clipboard/current-clipboard";
import { extractBase64 } from "../shell/host/image-data-url";
import { translate } from "../i18n";
import type { CompletionImageData } from "./completion-client";

const ALLOWED_IMAGE_MIME_TYPES: ReadonlySet<string> = new Set([
  "image/png",
  "image/jpeg",
  "image/jpg",
  "image/gif",
  "image/webp",
  "image/avif",
  "image/bmp",
  "image/svg+xml",
]);
const MAX_IMAGE_DIMENSION = 1568;
const JPEG_QUALITY = 0.82;
const MAX_IMAGE_BYTES = 4 * 1024 * 1024;
const IMAGE_FILL_COLOR = "#ffffff";

type ClipboardImageFailureType = "MISSING_CLIPBOARD" | "NON_IMAGE_CLIPBOARD" | "MISSING_BYTES" | "MISSING_MIME_TYPE" | "INVALID_MIME_TYPE";

interface ClipboardImageContext {
  source: "current-clipboard";
  dataUrl: string;
  bytes: string;
  mimeType: string;
  width?: number;
  height?: number;
}

interface ClipboardImageFailure {
  type: ClipboardImageFailureType;
  message: string;
}

export const isClipboardImageFailure = (value: ClipboardImageContext | ClipboardImageFailure): value is ClipboardImageFailure => "type" in value;

export function resolveClipboardImage(content: AppContent | null | undefined): ClipboardImageContext | ClipboardImageFailure {
  if (content === null || content === undefined) {
    return { type: "MISSING_CLIPBOARD", message: "The current clipboard is empty" };
  }
  if (content.contentType !== "image") {
    return { type: "NON_IMAGE_CLIPBOARD", message: `Current clipboard is not an image (contentType: ${content.contentType})` };
  }
  const metadata = content.metadata ?? {};
  // The full-size image when the clipboard kept one; the content may be a thumbnail.
  const dataUrl = metadata.originalImageData || content.content;
  if (!dataUrl) return { type: "MISSING_BYTES", message: "Current clipboard image has no bytes" };
  const bytes = extractBase64(dataUrl);
  const mimeType = metadata.mimeType;
  if (!mimeType) return { type: "MISSING_MIME_TYPE", message: "Current clipboard image has no MIME type" };
  if (!ALLOWED_IMAGE_MIME_TYPES.has(mimeType.toLowerCase())) {
    return { type: "INVALID_MIME_TYPE", message: `Current clipboard image has invalid MIME type: ${mimeType}` };
  }
  const context: ClipboardImageContext = { source: "current-clipboard", dataUrl, bytes, mimeType: mimeType.toLowerCase() };
  if (metadata.imageWidth !== undefined) context.width = metadata.imageWidth;
  if (metadata.imageHeight !== undefined) context.height = metadata.imageHeight;
  return context;
}

/** The size an image is sent at: the longer side at most 1568 pixels. */
export function targetImageSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= MAX_IMAGE_DIMENSION) return { width, height };
  const scale = MAX_IMAGE_DIMENSION / longer;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

const preparationFailed = () => new Error(translate("errors.imagePreparationFailedMessage"));

function decodeImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(preparationFailed());
    image.src = dataUrl;
  });
}

function encodeJpeg(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", JPEG_QUALITY));
}

function readDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(preparationFailed()));
    reader.onerror = () => reject(preparationFailed());
    reader.readAsDataURL(blob);
  });
}

/** `maxBytes` exists for tests: a 1568-pixel JPEG at 0.82 rarely reaches 4 MiB. */
export async function prepareImageForCompletion(
  dataUrl: string | null | undefined,
  { maxBytes = MAX_IMAGE_BYTES }: { maxBytes?: number } = {},
): Promise<CompletionImageData> {
  if (!dataUrl) throw preparationFailed();
  const image = await decodeImage(dataUrl);
  const { naturalWidth, naturalHeight } = image;
  if (naturalWidth <= 0 || naturalHeight <= 0) throw preparationFailed();
  const size = targetImageSize(naturalWidth, naturalHeight);
  const canvas = document.createElement("canvas");
  try {
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (context === null) throw preparationFailed();
    // JPEG has no alpha: transparent areas become white, not black.
    context.fillStyle = IMAGE_FILL_COLOR;
    context.fillRect(0, 0, size.width, size.height);
    context.drawImage(image, 0, 0, size.width, size.height);
    const blob = await encodeJpeg(canvas);
    if (blob === null) throw preparationFailed();
    if (blob.size > maxBytes) {
      throw new Error(translate("errors.imageTooLargeMessage", { maxSizeMB: maxBytes / (1024 * 1024) }));
    }
    let base64: string;
    try {
      base64 = extractBase64(await readDataUrl(blob));
    } catch {
      throw preparationFailed();
    }
    return { base64, mimeType: "image/jpeg" };
  } finally {
    // Releases the pixel memory at once instead of at the next collection.
    canvas.width = 0;
    canvas.height = 0;
  }
}
