// Opens an exported page or SVG file in Debian's Chromium (headless, playwright-core from web/) and
// writes a screenshot of its viewport:
//   node chromium_shot.mjs <web folder> <page.html> <out.png> <w> <h> <scale>
import { createRequire } from "node:module";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [web, page, out, w, h, scale] = process.argv.slice(2);
const { chromium } = createRequire(join(web, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "vok-export-profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.VOK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: Number(w), height: Number(h) },
  deviceScaleFactor: Number(scale),
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--allow-file-access-from-files"],
});
const tab = await context.newPage();
await tab.goto(pathToFileURL(page).href);
await tab.evaluate(async () => { await document.fonts.ready; });
await tab.screenshot({ path: out });
await context.close();
