// The account dialog (sign in with a provider, or the signed-in e-mail with a
// sign-out button) and the account section of the settings view.
import { applyDomTranslations, describeFailure, getCurrentLanguage, translate } from "../../i18n/index";
import { dialogService } from "../../shell/host/dialog-service";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../../shell/page/page-events";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { requestConfirmationWithTitle } from "../../shell/host/host-client";
import { subscribeHostEvents } from "../../shell/host/host-runtime";
import { logger } from "../../shell/diagnostics/logger";
import { AuthService } from "../../sync/auth-service";
import { getSyncControl } from "../../sync/sync-control";
import { getSupabaseClient } from "../../sync/supabase-client";
import { signInStartFailureKey } from "../../sync/sign-in-failure";
import { queryTypedElement } from "../dom/dom-queries";

type Provider = "google" | "apple";

let signingInProvider: Provider | null = null;
let removeListeners: (() => void) | null = null;
let signingOut = false;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;
const dialogElement = () => byId<HTMLDialogElement>("account-modal");

function startDisableSync(): void {
  getSyncControl()
    ?.disableSync()
    .catch((error: unknown) => logger.error("[ACCOUNT_DIALOG] Failed to disable sync:", error));
}

function renderHeader(dialog: HTMLDialogElement, signedIn: boolean, email: string | null): void {
  byId("account-modal-title-text")?.setAttribute("data-i18n", signedIn ? "account.title" : "account.signInTitle");
  applyDomTranslations(dialog);
  const header = dialog.querySelector(".modal-header");
  header?.querySelector(".account-modal-identity")?.remove();
  if (!signedIn || header === null) return;
  const identity = document.createElement("div");
  identity.className = "account-modal-identity";
  if (email) {
    const line = document.createElement("p");
    line.className = "modal-subtitle";
    line.textContent = email;
    identity.append(line);
  }
  const signOut = document.createElement("button");
  signOut.type = "button";
  signOut.className = "btn btn-text account-sign-out-btn";
  signOut.textContent = translate("settings.account.signOut");
  signOut.addEventListener("click", () => void signOutWithConfirmation());
  identity.append(signOut);
  header.append(identity);
}

function wireProviderButton(provider: Provider, own: HTMLButtonElement, other: HTMLButtonElement | null): void {
  own.addEventListener("click", () => {
    own.disabled = true;
    if (other) other.disabled = true;
    const icon = own.querySelector<HTMLElement>(".icon-wrapper, svg");
    if (icon) icon.hidden = true;
    const label = own.querySelector("span");
    if (label) {
      label.setAttribute("data-i18n", "account.signingIn");
      label.textContent = translate("account.signingIn");
    }
    own.classList.add("loading-pulse");
    signingInProvider = provider;
    const start = provider === "google" ? AuthService.signInWithGoogle() : AuthService.signInWithApple();
    start.catch((error: unknown) => {
      signingInProvider = null;
      renderAccountDialog();
      // A build made without the sign-in service has no client to start one with.
      const available = getSupabaseClient() !== null;
      logger.error(
        `[ACCOUNT_DIALOG] ${provider} sign-in failed${available ? "" : " (no sign-in service in this build)"}: ${toErrorMessage(error)}`,
      );
      const message = available ? describeFailure(error, signInStartFailureKey(error)) : translate("failures.signInUnavailableMessage");
      void dialogService
        .showError(translate("account.signInTitle"), message)
        .catch((dialogError: unknown) => logger.error(`[ACCOUNT_DIALOG] Error dialog failed: ${toErrorMessage(dialogError)}`));
    });
  });
}

function renderSignInPanel(content: HTMLElement): void {
  const template = byId<HTMLTemplateElement>("auth-unlock-template");
  if (template === null) {
    logger.warn("[ACCOUNT_DIALOG] Auth unlock template not found");
    return;
  }
  const fragment = template.content.cloneNode(true) as DocumentFragment;
  fragment.querySelector('[data-auth-element="text"]')?.remove();
  const row = fragment.querySelector<HTMLElement>('[data-auth-element="oauth-buttons"]');
  if (row) row.style.display = "flex";
  const google = queryTypedElement(fragment, '[data-auth-element="google-button"]', "button");
  const apple = queryTypedElement(fragment, '[data-auth-element="apple-button"]', "button");
  if (google) wireProviderButton("google", google, apple);
  if (apple) wireProviderButton("apple", apple, google);
  applyDomTranslations(fragment);
  content.append(fragment);
}

function renderAccountDialog(): void {
  const dialog = dialogElement();
  const content = byId("account-modal-content");
  if (dialog === null || content === null) {
    logger.warn("[ACCOUNT_DIALOG] Dialog content elements not found");
    return;
  }
  const state = AuthService.getCachedAuthState();
  if (state.isAuthenticated) signingInProvider = null;
  content.replaceChildren();
  renderHeader(dialog, state.isAuthenticated, state.email);
  if (!state.isAuthenticated) renderSignInPanel(content);
}

