// How the prompt store's state is kept: what is written (never a run's
// transient marks), how a stored state is merged on load, and the two merges
// a write makes with what another window may have stored meanwhile.
import { isBuiltInPrompt, PROMPT_TRANSIENT_FIELDS, validatePersistedPrompts, type PersistedPrompt, type Prompt } from "./prompt-record";
import type { PersistedPromptsData, PromptsData, PromptsState } from "./prompts-state";

export const CLAIM_REQUIRES_USER_MESSAGE = "Prompt ownership claims require a user ID";
const NOT_JSON_MESSAGE = "Prompts persisted state is not valid JSON";
const NO_OBJECT_STATE_MESSAGE = "Prompts persisted state must contain an object state";

function withoutTransientFields(prompt: Prompt): PersistedPrompt {
  const copy: Record<string, unknown> = { ...prompt };
  for (const field of PROMPT_TRANSIENT_FIELDS) delete copy[field];
  return copy as PersistedPrompt;
}

export function persistedPrompts(state: PromptsData): PersistedPromptsData {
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

const isPlainObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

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

const promptList = (state: Record<string, unknown>): PersistedPrompt[] => (state.prompts as PersistedPrompt[] | undefined) ?? [];

/** Adds only the seeded built-ins the stored value lacks, by id and by template. */
export function mergeSeededDefaults(stored: string | null, next: string): string {
  if (stored === null) return next;
  const current = parseStoredPrompts(stored);
  const incoming = parseStoredPrompts(next);
  const storedPrompts = promptList(current.state);
  const storedIds = new Set(storedPrompts.map((prompt) => prompt.id));
  const storedTemplates = new Set(storedPrompts.filter((prompt) => isBuiltInPrompt(prompt)).map((prompt) => prompt.metadata?.templateId));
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
export function mergeStoredPrompts(stored: unknown, current: PromptsState): PromptsState {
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
