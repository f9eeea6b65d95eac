// Entry script of the page.
import { startDesktop, type DesktopBootstrapModules } from "./app/bootstrap";
import { reportFirstPaint } from "./shell/page/first-paint";
import { loadCommandBridge } from "./shell/desktop/load-command-bridge";

const modules: DesktopBootstrapModules = {
  loadBridge: loadCommandBridge,
  loadHostAdapter: () => import("./app/desktop-host-factory"),
  loadClient: () => import("./app/client"),
  loadClipboardEvents: () => import("./clipboard/clipboard-events"),
};

const run = () => {
  reportFirstPaint();
  startDesktop(modules).catch((error: unknown) => console.error("Quillory desktop failed to start.", error));
};

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run, { once: true });
else run();
