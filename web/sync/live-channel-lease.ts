// The lease: the current channel, opened for the current identity. Work that
// writes on the channel's behalf checks it holds the lease first.
import { isCurrentIdentity, requireHost } from "./live-channel-host";
import { channelState } from "./live-channel-state";
import { assertSameSyncIdentity, isSameSyncIdentity, matchesChannelKey, type SyncIdentity } from "./sync-sequencing";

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
