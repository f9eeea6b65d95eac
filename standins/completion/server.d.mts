import type { Server } from "node:http";

export declare const COMPLETION_PATH: string;
export declare const MAX_BODY_BYTES: number;
export declare const ALLOWED_HEADERS: string;
export declare const PAYLOAD_MESSAGES: Readonly<{ missing: string; insufficient: string }>;

export interface StandinOutcome {
  form?: "data" | "text" | "string" | "results" | "whitespace";
  status?: number;
  error?: string;
  nonJson?: boolean;
  delayHeadersMs?: number;
  stallBody?: boolean;
}

export interface RecordedRequest {
  method: string;
  path: string;
  authorization: string | null;
  contentType: string | null;
  authorized: boolean;
  body: string;
}

export interface CompletionStandin {
  server: Server;
  requests: RecordedRequest[];
  setOutcome(outcome: StandinOutcome): void;
  reset(): void;
  acceptToken(token: string): void;
  setVerifyToken(verify: ((token: string) => boolean | Promise<boolean>) | null): void;
  listen(port?: number, host?: string): Promise<string>;
  close(): Promise<void>;
}

export declare function jpegSize(bytes: Uint8Array): { width: number; height: number } | null;
export declare function answerFor(request: { prompt?: string; clipboardText?: string; language?: string; imageData?: { base64: string } }): string;
export declare function createCompletionStandin(options?: {
  tokens?: string[];
  verifyToken?: (token: string) => boolean | Promise<boolean>;
  verifyUrl?: string;
  verifyApiKey?: string;
  outcome?: StandinOutcome;
}): CompletionStandin;
