import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { isExpectedTextReadMiss, readClipboardSnapshot, readSourceSnapshot, type ClipboardAccess } from "../../clipboard/clipboard-snapshot";
import { hostFailure } from "../../shell/host/host-error";
import { combineFingerprints, imageFingerprint, isSupportedImageSize, isValidRgbaLength, textFingerprint } from "../../clipboard/fingerprint";
import {
  downscaleRgba,
  processClipboardImage,
  processHostImage,
  releasePixels,
  thumbnailDimensions,
  type CanvasFactory,
  type ProcessedImage,
} from "../../clipboard/image-processing";
import { decodeDataUrl, extractBase64 } from "../../shell/host/image-data-url";

interface ImageInput {
  width: number;
  height: number;
  rgbaBase64: string;
}
const fixture = JSON.parse(readFileSync(resolve(__dirname, "../../../tests/fixtures/clipboard-fingerprints.json"), "utf8")) as {
  text: { name: string; text: string; fingerprint: string }[];
  image: ({ name: string; fingerprint: string } & ImageInput)[];
  combined: { name: string; text: string; image: ImageInput; fingerprint: string }[];
};

// The signature and a little more: enough to be taken for a PNG file.
const PNG_FILE = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13);
const bytesOf = (base64: string) => Uint8Array.from(Buffer.from(base64, "base64"));
const ABC = "text:3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const NO_TEXT = "The clipboard contents were not available in the requested format or the clipboard is empty.";

function processedFor(width: number, height: number): ProcessedImage {
  return {
    thumbnailDataUrl: "data:image/png;base64,dGh1bWI=",
    originalDataUrl: "data:image/png;base64,b3JpZ2luYWw=",
    dimensions: { width, height },
    thumbnailSize: 30,
    originalSize: 34,
  };
}

interface FakeClipboard {
  text?: string | Error;
  image?: ImageInput | Error | null;
  sizeError?: Error;
  processed?: "ok" | "fail";
  png?: () => Promise<Uint8Array>;
  sha256?: () => Promise<string>;
  thumbnail?: () => Promise<string>;
}

function clipboard(fake: FakeClipboard) {
  const close = vi.fn(async () => {
    throw new Error("already closed");
  });
  const access: ClipboardAccess = {
    readText: async () => {
      if (fake.text instanceof Error) throw fake.text;
      if (fake.text === undefined) throw hostFailure(NO_TEXT, "no-content");
      return fake.text;
    },
    readImage: async () => {
      const image = fake.image;
      if (image instanceof Error) throw image;
      if (image === undefined || image === null) return null;
      return {
        size: async () => {
          if (fake.sizeError) throw fake.sizeError;
          return { width: image.width, height: image.height };
        },
        rgba: async () => bytesOf(image.rgbaBase64),
        ...(fake.png ? { png: fake.png } : {}),
        ...(fake.sha256 ? { sha256: fake.sha256 } : {}),
        ...(fake.thumbnail ? { thumbnail: fake.thumbnail } : {}),
        close,
      };
    },
    processImage: async (_rgba, width, height) => (fake.processed === "fail" ? null : processedFor(width, height)),
  };
  return { access, close };
}

function imageOf(width: number, height: number): ImageInput {
  return { width, height, rgbaBase64: Buffer.alloc(width * height * 4, 7).toString("base64") };
}

describe("fingerprints match the host's byte for byte", () => {
  it.each(fixture.text.map((c) => [c.name, c] as const))("text: %s", async (_name, c) => {
    const part = c.text === "" ? null : await textFingerprint(c.text);
    expect(combineFingerprints(part, null)).toBe(c.fingerprint);
  });

  it.each(fixture.image.map((c) => [c.name, c] as const))("image: %s", async (_name, c) => {
    const rgba = bytesOf(c.rgbaBase64);
    const valid = isSupportedImageSize(c.width, c.height) && isValidRgbaLength(rgba, c.width, c.height);
    expect(combineFingerprints(null, valid ? await imageFingerprint(rgba, c.width, c.height) : null)).toBe(c.fingerprint);
  });

  it.each(fixture.combined.map((c) => [c.name, c] as const))("read through the clipboard: %s", async (_name, c) => {
    const { access } = clipboard({ text: c.text, image: c.image.width === 0 ? null : c.image });
    expect((await readClipboardSnapshot(access)).fingerprint).toBe(c.fingerprint);
  });

  it.each<[number, number, boolean]>([
    [1, 1, true],
    [8000, 1, true],
    [8001, 1, false],
    [1, 8000, true],
    [0, 5, false],
    [2.5, 2, false],
  ])("a %ix%i image is supported: %s", (w, h, supported) => {
    expect(isSupportedImageSize(w, h)).toBe(supported);
  });
});

