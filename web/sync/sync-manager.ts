// The page's one cloud sync engine: enables and disables sync for the signed-in
// user, uploads and deletes single items on the sync queue, replays what is still
// pending and keeps a small status record. Every piece of work is bound to a sync
// identity and drops itself as soon as that identity is no longer current.
import type { SupabaseClient } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/error-message";
import { logger } from "../shell/logger";
import { parseCloudTimestamp } from "../stores/cloud-timestamps";
import { toCloudNote, toCloudPrompt } from "../stores/note-codecs";
import type { Note } from "../stores/note-record";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import {
  assertSameSyncIdentity,
  createShutdownGate,
  createSyncIntentController,
  createSyncQueue,
  isSameSyncIdentity,
  type SyncIdentity,
  type SyncIntent,
} from "./sync-sequencing";
import {
  acknowledgePromptUpsert,
  buildDeleteFilter,
  reconcileConditionalDelete,
  type ConditionalDeleteResult,
  type DeleteFilter,
} from "./sync-deletes";
import { createRetryScheduler, enableRetryDelay, isTransientSyncError, replayAfterEnable } from "./sync-retry";
import type { SyncStateStorage, SyncStatus } from "./sync-state-storage";
import type { SyncPromptRecord, SyncStores } from "./sync-stores";
import { acknowledgeNoteUpsert, SyncedNotePayload, SyncedPromptPayload } from "./synced-items";
import {
  deleteSyncedItemWhere,
  readSyncedItem,
  upsertDevice,
  upsertSyncedItem,
  type DeviceRow,
  type SyncedItemRow,
  type SyncedItemWrite,
} from "./synced-items-api";

export type { SyncStatus } from "./sync-state-storage";

export type ApplyOutcome = "applied" | "unchanged" | "deferred" | "rejected";

export interface SessionAnswer {
  session: { user: { id: string } } | null;
  error: unknown;
}

/** The backend operations the manager needs; a failed call throws with its HTTP status. */
export interface SyncManagerBackend {
  getSession(): Promise<SessionAnswer>;
  upsertDevice(row: DeviceRow): Promise<void>;
  upsertSyncedItem(row: SyncedItemWrite): Promise<SyncedItemRow | null>;
  deleteSyncedItem(target: {
    id: string;
    userId: string;
    type: ItemType;
    filter: DeleteFilter;
  }): Promise<{ id: string; updated_at: string | null }[]>;
  readSyncedItem(id: string, userId: string): Promise<SyncedItemRow | null>;
}

/** Without the user's session the library sends the anonymous key: the access rules then delete nothing and read nothing. */
class SyncSessionLostError extends Error {
  readonly transient = true;
  constructor(userId: string) {
    super(`The signed-in session no longer belongs to sync user ${userId}; the cloud delete was not trusted`);
    this.name = "SyncSessionLostError";
  }
}

async function assertSessionOf(backend: SyncManagerBackend, userId: string): Promise<void> {
  let sessionUser: string | undefined;
  try {
    const { session, error } = await backend.getSession();
    sessionUser = error ? undefined : session?.user.id;
  } catch {
    sessionUser = undefined;
  }
  if (sessionUser !== userId) throw new SyncSessionLostError(userId);
}

export function createSupabaseSyncBackend(client: SupabaseClient): SyncManagerBackend {
  return {
    getSession: async () => {
      const { data, error } = await client.auth.getSession();
      return { session: data.session, error };
    },
    upsertDevice: (row) => upsertDevice(client, row),
    upsertSyncedItem: (row) => upsertSyncedItem(client, row),
    deleteSyncedItem: (target) => deleteSyncedItemWhere(client, target),
    readSyncedItem: (id, userId) => readSyncedItem(client, id, userId),
  };
}

/** The live channel's side, as the manager drives it. */
interface SyncRealtime {
  startRealtimeWithSnapshot(identity: SyncIdentity, options: { captureStartupFailure: boolean }): Promise<void>;
  stopRealtime(shouldStop: () => boolean): Promise<void>;
  isRealtimeActiveFor(identity: SyncIdentity): boolean;
  applyCloudRow(row: SyncedItemRow, userId: string, options: { forceNoteApply: boolean }): ApplyOutcome | Promise<ApplyOutcome>;
}

