// Which URLs the page may hand to the system browser. The host's opener has
// its own scope; this check does not rely on it, nor it on this one.
import { appConfig, DEFAULT_WEBSITE_URL } from "../environment/app-config";

const SIGN_IN_AUTHORIZE_PATH = "/auth/v1/authorize";

function websiteHost(): string {
  try {
    return new URL(appConfig.websiteUrl).hostname.toLowerCase();
  } catch {
    return new URL(DEFAULT_WEBSITE_URL).hostname;
  }
}

function trustedHostsFor(host: string): readonly string[] {
  const bare = host.startsWith("www.") ? host.slice(4) : host;
  return Object.freeze([bare, `www.${bare}`]);
}

const TRUSTED_HTTPS_HOSTS: readonly string[] = trustedHostsFor(websiteHost());

type UrlVerdict = { ok: true } | { ok: false; message: string };

const refuse = (message: string): UrlVerdict => ({ ok: false, message });

/** The backend's host, null when none is configured, or a refusal. */
function validateSyncBackendUrl(backendUrl: string | undefined): { ok: true; host: string | null } | { ok: false; message: string } {
  if (backendUrl === undefined || backendUrl.trim() === "") return { ok: true, host: null };
  let parsed: URL;
  try {
    parsed = new URL(backendUrl);
  } catch {
    return { ok: false, message: "Configured Supabase URL is invalid." };
  }
  if (parsed.protocol !== "https:") return { ok: false, message: `Configured Supabase URL must use https: ${parsed.protocol}` };
  if (parsed.username !== "" || parsed.password !== "" || parsed.port !== "") {
    return { ok: false, message: "Configured Supabase URL must not include credentials or a non-default port." };
  }
  return { ok: true, host: parsed.hostname.toLowerCase() };
}

export function validateExternalUrl(
  url: string,
  backendUrl: string | undefined,
  trustedHosts: readonly string[] = TRUSTED_HTTPS_HOSTS,
): UrlVerdict {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return refuse("Blocked invalid external URL.");
  }
  if (parsed.username !== "" || parsed.password !== "") return refuse("Blocked external URL with credentials.");
  if (parsed.protocol !== "https:") return refuse(`Blocked external URL with disallowed protocol: ${parsed.protocol}`);
  if (parsed.port !== "") return refuse(`Blocked external URL with non-default port: ${parsed.port}`);
  const host = parsed.hostname.toLowerCase();
  if (trustedHosts.includes(host)) return { ok: true };
  const backend = validateSyncBackendUrl(backendUrl);
  if (!backend.ok) return refuse(backend.message);
  if (backend.host !== null && host === backend.host && parsed.pathname === SIGN_IN_AUTHORIZE_PATH) return { ok: true };
  return refuse(`Blocked external URL with disallowed host: ${host}`);
}
