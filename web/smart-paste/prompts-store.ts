// Every Smart Paste prompt of the device, the deletions that still have to
// reach the cloud, and the once-per-installation seeding of the built-ins,
// kept under "prompts-store-v4". Writes run one at a time on one chain, under
// a cross-document lock where the platform has Web Locks; seeding and
// ownership claims merge with what is stored instead of overwriting it.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist, type PersistOptions, type PersistStorage } from "zustand/middleware";
import type { Language } from "../i18n";
import { buildEnv } from "../shell/build-env";
import { toErrorMessage } from "../shell/error-message";
import { flushHostStorage, hostStorage } from "../shell/host-client";
import { createKeyedWriteChain } from "../shell/keyed-write-chain";
import { logger } from "../shell/logger";
import { createPersistenceQueue, type PersistenceQueue } from "../stores/persistence-queue";
import { createStoredEnvelopeGuard, type StoredEnvelopeOptions } from "../stores/stored-envelope";
import type { SyncCloudPrompt } from "../sync/sync-stores";
import { PERSISTED_STORE_VERSION, STORAGE_KEYS, type TextStorage } from "../shell/storage-keys";
import {
  createBuiltInPrompts,
  isBuiltInPrompt,
  promptOwner,
  PROMPT_TRANSIENT_FIELDS,
  validatePersistedPrompts,
  type PersistedPrompt,
  type Prompt,
  type PromptMetadata,
} from "./prompt-record";

const PROMPTS_STORAGE_KEY = STORAGE_KEYS.PROMPTS;
const DEV_PROMPTS_STORAGE_KEY = `dev-${STORAGE_KEYS.PROMPTS}`;

const CLAIM_REQUIRES_USER_MESSAGE = "Prompt ownership claims require a user ID";
const EMPTY_FENCE_MESSAGE = "Pending prompt delete fence must not be empty";
const EMPTY_PENDING_ID_MESSAGE = "Pending prompt deletion ID must not be empty";
const NOT_JSON_MESSAGE = "Prompts persisted state is not valid JSON";
const NO_OBJECT_STATE_MESSAGE = "Prompts persisted state must contain an object state";

const promptsWriteLockName = (key: string): string => `quillory:${key}:write`;

interface PromptsData {
  prompts: Prompt[];
  pendingDeletedPromptIds: string[];
  pendingPromptDeletionOwners: Record<string, string>;
  pendingPromptDeletionFences: Record<string, string | null>;
  defaultsInitialized: boolean;
}

interface PersistedPromptsData extends Omit<PromptsData, "prompts"> {
  prompts: PersistedPrompt[];
}

// The cloud row's shape is sync's: the store takes exactly what sync hands it.
type CloudPrompt = SyncCloudPrompt;

interface DeletePromptOptions {
  syncUserId?: string | null;
  suppressSyncDeletion?: boolean;
}

interface PromptsActions {
  addPrompt(description: string, content: string, id?: string, metadata?: PromptMetadata): Prompt;
  updatePrompt(id: string, description: string, content: string, metadata?: PromptMetadata): boolean;
  applyCloudPrompt(cloud: CloudPrompt, userId: string): boolean;
  deletePrompt(id: string, options?: DeletePromptOptions): boolean;
  clearPendingDeletedPrompt(id: string, ownerId: string): boolean;
  advancePendingDeletedPromptFence(id: string, fence: string, ownerId: string): boolean;
  hasPendingDeletedPrompt(id: string, ownerId: string): boolean;
  getPendingDeletedPromptIds(ownerId: string): string[];
  getPendingDeletedPromptFence(id: string, ownerId: string): string | null | undefined;
  getPromptById(id: string, userId?: string | null): Prompt | undefined;
  getPrompts(userId?: string | null): Prompt[];
  claimUnownedPrompts(userId: string): number;
  reorderPrompts(orderedIds: readonly string[], userId?: string | null): void;
  setExecuting(id: string, isExecuting: boolean, abortController?: AbortController): void;
  setError(id: string, message?: string): void;
  clearExecutingState(id: string): void;
  clearAllErrors(): void;
  ensureBuiltInPrompts(): void;
  importDefaultPrompts(): void;
}

type PromptsState = PromptsData & PromptsActions;

export type PromptsStore = StoreApi<PromptsState> & {
  persist: {
    hasHydrated(): boolean;
    onFinishHydration(listener: (state: PromptsState) => void): () => void;
  };
};

/** The part of the Web Locks API the write chain uses. */
export interface WriteLocks {
  request<T>(name: string, options: { mode: "exclusive" }, callback: () => Promise<T>): Promise<T>;
}

