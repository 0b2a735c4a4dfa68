// Debian's Chromium, headless, with a fresh profile per launch, driven by playwright-core.
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The headless shell (Debian's chromium-headless-shell) where it is installed: the same engine
// and page without the browser's own window, its compositor and its profile's services, so a
// browser test file takes about a quarter less CPU than in the full browser's headless mode.
// Else the full browser; VOK_CHROMIUM names another.
const SHELL = "/usr/lib/chromium/chromium-headless-shell";

// playwright-core is CommonJS: required, not imported. An import of it has Node's ES module
// loader scan its 7 MB of bundles for their export names, a third of a CPU second per file.
const playwright = createRequire(import.meta.url)("playwright-core");
const { chromium } = playwright;
export const { devices } = playwright;
export const CHROMIUM = process.env.VOK_CHROMIUM ?? (existsSync(SHELL) ? SHELL : "/usr/bin/chromium");

// Chromium's switches for every test browser. One renderer process for all pages
// (--renderer-process-limit=1): each case opens a fresh page on a fresh runtime, and a page
// of its own process paid a renderer's start each time. The network service in the browser's
// process (NetworkServiceInProcess2): a page's requests cross one process less. Playwright
// gives --enable-features itself; the last one given counts, so its features are named here
// again.
const SWITCHES = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--renderer-process-limit=1",
  "--enable-features=CDPScreenshotNewSurface,SkipListAccountsWithoutGaiaCookies,NetworkServiceInProcess2",
];

export const artifacts = process.env.VOK_PAGE_ARTIFACTS ?? join(tmpdir(), "vok-page-artifacts");
mkdirSync(artifacts, { recursive: true });

// `options` are playwright's context options over the defaults (a phone's, for instance:
// playwright's `devices`).
// `args` adds command-line switches of Chromium's (a fake microphone, for instance).
// The browser starts with the first page (or `context()`): a file whose cases are all
// skipped against this runtime starts none.
export async function launch({ args = [], ...options } = {}) {
  const errors = [];
  let started = null;
  const start = async () => {
    const profile = mkdtempSync(join(tmpdir(), "vok-page-profile-"));
    try {
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        viewport: { width: 1280, height: 800 },
        ...options,
        args: [...args, ...SWITCHES],
      });
      context.on("weberror", (e) => errors.push(String(e.error())));
      return { profile, context };
    } catch (e) {
      rmSync(profile, { recursive: true, force: true });
      throw e;
    }
  };
  const browser = {
    errors,
    async context() {
      started ??= start();
      return (await started).context;
    },
    async newPage() {
      const page = await (await browser.context()).newPage();
      page.on("console", (m) => {
        if (m.type() === "error") errors.push(m.text());
      });
      page.on("pageerror", (e) => errors.push(String(e)));
      return page;
    },
    async close() {
      const running = await started?.catch(() => null);
      if (!running) return;
      await running.context.close();
      rmSync(running.profile, { recursive: true, force: true });
    },
  };
  return browser;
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

// What a person reads on the page that is an id or a raw tool call rather than words: a
// task's "t-…", a schedule's "s-…", a proposal's "p-…", a work item's "w-…", a board's "b-…"
// followed by hexadecimal digits; a UUID; a 64-digit digest; a bare run of hexadecimal digits
// that reads as an id's start ("7dac28", "cb5b1d"); a call written as code
// (`design.propose(document_id=…)`, `blender.prepare()`, `files.write@writer`); a tool's raw
// answer (`designs=[{…`, `nodes=3 items`, a JSON member `"document_id":`); a model named by its
// spec (`claude:sonnet`, `openai~work:gpt-5`). A Copy control (its short label copies the
// whole id) and a closed or opened details view may show them: they are where the raw text is
// kept; a turn's steps (its "activity-box", opened) are words, and are checked. Each text
// found comes with the class of the element that shows it.
export function rawShown(page) {
  return page.evaluate(() => {
    const patterns = [
      /\b[tswpbB]-[0-9A-Fa-f]{6,}\b/,
      /\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b/,
      /\b[0-9A-Fa-f]{64}\b/,
      /(?<![#\w-])(?=[0-9a-f]*[0-9])(?=[0-9a-f]*[a-f])[0-9a-f]{6,12}(?![\w-])/,
      /\b[A-Za-z_][\w.]*\([^()]*=/,
      /\b[a-z_]+\.[a-z_]+\(\)/,
      /\b[a-z_]+\.[a-z_]+@[\w-]+/,
      /\b[a-z][a-z0-9_]*=(?:\[|\{)/,
      /\b[a-z][a-z0-9_]*=\d+ items\b/,
      /"[a-z_][a-z0-9_]*":/,
      /(?<![\w/.@~-])(?:claude|codex|openai|anthropic|ollama|mock|vok|opencode-go)(?:~[\w-]+)?:[a-z0-9][\w.-]*/,
    ];
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? "";
      if (!patterns.some((p) => p.test(text))) continue;
      const el = node.parentElement;
      if (!el || !el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      if (el.closest(".copy-button, [data-copy]")) continue;
      const details = el.closest("details:not(.activity-box)");
      if (details && !el.closest("summary")) continue;
      // The trace's line of an asked approval is the request's call preview, written whole; so
      // is a card's line for an action the labels give no words of their own.
      if (text.startsWith("asked: ")) continue;
      if (el.closest(".approval-line")) continue;
      found.push(`${el.className || el.tagName}: ${text.trim().slice(0, 120)}`);
    }
    return found;
  });
}

// Fails, naming `where` and the texts found, when the page shows an id or a raw call
// (`rawShown`) outside a Copy control or a details view. It waits two frames first: what was
// just drawn is laid out.
export async function checkShown(page, where) {
  if (page.isClosed()) return;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const found = await rawShown(page);
  if (found.length > 0) throw new Error(`${where} shows ids or raw calls:\n  ${found.join("\n  ")}`);
}

// The view each page shows last opened through `openView`, for the check when it is left.
const viewShown = new WeakMap();

// Opens the side pane's view `name` as a person does: its button in the top bar where it is in
// reach, else the item of the Views menu. With `keyboard`, by focus and Enter. The page is
// checked for ids and raw calls (`checkShown`) as the test leaves what it showed, and again
// once the view opened.
export async function openView(page, name, { keyboard = false } = {}) {
  await checkShown(page, viewShown.get(page) ?? "the chat");
  const press = async (locator) => {
    if (!keyboard) return locator.click();
    await locator.focus();
    await page.keyboard.press("Enter");
  };
  const button = page.locator(`#show-${name}`);
  if ((await button.count()) > 0 && (await button.isVisible())) await press(button);
  else {
    if ((await page.locator("#views").getAttribute("aria-expanded")) !== "true") await press(page.locator("#views"));
    await press(page.locator(`#menu-${name}`));
  }
  viewShown.set(page, `the ${name} view`);
  await checkShown(page, `the ${name} view`);
}
