// The calls every part of the live channel makes on the sync manager it works
// for: its client, clock, identity and status, and the channel's removal
// through that client.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { logger } from "../shell/diagnostics/logger";
import { channelState, type RealtimeSyncHost, type SyncStatusPatch } from "./live-channel-state";
import { getSupabaseClient } from "./supabase-client";
import { isSameSyncIdentity, type SyncIdentity } from "./sync-sequencing";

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
