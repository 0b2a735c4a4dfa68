// The built page's modules, imported from the build folder the way the browser loads them.
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = process.env.VOK_PAGE_DIR;
if (!dir) throw new Error("VOK_PAGE_DIR must name the built page (CTest sets it)");

export function load(module) {
  return import(pathToFileURL(join(dir, module)).href);
}
