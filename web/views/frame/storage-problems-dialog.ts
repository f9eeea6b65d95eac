// Tells the user, once at start-up, what of the store file could not be read
// and where the unreadable data is kept.
import { translate, withTechnicalDetail } from "../../i18n/index";
import { STORE_FILE } from "../../shell/storage/storage-keys";
import type { StorageProblem, UnreadableReason } from "../../shell/storage/storage-problems";

const REASON_KEYS: Readonly<Record<UnreadableReason, string>> = {
  "not-text": "failures.storedNotText",
  "not-json": "failures.storedNotJson",
  "not-envelope": "failures.storedNotEnvelope",
  "other-version": "failures.storedOtherVersion",
  "fails-checks": "failures.storedFailsChecks",
};

function storageProblemMessage(problem: StorageProblem): string {
  // The host's wording names the file and what went wrong reading it.
  if (problem.kind === "unreadable-file") {
    const key = problem.tooLarge === true ? "errors.storeFileTooLargeMessage" : "errors.storeFileUnreadableMessage";
    return withTechnicalDetail(translate(key), problem.detail);
  }
  const reason = problem.reason === undefined ? "failures.storedUnreadable" : REASON_KEYS[problem.reason];
  return translate("errors.storedValueUnreadableMessage", {
    key: problem.key,
    detail: translate(reason),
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
