// Tells the user, once at start-up, what of the store file could not be read
// and where the unreadable data is kept.
import { translate } from "../../i18n/index";
import { STORE_FILE } from "../../shell/storage-keys";
import type { StorageProblem } from "../../shell/storage-problems";

function storageProblemMessage(problem: StorageProblem): string {
  if (problem.kind === "unreadable-file") return translate("errors.storeFileUnreadableMessage", { detail: problem.detail });
  return translate("errors.storedValueUnreadableMessage", {
    key: problem.key,
    detail: problem.detail,
    file: STORE_FILE,
    asideKey: problem.asideKey,
  });
}

/** One dialog for everything found; nothing when all was readable. */
export function showStorageProblems(
  problems: readonly StorageProblem[],
  showError: (title: string, message: string) => Promise<void>,
): Promise<void> {
  if (problems.length === 0) return Promise.resolve();
  return showError(translate("errors.storageUnreadableTitle"), problems.map(storageProblemMessage).join("\n\n"));
}
