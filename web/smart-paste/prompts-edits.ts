// The prompt store's changes: the user's own prompts, what the cloud sends,
// the deletions owed to it, a run's executing and error marks, and the
// built-ins. A seeding or an ownership claim marks its write to merge with
// what is stored.
import { logger } from "../shell/diagnostics/logger";
import { toCloudPrompt } from "../sync/synced-payloads";
import { isBuiltInPrompt, promptOwner, type Prompt, type PromptMetadata } from "./prompt-record";
import type { PromptsContext } from "./prompts-context";
import { CLAIM_REQUIRES_USER_MESSAGE } from "./prompts-persistence";
import { isVisibleTo } from "./prompts-queries";
import type { PromptsActions, PromptsData } from "./prompts-state";

const EMPTY_FENCE_MESSAGE = "Pending prompt delete fence must not be empty";
const EMPTY_PENDING_ID_MESSAGE = "Pending prompt deletion ID must not be empty";

type PromptEdits = Omit<
  PromptsActions,
  "hasPendingDeletedPrompt" | "getPendingDeletedPromptIds" | "getPendingDeletedPromptFence" | "getPromptById" | "getPrompts"
>;

/** Drops members given as undefined, so an overlay never erases a field. */
function definedMembers<T extends object>(value: T | undefined): Partial<T> {
  const out: Partial<T> = {};
  if (value === undefined) return out;
  for (const [key, member] of Object.entries(value)) {
    if (member !== undefined) (out as Record<string, unknown>)[key] = member;
  }
  return out;
}

function withoutKey<V>(map: Record<string, V>, key: string): Record<string, V> {
  if (!Object.hasOwn(map, key)) return map;
  const copy = { ...map };
  delete copy[key];
  return copy;
}

