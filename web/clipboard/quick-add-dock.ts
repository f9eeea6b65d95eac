// The bottom dock: a preview of the clipboard and one button that keeps it as
// a Note. After a save that did not reach the disk it shows that Note with a
// retry until the save succeeds.
import { translate } from "../i18n/translate";
import { saveCauseKey } from "../i18n/failure-text";
import { updateDockHeight } from "../shell/page/app-scroll";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import { logger } from "../shell/diagnostics/logger";
import type { Note } from "../stores/note-record";
import { flushScratchpadStore, retryScratchpadWrites, scratchpadStore, watchScratchpadRecovered } from "../stores/notes-store";
import { captureAccountLease, getCachedAuthState, runInExecutionBoundary } from "../sync/account-state";
import { currentClipboardStore, type AppContent } from "./current-clipboard";
import { AUTH_STATE_CHANGED_EVENT, LANGUAGE_CHANGED_EVENT, NOTE_KEPT_EVENT, listenPageEvent, raisePageEvent } from "../shell/page/page-events";

interface QuickAddRetry {
  noteId: string;
  userId: string | null;
}

interface DockElements {
  container: HTMLElement;
  preview: HTMLElement;
  previewContent: HTMLElement;
  form: HTMLFormElement;
  submit: HTMLButtonElement;
  submitLabel: HTMLElement;
  status: HTMLElement;
}

interface PreviewElements {
  preview: HTMLElement;
  previewContent: HTMLElement;
}

const notes = () => scratchpadStore.getState();
const ownerOf = (note: Note) => note.metadata?.syncOwnerUserId;

function previewCounts(content: AppContent | null): content is AppContent {
  if (content === null) return false;
  if (content.contentType === "image") return content.content !== "";
  return content.content.trim() !== "";
}

function paragraph(key: string): HTMLParagraphElement {
  const text = document.createElement("p");
  text.className = "current-clipboard-preview-text";
  text.textContent = translate(key);
  return text;
}

// The preview shows two clamped lines of the text. The engine keeps the line
// breaks of each line it lays out in a cache keyed by that line, a substring
// sharing the whole text's buffer: a preview of the whole text left every
// text once on the clipboard in memory. The excerpt is one line past the
// clamp (so the ellipsis still shows) and its own copy: the appended ellipsis
// makes the engine build a new string rather than share the clipboard's.
const PREVIEW_LINES = 3;
const PREVIEW_CHARS = 2048;

export function previewExcerpt(text: string): string {
  let end = -1;
  for (let line = 0; line < PREVIEW_LINES; line++) {
    end = text.indexOf("\n", end + 1);
    if (end === -1) break;
  }
  let cut = Math.min(end === -1 ? text.length : end, PREVIEW_CHARS);
  if (cut >= text.length) return text;
  // Never half of a surrogate pair.
  const last = text.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return `${text.slice(0, cut)}\u2026`;
}

export function renderClipboardPreview(elements: PreviewElements, content: AppContent | null, emptyKey: string): void {
  const counts = previewCounts(content);
  const { preview, previewContent } = elements;
  preview.classList.toggle("is-empty", !counts);
  preview.classList.toggle("is-image", counts && content.contentType === "image");
  preview.classList.toggle("is-text", counts && content.contentType === "text");
  previewContent.replaceChildren();
  if (!counts) {
    previewContent.append(paragraph(emptyKey));
  } else if (content.contentType === "image") {
    const image = document.createElement("img");
    image.alt = translate("currentClipboard.imageAlt");
    image.addEventListener("error", () => image.replaceWith(paragraph("currentClipboard.imageLoadFailed")), { once: true });
    image.src = content.content;
    previewContent.append(image);
  } else {
    const text = document.createElement("p");
    text.className = "current-clipboard-preview-text";
    // Plain text on purpose: clipboard content is never markup.
    text.textContent = previewExcerpt(content.content);
    previewContent.append(text);
  }
  requestAnimationFrame(() => updateDockHeight());
}

// ---- retries --------------------------------------------------------------------

