// A picture held as a long data URL is handed to the engine as a blob URL of
// its bytes. Set as a source, a data URL costs the engine time in proportion
// to its length, all of it on the page's thread (a full-size screenshot: about
// 100 ms); decoding its base64 here and pointing the image at the bytes costs a
// tenth of that. The blob URL is revoked once the image has its bytes.

/** Below this a data URL is set as it is: the engine reads it at once. */
const BLOB_SOURCE_MIN_CHARS = 64 * 1024;
const BASE64_DATA_URL = /^data:([a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+)?((?:;[a-z0-9!#$&^_.+-]+=[^;,]*)*);base64,/i;

type Base64Decoder = (text: string) => Uint8Array;

function base64Decoder(): Base64Decoder | null {
  const from = (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
  return typeof from === "function" ? (text) => (from as Base64Decoder).call(Uint8Array, text) : null;
}

// An image dropped before it loaded still gives its blob URL back.
const unloaded = typeof FinalizationRegistry === "function" ? new FinalizationRegistry<string>((url) => URL.revokeObjectURL(url)) : null;

/** The blob URL of a base64 data URL's bytes, or null where the engine must read it itself. */
function blobUrlOf(source: string): string | null {
  if (source.length < BLOB_SOURCE_MIN_CHARS || typeof URL.createObjectURL !== "function") return null;
  const decode = base64Decoder();
  const head = BASE64_DATA_URL.exec(source.slice(0, 512));
  if (decode === null || head === null) return null;
  let bytes: Uint8Array;
  try {
    bytes = decode(source.slice(head[0].length));
  } catch {
    // Not plain base64 (percent-escapes, stray characters): the engine decides.
    return null;
  }
  return URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: head[1] ?? "" }));
}

/** Shows `source` (any image URL) in `image`; a long base64 data URL goes in as its bytes. */
export function setImageSource(image: HTMLImageElement, source: string): void {
  const url = blobUrlOf(source);
  if (url === null) {
    image.src = source;
    return;
  }
  const release = () => {
    image.removeEventListener("load", release);
    image.removeEventListener("error", release);
    unloaded?.unregister(image);
    URL.revokeObjectURL(url);
  };
  image.addEventListener("load", release);
  image.addEventListener("error", release);
  unloaded?.register(image, url, image);
  image.src = url;
}
