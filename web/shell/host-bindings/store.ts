import { invoke } from "./channel";
import { args, cmd, storeValueFromReply, type ResourceId } from "./wire";

export interface StoreOptions {
  defaults: Record<string, unknown>;
  autoSave: boolean;
}

/** A key-value store file opened by the host, addressed by resource id. */
export class HostStore {
  constructor(readonly rid: ResourceId) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    return storeValueFromReply(await invoke<unknown>(cmd.storeGet, args.storeKey(this.rid, key))) as T | undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke<void>(cmd.storeSet, args.storeSet(this.rid, key, value));
  }

  has(key: string): Promise<boolean> {
    return invoke<unknown>(cmd.storeHas, args.storeKey(this.rid, key)).then((v) => v === true);
  }

  delete(key: string): Promise<boolean> {
    return invoke<unknown>(cmd.storeDelete, args.storeKey(this.rid, key)).then((v) => v === true);
  }

  keys(): Promise<string[]> {
    return invoke<string[]>(cmd.storeKeys, args.resource(this.rid));
  }

  /** With `keys`, fails only when a value of those keys could not be written. */
  save(keys?: readonly string[]): Promise<void> {
    return invoke<void>(cmd.storeSave, args.storeSave(this.rid, keys));
  }

  reload(): Promise<void> {
    return invoke<void>(cmd.storeReload, args.resource(this.rid));
  }

  close(): Promise<void> {
    return invoke<void>(cmd.resourcesClose, args.resource(this.rid));
  }
}

export async function loadStore(path: string, options: StoreOptions): Promise<HostStore> {
  const rid = await invoke<unknown>(cmd.storeLoad, args.storeLoad(path, options));
  if (typeof rid !== "number") throw new Error(`Host returned no store resource for ${path}`);
  return new HostStore(rid);
}
