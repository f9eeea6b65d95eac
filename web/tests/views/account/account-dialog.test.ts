import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { applyDomTranslations, setCurrentLanguage } from "../../../i18n/index";
import { okResult } from "../../../shell/host/host-contract";
import { bindRuntimeHost, dispatchHostEvent, HostCapabilityRequestError } from "../../../shell/host/host-runtime";
import { appShellMarkup } from "../../../app/app-shell";
import { mountShell } from "../../../shell/page/shell-mount";
import * as account from "../../../sync/account-state";
import { FakeHost, flushMicrotasks } from "../../support/fake-host";

const auth = vi.hoisted(() => ({
  signInWithGoogle: vi.fn(async () => undefined),
  signInWithApple: vi.fn(async () => undefined),
  signOut: vi.fn(async (): Promise<{ error: Error | null }> => ({ error: null })),
}));

vi.mock("../../../sync/auth-service", async () => {
  const state = await import("../../../sync/account-state");
  return {
    AuthService: {
      ...auth,
      getCachedAuthState: state.getCachedAuthState,
      captureAccountLease: state.captureAccountLease,
    },
  };
});

// Whether this build has a sign-in service (a client) at all.
const backend = vi.hoisted(() => ({ client: null as object | null }));
vi.mock("../../../sync/supabase-client", async (original) => ({
  ...(await original<typeof import("../../../sync/supabase-client")>()),
  getSupabaseClient: () => backend.client,
}));

const dialog = await import("../../../views/account/account-dialog");

const host = new FakeHost();
bindRuntimeHost(host);

const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const modal = () => el<HTMLDialogElement>("account-modal");
const button = (name: "google" | "apple") =>
  modal().querySelector<HTMLButtonElement>(`[data-auth-element="${name}-button"]`) as HTMLButtonElement;
const signIn = (id: string, createdAt: string | null = "2024-03-05T10:00:00Z") => {
  account.announceAuthEvent(id);
  account.adoptAccountUser({ id, email: `${id}@example.test`, created_at: createdAt });
};

beforeAll(async () => {
  const root = document.createElement("div");
  document.body.append(root);
  const mounted = await mountShell(root, host, appShellMarkup);
  expect(mounted.ok).toBe(true);
});

beforeEach(() => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  dialog.cleanupAccountDialog();
  account.resetAccountStateForTests();
  host.override = null;
  host.confirmAnswer = true;
  auth.signOut.mockResolvedValue({ error: null });
});

