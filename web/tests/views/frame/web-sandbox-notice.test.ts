import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "preact";
import { setCurrentLanguage, TRANSLATIONS } from "../../../i18n";
import type { WebSandboxStatus } from "../../../shell/host/host-records";
import { Titlebar } from "../../../views/frame/titlebar-markup";
import { cleanupWebSandboxNotice, initWebSandboxNotice, NOTICE_READ_KEY, webSandboxNoticeKind } from "../../../views/frame/web-sandbox-notice";
import { SettingsView } from "../../../views/settings/settings-view-markup";
import { mountMarkup } from "../../support/page-markup";
import { expectShownFromTables } from "../../support/shown-texts";

const confined: WebSandboxStatus = { sandboxed: true, asRoot: false, reason: "" };
const unconfined: WebSandboxStatus = { sandboxed: false, asRoot: false, reason: "/usr/bin/bwrap is not installed" };
const rootConfined: WebSandboxStatus = { sandboxed: true, asRoot: true, reason: "" };

function memoryStorage() {
  const values = new Map<string, string>();
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value) };
}

const badge = () => document.getElementById("web-sandbox-notice")!;
const about = () => document.getElementById("web-sandbox-status")!;

beforeEach(() => mountMarkup(h("div", {}, Titlebar(false)), h(SettingsView, {})));
afterEach(() => {
  cleanupWebSandboxNotice();
  setCurrentLanguage("en");
});

describe("what the web sandbox notice warns of", () => {
  it.each([
    ["a host that cannot say", undefined, null],
    ["sandboxed", confined, null],
    ["no sandbox", unconfined, "unconfined"],
    ["root in the sandbox", rootConfined, "root"],
    ["root without it", { ...unconfined, asRoot: true }, "root"],
  ] as const)("%s", (_name, status, kind) => {
    expect(webSandboxNoticeKind(status)).toBe(kind);
  });
});

describe("the notice in the page", () => {
  it("warns until read, says why in the user's language, and keeps the footer line", async () => {
    setCurrentLanguage("es");
    const storage = memoryStorage();
    const showAlert = vi.fn(async (_title: string, _message: string) => true);
    await initWebSandboxNotice({ readStatus: async () => unconfined, storage, showAlert });

    expect(badge().hidden).toBe(false);
    expect(badge().getAttribute("title")).toBe(TRANSLATIONS.es.webSandbox.unconfinedBadge);
    expect(about().hidden).toBe(false);
    expect(about().textContent).toBe(TRANSLATIONS.es.webSandbox.aboutUnconfined);

    badge().click();
    await vi.waitFor(() => expect(badge().hidden).toBe(true));
    const [title, message] = showAlert.mock.calls[0]!;
    expect(title).toBe(TRANSLATIONS.es.webSandbox.title);
    expectShownFromTables(message, unconfined.reason);
    expect(message).toContain(unconfined.reason);

    // Read once: the next start says it in the footer only, until a new kind of problem comes.
    await initWebSandboxNotice({ readStatus: async () => unconfined, storage, showAlert });
    expect(badge().hidden).toBe(true);
    expect(about().hidden).toBe(false);
    await initWebSandboxNotice({ readStatus: async () => rootConfined, storage, showAlert });
    expect(badge().hidden).toBe(false);
    expect(about().textContent).toBe(TRANSLATIONS.es.webSandbox.aboutRoot);
  });

  it("stays quiet when sandboxed, and shows nothing when the host cannot say", async () => {
    const storage = memoryStorage();
    await initWebSandboxNotice({ readStatus: async () => confined, storage });
    expect(badge().hidden).toBe(true);
    expect(about().textContent).toBe(TRANSLATIONS.en.webSandbox.aboutConfined);

    mountMarkup(h("div", {}, Titlebar(false)), h(SettingsView, {}));
    await initWebSandboxNotice({ readStatus: async () => undefined, storage });
    expect(badge().hidden).toBe(true);
    expect(about().hidden).toBe(true);
    expect(storage.getItem(NOTICE_READ_KEY)).toBeNull();
  });
});
