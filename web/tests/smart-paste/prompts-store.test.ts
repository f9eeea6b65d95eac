import { afterEach, describe, expect, it, vi } from "vitest";
import { BUILT_IN_PROMPT_TIMESTAMP, isBuiltInPrompt } from "../../smart-paste/prompt-record";
import { createPromptsStore, mergeClaimedOwnership, type PromptsStoreHandle, type WriteLocks } from "../../smart-paste/prompts-store";
import { MemoryStorage } from "../support/memory-storage";

const KEY = "prompts-store-v4";
const T = BUILT_IN_PROMPT_TIMESTAMP;
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

/** Exclusive by name, like the platform's; records who held the lock, in order. */
class FakeLocks implements WriteLocks {
  readonly log: string[] = [];
  private tail = Promise.resolve();
  request<T>(name: string, _options: { mode: "exclusive" }, callback: () => Promise<T>): Promise<T> {
    const turn = this.tail.then(async () => {
      this.log.push(`acquire ${name}`);
      try {
        return await callback();
      } finally {
        this.log.push(`release ${name}`);
      }
    });
    this.tail = turn.then(
      () => undefined,
      () => undefined,
    );
    return turn;
  }
}

const envelope = (state: unknown, version = 0) => JSON.stringify({ state, version });

type Opened = PromptsStoreHandle & { storage: MemoryStorage };

async function open({
  storage = new MemoryStorage({ writeDelayMs: 1 }),
  locks = null as WriteLocks | null,
  now = () => 1000,
}: { storage?: MemoryStorage; locks?: WriteLocks | null; now?: () => number } = {}): Promise<Opened> {
  let id = 100;
  const handle = createPromptsStore({
    storage,
    hostFlush: async () => undefined,
    locks,
    language: () => "en",
    now,
    randomId: () => uuid(++id),
  });
  await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
  return { ...handle, storage };
}

const stored = (storage: MemoryStorage) => JSON.parse(storage.values.get(KEY) ?? "null");
const userPrompt = (n: number, extra: Record<string, unknown> = {}) => ({
  id: uuid(n),
  timestamp: n,
  description: `p${n}`,
  content: `c${n}`,
  ...extra,
});
const builtInMeta = (templateId: string) => ({ templateId, createdAt: T, updatedAt: T });

afterEach(() => vi.restoreAllMocks());

describe("seeding", () => {
  it("seeds seven built-ins once, ahead of existing prompts, and never again", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(KEY, envelope({ prompts: [userPrompt(1)] }));
    const first = await open({ storage });
    first.store.getState().ensureBuiltInPrompts();
    await first.flush();
    const prompts = first.store.getState().prompts;
    expect(prompts).toHaveLength(8);
    expect(prompts.slice(0, 7).every((p) => isBuiltInPrompt(p))).toBe(true);
    expect(prompts[7]!.id).toBe(uuid(1));
    expect(stored(storage).state.prompts).toHaveLength(8);
    expect(stored(storage).state.defaultsInitialized).toBe(true);

    const second = await open({ storage });
    second.store.getState().ensureBuiltInPrompts();
    await second.flush();
    expect(second.store.getState().prompts).toHaveLength(8);
  });

  it("only marks defaultsInitialized when built-ins are already present", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(KEY, envelope({ prompts: [userPrompt(1, { metadata: builtInMeta("summarize-001") })], defaultsInitialized: false }));
    const { store, flush } = await open({ storage });
    store.getState().ensureBuiltInPrompts();
    await flush();
    expect(store.getState().prompts).toHaveLength(1);
    expect(store.getState().defaultsInitialized).toBe(true);
    expect(stored(storage).state).toEqual({ prompts: [userPrompt(1, { metadata: builtInMeta("summarize-001") })], defaultsInitialized: true });
  });

  it("does not add a template the stored value already holds (another window seeded it)", async () => {
    const { store, storage, flush } = await open();
    // Another document wrote its own built-in summary after this one loaded.
    storage.values.set(KEY, envelope({ prompts: [userPrompt(9, { metadata: builtInMeta("summarize-001") })] }));
    store.getState().ensureBuiltInPrompts();
    await flush();
    const ids = stored(storage).state.prompts.map((p: { metadata?: { templateId?: string } }) => p.metadata?.templateId);
    expect(ids.filter((id: string) => id === "summarize-001")).toHaveLength(1);
    expect(ids).toHaveLength(7);
    expect(stored(storage).state.defaultsInitialized).toBe(true);
  });
});

