// A clipboard image becomes a full-size PNG data URL and a small thumbnail.
import { logger } from "../shell/diagnostics/logger";
import { toErrorMessage } from "../shell/diagnostics/error-message";

const THUMBNAIL_HEIGHT = 150;
// Thumbnails keep the aspect ratio, but a strip of 8000×1 must not ask for a
// canvas a million pixels wide: the width is capped and the height follows.
const MAX_THUMBNAIL_WIDTH = 8 * THUMBNAIL_HEIGHT;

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

/**
 * Frees the memory behind pixels nobody reads any more at once, instead of
 * when the collector next runs: a 4K image is 33 MB the page would otherwise
 * keep while idle. Engines without ArrayBuffer transfer leave it to the collector.
 */
export function releasePixels(bytes: Uint8Array): void {
  const buffer = bytes.buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer; detached?: boolean };
  if (typeof buffer.transfer !== "function" || buffer.detached === true) return;
  try {
    buffer.transfer(0);
  } catch {
    // not transferable (shared or fixed memory): the collector frees it
  }
}

function releaseCanvas(canvas: HTMLCanvasElement): void {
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

/** Samples per axis of each source block a thumbnail pixel averages. */
const DOWNSCALE_SAMPLES = 4;

/** Where the samples of each output cell fall along one axis: `samples` positions per cell. */
function samplePositions(source: number, target: number, samples: number): Int32Array {
  const positions = new Int32Array(target * samples);
  for (let cell = 0; cell < target; cell += 1) {
    const from = Math.floor((cell * source) / target);
    const span = Math.max(1, Math.floor(((cell + 1) * source) / target) - from);
    for (let i = 0; i < samples; i += 1) positions[cell * samples + i] = from + Math.floor(((i + 0.5) * span) / samples);
  }
  return positions;
}

/**
 * A smaller copy of RGBA pixels: each output pixel averages a grid of samples
 * from its source block, colours weighted by their alpha so transparent
 * pixels do not darken their neighbours. Reads a few samples per output
 * pixel instead of putting every source pixel on a canvas.
 */
export function downscaleRgba(rgba: Uint8Array, width: number, height: number, outWidth: number, outHeight: number): Uint8ClampedArray {
  const sx = Math.min(DOWNSCALE_SAMPLES, Math.max(1, Math.floor(width / outWidth)));
  const sy = Math.min(DOWNSCALE_SAMPLES, Math.max(1, Math.floor(height / outHeight)));
  const columns = samplePositions(width, outWidth, sx);
  const rows = samplePositions(height, outHeight, sy);
  const out = new Uint8ClampedArray(outWidth * outHeight * 4);
  const count = sx * sy;
  for (let y = 0; y < outHeight; y += 1) {
    for (let x = 0; x < outWidth; x += 1) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let j = 0; j < sy; j += 1) {
        const row = rows[y * sy + j]! * width;
        for (let i = 0; i < sx; i += 1) {
          const at = (row + columns[x * sx + i]!) * 4;
          const alpha = rgba[at + 3]!;
          r += rgba[at]! * alpha;
          g += rgba[at + 1]! * alpha;
          b += rgba[at + 2]! * alpha;
          a += alpha;
        }
      }
      const o = (y * outWidth + x) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
      }
      out[o + 3] = Math.round(a / count);
    }
  }
  return out;
}

const PNG_DATA_URL_PREFIX = "data:image/png;base64,";

/**
 * The processed image from what the host made: its PNG file of the pixels and
 * its thumbnail data URL. null when either is not what it should be, so the
 * caller takes the pixels instead.
 */
export async function processHostImage(
  png: Uint8Array,
  thumbnailDataUrl: string,
  width: number,
  height: number,
): Promise<ProcessedImage | null> {
  if (!isPng(png) || !thumbnailDataUrl.startsWith(PNG_DATA_URL_PREFIX) || thumbnailDataUrl.length === PNG_DATA_URL_PREFIX.length) {
    logger.warn("[IMAGE_PROCESSING] The host's PNG or thumbnail is unusable, taking the pixels");
    return null;
  }
  let original: string;
  try {
    original = await hostPngDataUrl(png);
  } catch {
    return null;
  }
  return processedImage(thumbnailDataUrl, original, width, height);
}

