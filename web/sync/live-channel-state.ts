// The live channel's state, one record for the page (there is one channel at a
// time), and the small helpers every part of the channel reads it through.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { logger } from "../shell/logger";
import { getSupabaseClient } from "./supabase-client";
import { assertSameSyncIdentity, isSameSyncIdentity, matchesChannelKey, type SyncIdentity, type SyncQueue } from "./sync-sequencing";

export type LiveChannelLifecycle = "idle" | "starting" | "active" | "stopping";

export interface SyncStatusPatch {
  enabled?: boolean;
  lastSyncAt?: number | null;
  error?: string | null;
}

/** What the channel needs from the sync manager that owns it. */
export interface RealtimeSyncHost {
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

interface LiveChannelState {
  /** The sync manager the channel works for. */
  host: RealtimeSyncHost | null;
  channel: RealtimeChannel | null;
  /** Whom the current channel was opened for. */
  leaseIdentity: SyncIdentity | null;
  /** "<user id>:<device id>" of the current channel. */
  key: string | null;
  /** Raised whenever a channel is opened, stopped, lost or fails to start: work that captured an older value is stale. */
  generation: number;
  lifecycle: LiveChannelLifecycle;
  startInProgress: { promise: Promise<void>; identity: SyncIdentity } | null;
  stopInProgress: Promise<void> | null;
  recoveryInProgress: { promise: Promise<void>; identity: SyncIdentity } | null;
}

export const channelState: LiveChannelState = {
  host: null,
  channel: null,
  leaseIdentity: null,
  key: null,
  generation: 0,
  lifecycle: "idle",
  startInProgress: null,
  stopInProgress: null,
  recoveryInProgress: null,
};

export function requireHost(): RealtimeSyncHost {
  if (channelState.host === null) throw new Error("Realtime sync has no sync manager");
  return channelState.host;
}

export const clientOf = (): SupabaseClient | null => {
  const owner = requireHost();
  return owner.getClient ? owner.getClient() : getSupabaseClient();
};
export const sleep = (ms: number): Promise<void> => requireHost().sleep?.(ms) ?? new Promise((resolve) => setTimeout(resolve, ms));
export const isCurrentIdentity = (identity: SyncIdentity): boolean => isSameSyncIdentity(identity, requireHost().getCurrentIdentity());
export const isAllowed = (identity: SyncIdentity): boolean => requireHost().isSyncIntentEnabled() && isCurrentIdentity(identity);

export async function saveStatusQuietly(patch: SyncStatusPatch, failureLog: string): Promise<void> {
  try {
    await requireHost().updateStatus(patch);
  } catch (error) {
    logger.error(failureLog, error);
  }
}

// A channel is removed from the client, not only left: the library would
// otherwise keep it and rejoin it on its own, racing our reconnect loop.
export async function removeChannel(channel: RealtimeChannel): Promise<void> {
  const client = clientOf();
  const answer = client !== null ? await client.removeChannel(channel) : await channel.unsubscribe();
  if (answer !== "ok") throw new Error(`Realtime channel removal answered ${answer}`);
}

// ---- the lease: the current channel, opened for the current identity -----------------

export function isRealtimeActiveFor(identity: SyncIdentity | null | undefined): boolean {
  if (identity === null || identity === undefined || channelState.host === null) return false;
  return (
    channelState.lifecycle === "active" &&
    channelState.channel !== null &&
    isSameSyncIdentity(channelState.leaseIdentity, identity) &&
    isCurrentIdentity(identity) &&
    matchesChannelKey(channelState.key, identity.userId, identity.deviceId)
  );
}

const LEASE_LOST_MESSAGE = "Realtime subscription lease is no longer active";

export function assertRealtimeLease(identity: SyncIdentity, generation: number): void {
  assertSameSyncIdentity(identity, requireHost().getCurrentIdentity());
  if (
    channelState.generation !== generation ||
    channelState.lifecycle !== "active" ||
    channelState.channel === null ||
    !isSameSyncIdentity(channelState.leaseIdentity, identity) ||
    !matchesChannelKey(channelState.key, identity.userId, identity.deviceId)
  ) {
    throw new Error(LEASE_LOST_MESSAGE);
  }
}

export function clearChannelState(): void {
  channelState.channel = null;
  channelState.leaseIdentity = null;
  channelState.key = null;
}

export function resetChannelState(): void {
  channelState.host = null;
  clearChannelState();
  channelState.generation = 0;
  channelState.lifecycle = "idle";
  channelState.startInProgress = null;
  channelState.stopInProgress = null;
  channelState.recoveryInProgress = null;
}
