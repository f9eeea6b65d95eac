// Puts the page's real static markup (the *-markup.ts pieces) into the test document.
import { Fragment, h, render, type VNode } from "preact";

/** Replaces the body's content with the given pieces, rendered as the shell renders them. */
export function mountMarkup(...pieces: VNode<any>[]): void {
  const holder = document.createElement("div");
  render(h(Fragment, null, ...pieces), holder);
  document.body.replaceChildren(...holder.childNodes);
}
