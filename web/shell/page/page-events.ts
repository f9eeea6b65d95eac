// Window events the page raises for itself. Each name and its detail is defined
// here once; the floors that raise and the floors that listen both import it.

/** The interface language changed. */
export const LANGUAGE_CHANGED_EVENT = "language-changed";

/** Someone signed in or out, or the session changed hands. */
export const AUTH_STATE_CHANGED_EVENT = "auth-state-changed";

/** The user just added a Note or kept one from the dock. */
export const NOTE_KEPT_EVENT = "note-kept";

interface PageEventMap {
  [LANGUAGE_CHANGED_EVENT]: { language: string };
  [AUTH_STATE_CHANGED_EVENT]: { userId: string | null };
  [NOTE_KEPT_EVENT]: { noteId: string };
}

type PageEventName = keyof PageEventMap;

export function raisePageEvent<K extends PageEventName>(name: K, detail: PageEventMap[K], target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent(name, { detail }));
}

/**
 * Calls `listener` with each raise's detail (undefined for a bare event of the
 * name, which carries none); returns the function that stops listening.
 */
export function listenPageEvent<K extends PageEventName>(
  name: K,
  listener: (detail: PageEventMap[K] | undefined) => void,
  target: EventTarget = window,
): () => void {
  // Only raisePageEvent makes a CustomEvent of these names, with its map's detail.
  const onEvent = (event: Event) => listener(event instanceof CustomEvent ? (event.detail as PageEventMap[K]) : undefined);
  target.addEventListener(name, onEvent);
  return () => target.removeEventListener(name, onEvent);
}
