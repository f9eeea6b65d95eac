// Tells the host when the page first painted, so launch can be measured to
// what the user sees rather than to the window's mapping.
import { info } from "../host-bindings/log";

export function reportFirstPaint(): void {
  requestAnimationFrame(() =>
    setTimeout(() => {
      info(`[STARTUP] first painted frame after ${Math.round(performance.now())} ms`).catch(() => undefined);
    }, 0),
  );
}
