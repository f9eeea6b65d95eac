import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { bindRuntimeHost } from "../../shell/host/host-runtime";
import { errorResult } from "../../shell/host/host-records";
import { FakeHost } from "../support/fake-host";
import { h } from "preact";
import { QuickAddDock } from "../../clipboard/quick-add-dock-markup";
import { mountMarkup } from "../support/page-markup";

const host = new FakeHost();
bindRuntimeHost(host);

const load = async () => ({
  dock: await import("../../clipboard/quick-add-dock"),
  current: await import("../../clipboard/current-clipboard"),
  notes: await import("../../stores/notes-store"),
  account: await import("../../sync/account-state"),
});
let m: Awaited<ReturnType<typeof load>>;

const el = (id: string) => document.getElementById(id) as HTMLElement;
const notes = () => m.notes.scratchpadStore.getState();
const setClipboard = (content: string, contentType: "text" | "image" = "text") =>
  m.current.currentClipboardStore.getState().setCurrentClipboard({ contentType, content });
const signIn = (id: string) => {
  m.account.announceAuthEvent(id);
  m.account.adoptAccountUser({ id, email: null });
  window.dispatchEvent(new Event("auth-state-changed"));
};
const submit = () => el("quick-add-form").dispatchEvent(new Event("submit", { cancelable: true }));
const settle = async () => {
  await vi.waitFor(() => expect(el("quick-add-submit").classList.contains("loading")).toBe(false));
};

beforeAll(async () => {
  m = await load();
  await vi.waitFor(() => expect(m.notes.scratchpadStore.persist.hasHydrated()).toBe(true));
});

beforeEach(() => {
  mountMarkup(h("div", { class: "app-dock" }, QuickAddDock()));
  host.failWrites = null;
  m.account.resetAccountStateForTests();
  m.notes.scratchpadStore.setState({ notes: [], pendingDeletedNoteIntents: [], pendingUpsertNoteIntents: [] });
  host.requests.length = 0;
  m.current.currentClipboardStore.getState().setCurrentClipboard(null);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  m.dock.quickAddDock.initialize();
});

afterEach(() => m.dock.quickAddDock.cleanup());

describe("visibility", () => {
  it("hides for a blank clipboard and for content this user already keeps", () => {
    setClipboard("   ");
    expect(el("quick-add-container").hidden).toBe(true);
    setClipboard("fresh");
    expect(el("quick-add-container").hidden).toBe(false);
    expect((el("quick-add-submit") as HTMLButtonElement).disabled).toBe(false);
    expect(el("quick-add-submit-label").textContent).toBe("Add to Notes");

    notes().addClipboardSnapshotAsNote({ contentType: "text", content: "fresh" }, "someone-else");
    expect(el("quick-add-container").hidden).toBe(false);
    notes().addNote("fresh");
    expect(el("quick-add-container").hidden).toBe(true);
  });

  it("signed out, offers and adds content only another account keeps, and the new Note is the user's to see", async () => {
    notes().addClipboardSnapshotAsNote({ contentType: "text", content: "theirs" }, "someone-else");
    setClipboard("theirs");
    expect(el("quick-add-container").hidden).toBe(false);
    submit();
    await settle();
    expect(
      notes()
        .getVisibleNotesForUser(null)
        .map((note) => note.content),
    ).toEqual(["theirs"]);
    expect(el("quick-add-container").hidden).toBe(true);
  });

  it("shows text literally and a broken image as its failure text", () => {
    setClipboard("<b>bold</b>");
    expect(el("quick-add-preview-content").innerHTML).toBe('<p class="current-clipboard-preview-text">&lt;b&gt;bold&lt;/b&gt;</p>');
    expect(el("quick-add-preview").className).toContain("is-text");

    setClipboard("data:image/png;base64,broken", "image");
    const image = el("quick-add-preview-content").querySelector("img") as HTMLImageElement;
    expect(image.alt).toBe("Image on the clipboard");
    image.dispatchEvent(new Event("error"));
    expect(el("quick-add-preview-content").textContent).toBe("Couldn't load the clipboard image");
  });
});

describe("preview excerpt", () => {
  const lines = (count: number) => Array.from({ length: count }, (_, i) => `line ${i + 1}`).join("\n");

  it.each([
    ["three lines or fewer, as they are", lines(3), lines(3)],
    ["the first three of more lines, ended by an ellipsis", lines(4), `${lines(3)}\u2026`],
    ["blank lines counted like any other", "a\n\n\nb", "a\n\n\u2026"],
    ["a long line cut at the bound", "x".repeat(5000), `${"x".repeat(2048)}\u2026`],
    ["a cut never splitting a surrogate pair", `${"x".repeat(2047)}😀tail`, `${"x".repeat(2047)}\u2026`],
  ])("keeps %s", (_, text, excerpt) => {
    expect(m.dock.previewExcerpt(text)).toBe(excerpt);
  });

  it("previews a large text by its excerpt, not the whole text", () => {
    const text = `${lines(2000)}\n`;
    setClipboard(text);
    expect(el("quick-add-preview-content").textContent).toBe(`${lines(3)}\u2026`);
    expect(m.current.currentClipboardStore.getState().currentClipboard?.content).toBe(text);
  });
});

