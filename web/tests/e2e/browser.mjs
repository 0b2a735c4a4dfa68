// Debian's Chromium, headless, driven by playwright-core. Under CTest every file takes a fresh
// context of the one browser the run's fixture started (browser-server.mjs, named by
// VOK_E2E_BROWSER); run alone (`node --test <file>`), or with switches of its own, a file
// launches its own browser on a fresh profile.
import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.VOK_CHROMIUM ?? "/usr/bin/chromium";

// The switches every browser of the tests starts with, the shared one too.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const artifacts = process.env.VOK_PAGE_ARTIFACTS ?? join(tmpdir(), "vok-page-artifacts");
mkdirSync(artifacts, { recursive: true });

const VIEWPORT = { width: 1280, height: 800 };

// The run's shared browser, connected, or null when there is none to connect to: no
// VOK_E2E_BROWSER, or a browser that ended (its file gone, or naming a server that no
// longer answers). A file then launches its own, as it does alone.
async function connectShared() {
  const file = process.env.VOK_E2E_BROWSER;
  if (!file) return null;
  let endpoint;
  try {
    endpoint = JSON.parse(readFileSync(file, "utf8")).endpoint;
  } catch {
    return null;
  }
  try {
    return await chromium.connect(endpoint, { timeout: 30_000 });
  } catch (e) {
    console.error(`the shared browser of ${file} did not answer (${e.message}); launching one`);
    return null;
  }
}

// `options` are playwright's context options over the defaults (a phone's, for instance:
// playwright's `devices`).
// `args` adds command-line switches of Chromium's (a fake microphone, for instance): a file
// that gives them launches a browser of its own.
export async function launch({ args = [], ...options } = {}) {
  const shared = args.length === 0 ? await connectShared() : null;
  if (shared) {
    const context = await shared.newContext({ viewport: VIEWPORT, ...options });
    const downloads = localDownloads(context);
    return opened(context, async () => {
      await context.close();
      await shared.close(); // a connected browser's close only disconnects
      rmSync(downloads, { recursive: true, force: true });
    });
  }
  const profile = mkdtempSync(join(tmpdir(), "vok-page-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: VIEWPORT,
    ...options,
    args: [...args, ...CHROMIUM_ARGS],
  });
  return opened(context, async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  });
}

// A download of a connected browser is kept where that browser runs, and its `path()`
// refuses: each is saved here instead, once, the first time its path is asked, so a test reads
// its file as it does from a browser it launched. Answers the folder they go to.
function localDownloads(context) {
  const folder = mkdtempSync(join(tmpdir(), "vok-page-downloads-"));
  let count = 0;
  context.on("page", (page) =>
    page.on("download", (download) => {
      let saved = null;
      download.path = () =>
        (saved ??= (async () => {
          const file = join(folder, String(++count));
          await download.saveAs(file);
          return file;
        })());
    })
  );
  return folder;
}

function opened(context, close) {
  const errors = [];
  context.on("weberror", (e) => errors.push(String(e.error())));
  return {
    context,
    errors,
    async newPage() {
      const page = await context.newPage();
      page.on("console", (m) => {
        if (m.type() === "error") errors.push(m.text());
      });
      page.on("pageerror", (e) => errors.push(String(e)));
      return page;
    },
    close,
  };
}

// Chooses the open chat's execution mode in the message box's menu, as a person does, and
// waits until the runtime's summary has it.
export async function chooseMode(page, mode) {
  await page.locator("#mode").selectOption(mode);
  await page.waitForFunction((m) => window.vok?.summary?.execution_mode === m, mode);
}

// The text a person sees in `locator`. Turns are drawn lazily (content-visibility: auto): a
// turn just put on the page has no rendered text, so innerText reads "" until two frames
// have passed (one to find it on screen, one to lay it out).
export async function shownText(locator) {
  await locator.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  );
  return locator.innerText();
}

// Opens the side pane's view `name` as a person does: its button in the top bar where it is in
// reach, else the item of the Views menu. With `keyboard`, by focus and Enter.
export async function openView(page, name, { keyboard = false } = {}) {
  const press = async (locator) => {
    if (!keyboard) return locator.click();
    await locator.focus();
    await page.keyboard.press("Enter");
  };
  const button = page.locator(`#show-${name}`);
  if ((await button.count()) > 0 && (await button.isVisible())) return press(button);
  if ((await page.locator("#views").getAttribute("aria-expanded")) !== "true") await press(page.locator("#views"));
  await press(page.locator(`#menu-${name}`));
}
