import { beforeEach, describe, expect, it, vi } from "vitest";
import { PROMPT_TEMPLATES } from "../../smart-paste/prompt-record";
import type { PromptExecutionResult } from "../../smart-paste/prompt-executor";
import { createPromptRepository } from "../../smart-paste/prompt-repository";
import { createPromptsView, filterPrompts, type PromptsViewServices } from "../../smart-paste/prompts-view";
import { PromptsView } from "../../smart-paste/smart-paste-markup";
import { mountMarkup } from "../support/page-markup";
import type { AccountLease } from "../../sync/account-state";
import { createStatusGutter, createStatusMark } from "../../views/dom/elements";
import { createIconElement, ICONS } from "../../views/dom/icons";
import { renderList, setSortableFactory, type SortableOptions } from "../../views/list/list-render";
import { LIST_SCOPES, uiStateStore } from "../../stores/ui-state";
import { memoryPromptsStore } from "../support/memory-storage";
import { expectShownFromTables } from "../support/shown-texts";
import { setCurrentLanguage } from "../../i18n";

const lease = (): AccountLease => ({ userId: null, isCurrent: true, isStrictlyCurrent: true });

function setup(signedIn = false, stayVisible = false) {
  const store = memoryPromptsStore().store;
  store.getState().ensureBuiltInPrompts();
  const services: PromptsViewServices = {
    renderList: (options) => renderList(options),
    icons: { search: ICONS.Search.svg, add: ICONS.Add.svg, clipboard: ICONS.Clipboard.svg, emptySparkles: "" },
    createIconElement,
    createStatusMark,
    createStatusGutter,
    showEntryActions: vi.fn(),
    closeEntryActions: vi.fn(),
    currentEntryActionsKey: () => null,
    openAccountDialog: vi.fn(),
    registerEnterAction: vi.fn(),
  };
  const repository = createPromptRepository({ store, captureAccountLease: lease, cancelPromptExecution: vi.fn() });
  const executePromptById = vi.fn(async (_id: string, _options: { copyAndPaste?: boolean }): Promise<PromptExecutionResult> => ({
    success: true,
  }));
  const showError = vi.fn(async (_title: string, _message: string) => undefined);
  const view = createPromptsView(services, {
    store,
    repository,
    executePromptById,
    captureAccountLease: lease,
    isSignedIn: () => signedIn,
    getStayVisibleAfterCopy: () => stayVisible,
    showError,
  });
  const container = document.getElementById("prompts-content")!;
  return { store, services, view, container, executePromptById, showError };
}

