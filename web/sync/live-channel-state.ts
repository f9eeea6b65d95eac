// The live channel's state: one record for the page (there is one channel at a
// time), holding the sync manager the channel works for, and its resets.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import type { SyncIdentity, SyncQueue } from "./sync-sequencing";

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
