import { buildSetting } from "./build-env";

// Used when the build names no website.
export const DEFAULT_WEBSITE_URL = "https://quillory.app/";

export interface AppConfig {
  readonly websiteUrl: string;
  readonly supabase: { readonly url: string | undefined; readonly anonKey: string | undefined };
}

export function createAppConfig(): AppConfig {
  return Object.freeze({
    websiteUrl: buildSetting("BUILD_WEBSITE_URL") ?? DEFAULT_WEBSITE_URL,
    supabase: Object.freeze({
      url: buildSetting("BUILD_SUPABASE_URL"),
      // An empty publishable key falls back too, or sign-in would get no key at all.
      anonKey: buildSetting("BUILD_SUPABASE_PUBLISHABLE_KEY") ?? buildSetting("BUILD_SUPABASE_ANON_KEY"),
    }),
  });
}

export const appConfig: AppConfig = createAppConfig();

function stripOneTrailingSlash(url: string): string {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

export function getWebsiteBaseUrl(config: AppConfig = appConfig): string {
  return stripOneTrailingSlash(config.websiteUrl);
}
