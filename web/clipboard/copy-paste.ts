// Putting a Note or a result on the clipboard, and pasting it into the window
// the user came from while automatic pasting is on.
import { translate } from "../i18n";
import { toErrorMessage } from "../shell/diagnostics/error-message";
import type { OutputMode } from "../shell/host/host-contract";
import { commitSnapshot, commitTextWithPasteFallback, requestHostCapability } from "../shell/host/host-runtime";
import { logger } from "../shell/diagnostics/logger";
import type { Note } from "../stores/note-record";
import { scratchpadStore } from "../stores/notes-store";
import { getAutoPasteOnSelect, getHideOnSelect } from "../stores/settings-store";
import { captureAccountLease, runInExecutionBoundary, type AccountLease } from "../sync/account-state";
import { currentClipboardStore, toAppContent, toHostSnapshot, type AppContent } from "./current-clipboard";

// Shown to the user when a copy fails: built at the moment, in the page's language.
const accountChanged = () => new Error(translate("errors.accountChangedWhileCopying"));
const noHost = (key: "errors.noHostCopyText" | "errors.noHostCopyContent" | "errors.noHostCopyImage") => new Error(translate(key));

const shouldAutoPaste = (): boolean => getHideOnSelect() && getAutoPasteOnSelect();
const outputMode = (): OutputMode => (shouldAutoPaste() ? "copy-and-paste" : "copy");

export async function readCurrentSource(): Promise<AppContent | null> {
  const snapshot = await requestHostCapability({ type: "source.read" });
  return snapshot === null ? null : toAppContent(snapshot);
}

export async function copyText(text: string): Promise<void> {
  if (!(await commitSnapshot({ contentType: "text", content: text }, "copy"))) throw noHost("errors.noHostCopyText");
}

export async function copyContentOnly(content: AppContent): Promise<void> {
  if (!content.content) throw new Error("Invalid clipboard content provided to writeClipboardContent");
  if (!(await commitSnapshot(toHostSnapshot(content), "copy"))) throw noHost("errors.noHostCopyContent");
}

/** True when the text was copied and pasted; a host that cannot paste still gets it copied. */
export async function copyTextWithAutoPaste(text: string): Promise<boolean> {
  const outcome = await commitTextWithPasteFallback(text, outputMode());
  if (!outcome.committed) throw noHost("errors.noHostCopyText");
  if (outcome.fallbackFromUnsupported) {
    logger.warn("[CLIPBOARD] Host does not support direct paste; copied the result instead");
  }
  return outcome.copiedAndPasted;
}

export async function copyContentWithAutoPaste(content: AppContent): Promise<void> {
  if (content.contentType === "text") {
    await copyTextWithAutoPaste(content.content);
    return;
  }
  if (!(await commitSnapshot(toHostSnapshot(content), outputMode()))) throw noHost("errors.noHostCopyImage");
}

async function writeNoteToClipboard(note: Note, autoPaste: boolean, lease: AccountLease): Promise<void> {
  try {
    await runInExecutionBoundary(
      async () => {
        if (!lease.isCurrent) throw accountChanged();
        const content: AppContent = { content: note.content, contentType: note.contentType };
        if (note.metadata !== undefined) content.metadata = note.metadata;
        if (autoPaste) await copyContentWithAutoPaste(content);
        else await copyContentOnly(content);
        // Inside the lane the lease always counts as current; only a strict check sees an
        // account change that arrived during the write. The clipboard is written already,
        // but the page must not record it for the other account.
        if (!lease.isStrictlyCurrent) throw accountChanged();
        currentClipboardStore.getState().setCurrentClipboard(content);
      },
      { accountLease: lease },
    );
  } catch (error) {
    logger.error(`[CLIPBOARD] Error writing note to clipboard: ${toErrorMessage(error)}`);
    throw error;
  }
}

export async function copyAndPasteNote(noteId: string): Promise<void> {
  const lease = captureAccountLease();
  const note = scratchpadStore.getState().getNoteById(noteId, lease.userId);
  if (note === undefined) return;
  await writeNoteToClipboard(note, true, lease);
}

export async function copyNote(noteId: string): Promise<void> {
  const lease = captureAccountLease();
  const note = scratchpadStore.getState().getNoteById(noteId, lease.userId);
  if (note === undefined) {
    logger.warn(`[CLIPBOARD] No note found for id: ${noteId}`);
    return;
  }
  await writeNoteToClipboard(note, false, lease);
}
