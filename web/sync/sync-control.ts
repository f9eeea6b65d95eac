// How account code switches cloud sync on and off; the sync manager registers
// itself here, and until it does sync stays off.
export type SyncControlStatus = "enabled" | "disabled";

interface SyncControl {
  getStatus(): SyncControlStatus;
  enableSync(userId: string): Promise<void>;
  disableSync(): Promise<void>;
}

let control: SyncControl | null = null;

export function registerSyncControl(next: SyncControl | null): void {
  control = next;
}

export function getSyncControl(): SyncControl | null {
  return control;
}
