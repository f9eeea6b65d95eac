#!/usr/bin/env node
// Local stand-in for the hosted completion service: POST /api/completion/
// with a bearer token, deterministic answers, and switches that force every
// outcome the page's client tells apart. Plain node:http, no packages.
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";

export const COMPLETION_PATH = "/api/completion/";
export const CONTROL_PREFIX = "/__standin/";
export const MAX_BODY_BYTES = 16 * 1024 * 1024;
export const ALLOWED_HEADERS = "authorization, content-type";

export const PAYLOAD_MESSAGES = Object.freeze({
  missing: "Missing clipboard payload",
  insufficient: "The clipboard payload is insufficient to generate a response.",
});

/** Width and height from a JPEG's start-of-frame segment, or null. */
export function jpegSize(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let offset = 2;
  while (offset + 9 < bytes.length) {
    if (bytes[offset] !== 0xff) return null;
    const marker = bytes[offset + 1];
    if (marker === 0xff) {
      offset += 1;
      continue;
    }
    const length = bytes.readUInt16BE(offset + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) return { width: bytes.readUInt16BE(offset + 7), height: bytes.readUInt16BE(offset + 5) };
    offset += 2 + length;
  }
  return null;
}

/** The answer for a request body: fixed, so tests can predict it. */
export function answerFor(request) {
  if (request.imageData !== undefined) {
    const size = jpegSize(Buffer.from(String(request.imageData.base64 ?? ""), "base64"));
    return size === null ? "OCR unreadable" : `OCR ${size.width}x${size.height}`;
  }
  return `${String(request.clipboardText ?? "").toUpperCase()} [${request.language ?? "en"}:${String(request.prompt ?? "").length}]`;
}

/**
 * What the next completion requests get. Fields:
 * form: "data" | "text" | "string" | "results" | "whitespace" (success body);
 * status: HTTP status (with error, or alone for 401/500/504);
 * error: an `error` text in a JSON body (with status 200 a 2xx error);
 * nonJson: answer `status` with an HTML body;
 * delayHeadersMs: wait before sending headers;
 * stallBody: send headers and part of a body, then nothing.
 */
export const DEFAULT_OUTCOME = Object.freeze({ form: "data", status: 200 });

function corsHeaders(req) {
  const origin = req.headers.origin;
  return {
    "Access-Control-Allow-Origin": typeof origin === "string" && origin !== "" ? origin : "*",
    Vary: "Origin",
  };
}

function bearerToken(req) {
  const header = req.headers.authorization;
  if (typeof header !== "string") return null;
  const match = /^Bearer (\S+)$/.exec(header);
  return match === null ? null : match[1];
}

/**
 * options.tokens: accepted tokens; options.verifyToken(token) -> boolean (or a
 * promise); options.verifyUrl: a URL that answers 2xx to a GET with the same
 * Authorization header when the session is valid (the backend stand-in's
 * /auth/v1/user), sent with `apikey: options.verifyApiKey` when given.
 */
