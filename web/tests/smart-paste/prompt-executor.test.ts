import { describe, expect, it, vi } from "vitest";
import type { AppContent } from "../../clipboard/current-clipboard";
import type { AccountLease } from "../../sync/account-state";
import type { CompletionRequestOptions, CompletionResult } from "../../smart-paste/completion-client";
import { SESSION_LOOKUP_TIMEOUT_MS } from "../../smart-paste/completion-client";
import { createPromptExecutor, type PromptExecutorDeps } from "../../smart-paste/prompt-executor";
import { setCurrentLanguage } from "../../i18n";
import { memoryPromptsStore } from "../support/memory-storage";
import { expectShownFromTables } from "../support/shown-texts";

function setup(clipboard: AppContent | null = { contentType: "text", content: "hello world" }, overrides: Partial<PromptExecutorDeps> = {}) {
  const handle = memoryPromptsStore();
  const store = handle.store;
  const a = store.getState().addPrompt("Alpha", "Rewrite this politely", undefined, { syncOwnerUserId: "u1" });
  const b = store.getState().addPrompt("Beta", "Summarise this text", undefined, { syncOwnerUserId: "u1" });
  let user: string | null = "u1";
  let generation = 0;
  const requests: CompletionRequestOptions[] = [];
  const pending: Array<(result: CompletionResult) => void> = [];
  const deps = {
    store,
    getCurrentClipboard: () => clipboard,
    setLastPromptResultId: vi.fn(),
    captureAccountLease: (): AccountLease => {
      const captured = generation;
      const userId = user;
      return {
        userId,
        get isStrictlyCurrent() {
          return captured === generation && userId === user;
        },
        get isCurrent() {
          return captured === generation && userId === user;
        },
      };
    },
    getCachedUserId: () => user,
    runInExecutionBoundary: async <T>(task: () => Promise<T> | T) => task(),
    getSession: async () => (user === null ? null : { access_token: "tok", user: { id: user } }),
    createCompletionClient: () => ({
      complete: (options: CompletionRequestOptions) => {
        requests.push(options);
        return new Promise<CompletionResult>((resolve) => {
          pending.push(resolve);
          options.signal?.addEventListener("abort", () => resolve({ success: false, error: "SMART_PASTE_CANCELLED" }));
        });
      },
    }),
    prepareImage: vi.fn(),
    copyText: vi.fn(async () => undefined),
    copyTextWithAutoPaste: vi.fn(async () => true),
    showError: vi.fn(async () => undefined),
    getLanguage: () => "en",
  } satisfies Partial<PromptExecutorDeps>;
  const executor = createPromptExecutor({ ...(deps as unknown as PromptExecutorDeps), ...overrides });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const switchAccount = (next: string | null) => {
    user = next;
    generation += 1;
  };
  return { store, a, b, deps, executor, requests, pending, settle, switchAccount };
}

const CANCELLED = { success: false, cancelled: true, copiedAndPasted: false, clipboardSuccess: false };

