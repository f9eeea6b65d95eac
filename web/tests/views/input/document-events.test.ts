import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEvent } from "../../../shell/host/host-contract";
import { EMPTY_SELECTION, uiStateStore } from "../../../stores/ui-state";
import { CONTEXT_MENU_CLICK_GUARD_MS, createDocumentEvents, type DocumentEventServices } from "../../../views/input/document-events";
import { KeyboardHandler } from "../../../views/input/keyboard-handler";
import { renderNoteEntry, toNoteListItem } from "../../../views/notes/note-entry";
import { mountViewShell } from "../fixture";

interface World {
  now: number;
  leaseCurrent: boolean;
  confirm: boolean;
  dragging: boolean;
  hostListeners: Array<(event: HostEvent) => void>;
}

function fakeServices(world: World) {
  return {
    handleNoteAction: vi.fn(async (action: string) =>
      ["write-to-clipboard", "toggle-entry-dialog", "delete-note", "edit-note"].includes(action),
    ),
    openNoteDialog: vi.fn(),
    captureAccountLease: vi.fn(() => ({
      userId: "user-1",
      get isCurrent() {
        return world.leaseCurrent;
      },
    })),
    getVisibleNotes: vi.fn(() => [{ id: "a" }, { id: "b" }, { id: "c" }]),
    deleteNote: vi.fn(),
    saveNoteDeletion: vi.fn(async () => undefined),
    findCurrentClipboardNoteId: vi.fn(() => null),
    requestConfirmationWithTitle: vi.fn(async () => world.confirm),
    performWindowAction: vi.fn(async () => undefined),
    isMacOS: () => false,
    isDragBlockingClicks: () => world.dragging,
    setRestartSearchOnType: vi.fn(),
    subscribeHostEvents: (listener: (event: HostEvent) => void) => {
      world.hostListeners.push(listener);
      return () => world.hostListeners.splice(world.hostListeners.indexOf(listener), 1);
    },
    scrollVirtualListToKey: vi.fn(() => null),
    scrollAppTo: vi.fn(),
    whenSearchRendered: vi.fn(async (): Promise<void> => undefined),
    now: () => world.now,
  } satisfies DocumentEventServices;
}

