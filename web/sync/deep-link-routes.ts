// Which kind of link a "quillory:" link is, by its host and path, and what of
// a link may be logged: the routes as they are, anything else by its length.
import { logger } from "../shell/diagnostics/logger";
import { signInWithEmailOtpLink } from "./email-otp-link";
import { HANDLED, NEUTRAL, REFUSED, type DeepLinkResult, type LinkRun } from "./deep-link-run";
import { signInWithFragmentTokens } from "./fragment-token-link";
import { signInWithOAuthCode } from "./oauth-code-link";

const DEEP_LINK_SCHEME = "quillory:";
const DEEP_LINK_ROUTE_HOST = "auth";

interface DeepLinkLogForm {
  scheme: string;
  host: string;
  path: string;
  hasToken: boolean;
  hasRefreshToken: boolean;
}

type LinkRoute = (url: URL, run: LinkRun) => Promise<DeepLinkResult>;

const isDirectJwtAuthAllowed = (): boolean => false;

function refuseJwtLink(_url: URL, run: LinkRun): Promise<DeepLinkResult> {
  if (!isDirectJwtAuthAllowed()) logger.warn("[DEEP_LINK] Direct JWT login blocked outside development");
  return run.fail("MALFORMED_PAYLOAD");
}

async function signInWithOAuthCallback(url: URL, run: LinkRun): Promise<DeepLinkResult> {
  logger.info("[DEEP_LINK] Handling OAuth callback");
  if (!run.isCurrent()) return NEUTRAL;
  const client = run.getClient();
  if (client === null) return run.configFailure();
  const code = url.searchParams.get("code");
  return code ? signInWithOAuthCode(code, client, run) : signInWithFragmentTokens(url, client, run);
}

// Host and path together, without a trailing "/".
const ROUTES: ReadonlyMap<string, LinkRoute> = new Map([
  ["auth/jwt", refuseJwtLink],
  ["auth/otp", signInWithEmailOtpLink],
  ["auth/callback", signInWithOAuthCallback],
]);

const routeOf = (host: string, pathname: string): string => {
  const path = `${host}${pathname}`;
  return path.endsWith("/") ? path.slice(0, -1) : path;
};

/** A route path as it is; anything else may carry data, so only its length. */
function loggableDeepLinkPath(path: string): string {
  return ROUTES.has(path) || path === "" ? path : `[${path.length} characters]`;
}

export function toDeepLinkLogForm(url: string): DeepLinkLogForm {
  try {
    const parsed = new URL(url);
    const knownScheme = parsed.protocol.toLowerCase() === DEEP_LINK_SCHEME;
    const knownHost = parsed.host === "" || parsed.host === DEEP_LINK_ROUTE_HOST;
    const knownPath =
      parsed.pathname === "" || parsed.pathname === "/" || (knownScheme && knownHost && ROUTES.has(routeOf(parsed.host, parsed.pathname)));
    return {
      scheme: knownScheme ? parsed.protocol : "[scheme]",
      host: knownHost ? parsed.host : "[host]",
      path: knownPath ? parsed.pathname : `[${parsed.pathname.length} characters]`,
      hasToken: parsed.searchParams.has("token"),
      hasRefreshToken: parsed.searchParams.has("refreshToken"),
    };
  } catch {
    return { scheme: "invalid", host: "invalid", path: "invalid", hasToken: false, hasRefreshToken: false };
  }
}

/** Hands a link to its kind; a link of the scheme on no route is not ours to sign in with, and is done. */
export async function routeDeepLink(url: string, run: LinkRun): Promise<DeepLinkResult> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    logger.warn("[DEEP_LINK] Invalid deep link URL:", toDeepLinkLogForm(url));
    return REFUSED;
  }
  if (parsed.protocol.toLowerCase() !== DEEP_LINK_SCHEME) {
    logger.warn("[DEEP_LINK] Invalid deep link scheme:", toDeepLinkLogForm(url));
    return REFUSED;
  }
  const path = routeOf(parsed.host, parsed.pathname);
  logger.info(`[DEEP_LINK] Deep link path: ${loggableDeepLinkPath(path)}`);
  const route = ROUTES.get(path);
  if (route !== undefined) return route(parsed, run);
  logger.info(`[DEEP_LINK] Ignoring non-auth deep link path: ${loggableDeepLinkPath(path)}`);
  return HANDLED;
}
