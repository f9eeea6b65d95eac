// Reads the clipboard through the host's clipboard component and builds the
// snapshot together with the same fingerprint the host announced.
import type { SourceSnapshot } from "../shell/host/host-contract";
import { HOST_FAILURE_KINDS, hostErrorKind } from "../shell/host/host-error";
import { loadCommandBridge } from "../shell/desktop/load-command-bridge";
import {
  CLIPBOARD_READ_TIMEOUT_MESSAGE,
  CLIPBOARD_READ_TIMEOUT_MS,
  withTimeout,
  type ClipboardReadResult,
} from "../shell/desktop/desktop-adapter-inputs";
import {
  combineFingerprints,
  imageFingerprint,
  imageFingerprintOfDigest,
  isSupportedImageSize,
  isValidRgbaLength,
  textFingerprint,
} from "./fingerprint";
import { processClipboardImage, processHostImage, releasePixels, type ProcessImageOptions, type ProcessedImage } from "./image-processing";

export type { ClipboardReadResult };

interface ClipboardImageHandle {
  size(): Promise<{ width: number; height: number } | null>;
  rgba(): Promise<Uint8Array>;
  /** The pixels as a PNG file, where the host encodes one. */
  png?(): Promise<Uint8Array>;
  /** The SHA-256 (hex) of the pixels, where the host makes it. */
  sha256?(): Promise<string>;
  /**
   * The host's thumbnail as a PNG data URL, where it makes one; given only
   * when the pixels are exactly width × height × 4 bytes.
   */
  thumbnail?(): Promise<string>;
  close(): Promise<void>;
}

export interface ClipboardAccess {
  /** null when the clipboard holds no image; throws on any other failure. */
  readImage(): Promise<ClipboardImageHandle | null>;
  readText(): Promise<string>;
  processImage?: (rgba: Uint8Array, width: number, height: number, options: ProcessImageOptions) => Promise<ProcessedImage | null>;
}

async function bridgeAccess(): Promise<ClipboardAccess> {
  const bridge = await loadCommandBridge();
  return { readImage: bridge.readClipboardImage, readText: bridge.readText };
}

/** The clipboard holds no text: an answer, not a failure. */
export function isExpectedTextReadMiss(error: unknown): boolean {
  return hostErrorKind(error) === HOST_FAILURE_KINDS.clipboardNoContent;
}

interface ImageRead {
  complete: boolean;
  part: string | null;
  processed: ProcessedImage | null;
}

// `answered` runs once the host has answered the image read, before the image is processed.
async function readImagePart(access: ClipboardAccess, answered: () => void): Promise<ImageRead> {
  const result: ImageRead = { complete: true, part: null, processed: null };
  let handle: ClipboardImageHandle | null;
  try {
    handle = await access.readImage();
  } catch {
    answered();
    return { ...result, complete: false };
  }
  answered();
  if (handle === null) return result;
  let closed: Promise<void> | null = null;
  const close = (open: ClipboardImageHandle) => (closed ??= open.close().catch(() => undefined));
  try {
    const size = await handle.size();
    if (size !== null && isSupportedImageSize(size.width, size.height)) {
      // The host encodes the PNG while the pixels travel; without it the page
      // encodes one itself.
      const image = handle;
      const png = image.png ? image.png().catch(() => null) : Promise.resolve(null);
      // The host hashes the pixels as they travel, at native speed; without
      // its digest the page hashes them itself.
      const digest = image.sha256 ? image.sha256().catch(() => null) : Promise.resolve(null);
      if (image.thumbnail) {
        // With the host's digest, file and thumbnail the page never takes the
        // full-size pixels; whatever is missing sends it the pixels' way.
        const thumbnail = image.thumbnail().catch(() => null);
        const [hex, file, preview] = await Promise.all([digest, png, thumbnail]);
        const processed =
          hex !== null && file !== null && preview !== null ? await processHostImage(file, preview, size.width, size.height) : null;
        if (processed !== null && hex !== null) {
          await close(image);
          // The host gives a thumbnail only for pixels of exactly this length.
          result.part = imageFingerprintOfDigest(size.width, size.height, size.width * size.height * 4, hex);
          result.processed = processed;
          return result;
        }
      }
      const rgba = await image.rgba().finally(() => {
        // Once the page holds what it asked for, the host's copy goes before the slow part.
        void Promise.all([png, digest]).then(() => close(image));
      });
      if (isValidRgbaLength(rgba, size.width, size.height)) {
        const process = access.processImage ?? processClipboardImage;
        // Hashing and thumbnailing overlap: the digest runs off the page's thread.
        const part = digest.then((hex) =>
          hex !== null ? imageFingerprintOfDigest(size.width, size.height, rgba.length, hex) : imageFingerprint(rgba, size.width, size.height),
        );
        const [imagePart, processed] = await Promise.all([part, process(rgba, size.width, size.height, { png })]);
        result.part = imagePart;
        result.processed = processed;
        // Only the data URLs are kept: the pixels go now.
        releasePixels(rgba);
      }
    }
  } catch {
    result.complete = false;
  } finally {
    await close(handle);
  }
  return result;
}

function imageSnapshot(processed: ProcessedImage): SourceSnapshot {
  return {
    contentType: "image",
    content: processed.thumbnailDataUrl,
    metadata: {
      mimeType: "image/png",
      width: processed.dimensions.width,
      height: processed.dimensions.height,
      origin: "clipboard",
      originalContent: processed.originalDataUrl,
      isThumbnail: true,
      thumbnailSize: processed.thumbnailSize,
      originalSize: processed.originalSize,
    },
  };
}

export async function readClipboardSnapshot(access?: ClipboardAccess): Promise<ClipboardReadResult> {
  const clipboard = access ?? (await bridgeAccess());
  // The text is asked for once the host has answered for the image (its
  // reads stay in that order) and travels while the page processes the image.
  let textRead: Promise<string> | null = null;
  const askText = (): Promise<string> => {
    if (textRead === null) {
      textRead = Promise.resolve()
        .then(() => clipboard.readText())
        .catch((error: unknown) => {
          if (isExpectedTextReadMiss(error)) return "";
          throw error;
        });
      textRead.catch(() => undefined); // awaited below; a failure meanwhile is not unhandled
    }
    return textRead;
  };
  const image = await readImagePart(clipboard, () => void askText());
  const text = await askText();
  const textPart = text !== "" ? await textFingerprint(text) : null;

  let snapshot: SourceSnapshot | null = null;
  if (image.processed !== null) snapshot = imageSnapshot(image.processed);
  else if (text.trim() !== "") snapshot = { contentType: "text", content: text, metadata: { origin: "clipboard" } };

  return { complete: image.complete, fingerprint: combineFingerprints(textPart, image.part), snapshot };
}

/** The clipboard now, for the `source.read` capability. */
export async function readSourceSnapshot(access?: ClipboardAccess): Promise<SourceSnapshot | null> {
  const result = await withTimeout(readClipboardSnapshot(access), CLIPBOARD_READ_TIMEOUT_MS, CLIPBOARD_READ_TIMEOUT_MESSAGE);
  return result.snapshot;
}
