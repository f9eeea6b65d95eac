// An OAuth callback with "#access_token=…&refresh_token=…" (the implicit flow).
import type { SupabaseClient } from "@supabase/supabase-js";
import type { DeepLinkResult, LinkRun } from "./deep-link-run";
import { adoptLinkGrant } from "./sign-in-link-grant";

export async function signInWithFragmentTokens(url: URL, client: SupabaseClient, run: LinkRun): Promise<DeepLinkResult> {
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
  const accessToken = fragment.get("access_token");
  const refreshToken = fragment.get("refresh_token");
  if (!accessToken || !refreshToken) return run.fail("MALFORMED_PAYLOAD");
  // A sign-in started here comes back with a code (PKCE): fragment tokens are
  // always someone else's link, checked on the link client and asked about.
  const refused = await adoptLinkGrant(
    run,
    client,
    (link) => link.setSession({ access_token: accessToken, refresh_token: refreshToken }),
    false,
    "[DEEP_LINK] Failed to set session from OAuth tokens:",
  );
  if (refused !== null) return refused;
  return run.succeeded("[DEEP_LINK] OAuth callback login successful (implicit)");
}
