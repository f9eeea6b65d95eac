// One prompt's road between two devices, on the real prompt store, the real
// apply of a cloud row and the real start-of-sync decision: device A's own
// uploads, device B's edits and deletions, and A's restarts, with A's clock
// behind and ahead of the server's.
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SyncManager } from "../../sync/sync-manager";
import type { SyncIdentity } from "../../sync/sync-sequencing";
import type { SyncedItemWrite } from "../../sync/synced-items-api";
import { FakeSyncBackend } from "../support/fake-sync-backend";
import { MemoryStorage } from "../support/memory-storage";
import { openSyncStores, type SyncStoresFixture } from "../support/sync-stores";

vi.mock("../../shell/diagnostics/logger", () => ({
  logger: Object.fromEntries(["trace", "debug", "info", "warn", "error"].map((level) => [level, vi.fn()])),
}));

const cloud = vi.hoisted(() => ({ backend: null as FakeSyncBackend | null }));
const table = (): FakeSyncBackend => cloud.backend!;

// The initial sync's page read and batch upsert, on the same table as the manager's single calls.
vi.mock("../../sync/synced-items-api", async (original) => {
  const actual = await original<typeof import("../../sync/synced-items-api")>();
  return {
    ...actual,
    readSyncedItemsPage: async (_client: unknown, userId: string, afterId: string | null) =>
      afterId === null ? [...table().rows.values()].filter((row) => row.user_id === userId).map((row) => ({ ...row })) : [],
    upsertSyncedItems: async (_client: unknown, writes: SyncedItemWrite[]) =>
      Promise.all(writes.map((write) => table().upsertSyncedItem(write))),
  };
});

const { createSyncManager } = await import("../../sync/sync-manager");
const { createSyncStateStorage } = await import("../../sync/sync-state-storage");
const { applyCloudRow } = await import("../../sync/live-channel");
const { runInitialSync } = await import("../../sync/initial-sync");
const { getSyncStores } = await import("../../sync/local-stores");

const U = "00000000-0000-4000-8000-00000000000a";
const PID = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
const OTHER = "device-B";
const client = { auth: { getSession: async () => ({ data: { session: { user: { id: U } } }, error: null }) } } as unknown as SupabaseClient;
// The table's server times start at 2026-01-01T00:00:01Z and move a second per write.
const CLOCKS = { behind: Date.UTC(2025, 5, 1), ahead: Date.UTC(2026, 5, 1) } as const;

let stores: SyncStoresFixture;
let manager: SyncManager;
const prompts = () => stores.prompts.store.getState();
const local = () => prompts().getPromptById(PID, U);
const row = () => table().rows.get(PID);
const rowText = () => (row() === undefined ? undefined : (JSON.parse(row()!.content) as { content: string }).content);
const uploadsFromA = () => table().upserts.filter((written) => written.id === PID && written.device_id !== OTHER).length;

function writeFromB(content: string) {
  return table().writeAs(OTHER, PID, U, "ai-prompt", { id: PID, description: "Tidy", content });
}

async function openDeviceA(clock: number) {
  cloud.backend = new FakeSyncBackend();
  table().session = { user: { id: U } };
  stores = await openSyncStores({ promptsNow: () => clock });
  let active: SyncIdentity | null = null;
  const applyRow = (written: Parameters<typeof applyCloudRow>[0]) => {
    if (applyCloudRow(written, U, { forceNoteApply: true }) === "rejected") throw new Error(`rejected ${written.id}`);
  };
  manager = createSyncManager({
    realtime: {
      startRealtimeWithSnapshot: async (identity) => {
        await runInitialSync(client, identity.userId, identity.deviceId, applyRow, () => undefined);
        active = identity;
      },
      stopRealtime: async (shouldStop) => {
        if (shouldStop()) active = null;
      },
      isRealtimeActiveFor: (identity) => JSON.stringify(identity) === JSON.stringify(active),
      applyCloudRow,
    },
    backend: () => table(),
    stores: getSyncStores,
    flushHostStorage: async () => undefined,
    stateStorage: createSyncStateStorage(new MemoryStorage(), async () => undefined),
    appInfo: async () => ({ platform: "linux", deviceName: "desk" }),
    randomId: () => "device-A",
    now: () => clock,
    sleep: async () => undefined,
    setTimer: () => 0,
    clearTimer: () => undefined,
  });
}

async function restartA(whileClosed: () => void = () => undefined) {
  await manager.disableSync();
  whileClosed();
  await manager.enableSync(U);
}

const expectSyncedAtRow = () =>
  expect(local()?.metadata).toMatchObject({ isSynced: true, cloudUpdatedAt: row()?.updated_at, lastSyncedCloudUpdatedAt: row()?.updated_at });

afterEach(() => vi.clearAllMocks());

