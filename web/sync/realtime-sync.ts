// The live channel of the user's synced rows: its start with readiness, stop
// and rollback, the initial sync under its lease, the reconciliation of each
// change signal, and the reconnect loop after it is lost. A change report is
// only a signal: the row is read again and what the backend holds is applied.
import type { RealtimeChannel, RealtimePostgresChangesPayload, SupabaseClient } from "@supabase/supabase-js";
import { toErrorMessage } from "../shell/error-message";
import { captureSyncRealtimeError } from "../shell/error-reporting";
import { logger } from "../shell/logger";
import { parseCloudTimestamp } from "../stores/cloud-timestamps";
import { toCloudNoteMetadata } from "../stores/note-codecs";
import type { NoteMetadata } from "../stores/note-record";
import { ITEM_TYPES, type ItemType } from "../stores/ui-state";
import { getSupabaseClient } from "./supabase-client";
import {
  classifyChannelStatus,
  createApplyWatermark,
  createRealtimeReadinessGate,
  decideRemoteDelete,
  probeAuthState,
  reconcileOrRecover,
  reconcileRealtimeSignal,
  runReconnectLoop,
  runSubscriptionStart,
  type ApplyWatermark,
  type RealtimeSystemMessage,
} from "./live-channel";
import {
  assertSameSyncIdentity,
  channelKeyFor,
  isItemType,
  isSameSyncIdentity,
  matchesChannelKey,
  type SyncIdentity,
  type SyncQueue,
} from "./sync-sequencing";
import { isTransientSyncError, RECONNECT_DELAYS_MS } from "./sync-retry";
import { getSyncStores } from "./sync-stores";
import {
  acknowledgeMatchingNoteRow,
  assertSessionUser,
  localPromptHoldsOverCloud,
  runInitialSync,
  SyncedNotePayload,
  SyncedPromptPayload,
} from "./synced-items";
import { cloudVersionOf, readSyncedItem, SYNCED_ITEMS_TABLE, type SyncedItemRow } from "./synced-items-api";

const REALTIME_READY_TIMEOUT_MS = 15000;
const REALTIME_CHANNEL_NAME = "synced_items_changes";

export type ApplyOutcome = "applied" | "unchanged" | "deferred" | "rejected";
type RealtimeLifecycle = "idle" | "starting" | "active" | "stopping";

export interface SyncStatusPatch {
  enabled?: boolean;
  lastSyncAt?: number | null;
  error?: string | null;
}

