// Read as text by visible-literals.test.ts, never run: one literal in each kind of place a user sees text.
declare const dialogService: { showFatalError(title: string, message: string): void };
declare const translate: (key: string) => string;
declare function showError(title: string, message: string): void;
declare function announce(text: string): void;
declare const status: HTMLElement;
declare const overlay: HTMLElement;
declare const detail: string;

export function probes(): unknown {
  dialogService.showFatalError("Application Error", detail);
  showError(translate("errors.clipboardError"), "Could not save");
  overlay.setAttribute("aria-label", "Loading Quillory");
  announce(`${detail} results found`.length === 1 ? translate("search.resultsCount") : `1 results found`);
  status.textContent = "Sign out failed";
  return { success: false, error: `Prompt execution failed: ${detail}`, title: "Quillory" };
}
