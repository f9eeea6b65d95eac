// Clipboard fingerprints, built byte for byte as the host builds them so an
// announced change can be matched against what the page read.

const MAX_IMAGE_SIDE = 8000;

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, "0"));

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  let hex = "";
  for (const byte of digest) hex += HEX[byte];
  return hex;
}

export async function textFingerprint(text: string): Promise<string> {
  const bytes = new TextEncoder().encode(text);
  return `text:${bytes.length}:${await sha256Hex(bytes)}`;
}

/** The image part from the SHA-256 (hex) of its RGBA bytes. */
export function imageFingerprintOfDigest(width: number, height: number, length: number, digestHex: string): string {
  return `image:${width}x${height}:${length}:${digestHex}`;
}

export async function imageFingerprint(rgba: Uint8Array, width: number, height: number): Promise<string> {
  return imageFingerprintOfDigest(width, height, rgba.length, await sha256Hex(rgba));
}

export function combineFingerprints(textPart: string | null, imagePart: string | null): string {
  return [textPart, imagePart].filter((part): part is string => part !== null && part !== "").join("_");
}

const isSide = (n: number) => Number.isInteger(n) && n >= 1 && n <= MAX_IMAGE_SIDE;

export function isSupportedImageSize(width: number, height: number): boolean {
  return isSide(width) && isSide(height);
}

export function isValidRgbaLength(rgba: Uint8Array | null | undefined, width: number, height: number): boolean {
  return rgba !== null && rgba !== undefined && rgba.length > 0 && rgba.length === width * height * 4;
}