type Base64Bytes = Uint8Array & { toBase64?: () => string };

// The host's PNG file as a data URL; a failure is logged and thrown. The
// engine's own base64 of the bytes takes milliseconds where a FileReader
// takes a hundred for an 8000×8000 picture.
async function hostPngDataUrl(png: Uint8Array): Promise<string> {
  try {
    const bytes = png as Base64Bytes;
    if (typeof bytes.toBase64 === "function") return PNG_DATA_URL_PREFIX + bytes.toBase64();
    return await blobToDataUrl(new Blob([png as Uint8Array<ArrayBuffer>], { type: "image/png" }));
  } catch (error) {
    logger.error(`[IMAGE_PROCESSING] Failed to read the host's PNG: ${toErrorMessage(error)}`);
    throw error;
  }
}

function processedImage(thumbnailDataUrl: string, originalDataUrl: string, width: number, height: number): ProcessedImage {
  const processed: ProcessedImage = {
    thumbnailDataUrl,
    originalDataUrl,
    dimensions: { width, height },
    thumbnailSize: thumbnailDataUrl.length,
    originalSize: originalDataUrl.length,
  };
  logger.debug(
    `[IMAGE_PROCESSING] Processed image: ${width}x${height} → thumbnail ~${kb(processed.thumbnailSize)}KB (from ${mb(processed.originalSize)}MB)`,
  );
  return processed;
}

export async function processClipboardImage(
  rgba: Uint8Array,
  width: number,
  height: number,
  options: ProcessImageOptions = {},
): Promise<ProcessedImage | null> {
  const { png, thumbnailHeight = THUMBNAIL_HEIGHT, createCanvas = defaultCanvas } = options;
  const canvases: HTMLCanvasElement[] = [];
  const given = png ? png.catch(() => null) : Promise.resolve(null);
  // The full-size canvas costs a conversion of every pixel: only made when
  // the thumbnail is an enlargement or the host gave no PNG.
  let full: HTMLCanvasElement | null = null;
  const fullCanvas = (): HTMLCanvasElement => {
    if (full !== null) return full;
    const canvas = createCanvas();
    canvases.push(canvas);
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (context === null) throw new Error("Failed to get canvas 2D context");
    // The view avoids a second copy of a large image before the canvas takes its own.
    const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, rgba.length);
    context.putImageData(new ImageData(pixels, width, height), 0, 0);
    full = canvas;
    return canvas;
  };
  try {
    const size = thumbnailDimensions(width, height, thumbnailHeight);
    let thumbnail: HTMLCanvasElement;
    if (size.width < width && size.height < height) {
      thumbnail = createCanvas();
      canvases.push(thumbnail);
      thumbnail.width = size.width;
      thumbnail.height = size.height;
      const context = thumbnail.getContext("2d");
      if (context === null) throw new Error("Failed to get canvas 2D context for thumbnail");
      const pixels = downscaleRgba(rgba, width, height, size.width, size.height);
      context.putImageData(new ImageData(pixels as Uint8ClampedArray<ArrayBuffer>, size.width, size.height), 0, 0);
    } else {
      thumbnail = drawThumbnail(fullCanvas(), thumbnailHeight, createCanvas);
      canvases.push(thumbnail);
    }
    const thumbnailDataUrl = encodePng(thumbnail, "Failed to generate thumbnail blob").then(blobToDataUrl);
    thumbnailDataUrl.catch(() => undefined); // awaited below; a failure meanwhile is not unhandled

    // The host's PNG as it is (exact pixels, made off the page's thread), else
    // the canvas's own encode (which premultiplies: inexact where alpha < 255).
    const hostPng = await given;
    let original: string;
    if (isPng(hostPng)) {
      original = await hostPngDataUrl(hostPng);
    } else {
      if (png) logger.warn("[IMAGE_PROCESSING] No PNG from the host, encoding on the page");
      original = await blobToDataUrl(await encodePng(fullCanvas(), "Failed to generate original image blob"));
    }
    return processedImage(await thumbnailDataUrl, original, width, height);
  } catch (error) {
    logger.error(`[IMAGE_PROCESSING] Failed to process image: ${toErrorMessage(error)}`);
    return null;
  } finally {
    for (const used of canvases) releaseCanvas(used);
  }
}
