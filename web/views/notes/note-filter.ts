// The Notes list's search: text Notes by substring, image Notes by the word
// for images in any of the interface languages.
import type { NoteListItem } from "./note-entry";

export const IMAGE_SEARCH_WORDS: readonly string[] = Object.freeze(["images", "image", "imagen", "imágenes", "imagenes", "imagem", "imagens"]);

export function filterNotes<T extends Pick<NoteListItem, "content" | "contentType">>(items: readonly T[], query: string): T[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...items];
  // The word for images asks for the images alone, whatever the texts say.
  if (IMAGE_SEARCH_WORDS.includes(needle)) return items.filter((item) => item.contentType === "image");
  return items.filter((item) => item.contentType !== "image" && item.content.toLowerCase().includes(needle));
}