/** What the channel needs from the sync manager that owns it. */
interface RealtimeSyncHost {
  getCurrentIdentity(): SyncIdentity | null;
  isSyncIntentEnabled(): boolean;
  queue: SyncQueue;
  /** Changes the status record and saves it; rejects when the save fails. */
  updateStatus(patch: SyncStatusPatch): Promise<void>;
  replayPendingMutations(identity: SyncIdentity): Promise<unknown>;
  /** Tells the user that sync stopped on a failure no retry gets past. */
  reportSyncStopped?(error: unknown): void;
  getClient?: () => SupabaseClient | null;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

let host: RealtimeSyncHost | null = null;

let currentChannel: RealtimeChannel | null = null;
let leaseIdentity: SyncIdentity | null = null;
let channelKey: string | null = null;
let realtimeGeneration = 0;
let lifecycle: RealtimeLifecycle = "idle";
let startInProgress: { promise: Promise<void>; identity: SyncIdentity } | null = null;
let stopInProgress: Promise<void> | null = null;
let recoveryInProgress: { promise: Promise<void>; identity: SyncIdentity } | null = null;

export function configureRealtimeSync(next: RealtimeSyncHost | null): void {
  host = next;
}

function requireHost(): RealtimeSyncHost {
  if (host === null) throw new Error("Realtime sync has no sync manager");
  return host;
}

const clientOf = (): SupabaseClient | null => {
  const owner = requireHost();
  return owner.getClient ? owner.getClient() : getSupabaseClient();
};
const sleep = (ms: number): Promise<void> => requireHost().sleep?.(ms) ?? new Promise((resolve) => setTimeout(resolve, ms));
const isCurrentIdentity = (identity: SyncIdentity): boolean => isSameSyncIdentity(identity, requireHost().getCurrentIdentity());
const isAllowed = (identity: SyncIdentity): boolean => requireHost().isSyncIntentEnabled() && isCurrentIdentity(identity);

async function saveStatusQuietly(patch: SyncStatusPatch, failureLog: string): Promise<void> {
  try {
    await requireHost().updateStatus(patch);
  } catch (error) {
    logger.error(failureLog, error);
  }
}

// A channel is removed from the client, not only left: the library would
// otherwise keep it and rejoin it on its own, racing our reconnect loop.
async function removeChannel(channel: RealtimeChannel): Promise<void> {
  const client = clientOf();
  const answer = client !== null ? await client.removeChannel(channel) : await channel.unsubscribe();
  if (answer !== "ok") throw new Error(`Realtime channel removal answered ${answer}`);
}

function clearChannelState(): void {
  currentChannel = null;
  leaseIdentity = null;
  channelKey = null;
}

// ---- applying one cloud row ----------------------------------------------------------------------

const schemaMessage = (error: { issues: { message: string }[] }): string => error.issues.map((issue) => issue.message).join("; ");

export function applyCloudRow(row: SyncedItemRow, userId: string, options: { forceNoteApply?: boolean } = {}): ApplyOutcome {
  const payload: unknown = JSON.parse(row.content);
  const cloudCreatedAt = row.created_at || undefined;
  const cloudVersion = cloudVersionOf(row) ?? undefined;
  const stores = getSyncStores();

  if (row.type === ITEM_TYPES.SCRATCHPAD_NOTE) {
    const parsed = SyncedNotePayload.safeParse(payload);
    if (!parsed.success) {
      logger.warn(`[SYNC] Invalid scratchpad note schema: ${schemaMessage(parsed.error)}`);
      return "rejected";
    }
    const note = parsed.data;
    if (note.id !== row.id) {
      logger.warn(`[SYNC] Rejecting scratchpad note row ${row.id} with mismatched payload id ${note.id}`);
      return "rejected";
    }
    const notes = stores.notes();
    if (notes.hasPendingDeletedNote(note.id, userId) || notes.hasPendingUpsertNote(note.id, userId)) {
      logger.debug(`[SYNC] Deferring scratchpad note ${note.id} behind local intent`);
      return "deferred";
    }
    const applied = notes.applyCloudNote(
      {
        id: note.id,
        timestamp: note.timestamp ?? 0,
        content: note.content,
        contentType: note.contentType,
        metadata: toCloudNoteMetadata(note.metadata as NoteMetadata | undefined),
        sortOrder: note.sortOrder,
        cloudUpdatedAt: cloudVersion,
      },
      userId,
      { force: options.forceNoteApply === true },
    );
    if (applied) {
      logger.info(`[SYNC] Applied scratchpad note: ${note.id}`);
      return "applied";
    }
    logger.debug(`[SYNC] Skipping scratchpad note ${note.id} - no changes`);
    return "unchanged";
  }

  if (row.type === ITEM_TYPES.AI_PROMPT) {
    const parsed = SyncedPromptPayload.safeParse(payload);
    if (!parsed.success) {
      logger.warn(`[SYNC] Invalid prompt schema: ${schemaMessage(parsed.error)}`);
      return "rejected";
    }
    const prompt = parsed.data;
    if (prompt.id !== row.id) {
      logger.warn(`[SYNC] Rejecting AI prompt row ${row.id} with mismatched payload id ${prompt.id}`);
      return "rejected";
    }
    const prompts = stores.prompts();
    if (prompts.hasPendingDeletedPrompt(prompt.id, userId)) {
      logger.debug(`[SYNC] Deferring prompt ${prompt.id} behind local deletion`);
      return "deferred";
    }
    const local = prompts.getPromptById(prompt.id, userId)?.metadata;
    const cloudTime = parseCloudTimestamp(cloudVersion);
    if (local !== undefined && cloudTime !== null && localPromptHoldsOverCloud(local, cloudTime)) {
      logger.debug(`[SYNC] Deferring older cloud prompt behind a newer local revision: ${prompt.id}`);
      return "deferred";
    }
    const applied = prompts.applyCloudPrompt(
      {
        id: prompt.id,
        description: prompt.description,
        content: prompt.content,
        sortOrder: prompt.sortOrder,
        templateId: prompt.templateId,
        createdAt: prompt.createdAt,
        updatedAt: prompt.updatedAt,
        cloudCreatedAt,
        cloudUpdatedAt: cloudVersion,
      },
      userId,
    );
    if (!applied) return "deferred";
    logger.info(`[SYNC] Applied prompt: ${prompt.id}`);
    return "applied";
  }
  return "rejected";
}

// ---- the channel's life -----------------------------------------------------------------------------

export function isRealtimeActiveFor(identity: SyncIdentity | null | undefined): boolean {
  if (identity === null || identity === undefined || host === null) return false;
  return (
    lifecycle === "active" &&
    currentChannel !== null &&
    isSameSyncIdentity(leaseIdentity, identity) &&
    isCurrentIdentity(identity) &&
    matchesChannelKey(channelKey, identity.userId, identity.deviceId)
  );
}

const LEASE_LOST_MESSAGE = "Realtime subscription lease is no longer active";

function assertRealtimeLease(identity: SyncIdentity, generation: number): void {
  assertSameSyncIdentity(identity, requireHost().getCurrentIdentity());
  if (
    realtimeGeneration !== generation ||
    lifecycle !== "active" ||
    currentChannel === null ||
    !isSameSyncIdentity(leaseIdentity, identity) ||
    !matchesChannelKey(channelKey, identity.userId, identity.deviceId)
  ) {
    throw new Error(LEASE_LOST_MESSAGE);
  }
}

interface ChangeRecord {
  id?: unknown;
  type?: unknown;
}

async function openRealtimeChannel(identity: SyncIdentity, capture: boolean): Promise<void> {
  const owner = requireHost();
  const client = clientOf();
  if (client === null) throw new Error("Supabase not configured");
  assertSameSyncIdentity(identity, owner.getCurrentIdentity());

  const generation = ++realtimeGeneration;
  const key = channelKeyFor(identity.userId, identity.deviceId);
  logger.info(`[SYNC] Starting realtime subscription (gen: ${generation}, key: ${key})`);
  channelKey = key;
  const gate = createRealtimeReadinessGate({ timeoutMs: REALTIME_READY_TIMEOUT_MS });
  const watermark = createApplyWatermark();
  let failed = false;
  let closed = false;
  let startFailure: Promise<void> | null = null;

  const channel: RealtimeChannel = client.channel(REALTIME_CHANNEL_NAME);
  const isLive = () => realtimeGeneration === generation && !closed && currentChannel === channel && isCurrentIdentity(identity);

  const runStartFailure = (status: string, error: unknown): Promise<void> => {
    startFailure ??= (async () => {
      closed = true;
      failed = true;
      if (capture) {
        captureSyncRealtimeError(error, {
          source: "sync-manager",
          operation: "realtime-subscription",
          phase: "startup-failed",
          realtimeStatus: status,
          lifecycleState: lifecycle,
          callbackError: error,
        });
      }
      if (currentChannel === channel) {
        realtimeGeneration++;
        clearChannelState();
      }
      if (isCurrentIdentity(identity)) {
        await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after realtime startup failure:");
      }
      try {
        await removeChannel(channel);
      } catch (removal) {
        logger.error("[SYNC] Error unsubscribing failed realtime channel:", removal);
      }
    })();
    return startFailure;
  };

  channel.on("system", {}, (message: RealtimeSystemMessage) => {
    if (!isLive()) return;
    const outcome = gate.handleSystem(message);
    if (outcome === "runtime-failed" && !failed) {
      failed = true;
      void handleRealtimeDisconnect(channel, "POSTGRES_CHANGES_ERROR", message?.message, identity);
    }
  });

  channel.on(
    "postgres_changes",
    { event: "*", schema: "public", table: SYNCED_ITEMS_TABLE, filter: `user_id=eq.${identity.userId}` },
    (change: RealtimePostgresChangesPayload<Record<string, unknown>>) => {
      if (!isLive() || failed) {
        logger.debug(`[SYNC] Ignoring stale callback (gen: ${generation}, current: ${realtimeGeneration})`);
        return;
      }
      logger.debug("[SYNC] Realtime update:", change.eventType);
      const isDelete = change.eventType === "DELETE";
      const record = (isDelete ? change.old : change.new) as ChangeRecord | undefined;
      const id = record?.id;
      if (typeof id !== "string") {
        logger.warn(
          isDelete ? "[SYNC] Ignoring Realtime delete without a primary key" : "[SYNC] Ignoring Realtime change without a primary key",
        );
        return;
      }
      const expectedType = isItemType(record?.type) ? record.type : null;
      const commitTimestamp = typeof change.commit_timestamp === "string" ? change.commit_timestamp : null;
      void reconcileOrRecover({
        enqueueReconciliation: () =>
          owner.queue.enqueue(async () => {
            if (isLive()) await reconcileRealtimeChange(id, commitTimestamp, watermark, identity, expectedType, isLive);
          }),
        scheduleRecovery: (error) => {
          if (isLive()) void handleRealtimeDisconnect(channel, "ROW_RECONCILIATION_FAILED", error, identity);
        },
      });
    },
  );

  currentChannel = channel;
  leaseIdentity = identity;

  channel.subscribe((status: string, error?: Error) => {
    if (!isLive()) return;
    const verdict = classifyChannelStatus(status, gate.isReady(), failed);
    if (verdict === "ignore") return;
    logger.info(`[SYNC] Subscription status: ${status}`);
    if (verdict === "subscribed") gate.markChannelSubscribed();
    if (verdict === "subscribed" || verdict === "pending") return;
    failed = true;
    if (verdict === "runtime-disconnected") {
      void handleRealtimeDisconnect(channel, status, error, identity);
      return;
    }
    const failure = new Error(`Realtime subscription failed: ${status}`);
    gate.fail(failure);
    void runStartFailure(status, failure);
  });

  try {
    await gate.ready;
  } catch (error) {
    await runStartFailure("POSTGRES_CHANGES_NOT_READY", error);
    throw error;
  }
  logger.info("[SYNC] Postgres Changes subscription is ready");
}

async function startRealtime(identity: SyncIdentity, capture = true): Promise<void> {
  for (;;) {
    if (!isAllowed(identity)) throw new Error("Realtime start belongs to an obsolete sync intent");
    if (isRealtimeActiveFor(identity)) {
      logger.info("[SYNC] Realtime already active with same key, skipping");
      return;
    }
    if (startInProgress !== null) {
      logger.info("[SYNC] Waiting for existing start to complete");
      const pending = startInProgress;
      try {
        await pending.promise;
      } catch (error) {
        if (isCurrentIdentity(pending.identity)) throw error;
        logger.debug("[SYNC] Ignoring failed Realtime start for an obsolete identity");
      }
      if (isRealtimeActiveFor(identity)) return;
      continue;
    }
    if (lifecycle === "stopping") {
      logger.info("[SYNC] Waiting for stop to complete before starting");
      await stopInProgress;
      continue;
    }
    if (currentChannel !== null || lifecycle === "active") {
      logger.info("[SYNC] Realtime active with different key, stopping first");
      await stopRealtime(() => isAllowed(identity));
      continue;
    }

    lifecycle = "starting";
    const promise = (async () => {
      try {
        await openRealtimeChannel(identity, capture);
        const leased =
          currentChannel !== null &&
          matchesChannelKey(channelKey, identity.userId, identity.deviceId) &&
          isSameSyncIdentity(leaseIdentity, identity) &&
          isCurrentIdentity(identity);
        lifecycle = leased ? "active" : "idle";
      } catch (error) {
        lifecycle = "idle";
        throw error;
      }
    })();
    const entry = { promise, identity };
    startInProgress = entry;
    const settle = () => {
      if (startInProgress === entry) startInProgress = null;
    };
    promise.then(settle, settle);
    try {
      await promise;
      return;
    } catch (error) {
      if (isCurrentIdentity(identity)) throw error;
      logger.info("[SYNC] Ignoring failed Realtime start for an obsolete identity");
    }
  }
}

export async function stopRealtime(shouldStop: () => boolean = () => true): Promise<void> {
  for (;;) {
    if (!shouldStop()) return;
    if (startInProgress !== null) {
      logger.info("[SYNC] Waiting for start to complete before stopping");
      try {
        await startInProgress.promise;
      } catch (error) {
        logger.debug(`[SYNC] Realtime start failed while stopping: ${toErrorMessage(error)}`);
      }
      continue;
    }
    if (stopInProgress !== null) {
      logger.info("[SYNC] Waiting for existing stop to complete");
      await stopInProgress;
      continue;
    }
    if (!shouldStop()) return;
    if (lifecycle === "idle" && currentChannel === null) {
      logger.debug("[SYNC] Already idle, skipping stop");
      return;
    }
    if (currentChannel === null) {
      lifecycle = "idle";
      logger.debug("[SYNC] No subscription to stop");
      return;
    }

    lifecycle = "stopping";
    const channel = currentChannel;
    const generation = realtimeGeneration;
    const stop = (async () => {
      if (currentChannel !== channel || realtimeGeneration !== generation) return;
      const next = ++realtimeGeneration;
      clearChannelState();
      logger.info(`[SYNC] Stopping realtime subscription (gen: ${next})`);
      try {
        await removeChannel(channel);
        logger.info(`[SYNC] Subscription unsubscribed (gen: ${next})`);
      } catch (error) {
        logger.error(`[SYNC] Error unsubscribing (gen: ${next}):`, error);
      }
      logger.info("[SYNC] Subscription stopped");
    })().finally(() => {
      lifecycle = "idle";
      stopInProgress = null;
    });
    stopInProgress = stop;
    await stop;
  }
}

export async function startRealtimeWithSnapshot(identity: SyncIdentity, options: { captureStartupFailure?: boolean } = {}): Promise<void> {
  const owner = requireHost();
  let lease: number | null = null;
  const requireLease = (): number => {
    if (lease === null) throw new Error("Realtime subscription lease was not established");
    return lease;
  };
  await runSubscriptionStart({
    async subscribe() {
      assertSameSyncIdentity(identity, owner.getCurrentIdentity());
      await startRealtime(identity, options.captureStartupFailure ?? true);
      assertSameSyncIdentity(identity, owner.getCurrentIdentity());
      lease = realtimeGeneration;
    },
    verifySubscription() {
      assertRealtimeLease(identity, requireLease());
    },
    async reconcileSnapshot() {
      const generation = requireLease();
      await owner.queue.enqueue(async () => {
        assertRealtimeLease(identity, generation);
        const client = clientOf();
        if (client === null) return;
        try {
          await runInitialSync(
            client,
            identity.userId,
            identity.deviceId,
            (row) => {
              assertRealtimeLease(identity, generation);
              if (applyCloudRow(row, identity.userId, { forceNoteApply: true }) === "rejected") {
                throw new Error(`Supabase returned an invalid ${row.type} row during initial sync: ${row.id}`);
              }
            },
            () => assertRealtimeLease(identity, generation),
          );
        } catch (error) {
          logger.error("[SYNC] Initial sync error:", error);
          if (isCurrentIdentity(identity)) {
            await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after initial sync failure:");
          }
          throw error;
        }
      });
    },
    async rollbackSubscription() {
      if (lease === null || currentChannel === null) return;
      const channel = currentChannel;
      const generation = lease;
      await stopRealtime(
        () =>
          currentChannel === channel &&
          realtimeGeneration === generation &&
          isSameSyncIdentity(leaseIdentity, identity) &&
          matchesChannelKey(channelKey, identity.userId, identity.deviceId),
      );
    },
  });
}

// ---- change signals -------------------------------------------------------------------------------------

async function reconcileRealtimeChange(
  id: string,
  commitTimestamp: string | null,
  watermark: ApplyWatermark,
  identity: SyncIdentity,
  expectedType: ItemType | null,
  isLive: () => boolean,
): Promise<void> {
  try {
    const time = parseCloudTimestamp(commitTimestamp);
    if (time === null) throw new Error(`Realtime event is missing a valid commit timestamp: ${id}`);
    if (!watermark.canApply(id, time)) {
      logger.debug(`[SYNC] Skipping stale Realtime signal: ${id}`);
      return;
    }
    const client = clientOf();
    if (client === null) throw new Error("Supabase not configured");
    await reconcileRealtimeSignal<SyncedItemRow>(
      id,
      {
        assertCurrent() {
          if (!isLive()) throw new Error("Realtime callback belongs to an obsolete sync lease");
        },
        // An anonymous re-read finds no row; that must not pass for a remote deletion.
        async fetchCurrentRow(rowId) {
          await assertSessionUser(client, identity.userId);
          const row = await readSyncedItem(client, rowId, identity.userId);
          await assertSessionUser(client, identity.userId);
          return row;
        },
        getCurrentRowType: (row) => (isItemType(row.type) ? row.type : null),
        applyCurrentRow: (row) => applyIncomingRow(row, commitTimestamp, watermark, identity.userId),
        applyCurrentDeletion: (rowId, type) => applyRemoteDeletion(rowId, commitTimestamp, watermark, identity.userId, type),
      },
      expectedType,
    );
  } catch (error) {
    if (!isLive()) {
      logger.debug(`[SYNC] Ignoring obsolete Realtime reconciliation: ${id}`);
      return;
    }
    logger.error(`[SYNC] Failed to reconcile Realtime signal: ${id}`, error);
    await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after Realtime reconciliation failure:");
    throw error;
  }
}

async function applyIncomingRow(row: SyncedItemRow, commitTimestamp: string | null, watermark: ApplyWatermark, userId: string): Promise<void> {
  try {
    const time = parseCloudTimestamp(commitTimestamp);
    if (time === null) throw new Error(`Realtime ${row.type} event is missing a valid commit timestamp: ${row.id}`);
    if (!watermark.canApply(row.id, time)) {
      logger.debug(`[SYNC] Skipping stale incoming: ${row.id}`);
      return;
    }
    logger.debug(`[SYNC] Processing incoming: ${row.id}`);
    acknowledgeMatchingNoteRow(row, userId, getSyncStores().notes());
    const outcome = applyCloudRow(row, userId, { forceNoteApply: true });
    if (outcome === "rejected") throw new Error(`Supabase returned an invalid ${row.type} row: ${row.id}`);
    // A deferred row leaves the watermark, so a later signal for it still applies.
    if (outcome === "applied" || outcome === "unchanged") watermark.markApplied(row.id, time);
    await requireHost().updateStatus({ lastSyncAt: (requireHost().now ?? Date.now)() });
  } catch (error) {
    logger.error("[SYNC] Failed to process incoming:", error);
    await saveStatusQuietly({ error: toErrorMessage(error) }, "[SYNC] Failed to save status after incoming sync failure:");
    throw error;
  }
}

async function applyRemoteDeletion(
  id: string,
  commitTimestamp: string | null,
  watermark: ApplyWatermark,
  userId: string,
  itemType: ItemType | null,
): Promise<void> {
  const time = parseCloudTimestamp(commitTimestamp);
  if (time === null) {
    const message = `Realtime DELETE is missing a valid commit timestamp: ${id}`;
    logger.error(`[SYNC] ${message}`);
    await saveStatusQuietly({ error: message }, "[SYNC] Failed to save status after incoming sync failure:");
    return;
  }
  if (!watermark.canApply(id, time)) {
    logger.debug(`[SYNC] Skipping stale delete: ${id}`);
    return;
  }
  logger.debug(`[SYNC] Processing delete: ${id}`);
  const stores = getSyncStores();
  if (itemType === ITEM_TYPES.SCRATCHPAD_NOTE || itemType === null) {
    const notes = stores.notes();
    const decision = decideRemoteDelete({
      hasPendingDelete: notes.hasPendingDeletedNote(id, userId),
      hasPendingUpsert: notes.hasPendingUpsertNote(id, userId),
    });
    if (decision === "defer-behind-local-upsert") {
      logger.debug(`[SYNC] Deferring delete ${id} behind local Note intent`);
      return;
    }
    if (decision === "preserve-local-delete") {
      watermark.markApplied(id, time);
      logger.debug(`[SYNC] Preserving fenced local delete after uncorrelated Realtime event: ${id}`);
      return;
    }
    if (notes.getNoteById(id, userId) !== undefined) {
      notes.deleteNote(id, { suppressSyncDeletion: true, syncUserId: userId });
      notes.clearPendingDeletedNote(id, userId);
    }
  }
  if (itemType === ITEM_TYPES.AI_PROMPT || itemType === null) {
    const prompts = stores.prompts();
    if (prompts.getPromptById(id, userId) !== undefined) prompts.deletePrompt(id, { suppressSyncDeletion: true, syncUserId: userId });
    prompts.clearPendingDeletedPrompt(id, userId);
  }
  watermark.markApplied(id, time);
  logger.info(`[SYNC] Applied delete: ${id}`);
}

// ---- a lost channel -----------------------------------------------------------------------------------

async function handleRealtimeDisconnect(channel: RealtimeChannel, status: string, detail: unknown, identity: SyncIdentity): Promise<void> {
  const owner = requireHost();
  const error = new Error(`Realtime subscription failed: ${status}`);
  if (detail !== undefined && detail !== null) logger.debug(`[SYNC] Realtime failure detail: ${toErrorMessage(detail)}`);
  if (channel === currentChannel) {
    realtimeGeneration++;
    lifecycle = "idle";
    clearChannelState();
    if (isCurrentIdentity(identity)) {
      await saveStatusQuietly({ enabled: false, error: error.message }, "[SYNC] Failed to save status after realtime disconnect:");
    }
  }
  try {
    await removeChannel(channel);
  } catch (removal) {
    logger.error("[SYNC] Failed to unsubscribe disconnected realtime channel:", removal);
  }
  if (!isAllowed(identity)) {
    logger.info("[SYNC] Ignoring disconnect for an obsolete sync identity");
    return;
  }
  while (recoveryInProgress !== null && isSameSyncIdentity(recoveryInProgress.identity, identity)) {
    logger.info("[SYNC] Waiting for the current Realtime recovery before handling the new channel failure");
    await recoveryInProgress.promise.catch(() => undefined);
    if (!isAllowed(identity) || isRealtimeActiveFor(identity)) return;
  }

  const promise = (async () => {
    try {
      // A status that cannot be saved must not cost the user the live channel.
      await saveStatusQuietly({ enabled: false, error: error.message }, "[SYNC] Failed to save status before realtime recovery:");
      const result = await runReconnectLoop({
        delaysMs: RECONNECT_DELAYS_MS,
        async isUserAuthenticated() {
          const client = clientOf();
          if (client === null) return false;
          const probe = await probeAuthState(identity.userId, () => client.auth.getSession());
          if (probe === "indeterminate") {
            logger.warn("[SYNC] Auth probe was indeterminate during network recovery; retaining reconnect intent");
            return true;
          }
          return probe === "authenticated";
        },
        isReconnectAllowed: () => isAllowed(identity),
        sleep(ms, attempt) {
          logger.info(`[SYNC] Reconnecting realtime subscription in ${ms}ms (attempt ${attempt})`);
          return sleep(ms);
        },
        async attemptReconnect(attempt) {
          try {
            await startRealtimeWithSnapshot(identity, { captureStartupFailure: false });
          } catch (failure) {
            logger.warn(`[SYNC] Realtime reconnect attempt ${attempt} failed:`, failure);
            throw failure;
          }
        },
        isPermanentFailure: (failure) => !isTransientSyncError(failure),
      });
      if (!isAllowed(identity)) {
        logger.info("[SYNC] Ignoring reconnect result for an obsolete sync identity");
        return;
      }
      if (result.outcome === "failed") {
        logger.error(`[SYNC] Realtime reconnect stopped after a permanent failure (attempt ${result.attempt}):`, result.error);
        await saveStatusQuietly(
          { enabled: false, error: toErrorMessage(result.error) },
          "[SYNC] Failed to save status after a permanent reconnect failure:",
        );
        owner.reportSyncStopped?.(result.error);
        return;
      }
      if (result.outcome === "aborted") {
        logger.info("[SYNC] Realtime reconnect aborted because user is no longer authenticated");
        await owner.updateStatus({ enabled: false, error: null });
        return;
      }
      if (!isRealtimeActiveFor(identity)) throw new Error("Realtime disconnected before recovery could be finalized");
      await owner.updateStatus({ enabled: true, error: null });
      if (isCurrentIdentity(identity)) await owner.replayPendingMutations(identity);
      logger.info(`[SYNC] Realtime subscription reconnected (attempt ${result.successfulAttempt})`);
    } catch (failure) {
      logger.error("[SYNC] Realtime recovery handoff failed:", failure);
      if (isCurrentIdentity(identity)) {
        await saveStatusQuietly(
          { enabled: false, error: toErrorMessage(failure) },
          "[SYNC] Failed to save status after recovery handoff failure:",
        );
      }
    }
  })();
  const entry = { promise, identity };
  recoveryInProgress = entry;
  try {
    await promise;
  } finally {
    if (recoveryInProgress === entry) recoveryInProgress = null;
  }
}

/** Channel state for the manager's own checks and for tests. */
export function getRealtimeState(): { lifecycle: RealtimeLifecycle; generation: number; channelKey: string | null; hasChannel: boolean } {
  return { lifecycle, generation: realtimeGeneration, channelKey, hasChannel: currentChannel !== null };
}

/** Waits for a running recovery, if any; for shutdown and tests. */
export async function settleRealtimeRecovery(): Promise<void> {
  while (recoveryInProgress !== null) await recoveryInProgress.promise.catch(() => undefined);
}

export function resetRealtimeSyncForTests(): void {
  host = null;
  clearChannelState();
  realtimeGeneration = 0;
  lifecycle = "idle";
  startInProgress = null;
  stopInProgress = null;
  recoveryInProgress = null;
}