describe("visibility, order and reordering", () => {
  async function withOwners() {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(
      KEY,
      envelope({
        prompts: [
          userPrompt(1, { timestamp: 30 }),
          userPrompt(2, { timestamp: 10, metadata: { syncOwnerUserId: "u" } }),
          userPrompt(3, { timestamp: 20, metadata: { syncOwnerUserId: "v" } }),
          userPrompt(4, { timestamp: 5, metadata: { syncOwnerUserId: "u" } }),
          userPrompt(5, { timestamp: 40, metadata: builtInMeta("summarize-001") }),
        ],
        pendingDeletedPromptIds: [uuid(4)],
        pendingPromptDeletionOwners: { [uuid(4)]: "u" },
        pendingPromptDeletionFences: { [uuid(4)]: null },
      }),
    );
    return open({ storage });
  }

  it("shows unowned prompts to null, and an account also its own minus its pending deletions", async () => {
    const { store } = await withOwners();
    const ids = (list: { id: string }[]) => list.map((p) => p.id);
    expect(ids(store.getState().getPrompts(null))).toEqual([uuid(1), uuid(5)]);
    expect(ids(store.getState().getPrompts("u"))).toEqual([uuid(2), uuid(1), uuid(5)]);
    expect(store.getState().getPromptById(uuid(4), "u")).toBeUndefined();
    expect(store.getState().getPromptById(uuid(3), "u")).toBeUndefined();
    expect(store.getState().getPromptById(uuid(2), null)).toBeUndefined();
    expect(store.getState().getPromptById(uuid(3))?.id).toBe(uuid(3));
  });

  it("sorts by sortOrder first, then oldest first, stable on equal keys", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(
      KEY,
      envelope({
        prompts: [
          userPrompt(1, { timestamp: 50 }),
          userPrompt(2, { timestamp: 7, sortOrder: 1 }),
          userPrompt(3, { timestamp: 10 }),
          userPrompt(4, { timestamp: 9, sortOrder: 0 }),
          userPrompt(5, { timestamp: 10 }),
        ],
      }),
    );
    const { store } = await open({ storage });
    expect(
      store
        .getState()
        .getPrompts()
        .map((p) => p.id),
    ).toEqual([uuid(4), uuid(2), uuid(3), uuid(5), uuid(1)]);
  });

  it("skips other accounts' ids and gives a built-in only its position", async () => {
    const { store } = await withOwners();
    store.getState().reorderPrompts([uuid(3), uuid(5), uuid(1), uuid(2)], "u");
    const byId = (n: number) => store.getState().getPromptById(uuid(n))!;
    expect(byId(3).sortOrder).toBeUndefined();
    expect([byId(5).sortOrder, byId(1).sortOrder, byId(2).sortOrder]).toEqual([0, 1, 2]);
    expect(byId(5).metadata).toEqual(builtInMeta("summarize-001"));
    expect(isBuiltInPrompt(byId(5))).toBe(true);
    // Only the order is owed: the text keeps its synced state and its edit time.
    expect(byId(1).metadata).toEqual({ orderUnsynced: true });
  });
});

