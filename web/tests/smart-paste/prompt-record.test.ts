import { describe, expect, it } from "vitest";
import {
  BUILT_IN_PROMPT_TIMESTAMP,
  createBuiltInPrompts,
  isBuiltInPrompt,
  isPromptId,
  isSameOwner,
  PROMPT_TEMPLATES,
  validatePersistedPrompts,
} from "../../smart-paste/prompt-record";

const T = BUILT_IN_PROMPT_TIMESTAMP;
const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const ID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

describe("isBuiltInPrompt", () => {
  const builtIn = { templateId: "summarize-001", createdAt: T, updatedAt: T };
  it.each([
    ["template id, both 1970 times, no owner", builtIn, true],
    ["an owner", { ...builtIn, syncOwnerUserId: "u1" }, false],
    ["createdAt differs", { ...builtIn, createdAt: "2024-01-01T00:00:00.000Z" }, false],
    ["updatedAt differs", { ...builtIn, updatedAt: "2024-01-01T00:00:00.000Z" }, false],
    ["no template id", { createdAt: T, updatedAt: T }, false],
    ["a template id alone", { templateId: "summarize-001" }, false],
  ])("%s", (_name, metadata, expected) => {
    expect(isBuiltInPrompt(metadata)).toBe(expected);
    expect(isBuiltInPrompt({ id: ID, timestamp: 1, description: "d", content: "c", metadata })).toBe(expected);
  });

  it("a prompt without metadata is not built-in", () => {
    expect(isBuiltInPrompt({ id: ID, timestamp: 1, description: "d", content: "c" })).toBe(false);
  });
});

describe("ids and owners", () => {
  it("accepts any 8-4-4-4-12 hex id in either case", () => {
    expect(isPromptId(ID.toUpperCase())).toBe(true);
    expect(isPromptId("00000000-0000-0000-0000-000000000000")).toBe(true);
    expect(isPromptId("not-a-uuid")).toBe(false);
    expect(isPromptId(`${ID}0`)).toBe(false);
    expect(isSameOwner(undefined, undefined)).toBe(true);
    expect(isSameOwner("u1", null)).toBe(false);
  });
});

const prompt = (extra: Record<string, unknown> = {}) => ({ id: ID, timestamp: 1, description: "d", content: "c", ...extra });