const entry = (id: string) => document.getElementById(`note-${id}`)!;
const ui = () => uiStateStore.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function click(target: Element, init: MouseEventInit = {}): MouseEvent {
  const event = new MouseEvent("click", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

function rightClick(target: Element): MouseEvent {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
  target.dispatchEvent(event);
  return event;
}

function key(target: Element, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

let world: World;
let services: ReturnType<typeof fakeServices>;
let events: ReturnType<typeof createDocumentEvents>;
const enterAction = vi.fn();

beforeEach(() => {
  mountViewShell();
  const list = document.createElement("div");
  list.className = "entries-list";
  for (const id of ["a", "b", "c"]) {
    list.append(renderNoteEntry(toNoteListItem({ id, timestamp: 1, content: `text ${id}`, contentType: "text" }, null)));
  }
  document.getElementById("notes-content")!.append(list);
  uiStateStore.setState({ currentView: "notes", searchQuery: "", isSearchVisible: false, listSelection: EMPTY_SELECTION });
  world = { now: 1000, leaseCurrent: true, confirm: true, dragging: false, hostListeners: [] };
  services = fakeServices(world);
  events = createDocumentEvents(services);
  events.initialize();
  enterAction.mockReset();
  KeyboardHandler.register("note-entry", enterAction);
  KeyboardHandler.initialize();
});
afterEach(() => {
  events.cleanup();
  KeyboardHandler.cleanup();
});

describe("clicks and right-clicks on entries", () => {
  it("pastes on a click and offers the entry's actions on a right-click, swallowing the click that follows", async () => {
    click(entry("a").querySelector("p")!);
    await flush();
    expect(services.handleNoteAction).toHaveBeenLastCalledWith("write-to-clipboard", entry("a"));

    const menu = rightClick(entry("b"));
    expect(menu.defaultPrevented).toBe(true);
    await flush();
    expect(services.handleNoteAction).toHaveBeenLastCalledWith("toggle-entry-dialog", entry("b"));

    services.handleNoteAction.mockClear();
    world.now += CONTEXT_MENU_CLICK_GUARD_MS - 1;
    click(entry("b"));
    await flush();
    expect(services.handleNoteAction).not.toHaveBeenCalled();
    click(entry("b"));
    await flush();
    expect(services.handleNoteAction).toHaveBeenCalledTimes(1);
  });

  it("lets a click through once the guard has expired, and ignores clicks while a drag holds them", async () => {
    rightClick(entry("a"));
    await flush();
    services.handleNoteAction.mockClear();
    world.now += CONTEXT_MENU_CLICK_GUARD_MS + 1;
    click(entry("a"));
    await flush();
    expect(services.handleNoteAction).toHaveBeenCalledWith("write-to-clipboard", entry("a"));

    services.handleNoteAction.mockClear();
    world.dragging = true;
    click(entry("c"));
    const menu = rightClick(entry("c"));
    await flush();
    expect(menu.defaultPrevented).toBe(true);
    expect(services.handleNoteAction).not.toHaveBeenCalled();
  });

  it("dispatches a dialog's action button with its Note id, and add-note to the Note dialog", async () => {
    const button = document.createElement("button");
    button.dataset.action = "edit-note";
    button.dataset.noteId = "a";
    document.getElementById("entry-actions-modal-content")!.append(button);
    click(button);
    const add = document.createElement("button");
    add.dataset.action = "add-note";
    document.getElementById("notes-content")!.append(add);
    click(add);
    await flush();
    expect(services.handleNoteAction).toHaveBeenCalledWith("edit-note", button);
    expect(services.openNoteDialog).toHaveBeenCalledTimes(1);
  });

  it("offers an action to the Smart Paste side first", async () => {
    const promptInput = {
      initialize: vi.fn(),
      handleAction: vi.fn(async (action: string) => action === "toggle-entry-dialog"),
      getPrompts: () => [],
      deletePrompt: vi.fn(),
      importDefaultPrompts: vi.fn(async () => undefined),
    };
    events.cleanup();
    events = createDocumentEvents({ ...services, promptInput });
    events.initialize();
    expect(promptInput.initialize).toHaveBeenCalled();
    rightClick(entry("a"));
    await flush();
    expect(promptInput.handleAction).toHaveBeenCalledWith("toggle-entry-dialog", entry("a"));
    expect(services.handleNoteAction).not.toHaveBeenCalled();

    await events.dispatchEntryAction("import-default-prompts", null);
    world.leaseCurrent = false;
    await events.dispatchEntryAction("import-default-prompts", null);
    expect(promptInput.importDefaultPrompts).toHaveBeenCalledTimes(1);
  });
});

describe("multi-selection", () => {
  it("toggles with Ctrl, extends with Shift, and clears on a plain click without pasting", async () => {
    click(entry("a"), { ctrlKey: true });
    click(entry("c"), { ctrlKey: true });
    expect(ui().listSelection.selectedIds).toEqual(["note-a", "note-c"]);
    click(entry("c"), { ctrlKey: true });
    click(entry("c"), { shiftKey: true });
    expect(ui().listSelection.selectedIds).toEqual(["note-a", "note-b", "note-c"]);
    click(entry("b"));
    await flush();
    expect(ui().listSelection).toBe(EMPTY_SELECTION);
    expect(services.handleNoteAction).not.toHaveBeenCalled();
  });

  it("runs the entry's action for a Ctrl-click during a search, and hides the search after a paste", async () => {
    ui().setSearchVisible(true, "text");
    click(entry("a"), { ctrlKey: true });
    expect(ui().listSelection).toBe(EMPTY_SELECTION);
    await flush();
    await flush();
    expect(services.handleNoteAction).toHaveBeenCalledWith("write-to-clipboard", entry("a"));
    expect(ui().isSearchVisible).toBe(false);
    expect(ui().searchQuery).toBe("");
  });

  it("deletes the selected Notes after one confirmation naming their count", async () => {
    click(entry("a"), { ctrlKey: true });
    click(entry("b"), { ctrlKey: true });
    const event = key(document.body, { key: "Delete" });
    expect(event.defaultPrevented).toBe(true);
    await flush();
    expect(services.requestConfirmationWithTitle).toHaveBeenCalledWith("Delete 2 selected notes? This can't be undone.", "Delete 2 notes");
    expect(services.deleteNote.mock.calls).toEqual([
      ["a", { syncUserId: "user-1" }],
      ["b", { syncUserId: "user-1" }],
    ]);
    // Brought to the file once, after the last one.
    expect(services.saveNoteDeletion).toHaveBeenCalledTimes(1);
    expect(services.saveNoteDeletion.mock.invocationCallOrder[0]!).toBeGreaterThan(services.deleteNote.mock.invocationCallOrder[1]!);
    expect(ui().listSelection).toBe(EMPTY_SELECTION);
  });

  it("deletes nothing when declined, when the account changed, or from the search field", async () => {
    click(entry("a"), { ctrlKey: true });
    world.confirm = false;
    key(document.body, { key: "Backspace" });
    await flush();
    expect(services.deleteNote).not.toHaveBeenCalled();

    world.leaseCurrent = false;
    key(document.body, { key: "Delete" });
    await flush();
    expect(services.requestConfirmationWithTitle).toHaveBeenCalledTimes(1);
    // That Delete deleted nothing, so it cleared the selection like any key.
    expect(ui().listSelection).toBe(EMPTY_SELECTION);

    world.leaseCurrent = true;
    click(entry("a"), { ctrlKey: true });
    const input = document.createElement("input");
    input.type = "search";
    document.getElementById("notes-content")!.append(input);
    key(input, { key: "Backspace" });
    await flush();
    expect(services.requestConfirmationWithTitle).toHaveBeenCalledTimes(1);
  });

  it("asks nothing for a selection of built-in prompts only", async () => {
    const promptInput = {
      initialize: vi.fn(),
      handleAction: vi.fn(async () => false),
      getPrompts: () => [
        { id: "p1", isBuiltIn: true },
        { id: "p2", isBuiltIn: true },
      ],
      deletePrompt: vi.fn(),
      importDefaultPrompts: vi.fn(async () => undefined),
    };
    events.cleanup();
    events = createDocumentEvents({ ...services, promptInput });
    events.initialize();
    uiStateStore.setState({ currentView: "prompts", listSelection: { scope: "prompts", selectedIds: ["prompt-p1", "prompt-p2"] } });
    key(document.body, { key: "Delete" });
    await flush();
    expect(services.requestConfirmationWithTitle).not.toHaveBeenCalled();
    expect(promptInput.deletePrompt).not.toHaveBeenCalled();
  });
});

describe("keys", () => {
  it("pastes on Enter, and opens the actions on Shift+Enter without pasting", async () => {
    entry("b").focus();
    key(entry("b"), { key: "Enter" });
    expect(enterAction).toHaveBeenCalledWith(entry("b"));

    enterAction.mockClear();
    key(entry("b"), { key: "Enter", shiftKey: true });
    await flush();
    expect(enterAction).not.toHaveBeenCalled();
    expect(services.handleNoteAction).toHaveBeenCalledWith("toggle-entry-dialog", entry("b"));
    services.handleNoteAction.mockClear();
    click(entry("b"));
    await flush();
    expect(services.handleNoteAction).not.toHaveBeenCalled();
  });

  it("never runs Enter from a search field", () => {
    const input = document.createElement("input");
    input.type = "search";
    input.className = "note-entry";
    document.body.append(input);
    input.focus();
    key(input, { key: "Enter" });
    expect(enterAction).not.toHaveBeenCalled();
  });

  it.each([
    { from: "prompts", shiftKey: false, to: "notes" },
    { from: "notes", shiftKey: false, to: "prompts" },
    { from: "notes", shiftKey: true, to: "prompts" },
    { from: "settings", shiftKey: false, to: "settings" },
  ] as const)("Ctrl+Tab from $from (shift $shiftKey) shows $to", ({ from, shiftKey, to }) => {
    uiStateStore.setState({ currentView: from });
    key(document.body, { key: "Tab", ctrlKey: true, shiftKey });
    expect(ui().currentView).toBe(to);
  });

  it("leaves Ctrl+Tab alone while a dialog is open", () => {
    (document.getElementById("note-modal") as HTMLDialogElement).showModal();
    key(document.body, { key: "Tab", ctrlKey: true });
    expect(ui().currentView).toBe("notes");
  });

  it("clears a selection on any other key but a modifier", () => {
    click(entry("a"), { ctrlKey: true });
    key(document.body, { key: "Shift" });
    expect(ui().listSelection.selectedIds).toEqual(["note-a"]);
    key(document.body, { key: "ArrowDown" });
    expect(ui().listSelection).toBe(EMPTY_SELECTION);
  });
});

describe("keydown order", () => {
  it.each([
    { name: "Enter pastes", init: { key: "Enter" }, selected: false, pastes: true, dialog: false, confirms: false, cleared: false },
    {
      name: "Enter ends a selection and still pastes",
      init: { key: "Enter" },
      selected: true,
      pastes: true,
      dialog: false,
      confirms: false,
      cleared: true,
    },
    {
      name: "Shift+Enter opens the actions",
      init: { key: "Enter", shiftKey: true },
      selected: false,
      pastes: false,
      dialog: true,
      confirms: false,
      cleared: false,
    },
    {
      name: "Shift+Enter ends a selection and opens the actions, never pastes",
      init: { key: "Enter", shiftKey: true },
      selected: true,
      pastes: false,
      dialog: true,
      confirms: false,
      cleared: true,
    },
    {
      name: "Delete asks to delete the selection",
      init: { key: "Delete" },
      selected: true,
      pastes: false,
      dialog: false,
      confirms: true,
      cleared: false,
    },
    {
      name: "an arrow only ends the selection",
      init: { key: "ArrowDown" },
      selected: true,
      pastes: false,
      dialog: false,
      confirms: false,
      cleared: true,
    },
    {
      name: "Shift alone keeps the selection",
      init: { key: "Shift", shiftKey: true },
      selected: true,
      pastes: false,
      dialog: false,
      confirms: false,
      cleared: false,
    },
  ])("$name", async ({ init, selected, pastes, dialog, confirms, cleared }) => {
    world.confirm = false;
    if (selected) {
      click(entry("a"), { ctrlKey: true });
      click(entry("c"), { ctrlKey: true });
    }
    entry("b").focus();
    key(entry("b"), init);
    await flush();
    expect(enterAction).toHaveBeenCalledTimes(pastes ? 1 : 0);
    expect(services.handleNoteAction.mock.calls.some(([action]) => action === "toggle-entry-dialog")).toBe(dialog);
    expect(services.requestConfirmationWithTitle).toHaveBeenCalledTimes(confirms ? 1 : 0);
    expect(ui().listSelection.selectedIds.length === 0).toBe(!selected || cleared);
  });

  it("swallows the click on the entry within 750 ms of a Shift+Enter that ended a selection", async () => {
    click(entry("a"), { ctrlKey: true });
    entry("b").focus();
    key(entry("b"), { key: "Enter", shiftKey: true });
    await flush();
    services.handleNoteAction.mockClear();
    world.now += CONTEXT_MENU_CLICK_GUARD_MS - 1;
    click(entry("b"));
    await flush();
    expect(services.handleNoteAction).not.toHaveBeenCalled();
  });
});

describe("tabs and the window", () => {
  it("switches views, and brings the view already shown back to its start", async () => {
    const notesTab = document.getElementById("titlebar-notes")!;
    const mousedown = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 });
    notesTab.dispatchEvent(mousedown);
    expect(mousedown.defaultPrevented).toBe(true);

    // Clearing the search re-renders the list and jumps to its top: the smooth scroll to
    // the current Note comes after that, or the jump would cut it short.
    let rendered: () => void = () => undefined;
    services.whenSearchRendered.mockReturnValueOnce(new Promise<void>((resolve) => (rendered = resolve)));
    ui().setSearchVisible(true, "text");
    entry("b").classList.add("selected");
    const scrolled = vi.fn();
    entry("b").scrollIntoView = scrolled;
    click(notesTab);
    expect(ui().searchQuery).toBe("");
    expect(scrolled).not.toHaveBeenCalled();
    rendered();
    await flush();
    expect(scrolled).toHaveBeenCalledWith({ block: "start", behavior: "smooth" });

    click(document.getElementById("titlebar-prompts")!);
    expect(ui().currentView).toBe("prompts");
    click(document.getElementById("titlebar-prompts")!);
    expect(services.scrollAppTo).toHaveBeenCalledWith({ top: 0, behavior: "smooth" });
  });

  it("runs window buttons through the host", () => {
    const button = document.createElement("button");
    button.dataset.windowAction = "minimize";
    document.body.append(button);
    click(button);
    expect(services.performWindowAction).toHaveBeenCalledWith("minimize");
  });

  it("restarts type-to-search after the window lost the focus, and stops listening on clean-up", () => {
    world.hostListeners.forEach((listener) => listener({ type: "window.focus-changed", focused: true, sequence: 1 } as HostEvent));
    expect(services.setRestartSearchOnType).not.toHaveBeenCalled();
    world.hostListeners.forEach((listener) => listener({ type: "window.focus-changed", focused: false, sequence: 2 } as HostEvent));
    expect(services.setRestartSearchOnType).toHaveBeenCalledWith(true);
    events.cleanup();
    expect(world.hostListeners).toHaveLength(0);
    click(entry("a"));
    expect(services.handleNoteAction).not.toHaveBeenCalled();
  });

  it("adds its listeners once however often it is started", async () => {
    events.initialize();
    click(entry("a"));
    await flush();
    expect(services.handleNoteAction).toHaveBeenCalledTimes(1);
  });
});
