// Tells the user when the web view's process is not confined (no sandbox on
// this system, or the app running as root): a warning in the title bar until
// they have read what it means, once per kind of problem, and a line in the
// settings' footer for as long as it holds.
import { applyDomTranslations, translate, withTechnicalDetail } from "../../i18n";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { getAppInfo } from "../../shell/host/host-client";
import type { WebSandboxStatus } from "../../shell/host/host-records";
import { showHostAlert } from "../../shell/host/host-runtime";
import { logger } from "../../shell/diagnostics/logger";

type WebSandboxNoticeKind = "unconfined" | "root";

/** What to warn of; root first, as no sandbox helps then. Nothing when the host cannot say. */
export function webSandboxNoticeKind(status: WebSandboxStatus | undefined): WebSandboxNoticeKind | null {
  if (status === undefined) return null;
  if (status.asRoot) return "root";
  return status.sandboxed ? null : "unconfined";
}

const BADGE_KEYS = { unconfined: "webSandbox.unconfinedBadge", root: "webSandbox.rootBadge" } as const;
const MESSAGE_KEYS = { unconfined: "webSandbox.unconfinedMessage", root: "webSandbox.rootMessage" } as const;
const ABOUT_KEYS = { unconfined: "webSandbox.aboutUnconfined", root: "webSandbox.aboutRoot" } as const;

/** The footer line's text key for any known status. */
function webSandboxAboutKey(status: WebSandboxStatus): string {
  const kind = webSandboxNoticeKind(status);
  return kind === null ? "webSandbox.aboutConfined" : ABOUT_KEYS[kind];
}

// The kind of problem the user has read about, kept in the web view's own storage.
export const NOTICE_READ_KEY = "quillory-web-sandbox-notice-read";

interface NoticeStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function readNotice(storage: NoticeStorage): string | null {
  try {
    return storage.getItem(NOTICE_READ_KEY);
  } catch {
    return null;
  }
}

let cleanup: (() => void) | null = null;

interface NoticeOptions {
  readStatus?: () => Promise<WebSandboxStatus | undefined>;
  storage?: NoticeStorage;
  showAlert?: (title: string, message: string) => Promise<unknown>;
}

export async function initWebSandboxNotice(options: NoticeOptions = {}): Promise<void> {
  cleanupWebSandboxNotice();
  const storage = options.storage ?? window.localStorage;
  const showAlert = options.showAlert ?? ((title: string, message: string) => showHostAlert(title, message, "warning"));
  let status: WebSandboxStatus | undefined;
  try {
    status = await (options.readStatus ?? (async () => (await getAppInfo()).webSandbox))();
  } catch (error) {
    logger.debug(`[WEB_SANDBOX] Status unavailable: ${toErrorMessage(error)}`);
    return;
  }
  if (status === undefined) return;

  const about = document.getElementById("web-sandbox-status");
  if (about !== null) {
    about.setAttribute("data-i18n", webSandboxAboutKey(status));
    about.hidden = false;
    applyDomTranslations(about.parentElement ?? about);
  }

  const kind = webSandboxNoticeKind(status);
  const badge = document.getElementById("web-sandbox-notice");
  if (kind === null || badge === null || readNotice(storage) === kind) return;
  const label = document.getElementById("web-sandbox-notice-label");
  badge.setAttribute("data-i18n-title", BADGE_KEYS[kind]);
  badge.setAttribute("data-i18n-aria", BADGE_KEYS[kind]);
  label?.setAttribute("data-i18n", BADGE_KEYS[kind]);
  applyDomTranslations(badge.parentElement ?? badge);
  badge.hidden = false;
  const reason = status.reason;
  const onClick = () => {
    void showAlert(translate("webSandbox.title"), withTechnicalDetail(translate(MESSAGE_KEYS[kind]), reason))
      .then(() => {
        try {
          storage.setItem(NOTICE_READ_KEY, kind);
        } catch (error) {
          logger.warn(`[WEB_SANDBOX] Could not remember the notice: ${toErrorMessage(error)}`);
        }
        badge.hidden = true;
      })
      .catch((error: unknown) => logger.warn(`[WEB_SANDBOX] Could not show the notice: ${toErrorMessage(error)}`));
  };
  badge.addEventListener("click", onClick);
  cleanup = () => badge.removeEventListener("click", onClick);
}

export function cleanupWebSandboxNotice(): void {
  cleanup?.();
  cleanup = null;
}
