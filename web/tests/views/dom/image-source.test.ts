import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setImageSource } from "../../../views/dom/image-source";

const LONG = 64 * 1024;
const bytes = Uint8Array.from({ length: (LONG * 3) / 4 }, (_, i) => (i * 31) % 256);
const base64 = Buffer.from(bytes).toString("base64");

describe("image sources", () => {
  const made: Blob[] = [];
  const revoked: string[] = [];
  beforeEach(() => {
    made.length = 0;
    revoked.length = 0;
    // The engine's decoder; Node 20 has none of its own.
    Object.defineProperty(Uint8Array, "fromBase64", {
      configurable: true,
      value: (text: string) => {
        if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new SyntaxError("not base64");
        return new Uint8Array(Buffer.from(text, "base64"));
      },
    });
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      made.push(blob as Blob);
      return `blob:quillory/${made.length}`;
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void revoked.push(url));
  });
  afterEach(() => {
    vi.restoreAllMocks();
    delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
  });

  it("hands a long base64 data URL over as its bytes, and gives the URL back once loaded", async () => {
    const image = document.createElement("img");
    setImageSource(image, `data:image/png;base64,${base64}`);
    expect(image.getAttribute("src")).toBe("blob:quillory/1");
    expect(made[0]!.type).toBe("image/png");
    expect(new Uint8Array(await made[0]!.arrayBuffer())).toEqual(bytes);
    expect(revoked).toEqual([]);
    image.dispatchEvent(new Event("load"));
    image.dispatchEvent(new Event("error"));
    expect(revoked).toEqual(["blob:quillory/1"]);
  });

  it.each([
    ["a short data URL", "data:image/png;base64,AAAA"],
    ["a long data URL that is not plain base64", `data:image/png;base64,${base64.slice(0, -8)}%2B%2B${base64.slice(-2)}`],
    ["a long data URL not in base64", `data:image/svg+xml,${"<g/>".repeat(LONG / 4)}`],
    ["a long URL of another kind", `https://example.invalid/${"a".repeat(LONG)}`],
  ])("sets %s as it is", (_name, source) => {
    const image = document.createElement("img");
    setImageSource(image, source);
    expect(image.getAttribute("src")).toBe(source);
    expect(made).toEqual([]);
  });

  it("sets a long data URL as it is where the engine has no base64 decoder", () => {
    delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
    const image = document.createElement("img");
    const source = `data:image/png;base64,${base64}`;
    setImageSource(image, source);
    expect(image.getAttribute("src")).toBe(source);
  });
});
