// Window events the page raises for itself. Each name is defined here once;
// the floors that raise and the floors that listen both import it.

/** The interface language changed; detail: { language }. */
export const LANGUAGE_CHANGED_EVENT = "language-changed";

/** Someone signed in or out, or the session changed hands. */
export const AUTH_STATE_CHANGED_EVENT = "auth-state-changed";

/** The user just added a Note or kept one from the dock; detail: { noteId }. */
export const NOTE_KEPT_EVENT = "note-kept";
