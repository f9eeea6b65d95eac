import { describe, expect, it } from "vitest";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent, raisePageEvent } from "../../../shell/page/page-events";

describe("page events", () => {
  it("hands a listener the raised detail, undefined for a bare event of the name, and nothing once stopped", () => {
    const target = new EventTarget();
    const heard: unknown[] = [];
    const stop = listenPageEvent(LANGUAGE_CHANGED_EVENT, (detail) => heard.push(detail), target);
    raisePageEvent(LANGUAGE_CHANGED_EVENT, { language: "pt" }, target);
    target.dispatchEvent(new Event(LANGUAGE_CHANGED_EVENT));
    stop();
    raisePageEvent(LANGUAGE_CHANGED_EVENT, { language: "es" }, target);
    expect(heard).toEqual([{ language: "pt" }, undefined]);
  });
});
