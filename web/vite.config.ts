import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Build settings the page reads. Only these reach the bundle: the shared
// settings file also carries host-only values that must not ship in the page.
const PAGE_BUILD_KEYS = [
  "BUILD_SENTRY_DSN",
  "BUILD_SENTRY_ENVIRONMENT",
  "BUILD_SENTRY_TRACES_SAMPLE_RATE",
  "BUILD_SENTRY_STARTUP_WATCHDOG_MS",
  "BUILD_WEBSITE_URL",
  "BUILD_SUPABASE_URL",
  "BUILD_SUPABASE_PUBLISHABLE_KEY",
  "BUILD_SUPABASE_ANON_KEY",
  "BUILD_AUTOMATIC_UPDATES_ENABLED",
  "BUILD_COMPLETION_TIMEOUT_MS",
] as const;

const SETTINGS_FILE = resolve(__dirname, "..", "build-settings.env");

// KEY=VALUE lines, no quoting: the value is everything after the first "=".
function parseSettingsFile(path: string): Record<string, string> {
  const settings: Record<string, string> = {};
  if (!existsSync(path)) return settings;
  for (const line of readFileSync(path, "utf8").split(/\r?\n/)) {
    if (line.trim() === "" || line.trimStart().startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq > 0) settings[line.slice(0, eq).trim()] = line.slice(eq + 1);
  }
  return settings;
}

function readPageBuildSettings(): Record<string, string> {
  const overlay = process.env.QUILLORY_BUILD_SETTINGS;
  const fromFiles = {
    ...parseSettingsFile(SETTINGS_FILE),
    ...(overlay !== undefined && overlay !== "" ? parseSettingsFile(resolve(overlay)) : {}),
  };
  const settings: Record<string, string> = {};
  for (const key of PAGE_BUILD_KEYS) {
    // The environment wins so a test build can point the page at local stand-ins.
    const value = process.env[key] ?? fromFiles[key];
    if (value !== undefined) settings[key] = value;
  }
  return settings;
}

export default defineConfig(({ mode }) => ({
  root: __dirname,
  base: "/",
  define: {
    __QUILLORY_BUILD_SETTINGS__: JSON.stringify(mode === "test" ? {} : readPageBuildSettings()),
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
    // They need the backend stand-in: vitest.contract.config.ts starts it.
    exclude: ["tests/contract/**", "node_modules/**"],
    restoreMocks: true,
    // Cold dynamic imports of the whole page take seconds on a loaded 2-core runner.
    testTimeout: 30000,
  },
}));
