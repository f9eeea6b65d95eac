// The Smart Paste prompt record, the built-in rule, the built-in prompts of
// the interface language, and the checks a persisted prompts state must pass.
import { isSupportedLanguage, type Language } from "../i18n";
import { type PersistedFieldType, validatePersistedFields } from "../stores/persisted-notes";
import { getLanguage } from "../stores/settings-store";
import { PROMPT_TEMPLATES } from "./prompt-templates";

export { PROMPT_TEMPLATES, type PromptTemplate } from "./prompt-templates";

export interface PromptMetadata {
  isSynced?: boolean;
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
  cloudCreatedAt?: string;
  cloudUpdatedAt?: string;
  lastSyncedCloudUpdatedAt?: string;
  syncOwnerUserId?: string;
  /** Moved in the list since its last upload; its text is still the synced one. */
  orderUnsynced?: boolean;
}

export interface Prompt {
  id: string;
  timestamp: number;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: PromptMetadata;
  // Memory only: removed before the state is stored.
  isExecuting?: boolean;
  abortController?: AbortController;
  error?: string;
  currentAttempt?: number;
  maxAttempts?: number;
  label?: string;
}

export const PROMPT_TRANSIENT_FIELDS = Object.freeze([
  "isExecuting",
  "abortController",
  "error",
  "currentAttempt",
  "maxAttempts",
  "label",
] as const satisfies readonly (keyof Prompt)[]);

export type PersistedPrompt = Omit<Prompt, (typeof PROMPT_TRANSIENT_FIELDS)[number]>;

export const BUILT_IN_PROMPT_TIMESTAMP = "1970-01-01T00:00:00.000Z";

const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const isPromptId = (value: unknown): value is string => typeof value === "string" && UUID_FORM.test(value);

/** Two absent owners are the same owner. */
export const isSameOwner = (ownerId: string | null | undefined, accountId: string | null | undefined): boolean => ownerId === accountId;

const isPlainObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

/**
 * A template id alone does not make a prompt built-in: cloud and user prompts
 * carry one too, and those stay editable.
 */
export function isBuiltInPrompt(subject: Prompt | PromptMetadata | null | undefined): boolean {
  if (!isPlainObject(subject)) return false;
  const metadata: unknown = Object.hasOwn(subject, "metadata") ? subject.metadata : subject;
  if (!isPlainObject(metadata)) return false;
  return (
    typeof metadata.templateId === "string" &&
    metadata.templateId !== "" &&
    metadata.createdAt === BUILT_IN_PROMPT_TIMESTAMP &&
    metadata.updatedAt === BUILT_IN_PROMPT_TIMESTAMP &&
    metadata.syncOwnerUserId === undefined
  );
}

export const promptOwner = (prompt: Pick<Prompt, "metadata">): string | undefined => prompt.metadata?.syncOwnerUserId;

function currentLanguage(): Language {
  const language = getLanguage();
  return isSupportedLanguage(language) ? language : "en";
}

export function createBuiltInPrompts(
  language: Language = currentLanguage(),
  now: () => number = Date.now,
  randomId: () => string = () => crypto.randomUUID(),
): Prompt[] {
  const time = now();
  return PROMPT_TEMPLATES[language].map((template, index) => ({
    id: randomId(),
    timestamp: time + index,
    description: template.description.trim(),
    content: template.content.trim(),
    metadata: {
      templateId: template.id,
      createdAt: BUILT_IN_PROMPT_TIMESTAMP,
      updatedAt: BUILT_IN_PROMPT_TIMESTAMP,
    },
    isExecuting: false,
  }));
}

// ---- persisted-state checks ------------------------------------------------------------

const NOT_AN_OBJECT = "Prompts persisted state must be an object";

const PROMPT_METADATA_TYPES: Readonly<Record<string, PersistedFieldType>> = Object.freeze({
  isSynced: "boolean",
  templateId: "string",
  createdAt: "string",
  updatedAt: "string",
  cloudCreatedAt: "string",
  cloudUpdatedAt: "string",
  lastSyncedCloudUpdatedAt: "string",
  syncOwnerUserId: "string",
  orderUnsynced: "boolean",
});

const isNonBlankText = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";
const isNonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

