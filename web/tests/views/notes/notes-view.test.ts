import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EMPTY_SELECTION, uiStateStore } from "../../../stores/ui-state";
import { EntryActionsDialog, initEntryActionsDialog } from "../../../views/entry-actions/entry-actions-dialog";
import { setSortableFactory, type SortableOptions } from "../../../views/list/list-render";
import type { ViewNote } from "../../../views/notes/note-entry";
import { createNotesView, type NotesViewServices, type ViewAccountLease } from "../../../views/notes/notes-view";
import { NOTE_KEPT_EVENT } from "../../../shell/page/page-events";
import { setCurrentLanguage } from "../../../i18n";
import { expectShownFromTables } from "../../support/shown-texts";
import { mountViewShell, scrollArea } from "../fixture";

interface World {
  notes: ViewNote[];
  userId: string | null;
  generation: number;
  flushFails: boolean;
  stayVisible: boolean;
}

function fakeServices(world: World) {
  let nextId = 1;
  const visible = (note: ViewNote, user: string | null | undefined) => {
    const owner = note.metadata?.syncOwnerUserId;
    return owner === undefined || owner === user;
  };
  const services = {
    getSortedNotes: vi.fn((user?: string | null) => world.notes.filter((n) => visible(n, user))),
    getNoteById: vi.fn((id: string, user?: string | null) => world.notes.find((n) => n.id === id && visible(n, user))),
    addNote: vi.fn((content: string, contentType: "text", metadata: Record<string, unknown>) => {
      const note: ViewNote = { id: `new-${nextId++}`, timestamp: Date.now(), content, contentType, metadata };
      world.notes = [note, ...world.notes];
      return note;
    }),
    updateNote: vi.fn((id: string, content: string) => {
      world.notes = world.notes.map((n) => (n.id === id ? { ...n, content } : n));
    }),
    deleteNote: vi.fn((id: string) => {
      world.notes = world.notes.filter((n) => n.id !== id);
    }),
    reorderNotes: vi.fn(),
    flushNotes: vi.fn(async () => {
      if (world.flushFails) throw new Error("disk full");
    }),
    getCurrentClipboard: vi.fn(() => null),
    copyNote: vi.fn(async () => true),
    copyAndPasteNote: vi.fn(async () => true),
    registerQuickAddRetry: vi.fn(),
    clearQuickAddRetries: vi.fn(),
    captureAccountLease: vi.fn((): ViewAccountLease => {
      const captured = world.generation;
      const userId = world.userId;
      return {
        userId,
        get isCurrent() {
          return captured === world.generation;
        },
      };
    }),
    getCachedUserId: () => world.userId,
    runInExecutionBoundary: vi.fn(async (task: () => unknown) => task()) as unknown as NotesViewServices["runInExecutionBoundary"] &
      ReturnType<typeof vi.fn>,
    getStayVisibleAfterCopy: () => world.stayVisible,
    saveImageFile: vi.fn(async () => true),
    showError: vi.fn(async () => undefined),
    registerEnterAction: vi.fn(),
  } satisfies NotesViewServices;
  return services;
}

