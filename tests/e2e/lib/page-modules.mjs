// Bundles page modules from web/ into one script that a test injects into the
// running page, so the real engine runs the page's own code under test.
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "web");

/** `source` is module code resolved from web/ (e.g. `import { x } from "./clipboard/x"`). */
export async function bundlePageModules(source) {
  const esbuild = createRequire(join(webDir, "package.json"))("esbuild");
  const result = await esbuild.build({
    stdin: { contents: source, resolveDir: webDir, loader: "ts" },
    bundle: true,
    format: "iife",
    target: "es2022",
    write: false,
    define: {
      __QUILLORY_BUILD_SETTINGS__: "{}",
      "import.meta.env": JSON.stringify({ DEV: false, PROD: true, MODE: "production" }),
    },
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}
