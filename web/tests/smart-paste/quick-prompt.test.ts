import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { currentClipboardStore } from "../../clipboard/current-clipboard";
import { QUICK_PROMPT_RESULT_ID, type PromptExecutionOptions, type PromptExecutionResult } from "../../smart-paste/prompt-executor";
import { createQuickPrompt, type QuickPrompt } from "../../smart-paste/quick-prompt";
import type { AccountLease } from "../../sync/account-state";
import { memoryPromptsStore } from "../support/memory-storage";
import { QuickPromptDock } from "../../smart-paste/smart-paste-markup";
import { mountMarkup } from "../support/page-markup";

const USER = "user-1";
const lease = (): AccountLease => ({ userId: USER, isCurrent: true, isStrictlyCurrent: true });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let quickPrompt: QuickPrompt | null = null;

function setup({ signedIn = true } = {}) {
  const store = memoryPromptsStore().store;
  store.getState().ensureBuiltInPrompts();
  const runs: { text: string; options: PromptExecutionOptions; finish: (result: PromptExecutionResult) => void }[] = [];
  const runQuickPromptText = vi.fn((text: string, options: PromptExecutionOptions) => {
    const { promise, resolve } = deferred<PromptExecutionResult>();
    runs.push({ text, options, finish: resolve });
    return promise;
  });
  const openAccountDialog = vi.fn();
  quickPrompt = createQuickPrompt({
    store,
    runQuickPromptText,
    captureAccountLease: lease,
    isSignedIn: () => signedIn,
    getCachedUserId: () => USER,
    openAccountDialog,
  });
  quickPrompt.initialize();
  const input = document.getElementById("quick-prompt-input") as HTMLTextAreaElement;
  const submit = document.getElementById("quick-prompt-submit") as HTMLButtonElement;
  const container = document.getElementById("quick-prompt-container")!;
  const type = (text: string) => {
    input.value = text;
    input.dispatchEvent(new Event("input"));
  };
  const ctrlEnter = () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true }));
  const send = () => document.getElementById("quick-prompt-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
  return { store, runs, runQuickPromptText, openAccountDialog, input, submit, container, type, ctrlEnter, send };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const success: PromptExecutionResult = { success: true, clipboardSuccess: true } as PromptExecutionResult;

describe("quick prompt box", () => {
  beforeEach(() => {
    mountMarkup(QuickPromptDock());
    currentClipboardStore.setState({ currentClipboard: null, lastPromptResultId: undefined, lastPromptResultContent: undefined });
  });
  afterEach(() => {
    quickPrompt?.cleanup();
    quickPrompt = null;
  });

  it("runs the trimmed text once with the box's result id and the lease's account, busy until it ends", async () => {
    const { runs, input, submit, type, send } = setup();
    type("  Make it formal  ");
    expect(submit.disabled).toBe(false);
    send();
    await settle();
    expect(runs).toHaveLength(1);
    expect(runs[0]!.text).toBe("Make it formal");
    expect(runs[0]!.options).toMatchObject({ promptResultId: QUICK_PROMPT_RESULT_ID, expectedUserId: USER, timeout: 30000 });
    expect(submit.classList.contains("loading")).toBe(true);
    expect(submit.disabled).toBe(true);

    send(); // refused while busy
    await settle();
    expect(runs).toHaveLength(1);

    runs[0]!.finish(success);
    await settle();
    expect(submit.classList.contains("loading")).toBe(false);
    expect(submit.disabled).toBe(false);
    expect(input.value).toBe("  Make it formal  ");
  });

  it.each([
    ["a blank box, even with Ctrl+Enter", "   ", true],
    ["signed out: the account dialog instead", "Shorten this", false],
  ])("runs nothing for %s", async (_name, text, signedIn) => {
    const { runs, openAccountDialog, submit, type, ctrlEnter, send } = setup({ signedIn });
    type(text);
    ctrlEnter();
    send();
    await settle();
    expect(runs).toHaveLength(0);
    expect(openAccountDialog).toHaveBeenCalledTimes(signedIn ? 0 : 2);
    if (text.trim() === "") expect(submit.disabled).toBe(true);
  });

  it("Ctrl+Enter submits, plain Enter does not", async () => {
    const { runs, input, type, ctrlEnter } = setup();
    type("Fix the grammar");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
    await settle();
    expect(runs).toHaveLength(0);
    ctrlEnter();
    await settle();
    expect(runs).toHaveLength(1);
  });

  it("is busy while one of the account's stored prompts runs", () => {
    const { store, submit, type } = setup();
    type("Fix the grammar");
    const [prompt] = store.getState().getPrompts(USER);
    store.getState().setExecuting(prompt!.id, true, new AbortController());
    expect(submit.classList.contains("loading")).toBe(true);
    expect(submit.disabled).toBe(true);
    store.getState().clearExecutingState(prompt!.id);
    expect(submit.disabled).toBe(false);
  });

  it("marks the box while its result is on the clipboard, and not once something else is copied", () => {
    const { container } = setup();
    currentClipboardStore.getState().setLastPromptResultId(QUICK_PROMPT_RESULT_ID, "RESULT");
    expect(container.classList.contains("is-on-clipboard")).toBe(true);
    currentClipboardStore.getState().setCurrentClipboard({ contentType: "text", content: "something else" });
    expect(container.classList.contains("is-on-clipboard")).toBe(false);
  });

  it("shows the clipboard in its preview, and the empty text without one", () => {
    setup();
    const preview = document.getElementById("quick-prompt-preview")!;
    expect(preview.classList.contains("is-empty")).toBe(true);
    currentClipboardStore.getState().setCurrentClipboard({ contentType: "text", content: "copied words" });
    expect(document.getElementById("quick-prompt-preview-content")!.textContent).toContain("copied words");
    expect(preview.classList.contains("is-text")).toBe(true);
  });

  it("cleanup cancels a run in progress", async () => {
    const { runs, type, send } = setup();
    type("Summarise");
    send();
    await settle();
    quickPrompt!.cleanup();
    expect(runs[0]!.options.signal.aborted).toBe(true);
    expect(quickPrompt!.isRunning).toBe(false);
    quickPrompt = null;
  });
});