describe("adding, updating and deleting", () => {
  it("refuses a duplicate id, trims texts, and clears a pending deletion of the id", async () => {
    const { store } = await open();
    const s = store.getState();
    const added = s.addPrompt("  Title ", " body ", uuid(1), { syncOwnerUserId: "u" });
    expect(added).toMatchObject({ description: "Title", content: "body", metadata: { isSynced: false, syncOwnerUserId: "u" } });
    expect(() => s.addPrompt("x", "y", uuid(1))).toThrowError(`Prompt ${uuid(1)} already exists`);
    expect(s.deletePrompt(uuid(1))).toBe(true);
    expect(store.getState().hasPendingDeletedPrompt(uuid(1), "u")).toBe(true);
    s.addPrompt("again", "body", uuid(1));
    expect(store.getState().pendingDeletedPromptIds).toEqual([]);
    expect(store.getState().pendingPromptDeletionOwners).toEqual({});
    expect(store.getState().pendingPromptDeletionFences).toEqual({});
  });

  it("refuses built-ins with a warning, leaves no pending deletion for unowned prompts, fences owned ones", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(
      KEY,
      envelope({
        prompts: [
          userPrompt(1, { metadata: builtInMeta("summarize-001") }),
          userPrompt(2),
          userPrompt(3, { metadata: { syncOwnerUserId: "u" } }),
          userPrompt(4, { metadata: { syncOwnerUserId: "u", cloudUpdatedAt: "2024-05-01T10:00:00.123456Z" } }),
        ],
      }),
    );
    const { store, flush } = await open({ storage });
    const s = store.getState();
    expect(s.deletePrompt(uuid(1))).toBe(false);
    expect(s.updatePrompt(uuid(1), "x", "y")).toBe(false);
    expect(warn).toHaveBeenCalledWith(`[PROMPTS_STORE] Refusing to delete built-in prompt: ${uuid(1)}`);
    expect(warn).toHaveBeenCalledWith(`[PROMPTS_STORE] Refusing to update built-in prompt: ${uuid(1)}`);
    expect(s.deletePrompt(uuid(3), { syncUserId: "v" })).toBe(false);
    expect(s.deletePrompt(uuid(2))).toBe(true);
    expect(s.deletePrompt(uuid(3))).toBe(true);
    expect(s.deletePrompt(uuid(4))).toBe(true);
    await flush();
    expect(stored(storage).state).toMatchObject({
      pendingDeletedPromptIds: [uuid(3), uuid(4)],
      pendingPromptDeletionOwners: { [uuid(3)]: "u", [uuid(4)]: "u" },
      pendingPromptDeletionFences: { [uuid(3)]: null, [uuid(4)]: "2024-05-01T10:00:00.123456Z" },
    });
    expect(s.getPendingDeletedPromptFence(uuid(3), "u")).toBeNull();
    expect(s.getPendingDeletedPromptFence(uuid(3), "v")).toBeUndefined();
    expect(() => s.advancePendingDeletedPromptFence(uuid(3), "", "u")).toThrowError("Pending prompt delete fence must not be empty");
    expect(s.advancePendingDeletedPromptFence(uuid(3), "f2", "v")).toBe(false);
    expect(s.advancePendingDeletedPromptFence(uuid(3), "f2", "u")).toBe(true);
    expect(store.getState().clearPendingDeletedPrompt(uuid(3), "v")).toBe(false);
    expect(store.getState().clearPendingDeletedPrompt(uuid(3), "u")).toBe(true);
    expect(store.getState().getPendingDeletedPromptIds("u")).toEqual([uuid(4)]);
  });

  it("aborts the running execution of a deleted prompt", async () => {
    const { store } = await open();
    const s = store.getState();
    s.addPrompt("t", "c", uuid(1));
    const controller = new AbortController();
    s.setExecuting(uuid(1), true, controller);
    expect(store.getState().getPromptById(uuid(1))).toMatchObject({ isExecuting: true, currentAttempt: 1 });
    s.deletePrompt(uuid(1));
    expect(controller.signal.aborted).toBe(true);
  });

  it("leaves a prompt of another owner unchanged, and claims an unowned one edited under an account", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(KEY, envelope({ prompts: [userPrompt(1, { metadata: { syncOwnerUserId: "v" } }), userPrompt(2)] }));
    const { store } = await open({ storage });
    const s = store.getState();
    expect(s.updatePrompt(uuid(1), "x", "y", { syncOwnerUserId: "u" })).toBe(false);
    expect(store.getState().getPromptById(uuid(1))?.description).toBe("p1");
    expect(s.updatePrompt(uuid(2), " x ", "y", { syncOwnerUserId: "u" })).toBe(true);
    expect(store.getState().getPromptById(uuid(2))).toMatchObject({
      description: "x",
      metadata: { syncOwnerUserId: "u", isSynced: false, createdAt: new Date(1000).toISOString() },
    });
  });

  it("keeps transient fields out of the stored state", async () => {
    const { store, storage, flush } = await open();
    store.getState().addPrompt("t", "c", uuid(1));
    store.getState().setExecuting(uuid(1), true, new AbortController());
    store.getState().setError(uuid(1), "boom");
    await flush();
    expect(Object.keys(stored(storage).state.prompts[0]).sort()).toEqual(["content", "description", "id", "metadata", "timestamp"]);
    expect(store.getState().getPromptById(uuid(1))).toMatchObject({ error: "boom", isExecuting: false });
  });
});

