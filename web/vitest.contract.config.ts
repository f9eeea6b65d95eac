import { defineConfig } from "vitest/config";

// The account service against the backend stand-in with the real client. The
// stand-in starts once; its certificate is trusted by the forked test workers.
export default defineConfig({
  root: __dirname,
  test: {
    environment: "node",
    include: ["tests/contract/**/*.test.ts"],
    globalSetup: ["tests/contract/backend-setup.ts"],
    pool: "forks",
    // Node 20 has a WebSocket only behind this flag; the page's client needs one.
    poolOptions: { forks: { execArgv: ["--experimental-websocket"] } },
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 120000,
  },
});
