// An e-mail one-time link ("auth/otp"): the backend verifies its token hash.
import { logger } from "../shell/diagnostics/logger";
import { NEUTRAL, type DeepLinkResult, type LinkRun } from "./deep-link-run";
import { adoptLinkGrant } from "./sign-in-link-grant";

export async function signInWithEmailOtpLink(url: URL, run: LinkRun): Promise<DeepLinkResult> {
  logger.info("[DEEP_LINK] Handling OTP login");
  const tokenHash = url.searchParams.get("token_hash");
  const type = url.searchParams.get("type");
  if (!tokenHash || (type !== "email" && type !== "magiclink")) return run.fail("MALFORMED_PAYLOAD");
  if (!run.isCurrent()) return NEUTRAL;
  const client = run.getClient();
  if (client === null) return run.configFailure();
  // No e-mail sign-in starts here: such a link always comes from outside.
  const refused = await adoptLinkGrant(
    run,
    client,
    (link) => link.verifyOtp({ token_hash: tokenHash, type }),
    false,
    "[DEEP_LINK] Failed to verify OTP auth grant:",
  );
  if (refused !== null) return refused;
  return run.succeeded("[DEEP_LINK] OTP login successful");
}