describe("applyCloudPrompt", () => {
  const cloud = (n: number, extra: Record<string, unknown> = {}) => ({
    id: uuid(n),
    description: ` cloud ${n} `,
    content: "cloud body",
    cloudUpdatedAt: "2024-06-01T00:00:00.000001Z",
    ...extra,
  });

  it("defers behind a pending deletion, refuses a built-in id and another account's target", async () => {
    const debug = vi.fn();
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(
      KEY,
      envelope({
        prompts: [userPrompt(1, { metadata: builtInMeta("summarize-001") }), userPrompt(2, { metadata: { syncOwnerUserId: "v" } })],
        pendingDeletedPromptIds: [uuid(3)],
        pendingPromptDeletionOwners: { [uuid(3)]: "u" },
        pendingPromptDeletionFences: { [uuid(3)]: null },
      }),
    );
    vi.spyOn(console, "warn").mockImplementation(debug);
    const { store } = await open({ storage });
    const s = store.getState();
    expect(s.applyCloudPrompt(cloud(3), "u")).toBe(false);
    expect(s.applyCloudPrompt(cloud(1), "u")).toBe(false);
    expect(s.applyCloudPrompt(cloud(2), "u")).toBe(false);
    expect(store.getState().prompts).toHaveLength(2);
    expect(debug).toHaveBeenCalledWith(`[PROMPTS_STORE] Refusing a cloud prompt ID collision with built-in prompt: ${uuid(1)}`);
    expect(debug).toHaveBeenCalledWith(`[PROMPTS_STORE] Refusing to merge cloud prompt owned by another user: ${uuid(2)}`);
  });

  it("takes over the account's prompt with the same template id, which then carries the cloud id", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(
      KEY,
      envelope({
        prompts: [
          userPrompt(1, { metadata: builtInMeta("translate-001") }),
          userPrompt(2, { sortOrder: 4, metadata: { templateId: "translate-001", syncOwnerUserId: "u", createdAt: "c0" } }),
        ],
      }),
    );
    const { store } = await open({ storage });
    expect(store.getState().applyCloudPrompt(cloud(7, { templateId: "translate-001" }), "u")).toBe(true);
    const prompts = store.getState().prompts;
    expect(prompts.map((p) => p.id)).toEqual([uuid(1), uuid(7)]);
    expect(prompts[1]).toEqual({
      id: uuid(7),
      timestamp: 2,
      description: "cloud 7",
      content: "cloud body",
      metadata: {
        templateId: "translate-001",
        syncOwnerUserId: "u",
        createdAt: "c0",
        cloudUpdatedAt: "2024-06-01T00:00:00.000001Z",
        lastSyncedCloudUpdatedAt: "2024-06-01T00:00:00.000001Z",
        isSynced: true,
      },
    });
    expect(isBuiltInPrompt(prompts[0]!)).toBe(true);
  });

  it("puts a new cloud prompt first with the next timestamp", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(KEY, envelope({ prompts: [userPrompt(1, { timestamp: 70 })] }));
    const { store } = await open({ storage });
    store.getState().applyCloudPrompt(cloud(2, { sortOrder: 3 }), "u");
    expect(store.getState().prompts[0]).toMatchObject({ id: uuid(2), timestamp: 71, sortOrder: 3, isExecuting: false });
  });
});

describe("ownership claims", () => {
  it("throws on an empty account, and its write merges owner stamps into the stored text", async () => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    storage.values.set(KEY, envelope({ prompts: [userPrompt(1), userPrompt(2, { metadata: builtInMeta("summarize-001") })] }));
    const { store, flush } = await open({ storage });
    expect(() => store.getState().claimUnownedPrompts("")).toThrowError("Prompt ownership claims require a user ID");
    // Another window stored one more unowned prompt meanwhile.
    storage.values.set(KEY, envelope({ prompts: [userPrompt(3), userPrompt(1), userPrompt(2, { metadata: builtInMeta("summarize-001") })] }));
    expect(store.getState().claimUnownedPrompts("u")).toBe(1);
    await flush();
    const owners = stored(storage).state.prompts.map((p: { metadata?: { syncOwnerUserId?: string } }) => p.metadata?.syncOwnerUserId);
    expect(owners).toEqual(["u", "u", undefined]);
  });

  it("stores the stored text unchanged when nothing needs an owner", () => {
    const text = envelope({ prompts: [userPrompt(1, { metadata: { syncOwnerUserId: "v" } })] });
    expect(mergeClaimedOwnership(text, "{}", "u")).toBe(text);
    expect(() => mergeClaimedOwnership("nope", "{}", "u")).toThrowError("Prompts persisted state is not valid JSON");
    expect(() => mergeClaimedOwnership("[]", "{}", "u")).toThrowError("Prompts persisted state must contain an object state");
  });
});

