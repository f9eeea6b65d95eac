// Whether a sign-in link signs in unasked, and otherwise the question: it names
// the link's account and the signed-in one, and its answer is No by default.
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import type { SignInLinkWorld } from "./deep-link-run";

/** The account a link's session belongs to, as the backend names it. */
export interface LinkUser {
  id: string;
  email: string | null;
}

type Account = ReturnType<SignInLinkWorld["currentAccount"]>;

/**
 * Any web page or program can open the scheme with a link of its own account,
 * so only the completion of a sign-in started here goes ahead unasked, and
 * only when it signs in no other account than the signed-in one (`linkUserId`
 * null: not known).
 */
function linkSignInNeedsConsent(startedHere: boolean, linkUserId: string | null, currentUserId: string | null): boolean {
  if (!startedHere) return true;
  return currentUserId !== null && linkUserId !== currentUserId;
}

function consentMessage(t: SignInLinkWorld["translate"], user: LinkUser | null, current: Account): string {
  const lines: string[] = [];
  if (current.userId !== null && current.email) lines.push(t("account.linkSignIn.signedInAs", { email: current.email }));
  lines.push(user?.email ? t("account.linkSignIn.asAccount", { email: user.email }) : t("account.linkSignIn.anAccount"));
  return `${lines.join(" ")}\n\n${t("account.linkSignIn.warning")}`;
}

/** Whether a link's session may be adopted: unasked where the rule allows, else the user's answer. */
export async function linkSignInAgreed(
  world: Pick<SignInLinkWorld, "currentAccount" | "confirm" | "translate">,
  user: LinkUser | null,
  startedHere: boolean,
): Promise<boolean> {
  const current = world.currentAccount();
  if (!linkSignInNeedsConsent(startedHere, user?.id ?? null, current.userId)) return true;
  return world.confirm(world.translate("account.linkSignIn.title"), consentMessage(world.translate, user, current)).catch((error: unknown) => {
    logger.warn(`[DEEP_LINK] Could not ask about a sign-in link; it is refused: ${toErrorMessage(error)}`);
    return false;
  });
}
