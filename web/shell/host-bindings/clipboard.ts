import { invoke, resourceUrl } from "./channel";
import { args, cmd, type ResourceId } from "./wire";

export interface ImageSize {
  width: number;
  height: number;
}

/** An image held by the host under a resource id until closed. */
export class HostImage {
  #closed = false;

  constructor(readonly rid: ResourceId) {}

  async size(): Promise<ImageSize> {
    const reply = await invoke<unknown>(cmd.imageSize, args.resource(this.rid));
    if (reply === null || typeof reply !== "object") throw new Error("Host returned no image size");
    const { width, height } = reply as Partial<ImageSize>;
    if (typeof width !== "number" || typeof height !== "number") throw new Error("Host returned no image size");
    return { width, height };
  }

  // The command hands the bytes over as one ArrayBuffer; the resource URL is
  // the slow path (the web view reads scheme responses in small chunks).
  async rgba(): Promise<Uint8Array> {
    const reply = await invoke<unknown>(cmd.imageRgba, args.resource(this.rid));
    if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
    const response = await fetch(resourceUrl(this.rid));
    if (!response.ok) throw new Error(`Image resource ${this.rid} could not be read (${response.status})`);
    return new Uint8Array(await response.arrayBuffer());
  }

  /** The same pixels as a PNG file, encoded by the host. */
  async png(): Promise<Uint8Array> {
    const reply = await invoke<unknown>(cmd.imagePng, args.resource(this.rid));
    if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
    throw new Error("Host returned no PNG");
  }

  /** The SHA-256 of the pixels as 64 lower-case hex digits, made by the host. */
  async sha256(): Promise<string> {
    const reply = await invoke<unknown>(cmd.imageSha256, args.resource(this.rid));
    if (typeof reply !== "string" || !/^[0-9a-f]{64}$/.test(reply)) throw new Error("Host returned no image digest");
    return reply;
  }

  /** The thumbnail the host made of the pixels, as a PNG data URL. */
  async thumbnail(): Promise<string> {
    const reply = await invoke<unknown>(cmd.thumbnailDataUrl, args.resource(this.rid));
    if (typeof reply !== "string" || !reply.startsWith("data:image/png;base64,")) throw new Error("Host returned no thumbnail");
    return reply;
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    await invoke<void>(cmd.resourcesClose, args.resource(this.rid));
  }
}

export function readText(): Promise<string> {
  return invoke<string>(cmd.clipboardReadText);
}

export async function readImage(): Promise<HostImage> {
  const rid = await invoke<unknown>(cmd.clipboardReadImage);
  if (typeof rid !== "number") throw new Error("Host returned no image resource");
  return new HostImage(rid);
}

export function writeText(text: string, options?: { label?: string }): Promise<void> {
  return invoke<void>(cmd.clipboardWriteText, args.clipboardWriteText(text, options?.label));
}

/** Writes an image given as encoded PNG bytes. */
export function writeImage(pngBytes: Uint8Array): Promise<void> {
  return invoke<void>(cmd.clipboardWriteImage, args.clipboardWriteImage(pngBytes));
}

export function clear(): Promise<void> {
  return invoke<void>(cmd.clipboardClear);
}