describe("a prompt synced both ways", () => {
  beforeEach(() => {
    cloud.backend = null;
  });

  it.each([
    ["made on A", "behind"],
    ["made on A", "ahead"],
    ["synced from B, then edited on A", "behind"],
    ["synced from B, then edited on A", "ahead"],
  ] as const)("%s, A's clock %s of the server's", async (start, clock) => {
    await openDeviceA(CLOCKS[clock]);
    if (start === "made on A") {
      prompts().addPrompt("Tidy", "mine-0", PID, { syncOwnerUserId: U });
    } else {
      expect(applyCloudRow(writeFromB("theirs-0"), U)).toBe("applied");
      prompts().updatePrompt(PID, "Tidy", "mine-0");
    }

    // A comes online: the start-of-sync push is acknowledged at the row's server time.
    await manager.enableSync(U);
    expect(rowText()).toBe("mine-0");
    expectSyncedAtRow();

    // An edit on A, uploaded and acknowledged.
    prompts().updatePrompt(PID, "Tidy", "mine-1");
    expect(local()?.metadata?.isSynced).toBe(false);
    await manager.syncPrompt(local()!);
    expect(rowText()).toBe("mine-1");
    expectSyncedAtRow();
    const uploads = uploadsFromA();

    // B's edit while A is online reaches A.
    expect(applyCloudRow(writeFromB("theirs-1"), U)).toBe("applied");
    expect(local()?.content).toBe("theirs-1");

    // B's edit while A is closed: A's restart takes it and sends nothing back.
    await restartA(() => writeFromB("theirs-2"));
    expect(local()?.content).toBe("theirs-2");
    expect(rowText()).toBe("theirs-2");
    expect(uploadsFromA()).toBe(uploads);

    // An edit made on A while closed has not been uploaded: it wins over B's later one.
    await restartA(() => {
      prompts().updatePrompt(PID, "Tidy", "mine-3");
      writeFromB("theirs-3");
    });
    expect(rowText()).toBe("mine-3");
    expect(local()?.content).toBe("mine-3");
    expectSyncedAtRow();

    // B deletes it while A is closed: gone on both after A's restart.
    await restartA(() => table().rows.delete(PID));
    expect(local()).toBeUndefined();
    expect(row()).toBeUndefined();
  });

  it("an edit made while its upload is in flight stays unsynced and goes up next", async () => {
    await openDeviceA(CLOCKS.ahead);
    prompts().addPrompt("Tidy", "mine-0", PID, { syncOwnerUserId: U });
    await manager.enableSync(U);
    prompts().updatePrompt(PID, "Tidy", "mine-1");
    table().failUpserts = () => {
      table().failUpserts = null;
      prompts().updatePrompt(PID, "Tidy", "mine-2");
      return undefined;
    };
    await manager.syncPrompt(local()!);
    expect(rowText()).toBe("mine-1");
    expect(local()).toMatchObject({ content: "mine-2", metadata: { isSynced: false } });
    await restartA();
    expect(rowText()).toBe("mine-2");
    expectSyncedAtRow();
  });
});

describe("a reorder on A while closed, B's edit and deletion meanwhile", () => {
  const IDS = ["1", "2", "3"].map((n) => `6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5${n}`) as [string, string, string];
  const [EDITED, DELETED, UNTOUCHED] = IDS;
  const KINDS = {
    prompt: {
      type: "ai-prompt",
      payload: (id: string, content: string, sortOrder: number) => ({ id, description: `Tidy ${id.slice(-1)}`, content, sortOrder }),
      reorder: (ids: string[]) => prompts().reorderPrompts(ids, U),
      local: (id: string) => prompts().getPromptById(id, U),
    },
    Note: {
      type: "scratchpad-note",
      payload: (id: string, content: string, sortOrder: number) => ({ id, timestamp: 1, content, contentType: "text", sortOrder }),
      reorder: (ids: string[]) => stores.notes.store.getState().reorderNotes(ids, U),
      local: (id: string) => stores.notes.store.getState().getNoteById(id, U),
    },
  } as const;
  const cloudOf = (id: string) => {
    const written = table().rows.get(id);
    return written === undefined ? undefined : (JSON.parse(written.content) as { content: string; sortOrder?: number });
  };

  it.each([
    ["prompt", "behind"],
    ["prompt", "ahead"],
    ["Note", "behind"],
    ["Note", "ahead"],
  ] as const)("%s, A's clock %s of the server's: the text stays B's, the order A's, and nothing comes back", async (kind, clock) => {
    const items = KINDS[kind];
    await openDeviceA(CLOCKS[clock]);
    IDS.forEach((id, order) =>
      expect(applyCloudRow(table().writeAs(OTHER, id, U, items.type, items.payload(id, `theirs-${order}`, order)), U)).toBe("applied"),
    );
    await manager.enableSync(U);

    await restartA(() => {
      items.reorder([UNTOUCHED, DELETED, EDITED]);
      table().writeAs(OTHER, EDITED, U, items.type, items.payload(EDITED, "theirs-edited", 0));
      table().rows.delete(DELETED);
    });

    expect(items.local(EDITED)).toMatchObject({ content: "theirs-edited", sortOrder: 2 });
    expect(cloudOf(EDITED)).toMatchObject({ content: "theirs-edited", sortOrder: 2 });
    expect(items.local(UNTOUCHED)).toMatchObject({ content: "theirs-2", sortOrder: 0 });
    expect(cloudOf(UNTOUCHED)).toMatchObject({ content: "theirs-2", sortOrder: 0 });
    expect(items.local(DELETED)).toBeUndefined();
    expect(table().rows.has(DELETED)).toBe(false);

    // Settled: the next start sends nothing.
    const writes = table().upserts.length;
    await restartA();
    expect(table().upserts.length).toBe(writes);
  });
});
