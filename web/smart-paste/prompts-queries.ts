// The prompt store's reads: what one account sees, in its order, and the
// deletions still owed to the cloud.
import { promptOwner, type Prompt } from "./prompt-record";
import type { PromptsContext } from "./prompts-context";
import type { PromptsActions } from "./prompts-state";

type PromptQueries = Pick<
  PromptsActions,
  "hasPendingDeletedPrompt" | "getPendingDeletedPromptIds" | "getPendingDeletedPromptFence" | "getPromptById" | "getPrompts"
>;

export const isVisibleTo = (prompt: Prompt, userId: string | null): boolean => {
  const owner = promptOwner(prompt);
  return owner === undefined || (userId !== null && owner === userId);
};

function comparePrompts(a: Prompt, b: Prompt): number {
  const aOrdered = a.sortOrder !== undefined;
  const bOrdered = b.sortOrder !== undefined;
  if (aOrdered && bOrdered) return (a.sortOrder as number) - (b.sortOrder as number);
  if (aOrdered !== bOrdered) return aOrdered ? -1 : 1;
  return a.timestamp - b.timestamp;
}

export function promptQueries({ data }: PromptsContext): { queries: PromptQueries; isPendingFor(id: string, ownerId: string | null): boolean } {
  const findPrompt = (id: string) => data().prompts.find((prompt) => prompt.id === id);

  const isPendingFor = (id: string, ownerId: string | null) => {
    const state = data();
    return state.pendingDeletedPromptIds.includes(id) && state.pendingPromptDeletionOwners[id] === ownerId;
  };

  const queries: PromptQueries = {
    hasPendingDeletedPrompt: (id, ownerId) => isPendingFor(id, ownerId),
    getPendingDeletedPromptIds: (ownerId) => data().pendingDeletedPromptIds.filter((id) => isPendingFor(id, ownerId)),
    getPendingDeletedPromptFence(id, ownerId) {
      if (!isPendingFor(id, ownerId)) return undefined;
      return data().pendingPromptDeletionFences[id] ?? null;
    },

    getPromptById(id, userId) {
      const prompt = findPrompt(id);
      if (prompt === undefined || userId === undefined) return prompt;
      if (userId !== null && isPendingFor(id, userId)) return undefined;
      return isVisibleTo(prompt, userId) ? prompt : undefined;
    },

    getPrompts(userId) {
      const state = data();
      let visible: Prompt[];
      if (userId === undefined) {
        const pending = new Set(state.pendingDeletedPromptIds);
        visible = state.prompts.filter((prompt) => !pending.has(prompt.id));
      } else if (userId === null) {
        visible = state.prompts.filter((prompt) => promptOwner(prompt) === undefined);
      } else {
        visible = state.prompts.filter((prompt) => isVisibleTo(prompt, userId) && !isPendingFor(prompt.id, userId));
      }
      // Array sort is stable: equal keys keep list order.
      return [...visible].sort(comparePrompts);
    },
  };
  return { queries, isPendingFor };
}
