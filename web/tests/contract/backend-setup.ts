import type { TestProject } from "vitest/node";
import { startBackend } from "../../../standins/backend/src/server.mjs";

interface BackendInfo {
  url: string;
  anonKey: string;
  controlUrl: string;
  controlToken: string;
}

declare module "vitest" {
  export interface ProvidedContext {
    backend: BackendInfo;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const backend = await startBackend({ port: 0 });
  // Read by each worker process at its start: they are forked after this.
  process.env.NODE_EXTRA_CA_CERTS = backend.certPath;
  project.provide("backend", {
    url: backend.url,
    anonKey: backend.anonKey,
    controlUrl: backend.controlUrl,
    controlToken: backend.controlToken,
  });
  return () => backend.stop();
}
