// The single listener of account changes: tidies the page for the new account,
// announces "auth-state-changed" and switches sync; and the deep-link handler
// that completes sign-ins coming back from the browser.
import { currentClipboardStore } from "../../clipboard/current-clipboard";
import { waitBounded } from "../../shell/async/bounded-wait";
import { logger } from "../../shell/diagnostics/logger";
import { VIEWS } from "../../stores/settings-store";
import { ViewManager } from "../frame/view-manager";
import type { AccountUser } from "../../sync/account-state";
import { hasUserChanged } from "../../sync/auth-links";
import { AuthService } from "../../sync/auth-service";
import { DeepLinkHandler } from "../../sync/deep-link-handler";
import { getSyncControl } from "../../sync/sync-control";
import { AUTH_STATE_CHANGED_EVENT, raisePageEvent } from "../../shell/page/page-events";
import {
  clearAuthenticating,
  closeAccountDialog,
  initAccountDialog,
  refreshAccountDialog,
  refreshSettingsAccountSection,
} from "./account-dialog";

interface AccountManagerOptions {
  /** Gives local prompts without an owner to the signed-in user; answers how many. */
  claimUnownedPrompts?: (userId: string) => number | Promise<number>;
}

function startEnableSync(userId: string): void {
  getSyncControl()
    ?.enableSync(userId)
    .catch((error: unknown) => logger.error("[ACCOUNT] Failed to enable sync:", error));
}

function startDisableSync(): void {
  getSyncControl()
    ?.disableSync()
    .catch((error: unknown) => logger.error("[ACCOUNT] Failed to disable sync:", error));
}

function disableSyncIfAccessLost(): void {
  if (!AuthService.getCachedAuthState().isAuthenticated && getSyncControl()?.getStatus() === "enabled") {
    logger.info("[ACCOUNT] Access lost to Sync (signed out), disabling sync");
    startDisableSync();
  }
}

// The library may refresh an expired session inside this read; a hung network
// must not hold the start-up. The account's own events still arrive later.
export const SESSION_READ_TIMEOUT_MS = 10000;

function cachedUser(): AccountUser | null {
  const cached = AuthService.getCachedAuthState();
  return cached.userId === null ? null : { id: cached.userId, email: cached.email, created_at: cached.memberSince };
}

// Offline with an expired session the read can fail or hang: the account already adopted stands.
async function currentUser(): Promise<AccountUser | null> {
  try {
    const read = await waitBounded(AuthService.getSession(), SESSION_READ_TIMEOUT_MS);
    if (read.kind !== "settled") {
      logger.warn(`[ACCOUNT] No answer reading the current session after ${SESSION_READ_TIMEOUT_MS} ms; going on with the adopted account`);
      return cachedUser();
    }
    const session = read.value;
    if (session === null) return null;
    return { id: session.user.id, email: session.user.email ?? null, created_at: session.user.created_at };
  } catch (error) {
    logger.warn("[ACCOUNT] Failed to read the current session:", error);
    return cachedUser();
  }
}

class AccountManagerImpl {
  #lastUserId: string | null | undefined;
  #claimUnownedPrompts: (userId: string) => number | Promise<number> = () => 0;

  async initialize(options: AccountManagerOptions = {}): Promise<void> {
    logger.info("[ACCOUNT] Initializing account manager");
    if (options.claimUnownedPrompts) this.#claimUnownedPrompts = options.claimUnownedPrompts;
    initAccountDialog();
    AuthService.onAuthStateChange((user) => this.handleAccountChange(user));
    disableSyncIfAccessLost();
    await this.handleAccountChange(await currentUser());
    logger.info("[ACCOUNT] Account manager initialized");
  }

  async handleAccountChange(user: AccountUser | null): Promise<void> {
    const userId = user?.id ?? null;
    const present = userId !== null;
    if (!hasUserChanged(this.#lastUserId, userId)) {
      logger.debug(`[ACCOUNT] Auth state unchanged. User present: ${present}`);
      if (present && getSyncControl()?.getStatus() !== "enabled") startEnableSync(userId);
      return;
    }
    this.#lastUserId = userId;
    logger.info(`[ACCOUNT] Auth state changed. User present: ${present}`);
    disableSyncIfAccessLost();
    const clipboard = currentClipboardStore.getState();
    clipboard.setLastPromptResultId(undefined, undefined);
    if (present) {
      const claimed = await this.#claimUnownedPrompts(userId);
      if (claimed > 0) logger.info(`[ACCOUNT] Claimed ${claimed} local prompt(s) for the signed-in user`);
    }
    refreshAccountDialog();
    ViewManager.markViewDirty(VIEWS.NOTES);
    ViewManager.markViewDirty(VIEWS.PROMPTS);
    ViewManager.updateCurrentView().catch((error: unknown) => logger.error("[ACCOUNT] View re-render failed:", error));
    refreshSettingsAccountSection(userId);
    raisePageEvent(AUTH_STATE_CHANGED_EVENT, { userId });
    if (present) {
      logger.info("[ACCOUNT] User signed in");
      startEnableSync(userId);
    } else {
      closeAccountDialog();
      logger.info("[ACCOUNT] User signed out");
      startDisableSync();
    }
  }

  /** Forgets the last handled user; for tests. */
  resetForTests(): void {
    this.#lastUserId = undefined;
    this.#claimUnownedPrompts = () => 0;
  }
}

export const AccountManager = new AccountManagerImpl();

export const deepLinkHandler = new DeepLinkHandler({ clearAuthenticating });