export function openAccountDialog(): void {
  if (removeListeners === null) initAccountDialog();
  const dialog = dialogElement();
  if (dialog === null) {
    logger.warn("[ACCOUNT_DIALOG] Dialog element not found");
    return;
  }
  renderAccountDialog();
  if (!dialog.open) dialog.showModal();
}

export function closeAccountDialog(): void {
  const dialog = dialogElement();
  if (dialog?.open) dialog.close();
}

export function refreshAccountDialog(): void {
  if (dialogElement()?.open) renderAccountDialog();
}

export function clearAuthenticating(): void {
  signingInProvider = null;
}

export function initAccountDialog(): void {
  cleanupAccountDialog();
  const dialog = dialogElement();
  if (dialog === null) {
    logger.warn("[ACCOUNT_DIALOG] Dialog not found during initialization");
    return;
  }
  const closeButton = byId("account-close-btn");
  const onClose = () => closeAccountDialog();
  const onBackdrop = (event: MouseEvent) => {
    if (event.target === dialog) closeAccountDialog();
  };
  const onLanguage = () => refreshAccountDialog();
  closeButton?.addEventListener("click", onClose);
  dialog.addEventListener("click", onBackdrop);
  const stopLanguage = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage);
  // Back from the browser without finishing: the buttons become usable again.
  const stopFocus = subscribeHostEvents((event) => {
    if (event.type !== "window.focus-changed" || !event.focused || signingInProvider === null) return;
    signingInProvider = null;
    refreshAccountDialog();
  });
  removeListeners = () => {
    closeButton?.removeEventListener("click", onClose);
    dialog.removeEventListener("click", onBackdrop);
    stopLanguage();
    stopFocus();
  };
  logger.debug("[ACCOUNT_DIALOG] Initialized");
}

export function cleanupAccountDialog(): void {
  closeAccountDialog();
  signingInProvider = null;
  const remove = removeListeners;
  removeListeners = null;
  remove?.();
}

export async function signOutWithConfirmation(): Promise<void> {
  const lease = AuthService.captureAccountLease();
  if (lease.userId === null || !lease.isCurrent) return;
  const confirmed = await requestConfirmationWithTitle(translate("settings.account.signOutConfirmation"), translate("settings.account.signOut"));
  // The account may have changed while the question was open.
  if (!confirmed || !lease.isCurrent) return;
  const { error } = await AuthService.signOut();
  if (error) {
    logger.error("[ACCOUNT_DIALOG] Sign out failed:", error);
    return;
  }
  logger.info("[ACCOUNT_DIALOG] Sign out successful");
  startDisableSync();
  closeAccountDialog();
}

// ---- settings account section ----------------------------------------------------

export function setAccountGroupsVisible(signedIn: boolean): void {
  const signIn = byId("sign-in-group");
  const signOut = byId("sign-out-group");
  if (signIn) signIn.hidden = signedIn;
  if (signOut) signOut.hidden = !signedIn;
}

function memberSinceText(createdAt: string | null): string {
  const time = createdAt === null ? Number.NaN : Date.parse(createdAt);
  if (Number.isNaN(time)) return translate("settings.account.unknown");
  return new Intl.DateTimeFormat(getCurrentLanguage(), { year: "numeric", month: "short", day: "numeric" }).format(new Date(time));
}

export function renderSettingsAccountSection(): void {
  const state = AuthService.getCachedAuthState();
  const email = byId("settings-account-email");
  if (email) email.textContent = state.email ?? "";
  const since = byId("settings-account-member-since");
  if (since) since.textContent = memberSinceText(state.memberSince);
  const button = byId<HTMLButtonElement>("settings-logout-btn");
  if (button) {
    const key = signingOut ? "settings.account.signingOut" : "settings.account.signOut";
    button.disabled = signingOut;
    button.setAttribute("data-i18n", key);
    button.textContent = translate(key);
  }
}

export function refreshSettingsAccountSection(userId: string | null = AuthService.getCachedAuthState().userId): void {
  setAccountGroupsVisible(userId !== null);
  renderSettingsAccountSection();
}

export async function handleSettingsSignOut(): Promise<void> {
  signingOut = true;
  const button = byId<HTMLButtonElement>("settings-logout-btn");
  if (button) {
    button.disabled = true;
    button.setAttribute("data-i18n", "settings.account.signingOut");
    button.textContent = translate("settings.account.signingOut");
  }
  const status = byId("settings-account-action-status");
  // Keyed, so a language change re-translates a failure already shown.
  const showStatus = (key: string | null) => {
    if (!status) return;
    if (key === null) status.removeAttribute("data-i18n");
    else status.setAttribute("data-i18n", key);
    status.textContent = key === null ? "" : translate(key);
  };
  showStatus(null);
  try {
    const { error } = await AuthService.signOut();
    if (error) {
      logger.error(`[SETTINGS] Sign out failed: ${error.message}`);
      showStatus("settings.account.signOutFailed");
    } else {
      refreshSettingsAccountSection(null);
    }
  } catch (error) {
    logger.error(`[SETTINGS] Sign out failed: ${toErrorMessage(error)}`);
    showStatus("settings.account.signOutFailed");
  } finally {
    signingOut = false;
    renderSettingsAccountSection();
  }
}
