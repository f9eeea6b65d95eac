import { describe, expect, it, vi } from "vitest";
import { translate } from "../../i18n";
import { createPromptRepository } from "../../smart-paste/prompt-repository";
import type { AccountLease } from "../../sync/account-state";
import { memoryPromptsStore } from "../support/memory-storage";

const USER = "user-a";

// A lease that stays current for the first `currentReads` reads of isCurrent (all of them when absent).
function leaseFor(userId: string | null, currentReads = Infinity): AccountLease {
  let reads = 0;
  return {
    userId,
    isStrictlyCurrent: true,
    get isCurrent() {
      reads += 1;
      return reads <= currentReads;
    },
  };
}

function setup(lease: () => AccountLease = () => leaseFor(USER)) {
  const store = memoryPromptsStore().store;
  store.getState().ensureBuiltInPrompts();
  const cancelPromptExecution = vi.fn();
  const repository = createPromptRepository({ store, captureAccountLease: lease, cancelPromptExecution });
  return { store, repository, cancelPromptExecution };
}

describe("prompt repository", () => {
  it("creates a prompt owned by the signed-in account, unowned when signed out", () => {
    const signedIn = setup().repository.createUserPrompt("Formal", "Rewrite this formally.");
    expect(signedIn.metadata?.syncOwnerUserId).toBe(USER);
    const signedOut = setup(() => leaseFor(null)).repository.createUserPrompt("Formal", "Rewrite this formally.");
    expect(signedOut.metadata?.syncOwnerUserId).toBeUndefined();
  });

  it.each([
    ["a blank description", "  ", "Rewrite this.", translate("errors.promptDescriptionEmpty")],
    ["a blank content", "Formal", " \n ", translate("errors.promptContentEmpty")],
    [
      "content too short for a prompt",
      "Formal",
      "ab",
      translate("errors.invalidPromptContent", { error: translate("promptValidation.tooShort", { min: 3 }) }),
    ],
  ])("refuses %s", (_name, description, content, message) => {
    const { store, repository } = setup();
    const before = store.getState().prompts.length;
    expect(() => repository.createUserPrompt(description, content)).toThrow(message);
    expect(store.getState().prompts).toHaveLength(before);
  });

  it.each([
    ["already changed when the edit starts", 0],
    ["changed just before the store would change", 1],
  ])("changes nothing for an account %s", (_name, currentReads) => {
    const { store, repository } = setup(() => leaseFor(USER, currentReads));
    const before = JSON.stringify(store.getState().prompts);
    expect(() => repository.createUserPrompt("Formal", "Rewrite this formally.")).toThrow(
      "Quillory account changed while editing this prompt. Try again.",
    );
    expect(JSON.stringify(store.getState().prompts)).toBe(before);
  });

  it("updates the account's own prompt, and refuses a running one, a built-in and another account's", () => {
    const { store, repository } = setup();
    const own = repository.createUserPrompt("Formal", "Rewrite this formally.");
    repository.updateUserPrompt(own.id, "Very formal", "Rewrite this very formally.");
    expect(store.getState().getPromptById(own.id, USER)).toMatchObject({ description: "Very formal" });

    store.getState().setExecuting(own.id, true, new AbortController());
    expect(() => repository.updateUserPrompt(own.id, "x y z", "Rewrite.")).toThrow(translate("errors.promptExecutingUpdate"));
    store.getState().clearExecutingState(own.id);

    const builtIn = store
      .getState()
      .getPrompts(USER)
      .find((p) => p.metadata?.templateId !== undefined)!;
    expect(() => repository.updateUserPrompt(builtIn.id, "Mine now", "Rewrite this.")).toThrow(
      translate("errors.promptNotFound", { promptId: builtIn.id }),
    );

    const other = store.getState().addPrompt("Theirs", "Their own prompt.", undefined, { syncOwnerUserId: "user-b" });
    expect(() => repository.updateUserPrompt(other.id, "Mine now", "Rewrite this.")).toThrow(
      translate("errors.promptNotFound", { promptId: other.id }),
    );
    expect(repository.getPromptForCurrentAccount(other.id)).toBeUndefined();
  });

  it("cancels a running prompt before deleting it, and records the owner's pending deletion", () => {
    const { store, repository, cancelPromptExecution } = setup();
    const own = repository.createUserPrompt("Formal", "Rewrite this formally.");
    store.getState().setExecuting(own.id, true, new AbortController());
    repository.deleteUserPrompt(own.id);
    expect(cancelPromptExecution).toHaveBeenCalledWith(own.id);
    expect(store.getState().getPromptById(own.id, USER)).toBeUndefined();
    expect(store.getState().pendingPromptDeletionOwners[own.id]).toBe(USER);
  });

  it("shows no prompt while the account is changing", () => {
    let current = true;
    const { store, repository } = setup(() => ({ userId: USER, isStrictlyCurrent: current, isCurrent: current }));
    const own = repository.createUserPrompt("Formal", "Rewrite this formally.");
    expect(repository.getPromptForCurrentAccount(own.id)?.id).toBe(own.id);
    current = false;
    expect(repository.getPromptForCurrentAccount(own.id)).toBeUndefined();
    expect(store.getState().getPromptById(own.id, USER)).toBeDefined();
  });
});
