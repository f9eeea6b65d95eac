// The user's own edits to Smart Paste prompts, applied to the prompts store
// for the account signed in now. Every operation holds a lease and checks it
// again just before it changes anything.
import { translate } from "../i18n";
import { logger } from "../shell/diagnostics/logger";
import { captureAccountLease, type AccountLease } from "../sync/account-state";
import type { Prompt } from "./prompt-record";
import { promptExecutor, validatePrompt } from "./prompt-executor";
import { promptsStore, type PromptsStore } from "./prompts-store";

const LOG = "[PROMPT_REPO]";

interface PromptRepositoryDeps {
  store: PromptsStore;
  captureAccountLease(): AccountLease;
  cancelPromptExecution(id: string): void;
}

export function createPromptRepository(overrides: Partial<PromptRepositoryDeps> = {}) {
  const deps: PromptRepositoryDeps = {
    store: promptsStore,
    captureAccountLease,
    cancelPromptExecution: (id) => promptExecutor().cancelPromptExecution(id),
    ...overrides,
  };
  const prompts = () => deps.store.getState();

  function currentLease(): AccountLease {
    const lease = deps.captureAccountLease();
    requireCurrent(lease);
    return lease;
  }

  function requireCurrent(lease: AccountLease): void {
    if (!lease.isCurrent) throw new Error(translate("errors.accountChangedWhileEditingPrompt"));
  }

  function checkTexts(description: string, content: string): void {
    if (description.trim() === "") throw new Error(translate("errors.promptDescriptionEmpty"));
    if (content.trim() === "") throw new Error(translate("errors.promptContentEmpty"));
    const validation = validatePrompt(content);
    if (!validation.isValid) throw new Error(translate("errors.invalidPromptContent", { error: validation.error ?? "" }));
  }

  const ownerMetadata = (lease: AccountLease) => (lease.userId === null ? undefined : { syncOwnerUserId: lease.userId });

  function notFound(id: string): Error {
    return new Error(translate("errors.promptNotFound", { promptId: id }));
  }

  return {
    createUserPrompt(description: string, content: string): Prompt {
      logger.debug(`${LOG} Creating new prompt:`, description.slice(0, 30));
      checkTexts(description, content);
      const lease = currentLease();
      requireCurrent(lease);
      const prompt = prompts().addPrompt(description, content, undefined, ownerMetadata(lease));
      logger.debug(`${LOG} Created prompt: ${prompt.id}`);
      return prompt;
    },

    updateUserPrompt(id: string, description: string, content: string): void {
      const lease = currentLease();
      const prompt = prompts().getPromptById(id, lease.userId);
      if (prompt === undefined) throw notFound(id);
      if (prompt.isExecuting === true) throw new Error(translate("errors.promptExecutingUpdate"));
      checkTexts(description, content);
      requireCurrent(lease);
      if (!prompts().updatePrompt(id, description, content, ownerMetadata(lease))) throw notFound(id);
    },

    deleteUserPrompt(id: string): void {
      const lease = currentLease();
      const prompt = prompts().getPromptById(id, lease.userId);
      if (prompt === undefined) throw notFound(id);
      if (prompt.isExecuting === true) deps.cancelPromptExecution(id);
      requireCurrent(lease);
      prompts().deletePrompt(id, { syncUserId: lease.userId });
    },

    getPromptForCurrentAccount(id: string): Prompt | undefined {
      const lease = deps.captureAccountLease();
      return lease.isCurrent ? prompts().getPromptById(id, lease.userId) : undefined;
    },

    setPromptError(id: string, text?: string): void {
      prompts().setError(id, text);
    },
  };
}

export type PromptRepository = ReturnType<typeof createPromptRepository>;

let shared: PromptRepository | null = null;

export function promptRepository(): PromptRepository {
  shared ??= createPromptRepository();
  return shared;
}
