import { afterEach, describe, expect, it, vi } from "vitest";
import { setCurrentLanguage } from "../../../i18n";
import { showStorageProblems } from "../../../views/frame/storage-problems-dialog";
import { expectShownFromTables } from "../../support/shown-texts";

afterEach(() => setCurrentLanguage("en"));

describe("start-up report of unreadable stored data", () => {
  it("shows nothing when everything was readable", async () => {
    const showError = vi.fn(async () => undefined);
    await showStorageProblems([], showError);
    expect(showError).not.toHaveBeenCalled();
  });

  it("says a store file past the bound is too large, not that it could not be read", async () => {
    const showError = vi.fn(async (_title: string, _message: string) => undefined);
    setCurrentLanguage("es");
    await showStorageProblems([{ kind: "unreadable-file", detail: "Store is larger than 1073741824 bytes", tooLarge: true }], showError);
    const [, message] = showError.mock.calls[0] as [string, string];
    expect(message.split("\n\n")[0]).toBe(
      "El archivo de datos de Quillory supera el 1 GiB que Quillory puede guardar, así que se inició sin tus notas ni tu configuración guardadas.",
    );
    expectShownFromTables(message, "Store is larger than 1073741824 bytes");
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
          reason: "not-text",
        },
      ],
      showError,
    );
    expect(showError).toHaveBeenCalledTimes(1);
    const [title, message] = showError.mock.calls[0] as [string, string];
    expect(title).toBe("Quillory couldn't read its saved data");
    for (const part of [
      `Details: ${detail}`,
      "left exactly as it is",
      '"scratchpad-store"',
      "(it isn't text)",
      "app-store.json",
      '"scratchpad-store.unreadable-2025-01-31T08:00:00.000Z"',
    ]) {
      expect(message).toContain(part);
    }
  });

  it("names the kind of each failure in the user's language, never the log's English", async () => {
    setCurrentLanguage("pt");
    const showError = vi.fn(async (_title: string, _message: string) => undefined);
    const reasons = ["not-text", "not-json", "not-envelope", "other-version", "fails-checks", undefined] as const;
    await showStorageProblems(
      reasons.map((reason, index) => ({
        kind: "unreadable-value" as const,
        key: `key-${index}`,
        asideKey: `key-${index}.unreadable-x`,
        detail: "key holds not JSON",
        ...(reason === undefined ? {} : { reason }),
      })),
      showError,
    );
    const [title, message] = showError.mock.calls[0] as [string, string];
    expect(title).toBe("O Quillory não conseguiu ler os dados salvos");
    expect(message).not.toContain("not JSON");
    for (const text of ["(não é JSON válido)", "(outra versão do Quillory o salvou)", "(esta versão não consegue lê-lo)"]) {
      expect(message).toContain(text);
    }
    expectShownFromTables(message);
  });
});