let retries: QuickAddRetry[] = [];
// The text key of why the last failed save of a retried Note failed, when the host said.
let lastSaveCauseKey: string | null = null;

function normalizeQuickAddRetries(list: QuickAddRetry[]): QuickAddRetry[] {
  const kept: QuickAddRetry[] = [];
  for (const retry of list) {
    const note = notes().getNoteById(retry.noteId);
    if (note === undefined) continue;
    const owner = ownerOf(note);
    if (owner === undefined) kept.push(retry);
    else if (retry.userId === null) kept.push({ noteId: retry.noteId, userId: owner });
    else if (retry.userId === owner) kept.push(retry);
  }
  return kept;
}

function selectRetry(userId: string | null): QuickAddRetry | null {
  retries = normalizeQuickAddRetries(retries);
  for (const retry of retries) {
    const note = notes().getNoteById(retry.noteId);
    if (note === undefined) continue;
    if (retry.userId === userId || (retry.userId === null && ownerOf(note) === undefined)) return retry;
  }
  return null;
}

/** Offers the retry of a Note whose save failed; `failure`, when given, is why (the dock's line tells its cause). */
export function registerQuickAddRetry(noteId: string, userId: string | null, failure?: unknown): void {
  const note = notes().getNoteById(noteId);
  if (note === undefined) return;
  if (failure !== undefined) lastSaveCauseKey = saveCauseKey(failure);
  retries = normalizeQuickAddRetries(retries);
  const owner = ownerOf(note);
  if (owner !== undefined && userId !== null && userId !== owner) return;
  const entryUser = owner ?? userId;
  const present = retries.some((retry) => retry.noteId === noteId && (owner === undefined || retry.userId === entryUser));
  if (!present) retries = [...retries, { noteId, userId: entryUser }];
  renderQuickAdd();
}

export function clearQuickAddRetries(): void {
  retries = [];
  lastSaveCauseKey = null;
  renderQuickAdd();
}

export const getQuickAddRetries = (): readonly QuickAddRetry[] => retries;

// ---- rendering and saving ------------------------------------------------------------

let elements: DockElements | null = null;
let saving = false;
let wasHidden: boolean | null = null;

function lookUpElements(): DockElements | null {
  const byId = (id: string) => document.getElementById(id);
  const found = {
    container: byId("quick-add-container"),
    preview: byId("quick-add-preview"),
    previewContent: byId("quick-add-preview-content"),
    form: byId("quick-add-form"),
    submit: byId("quick-add-submit"),
    submitLabel: byId("quick-add-submit-label"),
    status: byId("quick-add-status"),
  };
  if (Object.values(found).some((element) => element === null)) return null;
  return found as DockElements;
}

function renderQuickAdd(): void {
  const dock = elements;
  if (dock === null) return;
  const userId = getCachedAuthState().userId;
  const retry = selectRetry(userId);
  const clipboard = currentClipboardStore.getState().currentClipboard;

  let shown: AppContent | null = clipboard;
  if (retry !== null) {
    const note = notes().getNoteById(retry.noteId, retry.userId);
    shown = note === undefined ? null : { contentType: note.contentType, content: note.content };
    if (note?.metadata !== undefined && shown !== null) shown.metadata = note.metadata;
  }
  renderClipboardPreview(dock, shown, "quickAdd.previewEmpty");

  const counts = shown !== null && (shown.contentType === "image" || shown.content.trim() !== "");
  // The same lookup the add makes: the dock never offers an add that adds nothing.
  const alreadySaved = retry === null && clipboard !== null && notes().findClipboardDuplicate(clipboard, userId) !== undefined;
  const hidden = !counts || alreadySaved;

  dock.container.hidden = hidden;
  dock.submit.disabled = hidden || saving;
  dock.submit.classList.toggle("loading", saving);

  const labelKey = retry !== null ? "quickAdd.retry" : "quickAdd.addHint";
  const titleKey = retry !== null ? "quickAdd.retry" : "quickAdd.submit";
  dock.submitLabel.textContent = translate(labelKey);
  dock.submitLabel.dataset.i18n = labelKey;
  dock.submit.title = translate(titleKey);
  dock.submit.setAttribute("aria-label", translate(titleKey));
  dock.submit.dataset.i18nTitle = titleKey;
  dock.submit.dataset.i18nAria = titleKey;

  // While a save is on its way nothing is known to have failed: the dock's
  // own Note is offered for retry before its save has answered.
  if (retry !== null && !saving) {
    // Why, when the host said (a full disk, a read-only folder, the file's bound); else the plain text.
    const statusKey = lastSaveCauseKey ?? "quickAdd.saveFailed";
    dock.status.hidden = false;
    dock.status.textContent = translate(statusKey);
    dock.status.dataset.i18n = statusKey;
  } else {
    dock.status.hidden = true;
    dock.status.textContent = "";
    delete dock.status.dataset.i18n;
  }

  if (wasHidden !== hidden) {
    wasHidden = hidden;
    updateDockHeight();
  }
}

