// A clipboard image becomes a full-size PNG data URL and a small thumbnail.
import { logger } from "../shell/logger";
import { toErrorMessage } from "../shell/error-message";

export const THUMBNAIL_HEIGHT = 150;
// Thumbnails keep the aspect ratio, but a strip of 8000×1 must not ask for a
// canvas a million pixels wide: the width is capped and the height follows.
export const MAX_THUMBNAIL_WIDTH = 8 * THUMBNAIL_HEIGHT;

export interface ProcessedImage {
  thumbnailDataUrl: string;
  originalDataUrl: string;
  dimensions: { width: number; height: number };
  thumbnailSize: number;
  originalSize: number;
}

export type CanvasFactory = () => HTMLCanvasElement;

export interface ProcessImageOptions {
  /** The same pixels as a PNG file made elsewhere; null when it failed. */
  png?: Promise<Uint8Array | null>;
  thumbnailHeight?: number;
  createCanvas?: CanvasFactory;
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const defaultCanvas: CanvasFactory = () => document.createElement("canvas");

export function thumbnailDimensions(
  width: number,
  height: number,
  thumbnailHeight: number = THUMBNAIL_HEIGHT,
): { width: number; height: number } {
  const scaledWidth = Math.max(1, Math.round((width * thumbnailHeight) / height));
  if (scaledWidth <= MAX_THUMBNAIL_WIDTH) return { width: scaledWidth, height: thumbnailHeight };
  return { width: MAX_THUMBNAIL_WIDTH, height: Math.max(1, Math.round((height * MAX_THUMBNAIL_WIDTH) / width)) };
}

function encodePng(canvas: HTMLCanvasElement, failure: string): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob === null ? reject(new Error(failure)) : resolve(blob)), "image/png");
  });
}

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read image data"));
    reader.readAsDataURL(blob);
  });
}

function drawThumbnail(source: HTMLCanvasElement, thumbnailHeight: number, createCanvas: CanvasFactory): HTMLCanvasElement {
  const size = thumbnailDimensions(source.width, source.height, thumbnailHeight);
  const canvas = createCanvas();
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (context === null) throw new Error("Failed to get canvas 2D context for thumbnail");
  context.imageSmoothingQuality = "high";
  context.drawImage(source, 0, 0, size.width, size.height);
  return canvas;
}

export async function createThumbnailDataUrl(
  source: HTMLCanvasElement,
  thumbnailHeight: number = THUMBNAIL_HEIGHT,
  createCanvas: CanvasFactory = defaultCanvas,
): Promise<string> {
  const canvas = drawThumbnail(source, thumbnailHeight, createCanvas);
  try {
    return await blobToDataUrl(await encodePng(canvas, "Failed to generate thumbnail blob"));
  } finally {
    releaseCanvas(canvas);
  }
}

export function releaseCanvas(canvas: HTMLCanvasElement): void {
  try {
    canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    canvas.width = 0;
    canvas.height = 0;
  } catch (error) {
    let detail: string;
    try {
      detail = JSON.stringify(error) ?? String(error);
    } catch {
      detail = String(error);
    }
    logger.error(`[IMAGE_PROCESSING] Error during canvas cleanup: ${detail}`);
  }
}

const kb = (chars: number) => (chars / 1024).toFixed(1);
const mb = (chars: number) => (chars / (1024 * 1024)).toFixed(1);

function isPng(bytes: Uint8Array | null): bytes is Uint8Array {
  return bytes !== null && bytes.length > PNG_SIGNATURE.length && PNG_SIGNATURE.every((b, i) => bytes[i] === b);
}

// The given PNG as it is (exact pixels, made off the page's thread), else the
// canvas's own encode (which premultiplies: inexact where alpha < 255).
async function originalDataUrl(canvas: HTMLCanvasElement, png: Promise<Uint8Array | null> | undefined): Promise<string> {
  const given = png ? await png.catch(() => null) : null;
  if (isPng(given)) {
    // The full-size pixels on the canvas are not needed any more.
    releaseCanvas(canvas);
    try {
      return await blobToDataUrl(new Blob([given as Uint8Array<ArrayBuffer>], { type: "image/png" }));
    } catch (error) {
      logger.error(`[IMAGE_PROCESSING] Failed to read the host's PNG: ${toErrorMessage(error)}`);
      throw error;
    }
  }
  if (png) logger.warn("[IMAGE_PROCESSING] No PNG from the host, encoding on the page");
  return blobToDataUrl(await encodePng(canvas, "Failed to generate original image blob"));
}

export async function processClipboardImage(
  rgba: Uint8Array,
  width: number,
  height: number,
  options: ProcessImageOptions = {},
): Promise<ProcessedImage | null> {
  const { png, thumbnailHeight = THUMBNAIL_HEIGHT, createCanvas = defaultCanvas } = options;
  const canvas = createCanvas();
  const canvases = [canvas];
  try {
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (context === null) throw new Error("Failed to get canvas 2D context");
    // The canvas copies the pixels; the view avoids a second copy of a large image.
    const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, rgba.length);
    context.putImageData(new ImageData(pixels, width, height), 0, 0);

    const thumbnail = drawThumbnail(canvas, thumbnailHeight, createCanvas);
    canvases.push(thumbnail);
    const [original, thumbnailDataUrl] = await Promise.all([
      originalDataUrl(canvas, png),
      encodePng(thumbnail, "Failed to generate thumbnail blob").then(blobToDataUrl),
    ]);
    const processed: ProcessedImage = {
      thumbnailDataUrl,
      originalDataUrl: original,
      dimensions: { width, height },
      thumbnailSize: thumbnailDataUrl.length,
      originalSize: original.length,
    };
    logger.debug(
      `[IMAGE_PROCESSING] Processed image: ${width}x${height} → thumbnail ~${kb(processed.thumbnailSize)}KB (from ${mb(processed.originalSize)}MB)`,
    );
    return processed;
  } catch (error) {
    logger.error(`[IMAGE_PROCESSING] Failed to process image: ${toErrorMessage(error)}`);
    return null;
  } finally {
    for (const used of canvases) releaseCanvas(used);
  }
}
