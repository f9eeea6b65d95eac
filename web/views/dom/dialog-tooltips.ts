// No native tooltip over an open menu or dialog: the web view keeps showing
// the tooltip of the element the pointer rested on, on top of whatever opened
// there, until the pointer moves. While any dialog is open every title is
// held back, and the view is made to look under the pointer again.
const HELD_TITLE = "data-held-title";

function holdTitles(root: Document): void {
  for (const element of root.querySelectorAll("[title]")) {
    element.setAttribute(HELD_TITLE, element.getAttribute("title") ?? "");
    element.removeAttribute("title");
  }
}

function restoreTitles(root: Document): void {
  for (const element of root.querySelectorAll(`[${HELD_TITLE}]`)) {
    // A title set while held (a re-render, a language change) is the newer one.
    if (!element.hasAttribute("title")) element.setAttribute("title", element.getAttribute(HELD_TITLE) ?? "");
    element.removeAttribute(HELD_TITLE);
  }
}

// The web view re-reads the tooltip under a pointer that did not move only
// after a scroll: a one-pixel scroll and back, in the same frame. A page too
// short to scroll (a list of a few Notes) is given one pixel of room for it.
function refreshPointerTarget(root: Document): void {
  const area = root.querySelector(".app-scroll") ?? root.scrollingElement;
  if (!(area instanceof HTMLElement)) return;
  const top = area.scrollTop;
  let room: HTMLElement | null = null;
  if (top === 0 && area.scrollHeight <= area.clientHeight) {
    room = root.createElement("div");
    room.setAttribute("aria-hidden", "true");
    room.style.height = `${area.clientHeight + 1}px`;
    area.append(room);
  }
  // Instant: the area scrolls smoothly, and a smooth pixel and back would never move.
  area.scrollTo({ top: top + (top > 0 ? -1 : 1), behavior: "instant" });
  area.scrollTo({ top, behavior: "instant" });
  room?.remove();
}

const anyDialogOpen = (root: Document) => root.querySelector("dialog[open]") !== null;

/** Keeps titles held while a dialog is open; answers the stop. */
export function watchDialogTooltips(root: Document = document): () => void {
  let holding = false;
  const update = () => {
    const open = anyDialogOpen(root);
    if (open === holding) {
      // A render while a dialog is open brings new titles.
      if (open) holdTitles(root);
      return;
    }
    holding = open;
    if (open) {
      holdTitles(root);
      refreshPointerTarget(root);
    } else {
      restoreTitles(root);
    }
  };
  const observer = new MutationObserver(update);
  observer.observe(root.documentElement, { subtree: true, attributes: true, attributeFilter: ["open", "title"], childList: true });
  update();
  return () => {
    observer.disconnect();
    if (holding) restoreTitles(root);
    holding = false;
  };
}
