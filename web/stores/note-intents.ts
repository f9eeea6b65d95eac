// Pending sync intents: the Notes an account still has to upload or delete,
// each owned by one user.
import { conflictingIntentsMessage, DELETE_FENCE_EMPTY_MESSAGE, INTENT_OWNER_EMPTY_MESSAGE, type PendingNoteIntent } from "./note-record";

export function requireIntentOwner(userId: unknown): string {
  if (typeof userId !== "string" || userId === "") throw new Error(INTENT_OWNER_EMPTY_MESSAGE);
  return userId;
}

function optionalOwner(owner: string | null | undefined): string | null {
  if (owner === undefined || owner === null) return null;
  return requireIntentOwner(owner);
}

export const hasAnyIntent = (list: readonly PendingNoteIntent[], noteId: string): boolean => list.some((intent) => intent.noteId === noteId);

export function addIntent(
  list: PendingNoteIntent[],
  noteId: string,
  owner?: string | null,
  fence?: string | null,
  kind: { orderOnly?: boolean } = {},
): PendingNoteIntent[] {
  const ownerUserId = optionalOwner(owner);
  const existing = list.find((intent) => intent.noteId === noteId);
  if (existing !== undefined) {
    // A change of more than the order makes a pending move a whole upsert.
    if (existing.orderOnly !== true || kind.orderOnly === true) return list;
    const { orderOnly: _moved, ...whole } = existing;
    return list.map((intent) => (intent === existing ? whole : intent));
  }
  const intent: PendingNoteIntent = { noteId, ownerUserId };
  if (fence !== undefined) intent.expectedCloudUpdatedAt = fence;
  if (kind.orderOnly === true) intent.orderOnly = true;
  return [...list, intent];
}

/** The user's pending upsert of the Note only moved it. */
export const isOrderOnlyIntent = (list: readonly PendingNoteIntent[], noteId: string, userId: string): boolean => {
  const owner = requireIntentOwner(userId);
  return list.some((intent) => isUsersIntent(intent, noteId, owner) && intent.orderOnly === true);
};

interface IntentMove {
  source: PendingNoteIntent[];
  destination: PendingNoteIntent[];
}

export function moveIntent(
  source: PendingNoteIntent[],
  destination: PendingNoteIntent[],
  noteId: string,
  owner?: string | null,
  fence?: string | null,
): IntentMove {
  const fallbackOwner = optionalOwner(owner);
  const inSource = source.find((intent) => intent.noteId === noteId);
  if (inSource !== undefined && hasAnyIntent(destination, noteId)) throw new Error(conflictingIntentsMessage(noteId));
  if (hasAnyIntent(destination, noteId)) return { source, destination };
  const nextSource = inSource === undefined ? source : source.filter((intent) => intent.noteId !== noteId);
  return {
    source: nextSource,
    destination: addIntent(destination, noteId, inSource?.ownerUserId ?? fallbackOwner, fence),
  };
}

export type IntentClaim = "claimed" | "already-owned" | "owned-by-another-user" | "not-pending";

export function claimIntent(list: PendingNoteIntent[], noteId: string, userId: string): { list: PendingNoteIntent[]; result: IntentClaim } {
  const owner = requireIntentOwner(userId);
  const index = list.findIndex((intent) => intent.noteId === noteId);
  if (index < 0) return { list, result: "not-pending" };
  const intent = list[index] as PendingNoteIntent;
  if (intent.ownerUserId === owner) return { list, result: "already-owned" };
  if (intent.ownerUserId !== null) return { list, result: "owned-by-another-user" };
  const next = [...list];
  next[index] = { ...intent, ownerUserId: owner };
  return { list: next, result: "claimed" };
}

export function claimAllIntents(list: PendingNoteIntent[], userId: string): { list: PendingNoteIntent[]; count: number } {
  const owner = requireIntentOwner(userId);
  let count = 0;
  const next = list.map((intent) => {
    if (intent.ownerUserId !== null) return intent;
    count += 1;
    return { ...intent, ownerUserId: owner };
  });
  return count === 0 ? { list, count } : { list: next, count };
}

const isUsersIntent = (intent: PendingNoteIntent, noteId: string, owner: string) => intent.noteId === noteId && intent.ownerUserId === owner;

export function clearIntent(list: PendingNoteIntent[], noteId: string, userId: string): { list: PendingNoteIntent[]; removed: boolean } {
  const owner = requireIntentOwner(userId);
  if (!list.some((intent) => isUsersIntent(intent, noteId, owner))) return { list, removed: false };
  return { list: list.filter((intent) => !isUsersIntent(intent, noteId, owner)), removed: true };
}

export function ownedIntentIds(list: readonly PendingNoteIntent[], userId: string): string[] {
  const owner = requireIntentOwner(userId);
  return list.filter((intent) => intent.ownerUserId === owner).map((intent) => intent.noteId);
}

export function hasIntent(list: readonly PendingNoteIntent[], noteId: string, userId: string): boolean {
  const owner = requireIntentOwner(userId);
  return list.some((intent) => isUsersIntent(intent, noteId, owner));
}

export function fenceIntent(
  list: PendingNoteIntent[],
  noteId: string,
  userId: string,
  fence: string,
): { list: PendingNoteIntent[]; applied: boolean } {
  if (typeof fence !== "string" || fence === "") throw new Error(DELETE_FENCE_EMPTY_MESSAGE);
  const owner = requireIntentOwner(userId);
  const index = list.findIndex((intent) => isUsersIntent(intent, noteId, owner));
  if (index < 0) return { list, applied: false };
  const next = [...list];
  next[index] = { ...(list[index] as PendingNoteIntent), expectedCloudUpdatedAt: fence };
  return { list: next, applied: true };
}

export function isUpsertStillCurrent(
  list: readonly PendingNoteIntent[],
  noteId: string,
  userId: string,
  noteOwnerUserId: string | undefined,
  serializedNote: string | undefined,
  expectedSerialized: string,
): boolean {
  const owner = requireIntentOwner(userId);
  return noteOwnerUserId === owner && serializedNote === expectedSerialized && hasIntent(list, noteId, owner);
}