async function saveQuickAdd(): Promise<void> {
  const lease = captureAccountLease();
  const retry = selectRetry(lease.userId);
  const clipboard = currentClipboardStore.getState().currentClipboard;
  if (retry === null && clipboard === null) return;
  await runInExecutionBoundary(
    async () => {
      if (!lease.isCurrent) return;
      if (retry !== null) {
        if (notes().getNoteById(retry.noteId, lease.userId) === undefined) {
          retries = retries.filter((entry) => entry !== retry);
          return;
        }
        await retryScratchpadWrites();
        retries = [];
        return;
      }
      const note = notes().addClipboardSnapshotAsNote(clipboard as AppContent, lease.userId);
      if (note === null) return;
      raisePageEvent(NOTE_KEPT_EVENT, { noteId: note.id });
      // Registered first: a flush that fails leaves the dock offering the retry.
      registerQuickAddRetry(note.id, lease.userId);
      await flushScratchpadStore();
      retries = [];
    },
    { accountLease: lease },
  );
}

async function submitQuickAdd(event?: Event): Promise<void> {
  event?.preventDefault();
  if (saving) return;
  saving = true;
  renderQuickAdd();
  try {
    await saveQuickAdd();
    lastSaveCauseKey = null;
  } catch (error) {
    lastSaveCauseKey = saveCauseKey(error);
    logger.error(`[QUICK_ADD] Failed to save current clipboard as a Note: ${toErrorMessage(error)}`);
  } finally {
    saving = false;
    renderQuickAdd();
  }
}

let teardown: Array<() => void> = [];

function initialize(): void {
  cleanup();
  const found = lookUpElements();
  if (found === null) {
    logger.warn("[QUICK_ADD] Could not find Notes dock");
    return;
  }
  elements = found;
  const onSubmit = (event: Event) => void submitQuickAdd(event);
  const onChange = () => renderQuickAdd();
  found.form.addEventListener("submit", onSubmit);
  const stopNotes = scratchpadStore.subscribe((state, previous) => {
    if (state.notes !== previous.notes) renderQuickAdd();
  });
  const stopClipboard = currentClipboardStore.subscribe(onChange);
  // The store saves failed Notes again on its own; once they are in the
  // file, nothing is left for the dock to retry.
  const stopRecovered = watchScratchpadRecovered(() => {
    if (retries.length > 0) clearQuickAddRetries();
  });
  teardown = [
    () => found.form.removeEventListener("submit", onSubmit),
    stopRecovered,
    listenPageEvent(LANGUAGE_CHANGED_EVENT, onChange),
    listenPageEvent(AUTH_STATE_CHANGED_EVENT, onChange),
    stopNotes,
    stopClipboard,
  ];
  renderQuickAdd();
}

function cleanup(): void {
  for (const stop of teardown) stop();
  teardown = [];
  elements = null;
  saving = false;
  wasHidden = null;
  retries = [];
}

export const quickAddDock = Object.freeze({ initialize, cleanup });