describe("saving", () => {
  it("adds the clipboard once however often the button is pressed", async () => {
    setClipboard("once");
    // The Notes view brings the kept Note into view on this event.
    const kept: unknown[] = [];
    const onKept = (event: Event) => kept.push((event as CustomEvent<{ noteId: string }>).detail.noteId);
    window.addEventListener("note-kept", onKept);
    onTestFinished(() => window.removeEventListener("note-kept", onKept));
    const add = vi.spyOn(notes(), "addClipboardSnapshotAsNote");
    submit();
    submit();
    await settle();
    expect(add).toHaveBeenCalledOnce();
    expect(notes().notes.map((n) => n.content)).toEqual(["once"]);
    expect(el("quick-add-container").hidden).toBe(true);
    expect(kept).toEqual([notes().notes[0]!.id]);
  });

  it("offers a retry after a failed save, and the retry clears it", async () => {
    signIn("u1");
    setClipboard("precious");
    host.failWrites = "internal";
    submit();
    await settle();
    expect(notes().notes).toHaveLength(1);
    expect(el("quick-add-container").hidden).toBe(false);
    expect(el("quick-add-submit-label").textContent).toBe("Retry");
    expect(el("quick-add-status")).toMatchObject({ hidden: false, textContent: "Couldn't save this Note. Try again before closing Quillory." });
    expect(m.dock.getQuickAddRetries()).toEqual([{ noteId: notes().notes[0]?.id, userId: "u1" }]);

    // A retry refused by a read-only folder says so.
    host.failWritesKind = "read-only";
    submit();
    await settle();
    host.failWritesKind = null;
    expect(el("quick-add-status").textContent).toBe("Quillory's data folder is read-only, so nothing can be saved there.");

    host.failWrites = null;
    submit();
    await settle();
    expect(m.dock.getQuickAddRetries()).toEqual([]);
    expect(notes().notes).toHaveLength(1);
    expect(host.storage.get("scratchpad-store")).toContain("precious");
    expect(el("quick-add-status").hidden).toBe(true);
  });

  it("says nothing has failed while the save is on its way, then why it failed", async () => {
    setClipboard("on a full disk");
    let fail: () => void = () => undefined;
    const failed = new Promise<void>((resolve) => (fail = resolve));
    const refused = errorResult("internal", "write failed: No space left on device", true);
    refused.error.kind = "no-space";
    host.override = (request) => (request.type === "storage.write" ? failed.then(() => refused) : undefined);
    onTestFinished(async () => {
      fail();
      await settle();
      host.override = null;
    });
    submit();
    await vi.waitFor(() => expect(m.dock.getQuickAddRetries()).toHaveLength(1));
    expect(el("quick-add-status").hidden).toBe(true);
    fail();
    await settle();
    expect(el("quick-add-status")).toMatchObject({
      hidden: false,
      textContent: "The disk Quillory saves to is full. Free some space, then try again.",
    });
  });

  it("tells the cause of a save that failed elsewhere, not the dock's last one", async () => {
    setClipboard("kept");
    host.failWrites = "internal";
    host.failWritesKind = "no-space";
    submit();
    await settle();
    host.failWritesKind = null;
    const id = notes().addNote("from the Note dialog")?.id as string;
    m.dock.registerQuickAddRetry(id, null, Object.assign(new Error("read-only file system"), { kind: "read-only" }));
    expect(el("quick-add-status").textContent).toBe("Quillory's data folder is read-only, so nothing can be saved there.");
  });

  it("stops offering the retry once the store's own retry has saved the Note", async () => {
    vi.useFakeTimers();
    onTestFinished(() => {
      vi.useRealTimers();
    });
    setClipboard("saved later");
    host.failWrites = "internal";
    submit();
    await settle();
    expect(el("quick-add-submit-label").textContent).toBe("Retry");
    host.failWrites = null;
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.storage.get("scratchpad-store")).toContain("saved later");
    expect(m.dock.getQuickAddRetries()).toEqual([]);
    expect(el("quick-add-status").hidden).toBe(true);
  });

  it("falls back to the current clipboard after the retry's user signed out", async () => {
    signIn("u1");
    setClipboard("u1 text");
    host.failWrites = "internal";
    submit();
    await settle();
    host.failWrites = null;
    m.account.clearAccount();
    setClipboard("anyone's text");
    window.dispatchEvent(new Event("auth-state-changed"));
    expect(el("quick-add-submit-label").textContent).toBe("Add to Notes");
    expect(el("quick-add-preview-content").textContent).toBe("anyone's text");
  });
});

describe("retry list", () => {
  it.each([
    { case: "a Note that is gone", owner: undefined, given: "u1", remove: true, expected: [] },
    { case: "an unowned Note", owner: undefined, given: null, remove: false, expected: [{ userId: null }] },
    { case: "a null user takes the owner", owner: "u1", given: null, remove: false, expected: [{ userId: "u1" }] },
    { case: "another account's Note", owner: "u1", given: "u2", remove: false, expected: [] },
  ])("$case", ({ owner, given, remove, expected }) => {
    const note = owner === undefined ? notes().addNote("n") : notes().addClipboardSnapshotAsNote({ contentType: "text", content: "n" }, owner);
    const id = note?.id as string;
    if (remove) notes().deleteNote(id);
    m.dock.registerQuickAddRetry(id, given);
    m.dock.registerQuickAddRetry(id, given);
    expect(m.dock.getQuickAddRetries()).toEqual(expected.map((entry) => ({ noteId: id, ...entry })));
  });
});
