// Sign-in link tokens: validation, error texts and their translation keys.

export const OAUTH_REDIRECT_URL = "quillory://auth/callback";

export type AuthLinkErrorType = "MISSING_BOTH_TOKENS" | "MISSING_ACCESS_TOKEN" | "MISSING_REFRESH_TOKEN" | "MALFORMED_PAYLOAD";

const AUTH_LINK_ERROR_MESSAGES: Readonly<Record<AuthLinkErrorType, string>> = Object.freeze({
  MISSING_BOTH_TOKENS: "Authentication failed: both access token and refresh token are missing",
  MISSING_ACCESS_TOKEN: "Authentication failed: access token is missing",
  MISSING_REFRESH_TOKEN: "Authentication failed: refresh token is missing",
  MALFORMED_PAYLOAD: "Authentication failed: invalid URL format",
});

type AuthLinkTokens =
  | { success: true; data: { accessToken: string; refreshToken: string } }
  | { success: false; error: { type: AuthLinkErrorType; message: string } };

const isPresent = (token: unknown): token is string => typeof token === "string" && token.trim() !== "";

function failure(type: AuthLinkErrorType): AuthLinkTokens {
  return { success: false, error: { type, message: AUTH_LINK_ERROR_MESSAGES[type] } };
}

export function validateAuthTokens(accessToken: unknown, refreshToken: unknown): AuthLinkTokens {
  const hasAccess = isPresent(accessToken);
  const hasRefresh = isPresent(refreshToken);
  if (!hasAccess && !hasRefresh) return failure("MISSING_BOTH_TOKENS");
  if (!hasAccess) return failure("MISSING_ACCESS_TOKEN");
  if (!hasRefresh) return failure("MISSING_REFRESH_TOKEN");
  return { success: true, data: { accessToken, refreshToken } };
}

export function extractAndValidateTokensFromUrl(url: string): AuthLinkTokens {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return failure("MALFORMED_PAYLOAD");
  }
  return validateAuthTokens(parsed.searchParams.get("token"), parsed.searchParams.get("refreshToken"));
}

export function getAuthErrorMessageKey(type: string): string {
  switch (type) {
    case "MISSING_BOTH_TOKENS":
    case "MISSING_ACCESS_TOKEN":
    case "MISSING_REFRESH_TOKEN":
      return "errors.authMissingTokens";
    case "MALFORMED_PAYLOAD":
      return "errors.authInvalidLink";
    default:
      return "errors.authUnexpectedError";
  }
}

/** Undefined means never seen, which always counts as a change. */
export function hasUserChanged(previous: string | null | undefined, next: string | null): boolean {
  return previous === undefined || previous !== next;
}