interface SyncManagerDeps {
  realtime: SyncRealtime;
  backend(): SyncManagerBackend | null;
  stores(): SyncStores;
  flushHostStorage(): Promise<unknown>;
  stateStorage: SyncStateStorage;
  appInfo(): Promise<{ platform: string; deviceName: string }>;
  randomId(): string;
  now(): number;
  sleep(ms: number): Promise<void>;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export type SyncManager = ReturnType<typeof createSyncManager>;

// The prompt store keeps the synced mark beside the fields sync reads.
const isPromptSynced = (prompt: SyncPromptRecord): boolean => {
  const metadata = prompt.metadata as (SyncPromptRecord["metadata"] & { isSynced?: boolean }) | undefined;
  return metadata?.isSynced === true && Boolean(metadata.cloudUpdatedAt);
};

const OBSOLETE_ENABLE = "Sync enable belongs to an obsolete auth intent";

export function createSyncManager(deps: SyncManagerDeps) {
  const { realtime } = deps;
  const notes = () => deps.stores().notes();
  const prompts = () => deps.stores().prompts();
  const ownsPrompt = (prompt: SyncPromptRecord, userId: string) => deps.stores().isPromptOwnedBy(prompt, userId);
  const intents = createSyncIntentController();
  const queue = createSyncQueue();
  const gate = createShutdownGate();
  const status: SyncStatus = { enabled: false, lastSyncAt: null, error: null };
  let syncUserId: string | null = null;
  let syncDeviceId: string | null = null;
  let enableInProgress: Promise<unknown> | null = null;

  const currentIdentity = (): SyncIdentity | null =>
    syncUserId === null || syncDeviceId === null
      ? null
      : { userId: syncUserId, deviceId: syncDeviceId, intentGeneration: intents.current().generation };
  const isCurrentIdentity = (identity: SyncIdentity | null) => identity !== null && isSameSyncIdentity(identity, currentIdentity());
  const assertCurrent = (identity: SyncIdentity) => assertSameSyncIdentity(identity, currentIdentity());
  const intentEnabled = () => intents.current().desired === "enabled";
  const clearSyncUser = () => {
    syncUserId = null;
    syncDeviceId = null;
  };

  const saveStatus = () => deps.stateStorage.writeStatus({ lastSyncAt: status.lastSyncAt, error: status.error });
  const recordError = (error: unknown) => {
    status.error = toErrorMessage(error);
    return saveStatus();
  };
  const markSynced = () => {
    status.lastSyncAt = deps.now();
    status.error = null;
    return saveStatus();
  };

  const retryScheduler = createRetryScheduler({
    setTimer: deps.setTimer,
    clearTimer: deps.clearTimer,
    isCurrent: (identity) => gate.acceptsWork() && status.enabled && isCurrentIdentity(identity),
    retry: async (identity) => {
      await replayPendingMutations(identity.userId);
      return hasPendingWork(identity.userId);
    },
    onError: (error) => logger.error("[SYNC] Pending mutation retry failed:", error),
  });

  // ---- enabling -------------------------------------------------------------------------

  async function deviceIdFor(userId: string, check: () => void): Promise<string> {
    const stored = await deps.stateStorage.readDeviceIdentity();
    check();
    if (stored.deviceId !== null && stored.deviceId !== "" && stored.userId === userId) return stored.deviceId;
    const deviceId = deps.randomId();
    await deps.stateStorage.writeDeviceIdentity(deviceId, userId);
    check();
    const rotated = stored.deviceId !== null && stored.deviceId !== "";
    logger.info(`[SYNC] ${rotated ? "Rotated" : "Created"} device ID for user ${userId}: ${deviceId}`);
    return deviceId;
  }

  async function registerDevice(identity: SyncIdentity): Promise<void> {
    try {
      assertCurrent(identity);
      const backend = deps.backend();
      if (backend === null) return;
      const info = await deps.appInfo();
      assertCurrent(identity);
      try {
        await backend.upsertDevice({
          device_id: identity.deviceId,
          user_id: identity.userId,
          name: `${info.deviceName.trim()} (${info.platform})`,
          platform: info.platform,
          last_sync_at: new Date(deps.now()).toISOString(),
        });
      } catch (error) {
        logger.error("[SYNC] Failed to register device:", error);
        throw error;
      }
      assertCurrent(identity);
      logger.info("[SYNC] Device registered");
    } catch (error) {
      logger.error("[SYNC] Error registering device:", error);
      throw error;
    }
  }

  async function enableAttempt(intent: SyncIntent, captureStartupFailure: boolean): Promise<void> {
    const check = () => {
      if (!intents.isCurrent(intent) || intent.desired !== "enabled") throw new Error(OBSOLETE_ENABLE);
    };
    check();
    logger.info("[SYNC] Enabling");
    const backend = deps.backend();
    if (backend === null) throw new Error("Supabase not configured");
    const { session, error } = await backend.getSession();
    check();
    if (error) throw error;
    if (session === null) throw new Error("Not authenticated");
    if (session.user.id !== intent.expectedUserId) throw new Error("Authenticated user changed before sync could start");
    const userId = session.user.id;
    const deviceId = await deviceIdFor(userId, check);
    check();
    syncUserId = userId;
    syncDeviceId = deviceId;
    const identity = currentIdentity();
    if (identity === null || identity.intentGeneration !== intent.generation) throw new Error("Sync identity changed while enabling");
    const claimed = notes().claimPendingNoteIntents(userId);
    if (claimed > 0) logger.info(`[SYNC] Claimed ${claimed} local Note intent(s) for the authenticated user`);
    assertCurrent(identity);
    await registerDevice(identity);
    await realtime.startRealtimeWithSnapshot(identity, { captureStartupFailure });
    check();
    assertCurrent(identity);
    status.enabled = true;
    status.error = null;
    await saveStatus();
    check();
    logger.info("[SYNC] Enabled");
  }

  async function enableLoop(intent: SyncIntent): Promise<void> {
    let attempt = 0;
    let first = true;
    while (intents.isCurrent(intent) && intent.desired === "enabled") {
      try {
        await enableAttempt(intent, first);
        return;
      } catch (error) {
        first = false;
        if (!intents.isCurrent(intent)) {
          logger.debug("[SYNC] Ignoring failure from an obsolete enable intent");
          return;
        }
        status.enabled = false;
        let failure: unknown = error;
        try {
          await recordError(error);
        } catch (saveError) {
          failure = saveError;
          status.error = toErrorMessage(saveError);
        }
        if (isTransientSyncError(failure)) {
          attempt += 1;
          const delay = enableRetryDelay(attempt);
          logger.warn(`[SYNC] Initial enable failed; retrying in ${delay}ms (attempt ${attempt})`);
          await deps.sleep(delay);
          continue;
        }
        const disable = intents.claimDisable();
        retryScheduler.cancel();
        clearSyncUser();
        await realtime.stopRealtime(() => intents.isCurrent(disable));
        throw failure;
      }
    }
  }

  async function enableSync(userId: string): Promise<void> {
    if (!gate.acceptsWork()) {
      logger.debug("[SYNC] Ignoring enable request after application shutdown began");
      return;
    }
    const intent = intents.current();
    const sameUser = intent.desired === "enabled" && intent.expectedUserId === userId;
    if (sameUser && enableInProgress !== null) {
      logger.info("[SYNC] Enable already in progress, waiting");
      await enableInProgress;
      return;
    }
    const identity = currentIdentity();
    if (sameUser && status.enabled && identity !== null && realtime.isRealtimeActiveFor(identity)) {
      logger.info("[SYNC] Already enabled and active with the same auth user");
      return;
    }
    const claimed = intents.claimEnable(userId);
    retryScheduler.cancel();
    clearSyncUser();
    status.enabled = false;
    const tracked = intents.serialize(claimed, () => enableLoop(claimed));
    enableInProgress = tracked;
    const settle = () => {
      if (enableInProgress === tracked) enableInProgress = null;
    };
    tracked.then(settle, settle);
    await replayAfterEnable({
      trackedEnable: tracked,
      shouldRetryPending: () => intents.isCurrent(claimed) && claimed.desired === "enabled",
      retryPending: () => replayPendingMutations(userId),
    });
  }

  async function disableSync(): Promise<void> {
    retryScheduler.cancel();
    const disable = intents.claimDisable();
    clearSyncUser();
    status.enabled = false;
    await intents.serialize(disable, async () => {
      logger.info("[SYNC] Disabling");
      await realtime.stopRealtime(() => intents.isCurrent(disable));
      if (!intents.isCurrent(disable)) return;
      await saveStatus();
      logger.info("[SYNC] Disabled");
    });
  }

  async function shutdown(): Promise<void> {
    gate.beginShutdown();
    retryScheduler.cancel();
    const disable = intents.claimDisable();
    clearSyncUser();
    status.enabled = false;
    await intents.serialize(disable, async () => {
      logger.info("[SYNC] Quiescing for application shutdown");
      await realtime.stopRealtime(() => intents.isCurrent(disable));
    });
    await queue.flush();
    logger.info("[SYNC] Shutdown quiescence complete");
  }

  // ---- queued mutations -----------------------------------------------------------------

  async function readyForMutation(): Promise<boolean> {
    if (!gate.acceptsWork()) return false;
    const enabling = enableInProgress;
    if (enabling !== null) {
      try {
        await enabling;
      } catch (error) {
        logger.debug(`[SYNC] Skipping queued mutation because sync enable failed: ${toErrorMessage(error)}`);
        return false;
      }
    }
    if (!gate.acceptsWork()) return false;
    if (!status.enabled) {
      logger.debug("[SYNC] Skipping mutation because sync is not enabled");
      return false;
    }
    return true;
  }

  /** Answers false when the Note's pending intent belongs to another account. */
  function claimNoteIntent(id: string): boolean {
    const intent = intents.current();
    if (intent.desired !== "enabled" || intent.expectedUserId === null) return true;
    if (notes().claimPendingNoteIntent(id, intent.expectedUserId) !== "owned-by-another-user") return true;
    logger.warn(`[SYNC] Refusing to replay another user's pending Note intent: ${id}`);
    return false;
  }

  async function queueMutation(task: (generation: number) => Promise<void>): Promise<void> {
    const generation = intents.current().generation;
    const calledFor = currentIdentity();
    try {
      await queue.enqueueWhenReady(readyForMutation, () => task(generation));
    } catch (error) {
      if (isTransientSyncError(error) && calledFor !== null && status.enabled && isCurrentIdentity(calledFor)) {
        logger.info(`[SYNC] Scheduling bounded pending mutation retry for ${calledFor.userId}`);
        retryScheduler.schedule(calledFor);
      }
      throw error;
    }
  }

  const identityFor = (generation: number): SyncIdentity | null => {
    const identity = currentIdentity();
    return identity !== null && identity.intentGeneration === generation ? identity : null;
  };

  function promptMatches(id: string, serialized: string, userId: string): boolean {
    const prompt = prompts().getPromptById(id, userId);
    return prompt !== undefined && ownsPrompt(prompt, userId) && JSON.stringify(toCloudPrompt(prompt)) === serialized;
  }

  async function uploadTask(generation: number, id: string, type: ItemType, payload: unknown): Promise<void> {
    const label = type;
    if (intents.current().generation !== generation) {
      logger.debug(`[SYNC] Skipping obsolete queued ${label}: ${id}`);
      return;
    }
    logger.debug(`[SYNC] Syncing ${label}: ${id}`);
    const serialized = JSON.stringify(payload);
    const backend = deps.backend();
    const identity = identityFor(generation);
    if (backend === null || identity === null) {
      const error = new Error(`No context for ${label}`);
      logger.error(`[SYNC] ${error.message}`);
      await recordError(error);
      throw error;
    }
    const isNote = type === ITEM_TYPES.SCRATCHPAD_NOTE;
    const stillWanted = () =>
      isNote ? notes().isPendingUpsertCurrent(id, serialized, identity.userId) : promptMatches(id, serialized, identity.userId);
    if (!stillWanted()) {
      logger.debug(`[SYNC] Skipping obsolete queued ${isNote ? "Note" : "prompt"} upsert: ${id}`);
      return;
    }
    await (isNote ? deps.stores().flushNotes() : deps.stores().flushPrompts());
    assertCurrent(identity);
    if (!stillWanted()) {
      logger.debug(`[SYNC] Skipping ${isNote ? "Note" : "prompt"} upsert changed during durability wait: ${id}`);
      return;
    }
    let row: SyncedItemRow | null;
    try {
      row = await backend.upsertSyncedItem({ id, user_id: identity.userId, device_id: identity.deviceId, type, content: serialized });
    } catch (error) {
      logger.error(`[SYNC] Failed to sync ${label}:`, error);
      if (isCurrentIdentity(identity)) await recordError(error);
      throw error;
    }
    if (row === null) throw new Error(`Supabase returned no row after syncing ${label}: ${id}`);
    if (row.type !== type) throw new Error(`Supabase returned a ${row.type} row after syncing ${label}: ${id}`);
    const cloudTimestamp = row.updated_at ?? row.created_at ?? null;
    let acknowledged = true;
    if (isNote) acknowledgeNoteUpsert({ cloudTimestamp, itemId: id, serializedContent: serialized, userId: identity.userId }, notes());
    else {
      acknowledgePromptUpsert({ cloudTimestamp, itemId: id, userId: identity.userId }, prompts());
      // Only a row holding exactly what went up marks the prompt synced; from
      // then on its row's server time is what the cloud's versions are compared with.
      acknowledged = row.content === serialized && cloudTimestamp !== null;
      if (cloudTimestamp !== null && acknowledged) prompts().markPromptSynced(id, serialized, identity.userId, cloudTimestamp);
    }
    if (!isCurrentIdentity(identity)) {
      logger.debug(`[SYNC] Recorded durable ${label} acknowledgement for an obsolete identity: ${id}`);
      return;
    }
    if (!isNote && !stillWanted()) {
      logger.debug(`[SYNC] Recorded stale prompt acknowledgement without replacing a newer local prompt: ${id}`);
      return;
    }
    if ((await realtime.applyCloudRow(row, identity.userId, { forceNoteApply: true })) === "rejected") {
      throw new Error(`Supabase returned an invalid ${label} row after sync: ${id}`);
    }
    if (!acknowledged) {
      logger.warn(`[SYNC] The cloud row differs from the uploaded prompt; it stays pending: ${id}`);
      return;
    }
    await markSynced();
    logger.info(`[SYNC] Synced ${label}: ${id}`);
  }

  async function syncItem(id: string, type: ItemType, payload: unknown): Promise<void> {
    if (!gate.acceptsWork()) return;
    if (type === ITEM_TYPES.SCRATCHPAD_NOTE && !claimNoteIntent(id)) return;
    await queueMutation((generation) => uploadTask(generation, id, type, payload));
  }

  function syncScratchpadNote(note: Note): Promise<void> {
    return syncItem(note.id, ITEM_TYPES.SCRATCHPAD_NOTE, toCloudNote(note, { includeTimestamp: true }));
  }

  function syncPrompt(prompt: SyncPromptRecord): Promise<void> {
    if (syncUserId === null || !ownsPrompt(prompt, syncUserId)) {
      logger.debug(`[SYNC] Skipping prompt owned by another account: ${prompt.id}`);
      return Promise.resolve();
    }
    return syncItem(prompt.id, ITEM_TYPES.AI_PROMPT, toCloudPrompt(prompt));
  }

  function parseRowContent(row: SyncedItemRow, type: ItemType): unknown {
    try {
      return JSON.parse(row.content);
    } catch {
      throw new Error(`Supabase returned invalid JSON for ${type}: ${row.id}`);
    }
  }

  async function deleteTask(generation: number, id: string, type: ItemType): Promise<void> {
    if (intents.current().generation !== generation) {
      logger.debug(`[SYNC] Skipping obsolete queued delete: ${id}`);
      return;
    }
    logger.debug(`[SYNC] Deleting: ${id}`);
    const backend = deps.backend();
    const identity = identityFor(generation);
    if (backend === null || identity === null) throw new Error("Supabase sync context not available");
    const isNote = type === ITEM_TYPES.SCRATCHPAD_NOTE;
    const noun = isNote ? "Note" : "prompt";
    const userId = identity.userId;
    const pending = () => (isNote ? notes().hasPendingDeletedNote(id, userId) : prompts().hasPendingDeletedPrompt(id, userId));
    if (!pending()) {
      logger.debug(`[SYNC] Skipping obsolete queued ${noun} delete: ${id}`);
      return;
    }
    await (isNote ? deps.stores().flushNotes() : deps.flushHostStorage());
    assertCurrent(identity);
    if (!pending()) {
      logger.debug(`[SYNC] Skipping ${noun} delete changed during durability wait: ${id}`);
      return;
    }
    const fence = isNote ? notes().getPendingDeletedNoteFence(id, userId) : prompts().getPendingDeletedPromptFence(id, userId);
    if (fence === undefined) throw new Error(`No owned pending ${noun} deletion fence: ${id}`);
    const filter = buildDeleteFilter(fence, identity.deviceId);
    let deleted: { id: string; updated_at: string | null }[];
    await assertSessionOf(backend, userId);
    try {
      deleted = await backend.deleteSyncedItem({ id, userId, type, filter });
    } catch (error) {
      logger.error("[SYNC] Failed to delete:", error);
      if (isCurrentIdentity(identity)) await recordError(error);
      throw error;
    }
    await assertSessionOf(backend, userId);
    if (!isCurrentIdentity(identity)) {
      logger.debug(`[SYNC] Ignoring delete acknowledgement for an obsolete identity: ${id}`);
      return;
    }
    const invalidRow = () => new Error(`Supabase returned an invalid ${type} row after delete reconciliation: ${id}`);
    const outcome = await reconcileConditionalDelete(deleted.length, {
      assertCurrent: () => assertCurrent(identity),
      clearPendingDelete: () => (isNote ? notes().clearPendingDeletedNote(id, userId) : prompts().clearPendingDeletedPrompt(id, userId)),
      fetchCurrentRow: async () => {
        await assertSessionOf(backend, userId);
        const row = await backend.readSyncedItem(id, userId);
        await assertSessionOf(backend, userId);
        return row;
      },
      validateCurrentRow: (row) => {
        const schema = isNote ? SyncedNotePayload : SyncedPromptPayload;
        if (!schema.safeParse(parseRowContent(row, type)).success) throw invalidRow();
        if (!isNote && fence !== null) {
          const version = parseCloudTimestamp(row.updated_at ?? row.created_at);
          const fenced = parseCloudTimestamp(fence);
          if (version === null || fenced === null || version <= fenced) {
            throw new Error(`Supabase returned a prompt row that is not newer than the delete fence: ${id}`);
          }
        }
      },
      applyCurrentRow: async (row) => {
        if ((await realtime.applyCloudRow(row, userId, { forceNoteApply: true })) === "rejected") throw invalidRow();
      },
      getCurrentRowCloudUpdatedAt: (row) => row.updated_at ?? row.created_at,
      expectedCloudUpdatedAt: isNote ? fence : undefined,
      expectedItemType: type,
    });
    logDeleteOutcome(outcome, isNote, id);
    assertCurrent(identity);
    await markSynced();
    logger.info(`[SYNC] Deleted: ${id}`);
  }

  function logDeleteOutcome(outcome: ConditionalDeleteResult, isNote: boolean, id: string): void {
    if (outcome === "already-absent") {
      logger.debug(
        isNote ? `[SYNC] Note delete was already committed: ${id}` : `[SYNC] Prompt delete was already committed or matched no row: ${id}`,
      );
    } else if (outcome === "newer-row-applied") {
      logger.info(`[SYNC] Preserved a newer cloud ${isNote ? "Note" : "prompt"} after stale delete: ${id}`);
    } else if (outcome === "local-intent-changed") {
      logger.debug(`[SYNC] Preserved a newer local ${isNote ? "Note" : "prompt"} intent after delete: ${id}`);
    }
  }

  async function deleteSyncedItem(id: string, type: ItemType): Promise<void> {
    if (!gate.acceptsWork()) return;
    if (type === ITEM_TYPES.AI_PROMPT) {
      const userId = syncUserId;
      if (userId === null || !prompts().hasPendingDeletedPrompt(id, userId)) return;
    } else if (!claimNoteIntent(id)) {
      return;
    }
    await queueMutation((generation) => deleteTask(generation, id, type));
  }

  // ---- replay ---------------------------------------------------------------------------

  function unsyncedPrompts(userId: string): SyncPromptRecord[] {
    return prompts()
      .getPrompts(userId)
      .filter((prompt) => ownsPrompt(prompt, userId) && !isPromptSynced(prompt));
  }

  function hasPendingWork(userId: string): boolean {
    return (
      notes().getPendingDeletedNoteIds(userId).length > 0 ||
      notes().getPendingUpsertNoteIds(userId).length > 0 ||
      prompts().getPendingDeletedPromptIds(userId).length > 0 ||
      unsyncedPrompts(userId).length > 0
    );
  }

  async function attempt(work: () => Promise<void>, failure: string): Promise<void> {
    try {
      await work();
    } catch (error) {
      logger.error(failure, error);
    }
  }

  async function replayPendingMutations(userId: string): Promise<void> {
    const noteDeletions = notes().getPendingDeletedNoteIds(userId);
    const promptDeletions = prompts().getPendingDeletedPromptIds(userId);
    if (noteDeletions.length + promptDeletions.length > 0) {
      logger.info(`[SYNC] Retrying ${noteDeletions.length} pending Note deletion(s) and ${promptDeletions.length} pending prompt deletion(s)`);
    }
    for (const id of noteDeletions) {
      await attempt(() => deleteSyncedItem(id, ITEM_TYPES.SCRATCHPAD_NOTE), `[SYNC] Failed to retry Note deletion: ${id}`);
    }
    for (const id of promptDeletions) {
      await attempt(() => deleteSyncedItem(id, ITEM_TYPES.AI_PROMPT), `[SYNC] Failed to retry prompt deletion: ${id}`);
    }
    const upserts = notes().getPendingUpsertNoteIds(userId);
    if (upserts.length > 0) logger.info(`[SYNC] Retrying ${upserts.length} pending scratchpad Note upsert(s)`);
    for (const id of upserts) {
      const note = notes().getNoteById(id, userId);
      if (note === undefined) {
        logger.error(`[SYNC] Pending scratchpad Note upsert has no local Note: ${id}`);
        continue;
      }
      await attempt(() => syncScratchpadNote(note), `[SYNC] Failed to retry scratchpad Note upsert: ${id}`);
    }
    const unsynced = unsyncedPrompts(userId);
    if (unsynced.length > 0) logger.info(`[SYNC] Retrying ${unsynced.length} pending prompt upsert(s)`);
    for (const prompt of unsynced) {
      await attempt(() => syncPrompt(prompt), `[SYNC] Failed to retry prompt upsert: ${prompt.id}`);
    }
  }

  return Object.freeze({
    initialize(): void {
      logger.info("[SYNC] Initializing");
      logger.info("[SYNC] Initialized");
    },
    enableSync,
    disableSync,
    shutdown,
    syncItem,
    syncScratchpadNote,
    syncPrompt,
    deleteSyncedItem,
    getStatus: (): SyncStatus => ({ ...status }),

    // What the live channel reads and updates of the manager's state.
    currentIdentity,
    isIntentEnabled: intentEnabled,
    queue,
    setStatus(patch: Partial<SyncStatus>): void {
      Object.assign(status, patch);
    },
    /** Changes the status and saves it; rejects when the save fails. */
    async updateStatus(patch: Partial<SyncStatus>): Promise<void> {
      Object.assign(status, patch);
      await saveStatus();
    },
    saveStatus,
    recordError,
    markSynced,
    replayPendingMutations,
  });
}
