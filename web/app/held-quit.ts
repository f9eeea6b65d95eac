// While a quit is held because something could not be saved, the window
// takes input again and says what it keeps; its own title bar buttons work
// without the client, which the shutdown already stopped.
import { translate } from "../i18n";

const NOTICE_ID = "held-quit-notice";

interface HeldQuitActions {
  quit(): void;
  minimize(): void;
  maximize(): void;
}

interface HeldQuitView {
  show(what: string): void;
  hide(): void;
}

export function createHeldQuitView(root: HTMLElement, actions: HeldQuitActions): HeldQuitView {
  let notice: HTMLElement | null = null;

  // Captured ahead of the client's handlers, which a stopped client no longer has.
  const onWindowAction = (event: MouseEvent) => {
    const button = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-window-action]") : null;
    if (button === null) return;
    event.preventDefault();
    event.stopPropagation();
    const action = button.dataset.windowAction;
    if (action === "close") actions.quit();
    else if (action === "minimize") actions.minimize();
    else if (action === "maximize") actions.maximize();
  };

  const show = (what: string) => {
    root.removeAttribute("inert");
    root.addEventListener("click", onWindowAction, { capture: true });
    if (notice === null) {
      notice = document.createElement("div");
      notice.id = NOTICE_ID;
      notice.className = "held-quit-notice";
      notice.setAttribute("role", "status");
      const text = document.createElement("p");
      const quit = document.createElement("button");
      quit.type = "button";
      quit.className = "held-quit-button";
      quit.addEventListener("click", () => actions.quit());
      notice.append(text, quit);
      document.body.append(notice);
    }
    const [text, quit] = [notice.querySelector("p"), notice.querySelector("button")];
    if (text !== null) text.textContent = translate("quit.heldNotice", { what });
    if (quit !== null) quit.textContent = translate("quit.quitAgain");
  };

  const hide = () => {
    root.removeEventListener("click", onWindowAction, { capture: true });
    notice?.remove();
    notice = null;
  };

  return Object.freeze({ show, hide });
}