describe("readClipboardSnapshot", () => {
  const hostDigest = "ab".repeat(32);
  it.each<{ name: string; sha256?: () => Promise<string>; fromHost: boolean }>([
    { name: "takes the host's digest of the pixels when it gives one", sha256: async () => hostDigest, fromHost: true },
    {
      name: "hashes the pixels itself when the host's digest fails",
      sha256: async () => Promise.reject(new Error("the image has no digest")),
      fromHost: false,
    },
    { name: "hashes the pixels itself when the host has no digest", fromHost: false },
  ])("$name", async ({ sha256, fromHost }) => {
    const image = imageOf(3, 2);
    const own = await imageFingerprint(bytesOf(image.rgbaBase64), 3, 2);
    const { access, close } = clipboard({ image, ...(sha256 ? { sha256 } : {}) });
    expect((await readClipboardSnapshot(access)).fingerprint).toBe(fromHost ? `image:3x2:24:${hostDigest}` : own);
    expect(close).toHaveBeenCalled();
  });

  it("closes the host's image only once its digest and PNG have come", async () => {
    const order: string[] = [];
    let giveDigest: (hex: string) => void = () => undefined;
    const { access, close } = clipboard({
      image: imageOf(3, 2),
      sha256: () => new Promise<string>((done) => (giveDigest = (hex) => (order.push("digest"), done(hex)))),
      png: async () => (order.push("png"), Uint8Array.of(0x89)),
    });
    close.mockImplementation(async () => {
      order.push("close");
      throw new Error("already closed");
    });
    const read = readClipboardSnapshot(access);
    await new Promise((done) => setTimeout(done, 0));
    expect(order).toEqual(["png"]);
    giveDigest("cd".repeat(32));
    await read;
    expect(order).toEqual(["png", "digest", "close"]);
  });

  it("asks for the text once the image read is answered, while the image is still processed", async () => {
    const order: string[] = [];
    const { access } = clipboard({
      text: "abc",
      image: imageOf(3, 2),
      sha256: () => new Promise((done) => setTimeout(() => (order.push("digest"), done(hostDigest)), 5)),
    });
    const readImage = access.readImage;
    access.readImage = async () => {
      const handle = await readImage();
      order.push("image");
      return handle;
    };
    const readText = access.readText;
    access.readText = () => (order.push("text"), readText());
    const read = await readClipboardSnapshot(access);
    expect(order).toEqual(["image", "text", "digest"]);
    expect(read.fingerprint).toBe(`${ABC}_image:3x2:24:${hostDigest}`);
  });

  it.each<[string, FakeClipboard, { complete: boolean; fingerprint: string | RegExp; snapshot: unknown }]>([
    [
      "text only",
      { text: "abc" },
      { complete: true, fingerprint: ABC, snapshot: { contentType: "text", content: "abc", metadata: { origin: "clipboard" } } },
    ],
    ["blanks only", { text: "   " }, { complete: true, fingerprint: /^text:3:/, snapshot: null }],
    ["empty clipboard", {}, { complete: true, fingerprint: "", snapshot: null }],
    [
      "image and text",
      { text: "abc", image: imageOf(3, 2) },
      {
        complete: true,
        fingerprint: new RegExp(`^${ABC}_image:3x2:24:[0-9a-f]{64}$`),
        snapshot: {
          contentType: "image",
          content: "data:image/png;base64,dGh1bWI=",
          metadata: {
            mimeType: "image/png",
            width: 3,
            height: 2,
            origin: "clipboard",
            originalContent: "data:image/png;base64,b3JpZ2luYWw=",
            isThumbnail: true,
            thumbnailSize: 30,
            originalSize: 34,
          },
        },
      },
    ],
    [
      "too wide an image",
      { text: "abc", image: { width: 9000, height: 100, rgbaBase64: "" } },
      {
        complete: true,
        fingerprint: ABC,
        snapshot: { contentType: "text", content: "abc", metadata: { origin: "clipboard" } },
      },
    ],
    [
      "image read fails",
      { text: "abc", image: new Error("clipboard is busy with another operation") },
      {
        complete: false,
        fingerprint: ABC,
        snapshot: { contentType: "text", content: "abc", metadata: { origin: "clipboard" } },
      },
    ],
    ["size read fails", { image: imageOf(1, 1), sizeError: new Error("resource gone") }, { complete: false, fingerprint: "", snapshot: null }],
    [
      "processing fails",
      { text: "abc", image: imageOf(1, 1), processed: "fail" },
      {
        complete: true,
        fingerprint: new RegExp(`^${ABC}_image:1x1:4:`),
        snapshot: { contentType: "text", content: "abc", metadata: { origin: "clipboard" } },
      },
    ],
  ])("%s", async (_name, fake, expected) => {
    const { access } = clipboard(fake);
    const result = await readClipboardSnapshot(access);
    expect(result.complete).toBe(expected.complete);
    expect(result.fingerprint).toMatch(expected.fingerprint);
    expect(result.snapshot).toEqual(expected.snapshot);
  });

  it("builds the image from the host's digest, PNG and thumbnail without the pixels, else takes the pixels", async () => {
    const hostDigest = "ef".repeat(32);
    const thumbnail = "data:image/png;base64,aG9zdA==";
    const host = { sha256: async () => hostDigest, png: async () => PNG_FILE, thumbnail: async () => thumbnail };
    const gone = async () => Promise.reject(new Error("gone"));
    const cases: [string, Partial<FakeClipboard>, boolean][] = [
      ["all three", host, true],
      ["no thumbnail", { ...host, thumbnail: gone }, false],
      ["a thumbnail that is no PNG data URL", { ...host, thumbnail: async () => "data:text/plain;base64,eA==" }, false],
      ["no digest", { ...host, sha256: gone }, false],
      ["no PNG", { ...host, png: gone }, false],
      ["a PNG that is no PNG file", { ...host, png: async () => Uint8Array.of(1, 2, 3) }, false],
    ];
    for (const [name, fake, fromHost] of cases) {
      let pixelsTaken = false;
      const { access, close } = clipboard({ text: "abc", image: imageOf(3, 2), ...fake });
      const readImage = access.readImage;
      access.readImage = async () => {
        const handle = (await readImage())!;
        const rgba = handle.rgba;
        handle.rgba = () => ((pixelsTaken = true), rgba());
        return handle;
      };
      const result = await readClipboardSnapshot(access);
      expect(pixelsTaken, name).toBe(!fromHost);
      expect(result.complete, name).toBe(true);
      expect(close, name).toHaveBeenCalledTimes(1);
      if (fromHost) {
        expect(result.fingerprint).toBe(`${ABC}_image:3x2:24:${hostDigest}`);
        expect(result.snapshot).toEqual({
          contentType: "image",
          content: thumbnail,
          metadata: {
            mimeType: "image/png",
            width: 3,
            height: 2,
            origin: "clipboard",
            originalContent: `data:image/png;base64,${Buffer.from(PNG_FILE).toString("base64")}`,
            isThumbnail: true,
            thumbnailSize: thumbnail.length,
            originalSize: 38,
          },
        });
      } else {
        expect(result.fingerprint, name).toMatch(new RegExp(`^${ABC}_image:3x2:24:[0-9a-f]{64}$`));
        expect(result.snapshot?.content, name).toBe("data:image/png;base64,dGh1bWI=");
      }
    }
  });

  it("closes the image even when the size read throws and the close fails", async () => {
    const { access, close } = clipboard({ image: imageOf(1, 1), sizeError: new Error("gone") });
    await readClipboardSnapshot(access);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("releases the host's image once the pixels arrive, before processing them, and only once", async () => {
    const { access, close } = clipboard({ image: imageOf(2, 2) });
    let closedWhenProcessing = -1;
    const processImage = access.processImage!;
    access.processImage = async (rgba, width, height, options) => {
      closedWhenProcessing = close.mock.calls.length;
      return processImage(rgba, width, height, options);
    };
    await readClipboardSnapshot(access);
    expect(closedWhenProcessing).toBe(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Promise<Uint8Array>]>([
    ["arrives", async () => PNG_FILE],
    ["fails", async () => Promise.reject(new Error("the image could not be encoded as PNG"))],
  ])("keeps the host's image until its PNG %s, then releases it once, and hands the PNG on", async (_name, png) => {
    let sendPng!: () => void;
    const pngGate = new Promise<void>((resolve) => (sendPng = resolve));
    const { access, close } = clipboard({ image: imageOf(2, 2), png: () => pngGate.then(png) });
    const processImage = access.processImage!;
    const handedOn: (Uint8Array | null)[] = [];
    access.processImage = async (rgba, width, height, options) => {
      await Promise.resolve();
      expect(close).not.toHaveBeenCalled();
      sendPng();
      handedOn.push(await options.png!);
      return processImage(rgba, width, height, options);
    };
    const result = await readClipboardSnapshot(access);
    expect(result.snapshot?.contentType).toBe("image");
    expect(close).toHaveBeenCalledTimes(1);
    expect(handedOn).toEqual([await png().catch(() => null)]);
  });

  it("rejects on an unexpected text failure", async () => {
    const { access } = clipboard({ text: new Error("clipboard is busy with another operation") });
    await expect(readClipboardSnapshot(access)).rejects.toThrow("clipboard is busy with another operation");
  });

  it("gives up a source read after its deadline", async () => {
    vi.useFakeTimers();
    try {
      const access: ClipboardAccess = { readImage: () => new Promise(() => undefined), readText: async () => "" };
      const read = readSourceSnapshot(access);
      const settled = expect(read).rejects.toThrow("Desktop clipboard read timed out.");
      await vi.advanceTimersByTimeAsync(1000);
      await settled;
    } finally {
      vi.useRealTimers();
    }
  });

  // Decided by the kind the host gives, whatever its wording.
  it.each<[string, unknown, boolean]>([
    ["the host's text", hostFailure(NO_TEXT, "no-content"), true],
    ["a reworded text", hostFailure("Nothing to paste here", "no-content"), true],
    ["the text without its kind", new Error(NO_TEXT), false],
    ["a plain string", NO_TEXT, false],
    ["another kind", hostFailure(NO_TEXT, "unconvertible"), false],
    ["no kind", new Error("clipboard is busy with another operation"), false],
  ])("text miss: %s", (_case, error, miss) => {
    expect(isExpectedTextReadMiss(error)).toBe(miss);
  });
});

describe("images", () => {
  it.each<[number, number, number, number]>([
    [300, 600, 75, 150],
    [40, 20, 300, 150],
    [8000, 1, 1200, 1],
    [8000, 100, 1200, 15],
    [1, 8000, 1, 150],
  ])("a %ix%i image gets a %ix%i thumbnail", (w, h, tw, th) => {
    expect(thumbnailDimensions(w, h)).toEqual({ width: tw, height: th });
  });

  // A canvas whose own encode is recognisable, counting how often it encodes.
  function fakeCanvases(): { createCanvas: CanvasFactory; encodes: { width: number }[] } {
    const encodes: { width: number }[] = [];
    const createCanvas = () => {
      const canvas = {
        width: 0,
        height: 0,
        getContext: () => ({ putImageData() {}, drawImage() {}, clearRect() {}, imageSmoothingQuality: "low" }),
        toBlob(done: (blob: Blob | null) => void) {
          encodes.push({ width: canvas.width });
          done(new Blob([`canvas ${canvas.width}`], { type: "image/png" }));
        },
      };
      return canvas as unknown as HTMLCanvasElement;
    };
    return { createCanvas, encodes };
  }
  const dataUrlOf = (text: string | Uint8Array) => `data:image/png;base64,${Buffer.from(text).toString("base64")}`;

  it.each<[string, () => Promise<Uint8Array | null>, string, number]>([
    ["the host's PNG as it is", async () => PNG_FILE, dataUrlOf(PNG_FILE), 1],
    ["the page's encode when the host's fails", async () => Promise.reject(new Error("encode failed")), dataUrlOf("canvas 300"), 2],
    ["the page's encode when the host has none", async () => null, dataUrlOf("canvas 300"), 2],
    ["the page's encode when the host's bytes are no PNG", async () => Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8, 9), dataUrlOf("canvas 300"), 2],
  ])("the full-size image is %s", async (_name, png, original, encodes) => {
    const canvases = fakeCanvases();
    const width = 300;
    const height = 150;
    const processed = await processClipboardImage(new Uint8Array(width * height * 4), width, height, {
      png: png(),
      createCanvas: canvases.createCanvas,
    });
    expect(processed?.originalDataUrl).toBe(original);
    expect(processed?.originalSize).toBe(original.length);
    expect(processed?.thumbnailDataUrl).toBe(dataUrlOf("canvas 300"));
    expect(canvases.encodes).toHaveLength(encodes);
  });

  it("the host's PNG makes the same data URL through the engine's base64 as through a FileReader", async () => {
    const png = Uint8Array.from([...PNG_FILE, 0xff, 0xfe, 0, 7]);
    const toBase64 = vi.fn(function (this: Uint8Array) {
      return Buffer.from(this).toString("base64");
    });
    const viaReader = await processHostImage(png, dataUrlOf("thumb"), 3, 2);
    const viaEngine = await processHostImage(Object.assign(Uint8Array.from(png), { toBase64 }), dataUrlOf("thumb"), 3, 2);
    expect(toBase64).toHaveBeenCalledOnce();
    expect(viaReader?.originalDataUrl).toBe(dataUrlOf(png));
    expect(viaEngine).toEqual(viaReader);
  });

  const rgbaOf = (...pixels: number[][]) => Uint8Array.from(pixels.flat());
  it.each<[string, Uint8Array, number, number, number[]]>([
    [
      "a uniform block keeps its colour",
      rgbaOf([10, 20, 30, 255], [10, 20, 30, 255], [10, 20, 30, 255], [10, 20, 30, 255]),
      2,
      2,
      [10, 20, 30, 255],
    ],
    ["four pixels average", rgbaOf([0, 0, 0, 255], [100, 0, 0, 255], [0, 200, 0, 255], [0, 0, 40, 255]), 2, 2, [25, 50, 10, 255]],
    // A transparent neighbour halves the alpha, not the colour.
    ["alpha weights the colours", rgbaOf([200, 0, 0, 255], [0, 0, 0, 0]), 2, 1, [200, 0, 0, 128]],
    ["all transparent stays transparent", rgbaOf([9, 9, 9, 0], [9, 9, 9, 0]), 2, 1, [0, 0, 0, 0]],
  ])("downscaling to one pixel: %s", (_name, rgba, width, height, expected) => {
    expect(Array.from(downscaleRgba(rgba, width, height, 1, 1))).toEqual(expected);
  });

  it("a strip downscales block by block, left half and right half apart", () => {
    const rgba = rgbaOf(...Array.from({ length: 8 }, (_, x) => (x < 4 ? [255, 0, 0, 255] : [0, 0, 255, 255])));
    expect(Array.from(downscaleRgba(rgba, 8, 1, 2, 1))).toEqual([255, 0, 0, 255, 0, 0, 255, 255]);
  });

  it("pixels are released at once where the engine can transfer a buffer, and left alone otherwise", () => {
    const bytes = new Uint8Array(16);
    const transfer = vi.fn(() => new ArrayBuffer(0));
    Object.defineProperty(bytes.buffer, "transfer", { value: transfer });
    releasePixels(bytes);
    expect(transfer).toHaveBeenCalledWith(0);
    expect(() => releasePixels(new Uint8Array(4))).not.toThrow();
  });

  it("a large image with the host's PNG makes no full-size canvas", async () => {
    const made: { width: number; height: number; drew: boolean }[] = [];
    const createCanvas = () => {
      const record = { width: 0, height: 0, drew: false };
      made.push(record);
      const canvas = {
        get width() {
          return record.width;
        },
        set width(v: number) {
          record.width = v;
        },
        get height() {
          return record.height;
        },
        set height(v: number) {
          record.height = v;
        },
        getContext: () => ({
          putImageData() {},
          drawImage() {
            record.drew = true;
          },
          clearRect() {},
        }),
        toBlob(done: (blob: Blob | null) => void) {
          done(new Blob(["thumb"], { type: "image/png" }));
        },
      };
      return canvas as unknown as HTMLCanvasElement;
    };
    const processed = await processClipboardImage(new Uint8Array(600 * 300 * 4), 600, 300, {
      png: Promise.resolve(PNG_FILE),
      createCanvas,
    });
    expect(processed?.originalDataUrl).toBe(dataUrlOf(PNG_FILE));
    expect(made).toHaveLength(1);
    expect(made[0]?.drew).toBe(false);
  });

  it("decodes data URLs and names what is wrong with a bad one", () => {
    expect(Array.from(decodeDataUrl("data:image/png;base64,iVBORw=="))).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect(() => extractBase64("data:text/plain;base64,aGk=")).toThrow("Invalid image data URL format");
    expect(() => decodeDataUrl("data:image/png;base64,")).toThrow("Base64 data missing from image URL");
  });
});