describe("prompt execution", () => {
  it("starting B while A runs ends A cancelled with no dialog; only B reaches the clipboard", async () => {
    const { a, b, deps, executor, pending, settle, store } = setup();
    const first = executor.executePromptById(a.id);
    await settle();
    const second = executor.executePromptById(b.id);
    await settle();
    expect(await first).toEqual(CANCELLED);
    pending[1]!({ success: true, data: "B result" });
    expect(await second).toMatchObject({ success: true, data: "B result", clipboardSuccess: true });
    expect(deps.showError).not.toHaveBeenCalled();
    expect(deps.copyTextWithAutoPaste).toHaveBeenCalledTimes(1);
    expect(deps.copyTextWithAutoPaste).toHaveBeenCalledWith("B result");
    expect(store.getState().getPromptById(a.id)?.error).toBeUndefined();
    expect(deps.setLastPromptResultId).toHaveBeenCalledWith(`prompt-${b.id}`, "B result");
  });

  it("starting the same prompt twice keeps the second run's executing mark", async () => {
    const { a, executor, pending, settle, store } = setup();
    const first = executor.executePromptById(a.id);
    await settle();
    const second = executor.executePromptById(a.id);
    await settle();
    expect(await first).toEqual(CANCELLED);
    expect(store.getState().getPromptById(a.id)?.isExecuting).toBe(true);
    pending[1]!({ success: true, data: "done" });
    await second;
    expect(store.getState().getPromptById(a.id)?.isExecuting).toBe(false);
  });

  it("a prompt given another id by a cloud update while it runs is no longer running when the run ends", async () => {
    const { executor, pending, settle, store } = setup();
    const local = store.getState().addPrompt("Gamma", "Translate this text", undefined, { syncOwnerUserId: "u1", templateId: "t-gamma" });
    const run = executor.executePromptById(local.id);
    await settle();
    store
      .getState()
      .applyCloudPrompt({ id: "cloud-gamma", templateId: "t-gamma", description: "Gamma renamed", content: "Translate this text" }, "u1");
    expect(store.getState().getPromptById("cloud-gamma")?.isExecuting).toBe(true);
    pending[0]!({ success: true, data: "done" });
    await run;
    expect(
      store
        .getState()
        .getPrompts("u1")
        .filter((prompt) => prompt.isExecuting === true),
    ).toEqual([]);
  });

  it.each([
    ["the image's preparation", "image"],
    ["the account lane", "lane"],
  ] as const)("a cancel during %s ends the run at once, with nothing pasted", async (_step, where) => {
    const image = { contentType: "image", content: "data:image/png;base64,AAAA", metadata: { mimeType: "image/png" } } as AppContent;
    const never = new Promise<never>(() => undefined);
    const { a, deps, executor, pending, settle } = setup(
      where === "image" ? image : { contentType: "text", content: "hello world" },
      where === "image"
        ? { prepareImage: () => never }
        : {
            runInExecutionBoundary: <T>(_task: () => Promise<T> | T, options?: { signal?: AbortSignal }) =>
              new Promise<T>((_resolve, reject) => options?.signal?.addEventListener("abort", () => reject(options.signal?.reason))),
          },
    );
    const run = executor.executePromptById(a.id);
    await settle();
    if (where === "lane") {
      pending[0]!({ success: true, data: "late" });
      await settle();
    }
    executor.cancelPromptExecution(a.id);
    expect(await run).toEqual(CANCELLED);
    expect(deps.copyTextWithAutoPaste).not.toHaveBeenCalled();
  });

  describe("a session lookup that never answers before the result is committed", () => {
    // A first-in-first-out lane like the account's.
    function stalledSetup() {
      let tail: Promise<unknown> = Promise.resolve();
      const lane = <T>(task: () => Promise<T> | T): Promise<T> => {
        const result = tail.then(task);
        tail = result.catch(() => undefined);
        return result;
      };
      return setup(undefined, { runInExecutionBoundary: lane, getSession: () => new Promise(() => undefined) });
    }

    it("holds no other account work, and cancel ends the run with nothing pasted", async () => {
      const { a, deps, executor, pending, settle } = stalledSetup();
      const run = executor.executePromptById(a.id);
      await settle();
      pending[0]!({ success: true, data: "late" });
      await settle();
      const laneFree = await Promise.race([executor.commitPromptResult("other", false).then(() => true), settle().then(() => false)]);
      expect(laneFree).toBe(true);
      executor.cancelPromptExecution(a.id);
      expect(await run).toEqual(CANCELLED);
      expect(deps.copyTextWithAutoPaste).not.toHaveBeenCalled();
    });

    it("ends as a timeout at its bound", async () => {
      vi.useFakeTimers();
      try {
        const { a, deps, executor, pending } = stalledSetup();
        const run = executor.executePromptById(a.id);
        await vi.advanceTimersByTimeAsync(0);
        pending[0]!({ success: true, data: "late" });
        await vi.advanceTimersByTimeAsync(SESSION_LOOKUP_TIMEOUT_MS);
        expect(await run).toMatchObject({ success: false, error: "Smart Paste took too long. Please try again." });
        expect(deps.copyTextWithAutoPaste).not.toHaveBeenCalled();
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it("an empty clipboard sends nothing, shows nothing and stores the text as the prompt's error", async () => {
    const { a, deps, executor, requests, store } = setup(null);
    const result = await executor.executePromptById(a.id);
    const text = "Copy something to your clipboard, then try Smart Paste again.";
    expect(result).toMatchObject({ success: false, error: text });
    expect(requests).toHaveLength(0);
    expect(deps.showError).not.toHaveBeenCalled();
    expect(store.getState().getPromptById(a.id)?.error).toBe(text);
  });

  it("a one-character clipboard gives the insufficient text with a dialog and no request", async () => {
    const { a, deps, executor, requests } = setup({ contentType: "text", content: " x " });
    const result = await executor.executePromptById(a.id);
    expect(result.error).toBe("The clipboard payload is insufficient to generate a response.");
    expect(requests).toHaveLength(0);
    expect(deps.showError).toHaveBeenCalledWith("Smart Paste couldn't run", result.error);
  });

  it("an account switch during the request discards the result", async () => {
    const { a, deps, executor, pending, settle, store, switchAccount } = setup();
    const run = executor.executePromptById(a.id);
    await settle();
    switchAccount("u2");
    pending[0]!({ success: true, data: "for u1 only" });
    expect(await run).toEqual(CANCELLED);
    expect(deps.copyText).not.toHaveBeenCalled();
    expect(deps.copyTextWithAutoPaste).not.toHaveBeenCalled();
    expect(deps.showError).not.toHaveBeenCalled();
    expect(store.getState().getPromptById(a.id)?.error).toBeUndefined();
  });

  it("copy-only never pastes", async () => {
    const { a, deps, executor, pending, settle } = setup();
    const run = executor.executePromptById(a.id, { copyAndPaste: false });
    await settle();
    pending[0]!({ success: true, data: "copied" });
    expect(await run).toMatchObject({ success: true, copiedAndPasted: false, clipboardSuccess: true });
    expect(deps.copyText).toHaveBeenCalledWith("copied");
    expect(deps.copyTextWithAutoPaste).not.toHaveBeenCalled();
  });

  it.each([
    [3, true],
    [20000, true],
    [2, false],
    [20001, false],
  ])("a prompt of %i characters is valid: %s", (length, valid) => {
    const { executor } = setup();
    expect(executor.validatePrompt("x".repeat(length)).isValid).toBe(valid);
  });

  describe("a failed run says so in the user's language, the technical wording only as the marked detail", () => {
    const RUN_FAILED = "No se pudo ejecutar Smart Paste";
    const answering = (result: () => Promise<CompletionResult>) => () => ({ complete: result });
    const image = (mimeType: string): AppContent => ({ contentType: "image", content: "data:image/png;base64,AAAA", metadata: { mimeType } });
    const text: AppContent = { contentType: "text", content: "hello world" };
    it.each<[string, AppContent, Partial<PromptExecutorDeps>, string, string, string]>([
      [
        "the request throws",
        text,
        { createCompletionClient: answering(() => Promise.reject(new TypeError("Load failed"))) },
        RUN_FAILED,
        "Quillory no pudo ejecutar este Smart Paste. Inténtalo de nuevo.",
        "Load failed",
      ],
      [
        "the service answers a wording of its own",
        text,
        { createCompletionClient: answering(() => Promise.resolve({ success: false, error: "upstream model overloaded" })) },
        RUN_FAILED,
        "Algo salió mal. Inténtalo de nuevo más tarde.",
        "upstream model overloaded",
      ],
      [
        "the clipboard image cannot be read",
        image("image/x-foo"),
        {},
        RUN_FAILED,
        "Quillory no puede leer la imagen del portapapeles. Copia la imagen de nuevo y vuelve a ejecutar el Smart Paste.",
        "Current clipboard image has invalid MIME type: image/x-foo",
      ],
      [
        "the image preparation throws",
        image("image/png"),
        { prepareImage: () => Promise.reject(new Error("The operation is insecure.")) },
        RUN_FAILED,
        "No se pudo preparar la imagen del portapapeles para Smart Paste.",
        "The operation is insecure.",
      ],
      [
        "the result cannot be put on the clipboard",
        text,
        {
          createCompletionClient: answering(() => Promise.resolve({ success: true, data: "done" })),
          copyTextWithAutoPaste: () => Promise.reject(new Error("clipboard.write failed (internal): no owner")),
        },
        "Error del portapapeles",
        "Quillory no pudo poner el resultado del Smart Paste en el portapapeles. Inténtalo de nuevo.",
        "clipboard.write failed (internal): no owner",
      ],
      [
        "the commit's lane throws",
        text,
        {
          createCompletionClient: answering(() => Promise.resolve({ success: true, data: "done" })),
          runInExecutionBoundary: () => Promise.reject(new Error("execution lane closed")),
        },
        RUN_FAILED,
        "Quillory no pudo ejecutar este Smart Paste. Inténtalo de nuevo.",
        "execution lane closed",
      ],
    ])("%s", async (_case, clipboard, overrides, title, own, technical) => {
      setCurrentLanguage("es");
      try {
        const { a, deps, executor, store } = setup(clipboard, overrides);
        const result = await executor.executePromptById(a.id);
        const shown = `${own}\n\nDetalles: ${technical}`;
        expect(result).toMatchObject({ success: false, error: shown });
        expect(store.getState().getPromptById(a.id)?.error).toBe(shown);
        expect(deps.showError).toHaveBeenCalledWith(title, shown);
        expectShownFromTables(shown, technical);
      } finally {
        setCurrentLanguage("en");
      }
    });

    it("the quick prompt box's run and a prompt no longer there say so too", async () => {
      setCurrentLanguage("es");
      try {
        const { deps, executor } = setup(text, { createCompletionClient: answering(() => Promise.reject(new TypeError("Load failed"))) });
        const shown = "Quillory no pudo ejecutar este Smart Paste. Inténtalo de nuevo.\n\nDetalles: Load failed";
        const quick = await executor.runQuickPromptText("Translate this", { signal: new AbortController().signal, expectedUserId: "u1" });
        expect(quick).toMatchObject({ success: false, error: shown });
        expect(deps.showError).toHaveBeenCalledWith(RUN_FAILED, shown);
        expectShownFromTables(shown, "Load failed");
        const missing = await executor.executePromptById("gone");
        expect(missing).toMatchObject({ success: false, error: "No se encontró el Smart Paste: gone" });
        expectShownFromTables(missing.error!);
        expect(deps.showError).toHaveBeenCalledTimes(1);
      } finally {
        setCurrentLanguage("en");
      }
    });

    it("a text the thrower already translated is shown as it is", async () => {
      setCurrentLanguage("es");
      try {
        const tooLarge = "La imagen supera el límite de 4MB. Usa una imagen más pequeña e inténtalo de nuevo.";
        const { a, deps, executor } = setup(image("image/png"), { prepareImage: () => Promise.reject(new Error(tooLarge)) });
        expect(await executor.executePromptById(a.id)).toMatchObject({ success: false, error: tooLarge });
        expect(deps.showError).toHaveBeenCalledWith(RUN_FAILED, tooLarge);
      } finally {
        setCurrentLanguage("en");
      }
    });
  });
});