export function createCompletionStandin(options = {}) {
  const tokens = new Set(options.tokens ?? []);
  let verifyToken = options.verifyToken ?? null;
  const verifyUrl = options.verifyUrl ?? null;
  const verifyApiKey = options.verifyApiKey ?? null;
  let outcome = { ...DEFAULT_OUTCOME, ...(options.outcome ?? {}) };
  const requests = [];
  const stalled = new Set();

  const isAccepted = async (token) => {
    if (token === null) return false;
    if (tokens.has(token)) return true;
    if (verifyToken !== null && (await verifyToken(token)) === true) return true;
    if (verifyUrl !== null) {
      try {
        const headers = { Authorization: `Bearer ${token}` };
        if (verifyApiKey !== null) headers.apikey = verifyApiKey;
        const response = await fetch(verifyUrl, { headers });
        return response.ok;
      } catch {
        return false;
      }
    }
    return false;
  };

  const send = (req, res, status, body, contentType = "application/json") => {
    res.writeHead(status, { ...corsHeaders(req), "Content-Type": contentType, "Cache-Control": "no-store" });
    res.end(body);
  };
  const sendJson = (req, res, status, value) => send(req, res, status, JSON.stringify(value));

  const readBody = (req) =>
    new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on("data", (chunk) => {
        size += chunk.length;
        if (size > MAX_BODY_BYTES) {
          reject(Object.assign(new Error("body too large"), { tooLarge: true }));
          req.destroy();
          return;
        }
        chunks.push(chunk);
      });
      req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
      req.on("error", reject);
    });

  const waitOrClose = (req, ms) =>
    new Promise((resolve) => {
      const timer = setTimeout(() => resolve(true), ms);
      req.socket.once("close", () => {
        clearTimeout(timer);
        resolve(false);
      });
    });

  async function handleCompletion(req, res) {
    let raw;
    try {
      raw = await readBody(req);
    } catch (error) {
      if (error.tooLarge) sendJson(req, res, 413, { error: "Payload too large" });
      return;
    }
    const token = bearerToken(req);
    const authorized = await isAccepted(token);
    requests.push({
      method: req.method,
      path: req.url,
      authorization: req.headers.authorization ?? null,
      contentType: req.headers["content-type"] ?? null,
      authorized,
      body: raw,
    });
    if (!authorized) return sendJson(req, res, 401, { error: "Unauthorized" });

    const current = outcome;
    if (current.delayHeadersMs > 0 && !(await waitOrClose(req, current.delayHeadersMs))) return;
    if (current.stallBody === true) {
      res.writeHead(current.status ?? 200, { ...corsHeaders(req), "Content-Type": "application/json" });
      res.write('{"data":"partial');
      stalled.add(res);
      res.once("close", () => stalled.delete(res));
      return;
    }
    if (current.nonJson === true) return send(req, res, current.status ?? 500, "<html><body>Bad gateway</body></html>", "text/html");
    if (current.error !== undefined) return sendJson(req, res, current.status ?? 200, { error: current.error });
    if ((current.status ?? 200) !== 200) return sendJson(req, res, current.status, { error: `Status ${current.status}` });

    let request;
    try {
      request = JSON.parse(raw);
    } catch {
      return sendJson(req, res, 400, { error: "Invalid JSON" });
    }
    const answer = answerFor(request);
    switch (current.form) {
      case "string":
        return sendJson(req, res, 200, answer);
      case "text":
        return sendJson(req, res, 200, { text: answer });
      case "results":
        return sendJson(req, res, 200, { results: [{ text: answer }, { text: "" }, { text: "(end)" }] });
      case "whitespace":
        return sendJson(req, res, 200, { data: " \n\t " });
      default:
        return sendJson(req, res, 200, { data: answer });
    }
  }

  async function handleControl(req, res, path) {
    if (path === "outcome" && req.method === "POST") {
      outcome = { ...DEFAULT_OUTCOME, ...JSON.parse((await readBody(req)) || "{}") };
      return sendJson(req, res, 200, outcome);
    }
    if (path === "requests" && req.method === "GET") return sendJson(req, res, 200, requests);
    if (path === "reset" && req.method === "POST") {
      outcome = { ...DEFAULT_OUTCOME };
      requests.length = 0;
      return sendJson(req, res, 200, {});
    }
    if (path === "tokens" && req.method === "POST") {
      for (const token of JSON.parse((await readBody(req)) || "[]")) tokens.add(String(token));
      return sendJson(req, res, 200, [...tokens]);
    }
    return sendJson(req, res, 404, { error: "Not found" });
  }

  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://standin").pathname;
    const fail = (error) => {
      if (!res.headersSent) sendJson(req, res, 500, { error: String(error?.message ?? error) });
    };
    if (path.startsWith(CONTROL_PREFIX)) return void handleControl(req, res, path.slice(CONTROL_PREFIX.length)).catch(fail);
    if (path !== COMPLETION_PATH) return sendJson(req, res, 404, { error: "Not found" });
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        ...corsHeaders(req),
        "Access-Control-Allow-Methods": "POST, OPTIONS",
        "Access-Control-Allow-Headers": ALLOWED_HEADERS,
        "Access-Control-Max-Age": "600",
      });
      return void res.end();
    }
    if (req.method !== "POST") return sendJson(req, res, 405, { error: "Method not allowed" });
    return void handleCompletion(req, res).catch(fail);
  });

  return {
    server,
    requests,
    setOutcome(next) {
      outcome = { ...DEFAULT_OUTCOME, ...next };
    },
    reset() {
      outcome = { ...DEFAULT_OUTCOME };
      requests.length = 0;
    },
    acceptToken(token) {
      tokens.add(token);
    },
    setVerifyToken(verify) {
      verifyToken = verify;
    },
    listen(port = 0, host = "127.0.0.1") {
      return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, host, () => {
          const address = server.address();
          resolve(`http://${host}:${address.port}`);
        });
      });
    },
    close() {
      for (const res of stalled) res.destroy();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

function parseArgs(argv) {
  const args = { port: 3000, host: "127.0.0.1", tokens: [], verifyUrl: null, verifyApiKey: null };
  for (let i = 0; i < argv.length; i += 1) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (flag === "--port") args.port = Number(value);
    else if (flag === "--host") args.host = value;
    else if (flag === "--token") args.tokens.push(value);
    else if (flag === "--verify-url") args.verifyUrl = value;
    else if (flag === "--verify-apikey") args.verifyApiKey = value;
    else continue;
    i += 1;
  }
  return args;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const args = parseArgs(process.argv.slice(2));
  const standin = createCompletionStandin({
    tokens: args.tokens,
    verifyUrl: args.verifyUrl,
    verifyApiKey: args.verifyApiKey,
  });
  const url = await standin.listen(args.port, args.host);
  console.log(`completion stand-in listening on ${url}${COMPLETION_PATH}`);
  const stop = () => void standin.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