describe("Smart Paste view", () => {
  beforeEach(() => {
    mountMarkup(PromptsView());
  });

  it("lists the seven built-in prompts with their descriptions", () => {
    const { store, view, container } = setup();
    view.renderPromptsView(container, store.getState().getPrompts(null));
    const descriptions = [...container.querySelectorAll(".prompt-entry .prompt-description")].map((node) => node.textContent);
    expect(descriptions).toEqual(PROMPT_TEMPLATES.en.map((template) => template.description));
  });

  it("a running entry has no data-action and the on-clipboard entry carries its mark", () => {
    const { store, view, container } = setup();
    const [first, second] = store.getState().getPrompts(null);
    store.getState().setExecuting(first!.id, true, new AbortController());
    view.renderPromptsView(container, store.getState().getPrompts(null), "", `prompt-${second!.id}`);
    const running = container.querySelector(`[data-prompt-id="${first!.id}"]`)!;
    expect(running.hasAttribute("data-action")).toBe(false);
    expect(running.classList.contains("prompt-loading")).toBe(true);
    const marked = container.querySelector(`[data-prompt-id="${second!.id}"]`)!;
    expect(marked.classList.contains("prompt-on-clipboard")).toBe(true);
    expect(marked.querySelector(".entry-status-mark--smart-paste")).not.toBeNull();
  });

  it("a click while signed out opens the account dialog and runs nothing", async () => {
    const { store, view, container, services, executePromptById } = setup(false);
    view.renderPromptsView(container, store.getState().getPrompts(null));
    const entry = container.querySelector(".prompt-entry")!;
    expect(await view.promptActionHandler.handleAction("execute-prompt", entry)).toBe(true);
    expect(services.openAccountDialog).toHaveBeenCalled();
    expect(executePromptById).not.toHaveBeenCalled();
  });

  it.each([
    { name: "cancelled", result: { success: false, cancelled: true } },
    { name: "failed", result: { success: false, error: "boom" } },
    { name: "succeeded", result: { success: true } },
  ])("a superseded run of a prompt ending $name leaves the newer run's mark and cancel handle", async ({ result }) => {
    const { store, view, container, executePromptById } = setup(true);
    view.renderPromptsView(container, store.getState().getPrompts(null));
    const entry = container.querySelector(".prompt-entry")!;
    const id = entry.getAttribute("data-prompt-id")!;
    // Like the executor: a run marks the prompt with its own handle and clears only its own.
    const runs: { controller: AbortController; finish(): void }[] = [];
    executePromptById.mockImplementation(
      (promptId: string) =>
        new Promise<PromptExecutionResult>((resolve) => {
          const controller = new AbortController();
          store.getState().setExecuting(promptId, true, controller);
          runs.push({
            controller,
            finish: () => {
              if (store.getState().getPromptById(promptId)?.abortController === controller) store.getState().clearExecutingState(promptId);
              resolve(result);
            },
          });
        }),
    );
    const older = view.promptActionHandler.handleAction("execute-prompt", entry);
    const newer = view.promptActionHandler.handleAction("execute-prompt", entry);
    runs[0]!.finish();
    await older;
    expect(store.getState().getPromptById(id)).toMatchObject({ isExecuting: true, abortController: runs[1]!.controller });
    runs[1]!.finish();
    await newer;
    expect(store.getState().getPromptById(id)?.isExecuting).toBe(false);
  });

  it("a failed action says so in the user's language, the thrown wording only as the marked detail", async () => {
    setCurrentLanguage("es");
    try {
      const { store, view, container, executePromptById, showError } = setup(true);
      view.renderPromptsView(container, store.getState().getPrompts(null));
      const entry = container.querySelector(".prompt-entry")!;
      const id = entry.getAttribute("data-prompt-id")!;
      const shown =
        "Quillory no pudo hacer eso con este Smart Paste. Inténtalo de nuevo.\n\nDetalles: completion.execute failed (internal): socket hang up";
      // A run that throws marks its entry.
      executePromptById.mockRejectedValueOnce(new Error("completion.execute failed (internal): socket hang up"));
      await view.promptActionHandler.handleAction("execute-prompt", entry);
      expect(store.getState().getPromptById(id)?.error).toBe(shown);
      // Any other action that throws says so in a dialog.
      vi.spyOn(store.getState(), "getPromptById").mockImplementation(() => {
        throw new Error("completion.execute failed (internal): socket hang up");
      });
      await view.promptActionHandler.handleAction("edit-prompt", entry);
      await vi.waitFor(() => expect(showError).toHaveBeenCalledTimes(1));
      const [title, body] = showError.mock.calls[0]!;
      expect(title).toBe("La acción falló");
      expect(body).toBe(shown);
      expectShownFromTables(body);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("a built-in offers no Edit or Delete, and no dialog at all while the window stays visible", async () => {
    const visible = setup(true, true);
    visible.view.renderPromptsView(visible.container, visible.store.getState().getPrompts(null));
    await visible.view.promptActionHandler.handleAction("toggle-entry-dialog", visible.container.querySelector(".prompt-entry"));
    expect(visible.services.showEntryActions).not.toHaveBeenCalled();

    mountMarkup(PromptsView());
    const hidden = setup(true, false);
    hidden.view.renderPromptsView(hidden.container, hidden.store.getState().getPrompts(null));
    await hidden.view.promptActionHandler.handleAction("toggle-entry-dialog", hidden.container.querySelector(".prompt-entry"));
    const actions = vi.mocked(hidden.services.showEntryActions).mock.calls[0]![1];
    expect(actions.map((item) => item.action)).toEqual(["execute-prompt"]);
  });

  it("a drop stores the order by prompt id and drags the prompts' selection; a refused drop is told and drawn again", async () => {
    let sortable: SortableOptions | null = null;
    setSortableFactory((_list, options) => {
      sortable = options;
      return { destroy: () => undefined };
    });
    try {
      const { store, view, container, showError } = setup();
      view.renderPromptsView(container, store.getState().getPrompts(null));
      const [first, second] = store.getState().getPrompts(null);
      sortable!.onReorder([`prompt-${second!.id}`, `prompt-${first!.id}`]);
      expect(
        store
          .getState()
          .getPrompts(null)
          .slice(0, 2)
          .map((prompt) => prompt.id),
      ).toEqual([second!.id, first!.id]);

      uiStateStore.getState().toggleListSelection(LIST_SCOPES.PROMPTS, `prompt-${first!.id}`);
      expect(sortable!.getSelectedIdsForDrag!(`prompt-${first!.id}`)).toEqual([`prompt-${first!.id}`]);
      uiStateStore.getState().clearListSelection();

      container.replaceChildren();
      sortable!.onReorderFailed!(new Error("quota exceeded"));
      expect(container.querySelectorAll(".prompt-entry")).toHaveLength(PROMPT_TEMPLATES.en.length);
      await vi.waitFor(() =>
        expect(showError).toHaveBeenCalledWith(
          "Couldn't move",
          "Quillory couldn't save the new order. The list shows the order Quillory holds.\n\nDetails: quota exceeded",
        ),
      );
    } finally {
      setSortableFactory(null);
    }
  });

  it("search lists description matches before content matches", () => {
    const prompts = [
      { description: "Other", content: "mentions tone here" },
      { description: "Tone fixer", content: "x" },
    ];
    expect(filterPrompts(prompts, " TONE ").map((prompt) => prompt.description)).toEqual(["Tone fixer", "Other"]);
  });
});