describe("writes", () => {
  it.each([
    ["with Web Locks", true],
    ["without Web Locks", false],
  ])("never overlap %s", async (_name, withLocks) => {
    const locks = withLocks ? new FakeLocks() : null;
    const { store, storage, flush } = await open({ locks });
    for (let i = 1; i <= 5; i += 1) store.getState().addPrompt(`t${i}`, "c", uuid(i));
    await flush();
    expect(storage.overlapped).toBe(false);
    expect(storage.writes).toHaveLength(5);
    expect(stored(storage).state.prompts.map((p: { description: string }) => p.description)).toEqual(["t5", "t4", "t3", "t2", "t1"]);
    if (locks !== null) {
      const name = "quillory:prompts-store-v4:write";
      expect(locks.log).toEqual(Array.from({ length: 5 }, () => [`acquire ${name}`, `release ${name}`]).flat());
    }
  });

  it("lets the flush succeed when a failed write is superseded by a later successful one", async () => {
    const { store, storage, flush } = await open();
    storage.failWrites = true;
    store.getState().addPrompt("first", "c", uuid(1));
    await vi.waitFor(() => expect(storage.active).toBe(0));
    await new Promise((resolve) => setTimeout(resolve, 5));
    storage.failWrites = false;
    store.getState().addPrompt("second", "c", uuid(2));
    await expect(flush()).resolves.toBeUndefined();
    expect(stored(storage).state.prompts).toHaveLength(2);
  });

  it.each([
    ["a default import", (s: Opened["store"]) => s.getState().importDefaultPrompts()],
    ["an ownership claim", (s: Opened["store"]) => void s.getState().claimUnownedPrompts("u")],
  ])("after a failed write, %s merges onto the change that did not land", async (_name, merge) => {
    const { store, storage, flush } = await open();
    store.getState().addPrompt("landed", "c", uuid(2));
    await flush();
    storage.failWrites = true;
    store.getState().addPrompt("mine", "c", uuid(1));
    await expect(flush()).rejects.toThrowError("disk full");
    storage.failWrites = false;
    merge(store);
    await expect(flush()).resolves.toBeUndefined();
    const descriptions = stored(storage).state.prompts.map((p: { description: string }) => p.description);
    expect(descriptions).toEqual(expect.arrayContaining(["mine", "landed"]));
  });

  it("fails the flush while storage fails, and the next flush retries the write and succeeds", async () => {
    const { store, storage, flush, lastFlushFailed } = await open();
    storage.failWrites = true;
    store.getState().addPrompt("only", "c", uuid(1));
    await expect(flush()).rejects.toThrowError("disk full");
    expect(lastFlushFailed()).toBe(true);
    await expect(flush()).rejects.toThrowError("disk full");
    storage.failWrites = false;
    await expect(flush()).resolves.toBeUndefined();
    expect(lastFlushFailed()).toBe(false);
    expect(stored(storage).state.prompts[0].description).toBe("only");
  });
});

describe("loading a stored value this version cannot read", () => {
  it.each([
    ["another version", () => envelope({ prompts: [userPrompt(1)], defaultsInitialized: true }, 1), "version 1"],
    ["a state that is a number", () => JSON.stringify({ state: 5 }), "a state that is a JSON number"],
    ["a duplicate id", () => envelope({ prompts: [userPrompt(1), userPrompt(1)] }), "duplicate prompt IDs"],
    ["text that is not JSON", () => '{"state":{', "not JSON"],
  ])("%s: starts with the built-ins only, and the first write keeps the stored text aside", async (_name, make, reason) => {
    const storage = new MemoryStorage({ writeDelayMs: 1 });
    const text = make();
    storage.values.set(KEY, text);
    const problems: Array<{ key: string; asideKey: string; detail: string }> = [];
    const handle = createPromptsStore({
      storage,
      hostFlush: async () => undefined,
      locks: null,
      language: () => "en",
      unreadable: { report: (problem) => void problems.push(problem as never), logError: () => undefined },
    });
    await vi.waitFor(() => expect(handle.store.persist.hasHydrated()).toBe(true));
    expect(handle.store.getState().prompts).toEqual([]);
    expect(problems).toEqual([expect.objectContaining({ key: KEY, detail: expect.stringContaining(reason) })]);
    await handle.flush();
    expect(storage.writes).toEqual([]);

    // Seeding merges with what is stored: an unreadable stored value merges as nothing.
    handle.store.getState().ensureBuiltInPrompts();
    handle.store.getState().addPrompt("x", "y", uuid(5));
    await handle.flush();
    expect(storage.writtenKeys[0]).toBe(problems[0]?.asideKey);
    expect(storage.values.get(problems[0]?.asideKey ?? "")).toBe(text);
    expect(storage.writtenKeys.slice(1).every((key) => key === KEY)).toBe(true);
    const prompts = JSON.parse(storage.values.get(KEY) ?? "null").state.prompts as Array<{ id: string }>;
    expect(prompts.map((prompt) => prompt.id)).toContain(uuid(5));
    expect(prompts.length).toBeGreaterThan(1);
  });
});
