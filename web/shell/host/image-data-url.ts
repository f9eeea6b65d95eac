/** The base64 text of an image data URL. */
export function extractBase64(dataUrl: string): string {
  if (!dataUrl.startsWith("data:image/") || !dataUrl.includes(";base64,")) {
    throw new Error("Invalid image data URL format");
  }
  const start = dataUrl.indexOf(",") + 1;
  const end = dataUrl.indexOf(",", start);
  const base64 = end === -1 ? dataUrl.slice(start) : dataUrl.slice(start, end);
  if (base64 === "") throw new Error("Base64 data missing from image URL");
  return base64;
}

export function decodeDataUrl(dataUrl: string): Uint8Array {
  const binary = atob(extractBase64(dataUrl));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
