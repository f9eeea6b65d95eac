import { describe, expect, it, vi } from "vitest";
import { showStorageProblems } from "../../../views/frame/storage-problems-dialog";

describe("start-up report of unreadable stored data", () => {
  it("shows nothing when everything was readable", async () => {
    const showError = vi.fn(async () => undefined);
    await showStorageProblems([], showError);
    expect(showError).not.toHaveBeenCalled();
  });

  it("shows one dialog saying what failed, where the file is and where the data is kept", async () => {
    const showError = vi.fn(async (_title: string, _message: string) => undefined);
    const detail = "Failed to parse store /home/u/.local/share/q/app-store.json: invalid JSON";
    await showStorageProblems(
      [
        { kind: "unreadable-file", detail },
        {
          kind: "unreadable-value",
          key: "scratchpad-store",
          asideKey: "scratchpad-store.unreadable-2025-01-31T08:00:00.000Z",
          detail: "scratchpad-store holds a JSON object, not text",
        },
      ],
      showError,
    );
    expect(showError).toHaveBeenCalledTimes(1);
    const [title, message] = showError.mock.calls[0] as [string, string];
    expect(title).toBe("Quillory couldn't read its saved data");
    for (const part of [
      detail,
      "left exactly as it is",
      '"scratchpad-store"',
      "scratchpad-store holds a JSON object, not text",
      "app-store.json",
      '"scratchpad-store.unreadable-2025-01-31T08:00:00.000Z"',
    ]) {
      expect(message).toContain(part);
    }
  });
});