const noteDialog = () => document.getElementById("note-modal") as HTMLDialogElement;
const textArea = () => document.getElementById("note-content") as HTMLTextAreaElement;
const submit = async () => {
  document.getElementById("note-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
  await vi.waitFor(() => expect((document.getElementById("note-submit-btn") as HTMLButtonElement).disabled).toBe(false));
  await new Promise((resolve) => setTimeout(resolve, 0));
};

let world: World;
let services: ReturnType<typeof fakeServices>;
let view: ReturnType<typeof createNotesView>;
let cleanups: Array<() => void>;

beforeEach(() => {
  mountViewShell();
  uiStateStore.setState({ currentView: "notes", searchQuery: "", isLoading: false, listSelection: EMPTY_SELECTION });
  world = {
    notes: [
      { id: "t1", timestamp: 2, content: "first text", contentType: "text" },
      {
        id: "i1",
        timestamp: 1,
        content: "data:image/png;base64,thumb",
        contentType: "image",
        metadata: { originalImageData: "data:image/png;base64,full" },
      },
    ],
    userId: null,
    generation: 0,
    flushFails: false,
    stayVisible: false,
  };
  services = fakeServices(world);
  view = createNotesView(services);
  view.notesController.initialize();
  cleanups = [initEntryActionsDialog(), () => view.notesController.cleanup()];
});
afterEach(() => {
  cleanups.forEach((cleanup) => cleanup());
  setSortableFactory(null);
});

describe("Note dialog", () => {
  it("adds a Note without an owner while signed out and with one while signed in", async () => {
    view.openNoteDialog();
    expect(noteDialog().open).toBe(true);
    expect(noteDialog().dataset.mode).toBe("add");
    textArea().value = "  hello  ";
    await submit();
    expect(services.addNote).toHaveBeenLastCalledWith("hello", "text", {});
    expect(services.flushNotes).toHaveBeenCalled();
    expect(services.clearQuickAddRetries).toHaveBeenCalled();
    expect(noteDialog().open).toBe(false);

    world.userId = "user-1";
    view.openNoteDialog();
    textArea().value = "mine";
    await submit();
    expect(services.addNote).toHaveBeenLastCalledWith("mine", "text", { syncOwnerUserId: "user-1" });
  });

  it("edits a text Note in edit mode and returns to add mode on close", async () => {
    view.openNoteDialog("t1");
    expect(noteDialog().dataset.mode).toBe("edit");
    expect(textArea().value).toBe("first text");
    expect(document.getElementById("note-modal-title")!.textContent).toBe("Edit note");
    expect(document.getElementById("note-submit-btn")!.getAttribute("data-i18n")).toBe("noteForm.saveButton");
    textArea().value = "edited";
    await submit();
    expect(services.updateNote).toHaveBeenCalledWith("t1", "edited", null);
    expect(noteDialog().open).toBe(false);
    expect(noteDialog().dataset.mode).toBe("add");
    expect(document.getElementById("note-modal-title")!.getAttribute("data-i18n")).toBe("noteForm.addTitle");
    expect(textArea().value).toBe("");
  });

  it.each([
    ["en", "", "Write something to keep as a Note."],
    ["es", "", "Escribe algo para guardarlo como nota."],
    ["pt", "   \n ", "Escreva algo para guardar como nota."],
  ])("in %s keeps an empty text (%j) open and unsaved, and says why under the field", async (language, typed, shown) => {
    setCurrentLanguage(language);
    cleanups.push(() => setCurrentLanguage("en"));
    view.openNoteDialog();
    expect((document.getElementById("note-form") as HTMLFormElement).noValidate).toBe(true);
    textArea().value = typed;
    await submit();
    expect(services.runInExecutionBoundary).not.toHaveBeenCalled();
    expect(noteDialog().open).toBe(true);
    const message = document.getElementById("note-content-message")!;
    expect([message.hidden, message.textContent]).toEqual([false, shown]);
    expect(textArea().getAttribute("aria-invalid")).toBe("true");
    textArea().dispatchEvent(new Event("input"));
    expect(message.hidden).toBe(true);
    textArea().value = "x";
    await submit();
    view.openNoteDialog();
    expect([message.hidden, textArea().hasAttribute("aria-invalid")]).toEqual([true, false]);
  });

  it("keeps the dialog open when the flush fails, and a resubmit updates the same Note", async () => {
    world.flushFails = true;
    view.openNoteDialog();
    textArea().value = "draft";
    await submit();
    expect(noteDialog().open).toBe(true);
    // The dock tells the same cause as the alert.
    expect(services.registerQuickAddRetry).toHaveBeenCalledWith("new-1", null, expect.objectContaining({ message: "disk full" }));
    expect(services.showError).toHaveBeenCalledWith(
      "Note not saved",
      "Couldn't save this Note. Try again before closing Quillory.\n\nDetails: disk full",
    );

    world.flushFails = false;
    await submit();
    expect(services.addNote).toHaveBeenCalledTimes(1);
    expect(services.updateNote).toHaveBeenCalledWith("new-1", "draft", null);
    expect(world.notes.filter((n) => n.content === "draft")).toHaveLength(1);
    expect(noteDialog().open).toBe(false);
  });

  // The host's kind of the failure, as the shim hands it on; the cause comes first, in the user's language.
  it.each([
    ["no-space", "pt", "O disco onde o Quillory salva seus dados está cheio. Libere espaço e tente de novo."],
    ["read-only", "es", "La carpeta de datos de Quillory es de solo lectura, así que no se puede guardar nada en ella."],
    ["too-large", "en", "Quillory's data file has reached its 1 GiB limit. Delete some Notes, large images first, then try again."],
  ])("a save refused as %s says so (%s)", async (kind, language, cause) => {
    setCurrentLanguage(language);
    cleanups.push(() => setCurrentLanguage("en"));
    services.flushNotes.mockRejectedValueOnce(Object.assign(new Error("store save failed"), { kind }));
    view.openNoteDialog();
    textArea().value = "draft";
    await submit();
    const [, body] = services.showError.mock.calls[0] as unknown as [string, string];
    expect(body.split("\n\n")[0]).toBe(cause);
    expectShownFromTables(body, "store save failed");
  });

  it("closes without saving when the account changes", async () => {
    view.openNoteDialog();
    textArea().value = "not for the next account";
    world.generation += 1;
    window.dispatchEvent(new Event("auth-state-changed"));
    expect(noteDialog().open).toBe(false);
    await submit();
    expect(services.addNote).not.toHaveBeenCalled();
  });

  it("closes without saving when the edited Note was deleted meanwhile", async () => {
    view.openNoteDialog("t1");
    world.notes = world.notes.filter((n) => n.id !== "t1");
    textArea().value = "late edit";
    await submit();
    expect(services.updateNote).not.toHaveBeenCalled();
    expect(noteDialog().open).toBe(false);
  });

  it("opens nothing for a Note another account owns", () => {
    world.notes.push({ id: "o1", timestamp: 3, content: "theirs", contentType: "text", metadata: { syncOwnerUserId: "other" } });
    view.openNoteDialog("o1");
    expect(noteDialog().open).toBe(false);
  });
});

describe("Note actions", () => {
  const element = (noteId: string) => {
    view.renderNotesView(document.getElementById("notes-content")!, world.notes, null);
    return document.getElementById(`note-${noteId}`)!;
  };

  it("pastes, copies, deletes and saves as file through their services", async () => {
    expect(await view.notesController.handleAction("write-to-clipboard", element("t1"))).toBe(true);
    expect(services.copyAndPasteNote).toHaveBeenCalledWith("t1");
    await view.notesController.handleAction("copy-to-clipboard-only", element("t1"));
    expect(services.copyNote).toHaveBeenCalledWith("t1");
    await view.notesController.handleAction("save-image-as-file", element("i1"));
    expect(services.saveImageFile).toHaveBeenCalledWith("data:image/png;base64,full");
    await view.notesController.handleAction("delete-note", element("t1"));
    expect(services.deleteNote).toHaveBeenCalledWith("t1", { syncUserId: null });
    expect(await view.notesController.handleAction("execute-prompt", element("i1"))).toBe(false);
  });

  it("a deletion the file refused is told at once, in the user's language, not at quit", async () => {
    setCurrentLanguage("es");
    cleanups.push(() => setCurrentLanguage("en"));
    await view.notesController.handleAction("delete-note", element("t1"));
    expect(services.flushNotes).toHaveBeenCalledTimes(1);
    expect(services.showError).not.toHaveBeenCalled();

    world.flushFails = true;
    await view.notesController.handleAction("delete-note", element("i1"));
    expect(world.notes).toEqual([]);
    const [title, body] = services.showError.mock.calls[0] as unknown as [string, string];
    expect(title).toBe("No se guardó la eliminación");
    expect(body).toContain("puede volver la próxima vez que Quillory se inicie");
    expectShownFromTables(body, "disk full");
  });

  it("offers each kind of Note its own actions and edits from there", async () => {
    await view.notesController.handleAction("toggle-entry-dialog", element("t1"));
    const actions = () => [...document.querySelectorAll<HTMLButtonElement>("#entry-actions-modal-content button")].map((b) => b.dataset.action);
    expect(actions()).toEqual(["copy-to-clipboard-only", "edit-note", "delete-note"]);
    await view.notesController.handleAction("toggle-entry-dialog", element("i1"));
    expect(actions()).toEqual(["copy-to-clipboard-only", "save-image-as-file", "delete-note"]);

    const edit = document.createElement("button");
    edit.dataset.noteId = "t1";
    await view.notesController.handleAction("edit-note", edit);
    expect(EntryActionsDialog.currentKey).toBeNull();
    expect(noteDialog().open).toBe(true);
    expect(textArea().value).toBe("first text");
  });

  it("does nothing for a Note of another account but close the actions dialog", async () => {
    const entry = element("t1");
    await view.notesController.handleAction("toggle-entry-dialog", entry);
    world.userId = "someone";
    world.notes = world.notes.map((n) => ({ ...n, metadata: { syncOwnerUserId: "other" } }));
    await view.notesController.handleAction("delete-note", entry);
    expect(services.deleteNote).not.toHaveBeenCalled();
    expect(EntryActionsDialog.currentKey).toBeNull();
  });

  it("reports a failed action in the user's language, the host's wording only as the marked detail", async () => {
    setCurrentLanguage("es");
    cleanups.push(() => setCurrentLanguage("en"));
    services.copyNote.mockRejectedValueOnce(new Error("clipboard is busy with another operation"));
    await view.notesController.handleAction("copy-to-clipboard-only", element("t1"));
    const [title, body] = services.showError.mock.calls[0] as unknown as [string, string];
    expect(title).toBe("Error al copiar al portapapeles");
    expect(body).toBe("Quillory no pudo hacer eso con esta nota. Inténtalo de nuevo.\n\nDetalles: clipboard is busy with another operation");
    expectShownFromTables(body);

    // A text the thrower already translated is shown as it is.
    services.copyNote.mockRejectedValueOnce(new Error("La cuenta de Quillory cambió mientras se copiaba esta nota. Inténtalo de nuevo."));
    await view.notesController.handleAction("copy-to-clipboard-only", element("t1"));
    expect((services.showError.mock.calls[1] as unknown as [string, string])[1]).toBe(
      "La cuenta de Quillory cambió mientras se copiaba esta nota. Inténtalo de nuevo.",
    );
  });

  it("registers Enter on Note entries once, and shows its failure as a click's is shown", async () => {
    view.notesController.initialize();
    expect(services.registerEnterAction).toHaveBeenCalledTimes(1);
    const [className, action] = services.registerEnterAction.mock.calls[0]!;
    expect(className).toBe("note-entry");
    await action(element("t1"));
    expect(services.copyAndPasteNote).toHaveBeenCalledWith("t1");

    services.copyAndPasteNote.mockRejectedValueOnce(new Error("hide_and_paste failed (internal): Native setup is closed"));
    await action(element("t1"));
    expect(services.showError).toHaveBeenCalledWith(
      "Error copying to clipboard",
      "Quillory couldn't do that with this Note. Try again.\n\nDetails: hide_and_paste failed (internal): Native setup is closed",
    );
  });
});

describe("Notes list", () => {
  const content = () => document.getElementById("notes-content")!;

  it("reorders by Note id while the account is unchanged, and never during a search", () => {
    let sortable: SortableOptions | null = null;
    setSortableFactory((_list, options) => {
      sortable = options;
      return { destroy: () => undefined };
    });
    view.renderNotesView(content(), world.notes, null);
    expect(content().querySelector(".entries-list")!.classList.contains("sortable-list")).toBe(true);
    sortable!.onReorder(["note-i1", "note-t1"]);
    expect(services.reorderNotes).toHaveBeenCalledWith(["i1", "t1"], null);

    services.captureAccountLease.mockReturnValueOnce({ userId: null, isCurrent: false });
    sortable!.onReorder(["note-t1", "note-i1"]);
    expect(services.reorderNotes).toHaveBeenCalledTimes(1);

    // A drop the store refused: the list is back (the sortable's part); the user is told.
    sortable!.onReorderFailed!(new Error("quota exceeded"));
    expect(services.showError).toHaveBeenCalledWith(
      "Couldn't move",
      "Quillory couldn't save the new order. The list shows the order Quillory holds.\n\nDetails: quota exceeded",
    );

    view.renderNotesView(content(), world.notes, null, false, "nothing matches");
    expect(content().querySelector(".entries-list")!.classList.contains("sortable-list")).toBe(false);
    expect(content().querySelector(".entries-list")!.textContent).toBe('No notes found for "nothing matches"');
  });

  it("shows the empty state with the add action in the title row", () => {
    view.renderNotesView(content(), [], null);
    expect(content().querySelector(".empty-state")!.textContent).toContain("No notes yet.");
    expect(content().querySelector<HTMLButtonElement>("button.add-note-btn")!.dataset.action).toBe("add-note");
    expect(content().querySelector(".empty-state-icon svg")!.getAttribute("width")).toBe("36");
  });

  it("renders the current view from the stores with the selection of the Notes scope", async () => {
    uiStateStore.getState().toggleListSelection("notes", "note-t1");
    await view.renderCurrentNotesView();
    expect(document.getElementById("note-t1")!.classList.contains("is-selected")).toBe(true);
    expect(document.getElementById("note-i1")!.classList.contains("is-selected")).toBe(false);
  });
});

describe("a Note the user just added or kept", () => {
  // The scroll area shows 0..400 with a 100 px dock over its bottom; an entry's top is given by its id.
  function layout(tops: Record<string, number>) {
    const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 300, height, width: 300 }) as DOMRect;
    const dock = document.querySelector<HTMLElement>(".app-dock")!;
    const boxes = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("app-scroll")) return rect(0, 400);
      if (this === dock) return rect(300, 100);
      return rect(tops[this.id] ?? 0, 50);
    });
    cleanups.push(() => boxes.mockRestore());
    const scrolled = vi.fn();
    scrollArea().scrollBy = scrolled as unknown as HTMLElement["scrollBy"];
    return scrolled;
  }

  it.each([
    { name: "below the fold comes up to just above the dock", top: 900, delta: 900 + 50 - (400 - 100 - 8) },
    { name: "above the top comes down to the top", top: -200, delta: -208 },
    { name: "already in view stays put", top: 100, delta: null },
  ])("kept from the dock before its entry exists: once rendered, one $name", async ({ top, delta }) => {
    world.notes = [...world.notes, { id: "kept", timestamp: 0, content: "kept text", contentType: "text" }];
    const scrolled = layout({ "note-kept": top });
    window.dispatchEvent(new CustomEvent(NOTE_KEPT_EVENT, { detail: { noteId: "kept" } }));
    expect(scrolled).not.toHaveBeenCalled();
    await view.renderCurrentNotesView();
    if (delta === null) expect(scrolled).not.toHaveBeenCalled();
    else expect(scrolled).toHaveBeenCalledWith({ top: delta, behavior: "smooth" });
  });

  it("kept while a search hides it is not scrolled to at a later render", async () => {
    world.notes = [...world.notes, { id: "kept", timestamp: 0, content: "kept text", contentType: "text" }];
    const scrolled = layout({ "note-kept": 900 });
    uiStateStore.setState({ searchQuery: "first" });
    window.dispatchEvent(new CustomEvent(NOTE_KEPT_EVENT, { detail: { noteId: "kept" } }));
    await view.renderCurrentNotesView();
    expect(document.getElementById("note-kept")).toBeNull();
    uiStateStore.setState({ searchQuery: "" });
    await view.renderCurrentNotesView();
    expect(document.getElementById("note-kept")).not.toBeNull();
    expect(scrolled).not.toHaveBeenCalled();
  });

  // The dialog was opened from the list's own Add button: scrolling to the new
  // Note would slide that button away and leave a Note under the pointer.
  it("added in the Note dialog leaves the list where it was", async () => {
    const scrolled = layout({ "note-new-1": 700 });
    view.openNoteDialog();
    textArea().value = "a brand new Note";
    await submit();
    expect(world.notes[0]!.id).toBe("new-1");
    await view.renderCurrentNotesView();
    expect(document.getElementById("note-new-1")).not.toBeNull();
    expect(scrolled).not.toHaveBeenCalled();
  });
});