describe("account dialog", () => {
  it("opening before initialisation wires the close button first", () => {
    dialog.openAccountDialog();
    expect(modal().open).toBe(true);
    el("account-close-btn").click();
    expect(modal().open).toBe(false);
  });

  it("pressing Google disables both buttons and shows the signing-in state on Google only; regained focus renders fresh buttons", async () => {
    dialog.openAccountDialog();
    button("google").click();
    expect([button("google").disabled, button("apple").disabled]).toEqual([true, true]);
    expect(button("google").querySelector("span")?.textContent).toBe("Signing in...");
    expect(button("apple").querySelector("span")?.textContent).toBe("Continue with Apple");
    expect(button("google").classList.contains("loading-pulse")).toBe(true);
    expect(auth.signInWithGoogle).toHaveBeenCalledOnce();

    dispatchHostEvent({ type: "window.focus-changed", focused: true, sequence: 1 });
    expect([button("google").disabled, button("apple").disabled]).toEqual([false, false]);
    expect(button("google").querySelector("span")?.textContent).toBe("Continue with Google");
  });

  it("says, in the user's language, that this build has no sign-in, and offers the buttons again", async () => {
    setCurrentLanguage("es");
    try {
      auth.signInWithApple.mockRejectedValueOnce(new Error("Supabase not configured"));
      dialog.openAccountDialog();
      button("apple").click();
      await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(1));
      expect(host.of("dialog.alert").map((r) => [r.title, r.message])).toEqual([
        ["Iniciar sesión", "El inicio de sesión no está disponible en esta versión de Quillory."],
      ]);
      expect([button("google").disabled, button("apple").disabled]).toEqual([false, false]);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("says, in the user's language, that no web browser could be opened, not to check the connection", async () => {
    setCurrentLanguage("pt");
    backend.client = {};
    try {
      auth.signInWithGoogle.mockRejectedValueOnce(
        new HostCapabilityRequestError("auth.authorize", {
          code: "internal",
          message: "Host request failed: Failed to open url: No application is registered as handling this file",
          retryable: true,
        }),
      );
      const before = host.of("dialog.alert").length;
      dialog.openAccountDialog();
      button("google").click();
      await vi.waitFor(() => expect(host.of("dialog.alert")).toHaveLength(before + 1));
      const alert = host.of("dialog.alert").at(-1);
      expect(alert?.message.split("\n\n")[0]).toBe(
        "O Quillory não conseguiu abrir um navegador para fazer login. Defina um navegador padrão nas configurações do sistema e tente de novo.",
      );
    } finally {
      backend.client = null;
      setCurrentLanguage("en");
    }
  });

  it("a sign-in completed while open switches to the signed-in header without closing", () => {
    dialog.openAccountDialog();
    expect(el("account-modal-title-text").textContent).toBe("Sign in");
    signIn("u1");
    dialog.refreshAccountDialog();
    expect(modal().open).toBe(true);
    expect(el("account-modal-title-text").textContent).toBe("Account");
    expect(modal().querySelector(".account-modal-identity .modal-subtitle")?.textContent).toBe("u1@example.test");
    expect(el("account-modal-content").children).toHaveLength(0);
  });

  it.each([
    { name: "declining the confirmation", answer: false, changeAccount: false },
    { name: "an account change while the question is open", answer: true, changeAccount: true },
  ])("$name keeps the account signed in", async ({ answer, changeAccount }) => {
    signIn("u1");
    host.override = (request) => {
      if (request.type !== "dialog.confirm") return undefined;
      if (changeAccount) account.announceAuthEvent("u2");
      return okResult(answer);
    };
    await dialog.signOutWithConfirmation();
    expect(host.of("dialog.confirm")).not.toHaveLength(0);
    expect(auth.signOut).not.toHaveBeenCalled();
  });
});

describe("settings account section", () => {
  it.each([
    { createdAt: null, shown: "Unknown" },
    { createdAt: "not a date", shown: "Unknown" },
    { createdAt: "2024-03-05T10:00:00Z", shown: "Mar 5, 2024" },
  ])("member since for $createdAt", ({ createdAt, shown }) => {
    signIn("u1", createdAt);
    dialog.refreshSettingsAccountSection();
    expect([el("sign-in-group").hidden, el("sign-out-group").hidden]).toEqual([true, false]);
    expect(el("settings-account-email").textContent).toBe("u1@example.test");
    expect(el("settings-account-member-since").textContent).toBe(shown);
  });

  it("a failed sign-out shows its status and leaves the button usable", async () => {
    signIn("u1");
    auth.signOut.mockResolvedValue({ error: new Error("offline") });
    const running = dialog.handleSettingsSignOut();
    expect(el<HTMLButtonElement>("settings-logout-btn").disabled).toBe(true);
    expect(el("settings-logout-btn").textContent).toBe("Signing out...");
    await running;
    await flushMicrotasks();
    expect(el("settings-account-action-status").textContent).toBe("Couldn't sign out. Try again.");
    expect(el<HTMLButtonElement>("settings-logout-btn").disabled).toBe(false);
    expect(el("sign-out-group").hidden).toBe(false);
    // A language change re-translates the failure already shown.
    setCurrentLanguage("es");
    try {
      applyDomTranslations(document);
      expect(el("settings-account-action-status").textContent).toBe("No se pudo cerrar la sesión. Inténtalo de nuevo.");
    } finally {
      setCurrentLanguage("en");
    }
  });
});
