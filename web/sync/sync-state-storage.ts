// The sync manager's small records in the store file: which device id belongs
// to which user, and the last status. Each write is flushed before it completes;
// a stored record of another form is kept aside before it is replaced.
import { guardStoredTexts, storedTextChecks, type GuardedTextStorage } from "../shell/storage/stored-text-guard";

export const SYNC_STORAGE_KEYS = Object.freeze({
  DEVICE_ID: "quillory.sync.device-id",
  DEVICE_USER_ID: "quillory.sync.device-user-id",
  LAST_SYNC_AT: "quillory.sync.last-sync-at",
  ERROR: "quillory.sync.error",
});

export interface SyncStatus {
  enabled: boolean;
  lastSyncAt: number | null;
  error: string | null;
}

const ID_FORM = /^\S+$/;
const SYNC_STATE_CHECKS = Object.freeze({
  [SYNC_STORAGE_KEYS.DEVICE_ID]: storedTextChecks.pattern(ID_FORM, "a device id"),
  [SYNC_STORAGE_KEYS.DEVICE_USER_ID]: storedTextChecks.pattern(ID_FORM, "a user id"),
  [SYNC_STORAGE_KEYS.LAST_SYNC_AT]: storedTextChecks.json(
    (value) => value === null || (typeof value === "number" && Number.isFinite(value)),
    "a time or null",
  ),
  [SYNC_STORAGE_KEYS.ERROR]: storedTextChecks.json((value) => value === null || typeof value === "string", "a text or null"),
});

interface DeviceIdentityRecord {
  deviceId: string | null;
  userId: string | null;
}

export interface SyncStateStorage {
  readDeviceIdentity(): Promise<DeviceIdentityRecord>;
  writeDeviceIdentity(deviceId: string, userId: string): Promise<void>;
  writeStatus(status: Pick<SyncStatus, "lastSyncAt" | "error">): Promise<void>;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function createSyncStateStorage(hostStorage: GuardedTextStorage, flush: () => Promise<unknown>): SyncStateStorage {
  const storage = guardStoredTexts(hostStorage, SYNC_STATE_CHECKS);
  return {
    async readDeviceIdentity() {
      const [deviceId, userId] = await Promise.all([
        storage.getItem(SYNC_STORAGE_KEYS.DEVICE_ID),
        storage.getItem(SYNC_STORAGE_KEYS.DEVICE_USER_ID),
      ]);
      return { deviceId: text(deviceId), userId: text(userId) };
    },
    async writeDeviceIdentity(deviceId, userId) {
      await storage.setItem(SYNC_STORAGE_KEYS.DEVICE_ID, deviceId);
      await storage.setItem(SYNC_STORAGE_KEYS.DEVICE_USER_ID, userId);
      await flush();
    },
    async writeStatus(status) {
      await storage.setItem(SYNC_STORAGE_KEYS.LAST_SYNC_AT, JSON.stringify(status.lastSyncAt));
      await storage.setItem(SYNC_STORAGE_KEYS.ERROR, JSON.stringify(status.error));
      await flush();
    },
  };
}
