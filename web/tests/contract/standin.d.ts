// The stand-in is plain JavaScript; these are the parts the contract tests use.
declare module "*/standins/backend/src/server.mjs" {
  export function startBackend(options?: { port?: number }): Promise<{
    url: string;
    anonKey: string;
    certPath: string;
    controlUrl: string;
    controlToken: string;
    stop(): Promise<void>;
  }>;
}

declare module "*/standins/backend/src/control-client.mjs" {
  export interface StandinUser {
    id: string;
    email: string;
  }
  export interface StandinRow {
    id: string;
    type: string;
    content: string;
  }
  export function controlClient(state: { controlUrl: string; controlToken: string }): {
    createUser(body: { email: string; provider?: string }): Promise<StandinUser>;
    pickOAuthUser(body: { userId?: string; email?: string }): Promise<unknown>;
    mintOtpHash(body: { userId?: string; email?: string; type: string }): Promise<{ token_hash: string }>;
    requests(): Promise<{ method: string; path: string; status?: number }[]>;
    clearRequests(): Promise<unknown>;
    writeRows(body: { userId: string; deviceId?: string; rows: StandinRow[] }): Promise<unknown[]>;
    deleteRows(body: { userId: string; ids: string[] }): Promise<string[]>;
    readRows(body: { userId?: string; table?: string }): Promise<unknown[]>;
    injectFault(body: Record<string, unknown>): Promise<unknown>;
    clearFaults(): Promise<unknown>;
    configureRealtime(body: Record<string, unknown>): Promise<unknown>;
    closeRealtimeSockets(body?: Record<string, unknown>): Promise<unknown>;
    realtimeChannels(): Promise<unknown[]>;
    reset(): Promise<unknown>;
  };
}