interface PromptsStoreOptions {
  storage: TextStorage;
  hostFlush: () => Promise<unknown>;
  name?: string;
  /** null: the platform has no Web Locks. */
  locks?: WriteLocks | null;
  language?: () => Language;
  now?: () => number;
  randomId?: () => string;
  /** Where unreadable stored prompts are reported; the page's storage problems by default. */
  unreadable?: Omit<StoredEnvelopeOptions, "checkState">;
}

export interface PromptsStoreHandle {
  store: PromptsStore;
  queue: PersistenceQueue;
  flush(): Promise<void>;
  retryWrites(): Promise<void>;
  hydrationFailure: Promise<never>;
  lastFlushFailed(): boolean;
}

// ---- persisted form and the two merges -------------------------------------------------

function withoutTransientFields(prompt: Prompt): PersistedPrompt {
  const copy: Record<string, unknown> = { ...prompt };
  for (const field of PROMPT_TRANSIENT_FIELDS) delete copy[field];
  return copy as PersistedPrompt;
}

function persistedPrompts(state: PromptsData): PersistedPromptsData {
  return {
    prompts: state.prompts.map(withoutTransientFields),
    pendingDeletedPromptIds: state.pendingDeletedPromptIds,
    pendingPromptDeletionOwners: state.pendingPromptDeletionOwners,
    pendingPromptDeletionFences: state.pendingPromptDeletionFences,
    defaultsInitialized: state.defaultsInitialized,
  };
}

const PERSISTED_FIELDS = [
  "prompts",
  "pendingDeletedPromptIds",
  "pendingPromptDeletionOwners",
  "pendingPromptDeletionFences",
  "defaultsInitialized",
] as const satisfies readonly (keyof PromptsData)[];

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

interface ParsedEnvelope {
  envelope: Record<string, unknown>;
  state: Record<string, unknown>;
}

function parseStoredPrompts(text: string): ParsedEnvelope {
  let envelope: unknown;
  try {
    envelope = JSON.parse(text);
  } catch {
    throw new Error(NOT_JSON_MESSAGE);
  }
  if (!isPlainObject(envelope) || !isPlainObject(envelope.state)) throw new Error(NO_OBJECT_STATE_MESSAGE);
  validatePersistedPrompts(envelope.state);
  return { envelope, state: envelope.state };
}

const promptList = (state: Record<string, unknown>): PersistedPrompt[] =>
  (state.prompts as PersistedPrompt[] | undefined) ?? [];

/** Adds only the seeded built-ins the stored value lacks, by id and by template. */
function mergeSeededDefaults(stored: string | null, next: string): string {
  if (stored === null) return next;
  const current = parseStoredPrompts(stored);
  const incoming = parseStoredPrompts(next);
  const storedPrompts = promptList(current.state);
  const storedIds = new Set(storedPrompts.map((prompt) => prompt.id));
  const storedTemplates = new Set(
    storedPrompts.filter((prompt) => isBuiltInPrompt(prompt)).map((prompt) => prompt.metadata?.templateId),
  );
  const seeded = promptList(incoming.state).filter(
    (prompt) =>
      isBuiltInPrompt(prompt) &&
      prompt.metadata?.templateId !== undefined &&
      !storedIds.has(prompt.id) &&
      !storedTemplates.has(prompt.metadata.templateId),
  );
  return JSON.stringify({
    ...current.envelope,
    state: { ...current.state, prompts: [...seeded, ...storedPrompts], defaultsInitialized: true },
  });
}

/** Stamps the account on the stored unowned prompts; other fields stay as stored. */
export function mergeClaimedOwnership(stored: string | null, next: string, userId: string): string {
  if (typeof userId !== "string" || userId === "") throw new Error(CLAIM_REQUIRES_USER_MESSAGE);
  if (stored === null) return next;
  const current = parseStoredPrompts(stored);
  let stamped = 0;
  const prompts = promptList(current.state).map((prompt) => {
    if (prompt.metadata?.syncOwnerUserId !== undefined || isBuiltInPrompt(prompt)) return prompt;
    stamped += 1;
    return { ...prompt, metadata: { ...prompt.metadata, syncOwnerUserId: userId } };
  });
  if (stamped === 0) return stored;
  return JSON.stringify({ ...current.envelope, state: { ...current.state, prompts } });
}

// Checked before anything is set: an invalid stored state never reaches memory.
function mergeStoredPrompts(stored: unknown, current: PromptsState): PromptsState {
  if (stored === undefined) return current;
  if (!isPlainObject(stored)) {
    validatePersistedPrompts(stored);
    return current;
  }
  const merged: Record<string, unknown> = { ...current };
  const checked: Record<string, unknown> = {};
  for (const field of PERSISTED_FIELDS) {
    if (stored[field] !== undefined) merged[field] = stored[field];
    checked[field] = merged[field];
  }
  validatePersistedPrompts(checked);
  return merged as unknown as PromptsState;
}