describe("validatePersistedPrompts", () => {
  it.each<[string, unknown, string | null]>([
    ["an empty object", {}, null],
    ["an upper-case id", { prompts: [prompt({ id: ID.toUpperCase() })] }, null],
    ["no sortOrder", { prompts: [prompt()] }, null],
    ["not an object", [], "Prompts persisted state must be an object"],
    ["null", null, "Prompts persisted state must be an object"],
    ["a prompt that is not an object", { prompts: ["x"] }, "Prompts persisted state must be an object"],
    ["metadata that is not an object", { prompts: [prompt({ metadata: [] })] }, "Prompts persisted state must be an object"],
    ["prompts not a list", { prompts: {} }, "Prompts prompts must be an array"],
    ["a bad id", { prompts: [prompt({ id: "p1" })] }, "Prompts prompts contains an invalid prompt ID"],
    ["a duplicate id", { prompts: [prompt(), prompt()] }, "Prompts prompts contains duplicate prompt IDs"],
    ["a blank description", { prompts: [prompt({ description: "   " })] }, "Prompts prompts contains an invalid prompt"],
    ["a blank content", { prompts: [prompt({ content: "\n" })] }, "Prompts prompts contains an invalid prompt"],
    ["a timestamp that is not finite", { prompts: [prompt({ timestamp: null })] }, "Prompts prompts contains an invalid prompt"],
    ["sortOrder 1.5", { prompts: [prompt({ sortOrder: 1.5 })] }, "Prompts prompts contains an invalid prompt"],
    ["sortOrder -1", { prompts: [prompt({ sortOrder: -1 })] }, "Prompts prompts contains an invalid prompt"],
    ['isSynced "true"', { prompts: [prompt({ metadata: { isSynced: "true" } })] }, "Prompt metadata.isSynced has an invalid persisted value"],
    [
      "a numeric templateId",
      { prompts: [prompt({ metadata: { templateId: 3 } })] },
      "Prompt metadata.templateId has an invalid persisted value",
    ],
    ["an empty owner", { prompts: [prompt({ metadata: { syncOwnerUserId: "" } })] }, "Prompts prompts contains an invalid owner"],
    ["pending ids not a list", { pendingDeletedPromptIds: "x" }, "Prompts pendingDeletedPromptIds must be an array"],
    ["a bad pending id", { pendingDeletedPromptIds: ["x"] }, "Prompts pendingDeletedPromptIds contains an invalid prompt ID"],
    ["a pending id twice", { pendingDeletedPromptIds: [ID, ID] }, "Prompts pendingDeletedPromptIds contains duplicate prompt IDs"],
    ["owners not an object", { pendingPromptDeletionOwners: [] }, "Prompts persisted state must be an object"],
    ["a bad owners key", { pendingPromptDeletionOwners: { x: "u" } }, "Prompts pendingPromptDeletionOwners contains an invalid prompt ID"],
    ["an empty owner value", { pendingPromptDeletionOwners: { [ID]: "" } }, "Prompts pendingPromptDeletionOwners contains an invalid owner"],
    ["a bad fences key", { pendingPromptDeletionFences: { x: null } }, "Prompts pendingPromptDeletionFences contains an invalid prompt ID"],
    ["an empty fence", { pendingPromptDeletionFences: { [ID]: "" } }, "Prompts pendingPromptDeletionFences contains an invalid fence"],
    ["a numeric fence", { pendingPromptDeletionFences: { [ID]: 5 } }, "Prompts pendingPromptDeletionFences contains an invalid fence"],
    [
      "a pending deletion with a null fence",
      { pendingDeletedPromptIds: [ID], pendingPromptDeletionOwners: { [ID]: "u" }, pendingPromptDeletionFences: { [ID]: null } },
      null,
    ],
    [
      "an owner without a pending id",
      { pendingDeletedPromptIds: [], pendingPromptDeletionOwners: { [ID]: "u" } },
      "Prompts persisted state contains an owner without a pending deletion",
    ],
    [
      "a pending id without an owner",
      { pendingDeletedPromptIds: [ID], pendingPromptDeletionFences: { [ID]: null } },
      "Prompts persisted state contains an unowned pending deletion",
    ],
    [
      "a fence without a pending id",
      { pendingDeletedPromptIds: [ID], pendingPromptDeletionOwners: { [ID]: "u" }, pendingPromptDeletionFences: { [ID]: null, [ID2]: null } },
      "Prompts persisted state contains a fence without a pending deletion",
    ],
    [
      "a pending id without a fence",
      { pendingDeletedPromptIds: [ID], pendingPromptDeletionOwners: { [ID]: "u" } },
      "Prompts persisted state contains a pending deletion without a fence",
    ],
    ["defaultsInitialized not a boolean", { defaultsInitialized: 1 }, "Prompts defaultsInitialized must be a boolean"],
  ])("%s", (_name, state, message) => {
    if (message === null) expect(() => validatePersistedPrompts(state)).not.toThrow();
    else expect(() => validatePersistedPrompts(state)).toThrowError(new Error(message));
  });
});

