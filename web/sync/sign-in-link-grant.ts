// A link's grant is taken on the memory-only link client, then adopted into
// the page's client once the user agreed where asked: a refusal changes nothing.
import type { AuthError, Session, SupabaseClient } from "@supabase/supabase-js";
import { logger } from "../shell/diagnostics/logger";
import { NEUTRAL, REFUSED, type DeepLinkResult, type LinkRun } from "./deep-link-run";
import { linkSignInAgreed, type LinkUser } from "./sign-in-link-consent";
import type { SignInLinkClient } from "./supabase-client";

interface LinkSession {
  access_token: string;
  refresh_token: string;
  user: LinkUser | null;
}

type LinkGrant = (link: SignInLinkClient) => Promise<{ data: { session: Session | null }; error: AuthError | null }>;

const backendErrorName = (error: unknown): string => (error instanceof Error ? error.name : typeof error);

function linkSession(session: Session): LinkSession {
  const user = session.user === null || session.user === undefined ? null : { id: session.user.id, email: session.user.email ?? null };
  return { access_token: session.access_token, refresh_token: session.refresh_token, user };
}

/** Null once adopted, else the link's result. */
export async function adoptLinkGrant(
  run: LinkRun,
  client: SupabaseClient,
  grant: LinkGrant,
  startedHere: boolean,
  failureLog: string,
): Promise<DeepLinkResult | null> {
  const granted = await run.withLinkClient(grant, { withCodeVerifier: startedHere });
  if (!run.isCurrent()) return NEUTRAL;
  if (granted === null) return run.configFailure();
  const session = granted.data.session;
  if (granted.error || session === null) {
    logger.error(failureLog, backendErrorName(granted.error));
    return run.sessionFailure(granted.error);
  }
  return adopt(run, client, linkSession(session), startedHere, failureLog);
}

async function adopt(
  run: LinkRun,
  client: SupabaseClient,
  session: LinkSession,
  startedHere: boolean,
  failureLog: string,
): Promise<DeepLinkResult | null> {
  const agreed = await linkSignInAgreed(run, session.user, startedHere);
  if (!run.isCurrent()) return NEUTRAL;
  if (!agreed) {
    logger.warn("[DEEP_LINK] Sign-in link refused: the user did not confirm it");
    return REFUSED;
  }
  const { error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  if (!run.isCurrent()) return NEUTRAL;
  if (error) {
    logger.error(failureLog, backendErrorName(error));
    return run.sessionFailure(error);
  }
  return null;
}
