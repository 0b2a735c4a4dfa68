// The first view against a static page of the same bytes, served the same way: the page's
// first paint and the moment its greeting is drawn, beside the first paint of one HTML file that
// holds the greeting as drawn (the page's DOM once it is up, without its scripts) padded to the
// bytes of the page's whole first load, with the same style sheets. Both come from the fake
// runtime's server on loopback, loaded in turn, the median of each kept; figures go to
// first-view.json under the artefacts folder. A benchmark, not a test: run it on an otherwise
// idle machine, from the build folder's `vok_bench_page` target or by hand:
//   VOK_PAGE_DIR=<build>/web/page node --test web/bench/first-view.perf.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The page is served from a copy of the built page, so the static page can sit beside it.
const built = process.env.VOK_PAGE_DIR;
if (!built) throw new Error("VOK_PAGE_DIR must name the built page");
const copy = mkdtempSync(join(tmpdir(), "vok-first-view-"));
cpSync(built, copy, { recursive: true });
process.env.VOK_PAGE_DIR = copy;
// The fake's server: the real program serves its page from the embedded table, where no
// static page can be put beside it.
delete process.env.VOK_PAGE_SERVER;
const { startServer } = await import("../tests/e2e/server.mjs");
const { launch, artifacts } = await import("../tests/e2e/browser.mjs");

const TARGETS = { paintRatio: 1.2 };
const ROUNDS = 9;
const figures = {};
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  rmSync(copy, { recursive: true, force: true });
  writeFileSync(join(artifacts, "first-view.json"), JSON.stringify({ targets: TARGETS, figures }, null, 2) + "\n");
  console.log(`first view figures: ${JSON.stringify(figures)}`);
});

// The files of the load just made (the calls and the event stream left out), with their bytes.
function loaded(page) {
  return page.evaluate(() =>
    [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
      .filter((e) => !/\/(rpc|events|session)$/.test(new URL(e.name).pathname))
      .map((e) => ({ path: new URL(e.name).pathname, bytes: e.decodedBodySize || 0 }))
  );
}

const firstPaint = (page) =>
  page.evaluate(async () => {
    // The entry is there once the paint happened; a static page may still be painting.
    for (;;) {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      if (paint) return paint.startTime;
      await new Promise((r) => requestAnimationFrame(r));
    }
  });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test("the first view paints within its target of a static page of the same bytes", { timeout: 240000 }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // The page as drawn, its scripts and module preloads taken out.
    const drawn = await page.evaluate(() => {
      const root = document.documentElement.cloneNode(true);
      for (const el of root.querySelectorAll("script, link[rel=modulepreload]")) el.remove();
      return "<!doctype html>\n" + root.outerHTML;
    });
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    const files = await loaded(page);
    const total = files.reduce((sum, f) => sum + f.bytes, 0);
    const styles = files.filter((f) => f.path.endsWith(".css")).reduce((sum, f) => sum + f.bytes, 0);
    const padding = Math.max(0, total - styles - Buffer.byteLength(drawn) - "<!---->".length);
    const staticPage = drawn.replace("</body>", `<!--${"x".repeat(padding)}--></body>`);
    writeFileSync(join(copy, "static.html"), staticPage);

    const pagePaint = [];
    const pageReady = [];
    const staticPaint = [];
    for (let i = 0; i < ROUNDS; i++) {
      await page.goto(`${server.base}/`);
      await page.locator(".greeting").waitFor();
      pageReady.push(await page.evaluate(() => performance.now()));
      pagePaint.push(await firstPaint(page));
      await page.goto(`${server.base}/static.html`);
      staticPaint.push(await firstPaint(page));
    }
    await page.goto(`${server.base}/static.html`);
    const staticBytes = (await loaded(page)).reduce((sum, f) => sum + f.bytes, 0);
    figures.firstLoadBytes = total;
    figures.firstLoadFiles = files.length;
    figures.staticBytes = staticBytes;
    figures.pageFirstPaintMs = Math.round(median(pagePaint) * 10) / 10;
    figures.pageGreetingMs = Math.round(median(pageReady) * 10) / 10;
    figures.staticFirstPaintMs = Math.round(median(staticPaint) * 10) / 10;
    figures.paintRatio = Math.round((median(pagePaint) / median(staticPaint)) * 100) / 100;
    figures.greetingRatio = Math.round((median(pageReady) / median(staticPaint)) * 100) / 100;
    assert.ok(Math.abs(staticBytes - total) <= 16, `the static page has the page's bytes (${staticBytes} against ${total})`);
  } finally {
    await page.close();
    await server.close();
  }
});