export function promptEdits(context: PromptsContext, isPendingFor: (id: string, ownerId: string | null) => boolean): PromptEdits {
  const { data, set, setWith, now, randomId, builtIns } = context;
  const isoNow = () => new Date(now()).toISOString();
  const findPrompt = (id: string) => data().prompts.find((prompt) => prompt.id === id);

  const replacePrompt = (id: string, change: (prompt: Prompt) => Prompt): boolean => {
    const prompts = data().prompts;
    const index = prompts.findIndex((prompt) => prompt.id === id);
    if (index < 0) return false;
    const next = [...prompts];
    next[index] = change(prompts[index] as Prompt);
    set({ prompts: next });
    return true;
  };

  const withoutPending = (state: PromptsData, id: string): Partial<PromptsData> => ({
    pendingDeletedPromptIds: state.pendingDeletedPromptIds.filter((pending) => pending !== id),
    pendingPromptDeletionOwners: withoutKey(state.pendingPromptDeletionOwners, id),
    pendingPromptDeletionFences: withoutKey(state.pendingPromptDeletionFences, id),
  });

  const withPending = (state: PromptsData, id: string, owner: string, fence: string | null): Partial<PromptsData> => {
    if (id === "") throw new Error(EMPTY_PENDING_ID_MESSAGE);
    return {
      pendingDeletedPromptIds: state.pendingDeletedPromptIds.includes(id)
        ? state.pendingDeletedPromptIds
        : [...state.pendingDeletedPromptIds, id],
      pendingPromptDeletionOwners: { ...state.pendingPromptDeletionOwners, [id]: owner },
      pendingPromptDeletionFences: { ...state.pendingPromptDeletionFences, [id]: fence },
    };
  };

  return {
    addPrompt(description, content, id, metadata) {
      const promptId = id ?? randomId();
      const state = data();
      if (state.prompts.some((prompt) => prompt.id === promptId)) throw new Error(`Prompt ${promptId} already exists`);
      const time = now();
      const iso = new Date(time).toISOString();
      const given = definedMembers(metadata);
      const prompt: Prompt = {
        id: promptId,
        timestamp: time,
        description: description.trim(),
        content: content.trim(),
        isExecuting: false,
        metadata: { ...given, isSynced: false, createdAt: given.createdAt ?? iso, updatedAt: iso },
      };
      set({ ...withoutPending(state, promptId), prompts: [prompt, ...state.prompts] });
      logger.debug(`[PROMPTS_STORE] Added prompt: ${promptId}`);
      return prompt;
    },

    updatePrompt(id, description, content, metadata) {
      const prompt = findPrompt(id);
      if (prompt === undefined) return false;
      if (isBuiltInPrompt(prompt)) {
        logger.warn(`[PROMPTS_STORE] Refusing to update built-in prompt: ${id}`);
        return false;
      }
      const given = definedMembers(metadata);
      const owner = promptOwner(prompt);
      let changed = false;
      // An unowned prompt edited under an account becomes that account's.
      if (given.syncOwnerUserId === undefined || owner === undefined || owner === given.syncOwnerUserId) {
        const iso = isoNow();
        changed = replacePrompt(id, (current) => ({
          ...current,
          description: description.trim(),
          content: content.trim(),
          timestamp: now(),
          metadata: {
            ...current.metadata,
            ...given,
            isSynced: false,
            updatedAt: iso,
            createdAt: current.metadata?.createdAt ?? given.createdAt ?? iso,
          },
        }));
      }
      logger.debug(`[PROMPTS_STORE] Updated prompt: ${id}`);
      return changed;
    },

    applyCloudPrompt(cloud, userId) {
      if (isPendingFor(cloud.id, userId)) {
        logger.debug(`[PROMPTS_STORE] Deferred cloud prompt behind pending deletion: ${cloud.id}`);
        return false;
      }
      const metadata: PromptMetadata = definedMembers({
        templateId: cloud.templateId,
        createdAt: cloud.createdAt,
        updatedAt: cloud.updatedAt,
        cloudCreatedAt: cloud.cloudCreatedAt,
        cloudUpdatedAt: cloud.cloudUpdatedAt,
        lastSyncedCloudUpdatedAt: cloud.cloudUpdatedAt,
        isSynced: true,
        syncOwnerUserId: userId,
      });
      const state = data();
      const byId = state.prompts.find((prompt) => prompt.id === cloud.id);
      if (byId !== undefined && isBuiltInPrompt(byId)) {
        logger.warn(`[PROMPTS_STORE] Refusing a cloud prompt ID collision with built-in prompt: ${cloud.id}`);
        return false;
      }
      const target =
        byId ??
        (cloud.templateId === undefined
          ? undefined
          : state.prompts.find((prompt) => promptOwner(prompt) === userId && prompt.metadata?.templateId === cloud.templateId));
      if (target !== undefined) {
        const owner = promptOwner(target);
        if (owner !== undefined && owner !== userId) {
          logger.warn(`[PROMPTS_STORE] Refusing to merge cloud prompt owned by another user: ${cloud.id}`);
          return false;
        }
        const rewritten: Prompt = {
          ...target,
          id: cloud.id,
          description: cloud.description.trim(),
          content: cloud.content.trim(),
          metadata: { ...target.metadata, ...metadata },
        };
        delete rewritten.label;
        // A move made here and not yet uploaded stays: the cloud's text lands under the local order.
        const keepsOrder = target.metadata?.orderUnsynced === true && target.sortOrder !== cloud.sortOrder;
        if (!keepsOrder) {
          delete rewritten.metadata?.orderUnsynced;
          if (cloud.sortOrder === undefined) delete rewritten.sortOrder;
          else rewritten.sortOrder = cloud.sortOrder;
        }
        set({ prompts: state.prompts.map((prompt) => (prompt === target ? rewritten : prompt)) });
      } else {
        const newest = state.prompts.reduce((largest, prompt) => Math.max(largest, prompt.timestamp), Number.NEGATIVE_INFINITY);
        const prompt: Prompt = {
          id: cloud.id,
          timestamp: state.prompts.length === 0 ? now() : newest + 1,
          description: cloud.description.trim(),
          content: cloud.content.trim(),
          ...(cloud.sortOrder === undefined ? {} : { sortOrder: cloud.sortOrder }),
          metadata,
          isExecuting: false,
        };
        set({ prompts: [prompt, ...state.prompts] });
      }
      logger.debug(`[PROMPTS_STORE] Applied cloud prompt: ${cloud.id}`);
      return true;
    },

    // The device's own upload acknowledged: the prompt is synced at the row's
    // server time, but only while it still is exactly what went up; an edit
    // made meanwhile stays unsynced and goes up next.
    markPromptSynced(id, uploaded, userId, cloudUpdatedAt, syncId = id) {
      if (cloudUpdatedAt === "") return false;
      const prompt = findPrompt(id);
      if (prompt === undefined || isBuiltInPrompt(prompt) || promptOwner(prompt) !== userId || isPendingFor(id, userId)) return false;
      if (JSON.stringify(toCloudPrompt(prompt, syncId)) !== uploaded) return false;
      return replacePrompt(id, (current) => {
        const metadata = { ...current.metadata, isSynced: true, cloudUpdatedAt, lastSyncedCloudUpdatedAt: cloudUpdatedAt };
        delete metadata.orderUnsynced;
        return { ...current, metadata };
      });
    },

    deletePrompt(id, deleteOptions = {}) {
      const state = data();
      const prompt = state.prompts.find((candidate) => candidate.id === id);
      if (prompt === undefined) return false;
      if (isBuiltInPrompt(prompt)) {
        logger.warn(`[PROMPTS_STORE] Refusing to delete built-in prompt: ${id}`);
        return false;
      }
      const syncUserId = deleteOptions.syncUserId;
      if (syncUserId !== undefined && syncUserId !== null && !isVisibleTo(prompt, syncUserId)) return false;
      prompt.abortController?.abort();
      const prompts = state.prompts.filter((candidate) => candidate.id !== id);
      const owner = promptOwner(prompt);
      if (deleteOptions.suppressSyncDeletion === true) {
        set({ ...withoutPending(state, id), prompts });
      } else if (owner !== undefined) {
        set({ ...withPending(state, id, owner, prompt.metadata?.cloudUpdatedAt ?? null), prompts });
      } else {
        set({ prompts });
      }
      logger.debug(`[PROMPTS_STORE] Deleted prompt: ${id}`);
      return true;
    },

    clearPendingDeletedPrompt(id, ownerId) {
      if (!isPendingFor(id, ownerId)) return false;
      set(withoutPending(data(), id));
      return true;
    },

    advancePendingDeletedPromptFence(id, fence, ownerId) {
      if (typeof fence !== "string" || fence === "") throw new Error(EMPTY_FENCE_MESSAGE);
      if (!isPendingFor(id, ownerId)) return false;
      set({ pendingPromptDeletionFences: { ...data().pendingPromptDeletionFences, [id]: fence } });
      return true;
    },

    claimUnownedPrompts(userId) {
      if (typeof userId !== "string" || userId === "") throw new Error(CLAIM_REQUIRES_USER_MESSAGE);
      let count = 0;
      const prompts = data().prompts.map((prompt) => {
        if (promptOwner(prompt) !== undefined || isBuiltInPrompt(prompt)) return prompt;
        count += 1;
        return { ...prompt, metadata: { ...prompt.metadata, syncOwnerUserId: userId } };
      });
      // Written even when nothing here needed it: another window may have stored unowned prompts.
      setWith({ claimOwner: userId }, { prompts });
      return count;
    },

    reorderPrompts(orderedIds, userId) {
      const state = data();
      const byId = new Map(state.prompts.map((prompt) => [prompt.id, prompt]));
      const positions = new Map<string, number>();
      for (const id of orderedIds) {
        const prompt = byId.get(id);
        if (prompt === undefined || positions.has(id)) continue;
        if (userId !== undefined && !isVisibleTo(prompt, userId)) continue;
        positions.set(id, positions.size);
      }
      let changed = false;
      const prompts = state.prompts.map((prompt) => {
        const position = positions.get(prompt.id);
        if (position === undefined || prompt.sortOrder === position) return prompt;
        changed = true;
        // A built-in keeps its metadata, so it stays built-in.
        if (isBuiltInPrompt(prompt)) return { ...prompt, sortOrder: position };
        // Only the order changed: the text stays as synced, so a newer cloud edit still wins it.
        return { ...prompt, sortOrder: position, metadata: { ...prompt.metadata, orderUnsynced: true } };
      });
      if (changed) set({ prompts });
    },

    setExecuting(id, isExecuting, abortController) {
      const previous = findPrompt(id)?.isExecuting ?? false;
      logger.debug(`[PROMPTS_STORE] setExecuting called - ID: ${id}, isExecuting: ${isExecuting}, prev: ${previous}`);
      replacePrompt(id, (prompt) => {
        const next: Prompt = { ...prompt, isExecuting };
        delete next.abortController;
        if (isExecuting) {
          if (abortController !== undefined) next.abortController = abortController;
          delete next.error;
          next.currentAttempt = 1;
          delete next.maxAttempts;
        } else {
          delete next.currentAttempt;
        }
        return next;
      });
      const updated = findPrompt(id)?.isExecuting ?? false;
      logger.debug(`[PROMPTS_STORE] Set executing state for ${id}: ${isExecuting} (updated: ${updated})`);
    },

    setError(id, message) {
      const previous = findPrompt(id)?.error;
      logger.debug(`[PROMPTS_STORE] setError called - ID: ${id}, error: ${message ?? "cleared"}, prev: ${previous ?? "none"}`);
      replacePrompt(id, (prompt) => {
        const next: Prompt = { ...prompt, isExecuting: false };
        delete next.abortController;
        if (message === undefined) delete next.error;
        else next.error = message;
        return next;
      });
      const updated = findPrompt(id);
      logger.debug(
        `[PROMPTS_STORE] Set error state for ${id}: ${message ?? "cleared"} (updated error: ${updated?.error ?? "none"}, executing: ${updated?.isExecuting ?? false})`,
      );
    },

    clearExecutingState(id) {
      findPrompt(id)?.abortController?.abort();
      replacePrompt(id, (prompt) => {
        const next: Prompt = { ...prompt, isExecuting: false };
        delete next.abortController;
        delete next.currentAttempt;
        delete next.maxAttempts;
        return next;
      });
      logger.debug(`[PROMPTS_STORE] Cleared executing state for ${id}`);
    },

    clearAllErrors() {
      const prompts = data().prompts;
      set({
        prompts: prompts.map((prompt) => {
          if (prompt.error === undefined) return prompt;
          const next = { ...prompt };
          delete next.error;
          return next;
        }),
      });
      logger.debug("[PROMPTS_STORE] Cleared errors from all prompts");
    },

    ensureBuiltInPrompts() {
      const state = data();
      if (state.defaultsInitialized) {
        logger.debug("[PROMPTS_STORE] Defaults already initialized previously - skipping");
        return;
      }
      if (state.prompts.some((prompt) => isBuiltInPrompt(prompt))) {
        setWith({ seeded: true }, { defaultsInitialized: true });
        logger.debug("[PROMPTS_STORE] Built-in prompts already present; marking defaultsInitialized");
        return;
      }
      const seeded = builtIns();
      setWith({ seeded: true }, { prompts: [...seeded, ...state.prompts], defaultsInitialized: true });
      logger.debug(`[PROMPTS_STORE] Seeded ${seeded.length} built-in prompts`);
    },

    importDefaultPrompts() {
      const fresh = builtIns();
      const userPrompts = data().prompts.filter((prompt) => !isBuiltInPrompt(prompt));
      setWith({ seeded: true }, { prompts: [...fresh, ...userPrompts], defaultsInitialized: true });
      logger.debug(`[PROMPTS_STORE] Imported ${fresh.length} default prompts`);
    },
  };
}
