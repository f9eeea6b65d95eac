// An OAuth callback with "?code=": the end of a Google or Apple sign-in (PKCE).
import type { SupabaseClient } from "@supabase/supabase-js";
import { logger } from "../shell/diagnostics/logger";
import type { DeepLinkResult, LinkRun } from "./deep-link-run";
import { adoptLinkGrant } from "./sign-in-link-grant";

export async function signInWithOAuthCode(code: string, client: SupabaseClient, run: LinkRun): Promise<DeepLinkResult> {
  // A code completes only the sign-in claimed here, with its verifier; any
  // other code gets none, and the library turns it down without a request.
  const claim = run.claimProviderSignIn();
  if (claim === null) logger.warn("[DEEP_LINK] OAuth code with no sign-in in progress: refused");
  const refused = await adoptLinkGrant(
    run,
    client,
    (link) => link.exchangeCodeForSession(code),
    claim !== null,
    "[DEEP_LINK] Failed to exchange code for session:",
  );
  if (refused !== null) {
    claim?.release();
    return refused;
  }
  await run.endProviderSignIn();
  return run.succeeded("[DEEP_LINK] OAuth callback login successful (PKCE)");
}