// ---- sorting and visibility -------------------------------------------------------------

const isVisibleTo = (prompt: Prompt, userId: string | null): boolean => {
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

// ---- the store ---------------------------------------------------------------------------

const defaultLocks = (): WriteLocks | null => {
  const locks = (globalThis.navigator as { locks?: WriteLocks | null } | undefined)?.locks;
  return locks !== undefined && locks !== null && typeof locks.request === "function" ? locks : null;
};

export function createPromptsStore(options: PromptsStoreOptions): PromptsStoreHandle {
  const name = options.name ?? PROMPTS_STORAGE_KEY;
  const now = options.now ?? Date.now;
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const locks = options.locks === undefined ? defaultLocks() : options.locks;
  const lockName = promptsWriteLockName(name);
  const builtIns = () => createBuiltInPrompts(options.language?.(), now, randomId);
  const envelopes = createStoredEnvelopeGuard({ ...options.unreadable, checkState: validatePersistedPrompts });
  const queue = createPersistenceQueue(envelopes.guard(options.storage), async () => {
    await options.hostFlush();
  });

  // ---- write machinery ----
  const writes = createKeyedWriteChain({ order: "all-keys" });
  let lastFlushFailed = false;
  let mergeSeededOnNextWrite = false;
  let claimOwnerForNextWrite: string | null = null;

  const underLock = (run: () => Promise<void>): Promise<void> =>
    locks === null ? run() : locks.request(lockName, { mode: "exclusive" }, run);

  // Per key, the text of the last write that failed, until a write of the key lands.
  const owedText = new Map<string, string | null>();
  const landOrOwe = async (key: string, text: string | null, write: () => Promise<void>): Promise<void> => {
    try {
      await write();
    } catch (error) {
      owedText.set(key, text);
      throw error;
    }
    owedText.delete(key);
  };

  const queueWrite = (key: string, value: string | null): Promise<void> => {
    const seeded = mergeSeededOnNextWrite;
    const claimOwner = claimOwnerForNextWrite;
    mergeSeededOnNextWrite = false;
    claimOwnerForNextWrite = null;
    const write = async () => {
      if (value === null) {
        await landOrOwe(key, null, () => queue.storage.removeItem(key));
        return;
      }
      let text = value;
      if (seeded || claimOwner !== null) {
        // A write of this page that has not landed is what this page holds
        // stored: merging onto the file instead would drop that change.
        const owed = owedText.get(key);
        let stored: string | null;
        if (owed !== undefined) {
          stored = owed;
        } else {
          // Read straight from storage: the queue counts its read errors as
          // hydration failures, and this store hydrated long before. An
          // unreadable stored value merges as nothing; the guard keeps it aside.
          const raw = await options.storage.getItem(key);
          stored = envelopes.read(key, raw) === null ? null : raw;
        }
        text = seeded ? mergeSeededDefaults(stored, value) : mergeClaimedOwnership(stored, value, claimOwner as string);
      }
      await landOrOwe(key, text, () => queue.storage.setItem(key, text));
    };
    return writes.write(key, () => underLock(write));
  };

  // The queue fails while any of its writes is owed: that is this store's failure too.
  const flushQueue = () => queue.flush();

  const retryWrites = async (): Promise<void> => {
    try {
      await writes.settled();
      const remembered = writes.failures();
      try {
        await flushQueue();
      } catch {
        if (remembered.length === 0) await queue.retryFailedWrites();
      }
      for (const retry of writes.retryFailed(remembered)) void retry.catch(() => undefined);
      await writes.settled();
      const still = writes.firstFailure();
      if (still !== undefined) throw still.error;
      await flushQueue();
      lastFlushFailed = false;
    } catch (error) {
      lastFlushFailed = true;
      throw error;
    }
  };

  const flush = async (): Promise<void> => {
    if (lastFlushFailed) await retryWrites();
    await writes.settled();
    const failure = writes.firstFailure();
    let queueError: { error: unknown } | null = null;
    try {
      await flushQueue();
    } catch (error) {
      queueError = { error };
    }
    if (failure !== undefined) {
      lastFlushFailed = true;
      throw failure.error;
    }
    if (queueError !== null) {
      lastFlushFailed = true;
      throw queueError.error;
    }
    lastFlushFailed = false;
  };

  let store: PromptsStore | null = null;
  const hydrated = () => store?.persist.hasHydrated() === true;

  const storage: PersistStorage<PersistedPromptsData> = {
    async getItem(key) {
      return envelopes.read<PersistedPromptsData>(key, await queue.storage.getItem(key));
    },
    setItem(key, value) {
      // Nothing is written before the stored state was loaded and checked.
      if (!hydrated()) return;
      // A failed write is remembered and reported by the next flush.
      void queueWrite(key, JSON.stringify(value)).catch(() => undefined);
    },
    removeItem(key) {
      if (!hydrated()) return;
      void queueWrite(key, null).catch(() => undefined);
    },
  };

  let rejectHydration: (error: unknown) => void = () => undefined;
  const hydrationFailure = new Promise<never>((_, reject) => {
    rejectHydration = reject;
  });
  hydrationFailure.catch(() => undefined);
  queue.hydrationFailure.catch((error: unknown) => rejectHydration(error));

  const persistOptions: PersistOptions<PromptsState, PersistedPromptsData> = {
    name,
    version: PERSISTED_STORE_VERSION,
    storage,
    partialize: persistedPrompts,
    merge: mergeStoredPrompts,
    onRehydrateStorage: () => {
      logger.debug("[PROMPTS_STORE] onRehydrateStorage callback called");
      return (_state, error) => {
        if (error !== undefined) {
          queue.failHydration(error);
          rejectHydration(error);
          logger.error(`[PROMPTS_STORE] Prompts store hydration failed: ${toErrorMessage(error)}`);
          return;
        }
        logger.debug(`[PROMPTS_STORE] Prompts store hydration complete. Storage key: ${name}`);
      };
    },
  };

  const created = createStore<PromptsState>()(
    persist((set, get) => {
      const data = (): PromptsData => get();
      const isoNow = () => new Date(now()).toISOString();
      const findPrompt = (id: string) => data().prompts.find((prompt) => prompt.id === id);

      // The flags belong to the write this change causes at once, and to no later one.
      const setWith = (flags: { seeded?: boolean; claimOwner?: string }, next: Partial<PromptsData>) => {
        mergeSeededOnNextWrite = flags.seeded === true;
        claimOwnerForNextWrite = flags.claimOwner ?? null;
        try {
          set(next);
        } finally {
          mergeSeededOnNextWrite = false;
          claimOwnerForNextWrite = null;
        }
      };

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

      const isPendingFor = (id: string, ownerId: string | null) => {
        const state = data();
        return state.pendingDeletedPromptIds.includes(id) && state.pendingPromptDeletionOwners[id] === ownerId;
      };

      return {
        prompts: [],
        pendingDeletedPromptIds: [],
        pendingPromptDeletionOwners: {},
        pendingPromptDeletionFences: {},
        defaultsInitialized: false,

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
              : state.prompts.find(
                  (prompt) => promptOwner(prompt) === userId && prompt.metadata?.templateId === cloud.templateId,
                ));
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
            if (cloud.sortOrder === undefined) delete rewritten.sortOrder;
            else rewritten.sortOrder = cloud.sortOrder;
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
          const iso = isoNow();
          let changed = false;
          const prompts = state.prompts.map((prompt) => {
            const position = positions.get(prompt.id);
            if (position === undefined || prompt.sortOrder === position) return prompt;
            changed = true;
            // A built-in keeps its metadata, so it stays built-in.
            if (isBuiltInPrompt(prompt)) return { ...prompt, sortOrder: position };
            return { ...prompt, sortOrder: position, metadata: { ...prompt.metadata, isSynced: false, updatedAt: iso } };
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
          logger.debug(
            `[PROMPTS_STORE] setError called - ID: ${id}, error: ${message ?? "cleared"}, prev: ${previous ?? "none"}`,
          );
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
    }, persistOptions),
  ) as PromptsStore;
  store = created;

  return {
    store: created,
    queue,
    flush,
    retryWrites,
    hydrationFailure,
    lastFlushFailed: () => lastFlushFailed,
  };
}

const promptsHandle = createPromptsStore({
  storage: hostStorage,
  hostFlush: flushHostStorage,
  name: buildEnv.DEV ? DEV_PROMPTS_STORAGE_KEY : PROMPTS_STORAGE_KEY,
});

/** The page's one prompts store, hydrated from the host when this module first loads. */
export const promptsStore: PromptsStore = promptsHandle.store;
const promptsHydrationFailure: Promise<never> = promptsHandle.hydrationFailure;
export const flushPromptsStore = (): Promise<void> => promptsHandle.flush();
const retryPromptsStoreWrites = (): Promise<void> => promptsHandle.retryWrites();

/** What the start-up and shutdown need to wait for this store and make it durable. */
export const promptsDurableStore = Object.freeze({
  name: "prompts",
  persist: promptsStore.persist,
  hydrationFailure: promptsHydrationFailure,
  flush: flushPromptsStore,
  retryFailedWrites: retryPromptsStoreWrites,
});
