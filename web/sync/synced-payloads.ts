// The JSON payloads of synced rows, and the one record of a prompt that sync
// reads, writes and hands to the prompt store: each a schema, its type derived
// from it. The prompt's cloud payload is built here too.
import { z } from "zod";

// The page runs under a policy without eval; the validators must not compile code.
z.config({ jitless: true });

const sortOrder = z.number().int().min(0).optional();

const syncedNoteMetadata = z.object({
  imageWidth: z.number().optional(),
  imageHeight: z.number().optional(),
  mimeType: z.string().optional(),
  isThumbnail: z.boolean().optional(),
  thumbnailSize: z.number().optional(),
  originalSize: z.number().optional(),
  isSynced: z.boolean().optional(),
  cloudUpdatedAt: z.string().optional(),
  originalImageData: z.string().optional(),
});

const EMPTY_SYNCED_NOTE_MESSAGE = "A synced Note must contain non-empty content.";

export const SyncedNotePayload = z
  .object({
    id: z.string(),
    timestamp: z.number().optional(),
    content: z.string(),
    contentType: z.enum(["text", "image"]),
    metadata: syncedNoteMetadata.optional(),
    sortOrder,
  })
  .refine((note) => note.content !== "" && !(note.contentType === "text" && note.content.trim() === ""), {
    message: EMPTY_SYNCED_NOTE_MESSAGE,
  });

export const SyncedPromptPayload = z.object({
  id: z.string(),
  description: z.string().trim().min(1),
  content: z.string().trim().min(1),
  sortOrder,
  templateId: z.string().optional(),
  createdAt: z.string().optional(),
  updatedAt: z.string().optional(),
});
export type SyncedPromptPayload = z.infer<typeof SyncedPromptPayload>;

const PROMPT_VERSION = { templateId: true, createdAt: true, updatedAt: true } as const;

const syncPromptMetadata = SyncedPromptPayload.pick(PROMPT_VERSION)
  .extend({ cloudUpdatedAt: z.string(), isSynced: z.boolean(), syncOwnerUserId: z.string(), orderUnsynced: z.boolean() })
  .partial();

export const SyncPrompt = SyncedPromptPayload.pick({ id: true, description: true, content: true, sortOrder: true }).extend({
  metadata: syncPromptMetadata.optional(),
});

/** A prompt as sync sees it: the payload's members, with its version, synced mark and owner in the metadata. */
export type SyncPrompt = z.infer<typeof SyncPrompt>;

export const SyncCloudPrompt = SyncedPromptPayload.extend({ cloudCreatedAt: z.string().optional(), cloudUpdatedAt: z.string().optional() });

/** A cloud row's prompt as the prompt store applies it: the payload and the row's times. */
export type SyncCloudPrompt = z.infer<typeof SyncCloudPrompt>;

type PromptVersion = Partial<Pick<SyncedPromptPayload, keyof typeof PROMPT_VERSION>>;

/** Each version member is the prompt's own when it has one, else its metadata's; empty ones are left out. */
export function toCloudPrompt(prompt: SyncPrompt & PromptVersion, syncId: string = prompt.id): SyncedPromptPayload {
  const payload: SyncedPromptPayload = { id: syncId, description: prompt.description, content: prompt.content };
  if (prompt.sortOrder !== undefined) payload.sortOrder = prompt.sortOrder;
  for (const member of Object.keys(PROMPT_VERSION) as (keyof typeof PROMPT_VERSION)[]) {
    const own = prompt[member];
    const value = typeof own === "string" && own !== "" ? own : prompt.metadata?.[member];
    if (typeof value === "string" && value !== "") payload[member] = value;
  }
  return payload;
}