function isValidPromptShape(prompt: Record<string, unknown>): boolean {
  if (typeof prompt.timestamp !== "number" || !Number.isFinite(prompt.timestamp)) return false;
  if (!isNonBlankText(prompt.description) || !isNonBlankText(prompt.content)) return false;
  const order = prompt.sortOrder;
  return order === undefined || (typeof order === "number" && Number.isInteger(order) && order >= 0);
}

function validatePromptList(list: unknown): void {
  if (list === undefined) return;
  if (!Array.isArray(list)) throw new Error("Prompts prompts must be an array");
  const ids = new Set<string>();
  for (const prompt of list) {
    if (!isPlainObject(prompt)) throw new Error(NOT_AN_OBJECT);
    if (!isPromptId(prompt.id)) throw new Error("Prompts prompts contains an invalid prompt ID");
    // Ids compare as stored: the same id in two cases is two records to the store.
    if (ids.has(prompt.id)) throw new Error("Prompts prompts contains duplicate prompt IDs");
    ids.add(prompt.id);
    if (!isValidPromptShape(prompt)) throw new Error("Prompts prompts contains an invalid prompt");
    if (prompt.metadata === undefined) continue;
    if (!isPlainObject(prompt.metadata)) throw new Error(NOT_AN_OBJECT);
    validatePersistedFields(prompt.metadata, "Prompt metadata", PROMPT_METADATA_TYPES);
    if (prompt.metadata.syncOwnerUserId === "") throw new Error("Prompts prompts contains an invalid owner");
  }
}

function validatePendingIds(list: unknown): Set<string> | undefined {
  if (list === undefined) return undefined;
  if (!Array.isArray(list)) throw new Error("Prompts pendingDeletedPromptIds must be an array");
  const ids = new Set<string>();
  for (const id of list) {
    if (!isPromptId(id)) throw new Error("Prompts pendingDeletedPromptIds contains an invalid prompt ID");
    if (ids.has(id)) throw new Error("Prompts pendingDeletedPromptIds contains duplicate prompt IDs");
    ids.add(id);
  }
  return ids;
}

function validatePendingMap(
  map: unknown,
  name: "pendingPromptDeletionOwners" | "pendingPromptDeletionFences",
  isValidValue: (value: unknown) => boolean,
  valueError: string,
): Record<string, unknown> | undefined {
  if (map === undefined) return undefined;
  if (!isPlainObject(map)) throw new Error(NOT_AN_OBJECT);
  for (const [id, value] of Object.entries(map)) {
    if (!isPromptId(id)) throw new Error(`Prompts ${name} contains an invalid prompt ID`);
    if (!isValidValue(value)) throw new Error(`Prompts ${name} contains ${valueError}`);
  }
  return map;
}

export function validatePersistedPrompts(state: unknown): void {
  if (!isPlainObject(state)) throw new Error(NOT_AN_OBJECT);
  validatePromptList(state.prompts);
  const pending = validatePendingIds(state.pendingDeletedPromptIds) ?? new Set<string>();
  const owners = validatePendingMap(state.pendingPromptDeletionOwners, "pendingPromptDeletionOwners", isNonEmptyText, "an invalid owner") ?? {};
  const fences =
    validatePendingMap(
      state.pendingPromptDeletionFences,
      "pendingPromptDeletionFences",
      (value) => value === null || isNonEmptyText(value),
      "an invalid fence",
    ) ?? {};

  for (const id of Object.keys(owners)) {
    if (!pending.has(id)) throw new Error("Prompts persisted state contains an owner without a pending deletion");
  }
  for (const id of pending) {
    if (!Object.hasOwn(owners, id)) throw new Error("Prompts persisted state contains an unowned pending deletion");
  }
  for (const id of Object.keys(fences)) {
    if (!pending.has(id)) throw new Error("Prompts persisted state contains a fence without a pending deletion");
  }
  for (const id of pending) {
    if (!Object.hasOwn(fences, id)) throw new Error("Prompts persisted state contains a pending deletion without a fence");
  }

  if (state.defaultsInitialized !== undefined && typeof state.defaultsInitialized !== "boolean") {
    throw new Error("Prompts defaultsInitialized must be a boolean");
  }
}
