// Checks for an update once per launch and installs it in the background;
// the new version runs from the next start.
import { getBuildEnv } from "../../shell/environment/build-env";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { checkForHostUpdate, getHostAppVersion, type HostUpdateOffer } from "../../shell/host/host-client";
import { HostCapabilityRequestError } from "../../shell/host/host-runtime";
import { logger } from "../../shell/diagnostics/logger";
import { withRendererSpan, type SpanOptions } from "../../shell/diagnostics/startup-telemetry";
import { getAutomaticUpdates } from "../../stores/settings-store";

type UpdaterState = "idle" | "unsupported" | "disabled" | "checking" | "up-to-date" | "available" | "installing" | "pending-restart" | "failed";

export interface UpdaterStatus {
  readonly status: UpdaterState;
  readonly appVersion: string | null;
  readonly updateVersion: string | null;
  readonly errorMessage?: string;
  /** "unsupported" because the host leaves this copy's updates to its package manager (not a development build). */
  readonly managedOutside?: boolean;
}

type UpdaterListener = (status: UpdaterStatus) => void;

type UpdaterLogger = Pick<typeof logger, "info" | "warn" | "debug">;

export interface UpdaterOverrides {
  isDevelopmentBuild?: () => boolean;
  isAutomaticUpdatesEnabled?: () => boolean;
  getAppVersion?: () => Promise<string | null>;
  checkForUpdate?: () => Promise<Pick<HostUpdateOffer, "version" | "downloadAndInstall"> | null>;
  withSpan?: <T>(name: string, options: SpanOptions, work: () => Promise<T>) => Promise<T>;
  logger?: UpdaterLogger;
}

const IDLE: UpdaterStatus = Object.freeze({ status: "idle", appVersion: null, updateVersion: null });

let current: UpdaterStatus = IDLE;
let started = false;
const listeners: UpdaterListener[] = [];

function setStatus(next: UpdaterStatus): void {
  current = Object.freeze({ ...next });
  for (const listener of [...listeners]) {
    try {
      listener(current);
    } catch (error) {
      logger.warn(`[UPDATER] Status listener failed: ${toErrorMessage(error)}`);
    }
  }
}

export const getUpdaterStatus = (): UpdaterStatus => current;

export function subscribeUpdaterStatus(listener: UpdaterListener): () => void {
  listeners.push(listener);
  listener(current);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

/** True unless the build turns automatic updates off with the text "false". */
export const isAutomaticUpdatesBuildEnabled = (): boolean => getBuildEnv().BUILD_AUTOMATIC_UPDATES_ENABLED !== "false";

const isUnsupportedHost = (error: unknown): boolean =>
  error instanceof HostCapabilityRequestError && error.capability === "update.check" && error.code === "unsupported";

export async function runUpdater(overrides: UpdaterOverrides = {}): Promise<void> {
  if (started) return;
  const log = overrides.logger ?? logger;
  const isDevelopmentBuild = overrides.isDevelopmentBuild ?? (() => getBuildEnv().DEV);
  const isEnabled = overrides.isAutomaticUpdatesEnabled ?? (() => isAutomaticUpdatesBuildEnabled() && getAutomaticUpdates());
  const withSpan = overrides.withSpan ?? withRendererSpan;

  if (isDevelopmentBuild()) {
    setStatus({ status: "unsupported", appVersion: null, updateVersion: null });
    return;
  }
  if (!isEnabled()) {
    setStatus({ status: "disabled", appVersion: null, updateVersion: null });
    return;
  }
  started = true;

  let appVersion: string | null = null;
  let updateVersion: string | null = null;
  try {
    appVersion = await (overrides.getAppVersion ?? getHostAppVersion)();
    setStatus({ status: "checking", appVersion, updateVersion });
    const update = await withSpan("app.updater.check", { operation: "updater", phase: "check" }, () =>
      (overrides.checkForUpdate ?? checkForHostUpdate)(),
    );
    if (update === null) {
      setStatus({ status: "up-to-date", appVersion, updateVersion });
      log.info("[UPDATER] App is up to date");
      return;
    }
    updateVersion = update.version;
    setStatus({ status: "available", appVersion, updateVersion });
    log.info(`[UPDATER] Found update ${updateVersion}`);
    setStatus({ status: "installing", appVersion, updateVersion });
    log.info(`[UPDATER] Downloading and installing update ${updateVersion} in the background`);
    await withSpan("app.updater.install", { operation: "updater", phase: "install" }, () => update.downloadAndInstall());
    setStatus({ status: "pending-restart", appVersion, updateVersion });
    log.info(`[UPDATER] Installed update ${updateVersion}; it will activate on the next app launch`);
  } catch (error) {
    if (isUnsupportedHost(error)) {
      setStatus({ status: "unsupported", appVersion, updateVersion, managedOutside: true });
      log.info("[UPDATER] Host manages updates outside Quillory");
      return;
    }
    const message = toErrorMessage(error);
    setStatus({ status: "failed", appVersion, updateVersion, errorMessage: message });
    log.warn(`[UPDATER] Update check failed: ${message}`);
  }
}

export function resetUpdaterForTests(): void {
  started = false;
  current = IDLE;
  listeners.splice(0);
}