describe("built-in prompts", () => {
  const TEMPLATE_IDS = [
    "summarize-001",
    "grammar-fix-001",
    "make-concise-001",
    "action-items-001",
    "improve-prompt-001",
    "translate-001",
    "image-ocr-001",
  ];

  it("creates the seven Spanish built-ins with fresh ids and rising timestamps", () => {
    const first = createBuiltInPrompts("es", () => 5000);
    const second = createBuiltInPrompts("es", () => 5000);
    expect(first.map((p) => p.description)).toEqual([
      "Resumir este texto",
      "Corregir gramática y ortografía",
      "Hacer esto más conciso",
      "Extraer tareas",
      "Mejorar este contenido",
      "Traducir al inglés",
      "Obtener texto de imagen",
    ]);
    expect(first.map((p) => p.metadata?.templateId)).toEqual(TEMPLATE_IDS);
    expect(first.map((p) => p.timestamp)).toEqual([5000, 5001, 5002, 5003, 5004, 5005, 5006]);
    expect(new Set([...first, ...second].map((p) => p.id)).size).toBe(14);
    for (const p of first) {
      expect(isPromptId(p.id)).toBe(true);
      expect(isBuiltInPrompt(p)).toBe(true);
      expect(p.sortOrder).toBeUndefined();
      expect(p.metadata?.syncOwnerUserId).toBeUndefined();
    }
    expect(() => validatePersistedPrompts({ prompts: first.map(({ isExecuting: _, ...rest }) => rest) })).not.toThrow();
  });

  it("has the same ids in the same order in every language, and es/pt are not English copies", () => {
    for (const language of ["en", "es", "pt"] as const) {
      expect(PROMPT_TEMPLATES[language].map((t) => t.id)).toEqual(TEMPLATE_IDS);
      for (const t of PROMPT_TEMPLATES[language]) expect(t.promptModel).toBe("auto");
    }
    for (const language of ["es", "pt"] as const) {
      PROMPT_TEMPLATES[language].forEach((t, i) => {
        const english = PROMPT_TEMPLATES.en[i]!;
        expect(t.content).not.toBe(english.content);
        expect(t.content.split("\n\n")).toHaveLength(english.content.split("\n\n").length);
      });
    }
    expect(PROMPT_TEMPLATES.es[5]!.content).toContain("inglés");
    expect(PROMPT_TEMPLATES.pt[5]!.content).toContain("inglês");
    expect(PROMPT_TEMPLATES.es[6]!.content).toContain("[ilegible]");
    expect(PROMPT_TEMPLATES.pt[6]!.content).toContain("[ilegível]");
  });

  it("keeps the English contents byte for byte", () => {
    const improve = PROMPT_TEMPLATES.en.find((t) => t.id === "improve-prompt-001")!;
    expect(improve.content).toBe(
      "Improve the clipboard content for its apparent purpose. First identify whether it is prose, an email, a prompt, code, configuration, a plan, or structured data, then make only the improvements that fit that type of input.\n\n" +
        "Return only the improved content. Do not explain your changes or add Markdown fences unless they are already part of the input.\n\n" +
        "Always:\n" +
        "- Preserve the original language, intent, facts, names, numbers, requirements, and useful formatting\n" +
        "- Make the result clearer, more precise, more concise, and easier to use where appropriate\n" +
        "- Preserve the input's type; do not turn prose into code, code into prose, or structured data into a different format\n" +
        "- Do not invent facts, requirements, dependencies, APIs, or missing details\n" +
        "- Do not assume JavaScript, a framework, or any other domain; follow the language and conventions present in the input\n\n" +
        "For prompts, clarify the task, relevant context, constraints, and expected output. For prose, improve readability and remove filler. For code or configuration, preserve behavior and structure; make a change only when the intended correction is clear. For structured data, preserve the schema, keys, values, and valid syntax.",
    );
    const summarize = PROMPT_TEMPLATES.en[0]!;
    expect(summarize.content).toBe(
      "Summarize the clipboard content for quick reuse.\n\n" +
        "Output 1–3 sentences for short or medium text. For long content such as articles, reports, transcripts, or meeting notes, use up to 5 bullet points.\n\n" +
        "Keep only the core message, decisions, actions, and facts someone needs to remember. Preserve important names, numbers, dates, and qualifiers. Do not add opinions or details that are not in the source.",
    );
  });
});
