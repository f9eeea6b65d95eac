// Values fixed when the page is built (see vite.config.ts).
declare const __QUILLORY_BUILD_SETTINGS__: Record<string, string> | undefined;

interface BuildEnv {
  readonly BUILD_SENTRY_DSN?: string;
  readonly BUILD_SENTRY_ENVIRONMENT?: string;
  readonly BUILD_SENTRY_TRACES_SAMPLE_RATE?: string;
  readonly BUILD_SENTRY_STARTUP_WATCHDOG_MS?: string;
  readonly BUILD_WEBSITE_URL?: string;
  readonly BUILD_SUPABASE_URL?: string;
  readonly BUILD_SUPABASE_PUBLISHABLE_KEY?: string;
  readonly BUILD_SUPABASE_ANON_KEY?: string;
  readonly BUILD_AUTOMATIC_UPDATES_ENABLED?: string;
  readonly BUILD_COMPLETION_TIMEOUT_MS?: string;
  readonly DEV: boolean;
  readonly [key: string]: string | boolean | undefined;
}

export const buildEnv: BuildEnv = Object.freeze({
  ...(typeof __QUILLORY_BUILD_SETTINGS__ === "object" && __QUILLORY_BUILD_SETTINGS__ !== null ? __QUILLORY_BUILD_SETTINGS__ : {}),
  DEV: import.meta.env.DEV === true,
});

export function getBuildEnv(): BuildEnv {
  return buildEnv;
}

/** A setting's text, or undefined when the build left it empty or absent. */
export function buildSetting(key: Exclude<keyof BuildEnv, "DEV">): string | undefined {
  const value = getBuildEnv()[key];
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}
