import { logger } from "../diagnostics/logger";
import { toErrorMessage } from "../diagnostics/error-message";
import { getAppInfo } from "../host/host-client";

type DesktopPlatform = "macos" | "windows" | "linux";

interface PlatformInfo {
  platform: DesktopPlatform;
  isWeb: boolean;
}

const DESKTOP_PLATFORMS: readonly string[] = ["macos", "windows", "linux"];

let current: PlatformInfo | null = null;

function detectBrowserPlatform(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): DesktopPlatform {
  const platform = (nav.platform ?? "").toLowerCase();
  const userAgent = (nav.userAgent ?? "").toLowerCase();
  if (platform.includes("mac") || userAgent.includes("mac os")) return "macos";
  if (platform.includes("win") || userAgent.includes("windows")) return "windows";
  return "linux";
}

function applyPlatformClasses(info: PlatformInfo): void {
  const classes = ["desktop-platform", `platform-${info.platform}`];
  if (info.isWeb) classes.push("web-platform");
  document.body.classList.add(...classes);
  logger.debug(`[PLATFORM] Applied CSS classes: desktop-platform, platform-${info.platform}`);
}

function finish(info: PlatformInfo, suffix: string): PlatformInfo {
  current = info;
  applyPlatformClasses(info);
  logger.info(`[PLATFORM] Platform initialization complete${suffix}: ${JSON.stringify(info)}`);
  return info;
}

async function detectFromHost(): Promise<PlatformInfo> {
  const { platform } = await getAppInfo();
  if (platform === "chromium") {
    const info: PlatformInfo = { platform: detectBrowserPlatform(), isWeb: true };
    logger.info(`[PLATFORM] Chromium host detected: ${info.platform}`);
    return info;
  }
  if (DESKTOP_PLATFORMS.includes(platform)) {
    logger.info(`[PLATFORM] Desktop host detected: ${platform}`);
    return { platform: platform as DesktopPlatform, isWeb: false };
  }
  throw new Error(`Unsupported host platform: ${String(platform)}`);
}

export async function initPlatform(search: string = window.location.search): Promise<PlatformInfo> {
  logger.info("[PLATFORM] Starting platform initialization...");
  const override = new URLSearchParams(search).get("platform");
  if (override !== null) {
    logger.info(`[PLATFORM] Override detected: ?platform=${override}`);
    const wanted = override.toLowerCase();
    if (DESKTOP_PLATFORMS.includes(wanted)) {
      logger.info(`[PLATFORM] Using override: ${wanted}`);
      return finish({ platform: wanted as DesktopPlatform, isWeb: true }, " (override)");
    }
    logger.warn(`[PLATFORM] Unknown desktop platform override: ${override}`);
  }
  let info: PlatformInfo;
  try {
    info = await detectFromHost();
  } catch (error) {
    logger.error(`[PLATFORM] Failed to detect host platform: ${toErrorMessage(error)}`);
    info = { platform: detectBrowserPlatform(), isWeb: true };
    logger.info("[PLATFORM] Using browser platform detection fallback");
  }
  return finish(info, "");
}

function getPlatformInfo(): PlatformInfo {
  if (current === null) {
    logger.warn("[PLATFORM] Platform not initialized, returning default desktop");
    return { platform: "linux", isWeb: false };
  }
  return current;
}

export const isMacOS = () => getPlatformInfo().platform === "macos";
export const getHostKind = (): "chromium" | "desktop" => (getPlatformInfo().isWeb ? "chromium" : "desktop");
