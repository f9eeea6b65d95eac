// Real error-report client against a loopback ingest: nothing the redaction
// rules filter may leave the page.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it, vi } from "vitest";

const env = vi.hoisted(() => ({ values: {} as Record<string, string> }));
vi.mock("../../../shell/environment/build-env", () => ({
  buildSetting: (key: string) => (env.values[key]?.trim() ? env.values[key] : undefined),
  getBuildEnv: () => env.values,
}));

// The client looks up a pristine fetch through a detached frame, which the
// test DOM closes; hand its transport the page's own fetch instead.
vi.mock("@sentry/browser", async (importOriginal) => {
  const real = await importOriginal<typeof import("@sentry/browser")>();
  return {
    ...real,
    init: (options: import("@sentry/browser").BrowserOptions) =>
      real.init({ ...options, transport: (t) => real.makeFetchTransport(t, globalThis.fetch.bind(globalThis)) }),
  };
});

import * as Sentry from "@sentry/browser";
import { captureError } from "../../../shell/diagnostics/error-reporting";
import { logger } from "../../../shell/diagnostics/logger";

const envelopes: string[] = [];
let server: Server;

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      if (req.method === "POST" && /^\/api\/\d+\/envelope\//.test(req.url ?? "")) envelopes.push(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  env.values = { BUILD_SENTRY_DSN: `http://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/7`, BUILD_SENTRY_ENVIRONMENT: "test" };
});

afterAll(async () => {
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

it("sends the report without clipboard text or tokens", async () => {
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  logger.info("[CLIPBOARD] Clipboard holds hunter2-secret");
  logger.info("[SYNC] Session refreshed", { url: "https://b.example/?access_token=tok-123" });
  logger.info("[SYNC] Pull finished");
  captureError(new Error("Paste of clipboard text hunter2-secret failed with Bearer tok-456"));
  await Sentry.flush(5000);

  const report = envelopes.find((body) => body.includes('"exception"'));
  expect(report).toBeDefined();
  expect(report).toContain("quillory-client@0.4.2");
  expect(report).toContain("[Filtered]");
  expect(report).toContain("[SYNC] Pull finished");
  for (const secret of ["hunter2-secret", "tok-123", "tok-456"]) {
    expect(envelopes.join("\n")).not.toContain(secret);
  }
});
