// A conversation longer than one page of the transcript: opening it shows its newest turn,
// and scrolling up loads the older pages until every turn is on the page. The page's own
// size is held to its budget. How long these take is measured by web/bench/page.perf.mjs,
// not here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, openView } from "./browser.mjs";
import { pageBesideLongConversation, startWithLongConversation } from "./feed.mjs";

// The first view's target is 250 KiB (web/bench/page.perf.mjs reports it); this test holds it
// there (the page weighs 255,926 bytes), so that it does not grow unseen. The program's own
// page parts (its logo, extension script and style sheets, served under "ext/" where the
// program that serves the page sets them) are not the page's and are not counted.
const PAGE_BUDGET_BYTES = 250 * 1024;
// The sidebar's designs section is loaded a second after the start, after the first paint
// (app.ts): where the greeting takes longer than that to show, its files are on the list by
// then, but they are not the first view's. Its module is asked for first, then what it imports
// (the modules it shares with Studio), so every file asked for from then on is left out.
const AFTER_FIRST_VIEW = /\/js\/design-gallery\.js$/;
// The fake makes its turns itself, so it is given many; the real program is sent its turns
// one by one, and two pages of the transcript (30 turns each) are enough to cross a page.
const TURNS = usesFake ? 120 : 40;
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("the page's own files stay within their budget", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const bytes = await page.evaluate((later) => {
      const resources = performance.getEntriesByType("resource");
      const cut = resources.find((e) => new RegExp(later).test(new URL(e.name).pathname))?.startTime ?? Infinity;
      // The tags that set the program's parts in the page's head are theirs too (each on a line
      // of its own, indented by four spaces).
      const partTags = [...document.querySelectorAll('link[href^="ext/"], script[src^="ext/"]')]
        .reduce((sum, tag) => sum + tag.outerHTML.length + 5, 0);
      return [performance.getEntriesByType("navigation")[0], ...resources.filter((e) => e.startTime < cut)]
        .filter((e) => !/\/(rpc|events|session)$/.test(new URL(e.name).pathname) && !/\/ext\//.test(new URL(e.name).pathname))
        .reduce((sum, e) => sum + (e.decodedBodySize || 0), 0) - partTags;
    }, AFTER_FIRST_VIEW.source);
    assert.ok(bytes > 0 && bytes <= PAGE_BUDGET_BYTES, `page size ${bytes} bytes`);
  } finally {
    await page.close();
    await server.close();
  }
});

// The first load carries what the first view draws: the side pane's views (but the waiting
// list, whose count the top bar shows), the settings among them, come with their style sheets
// when they first open. The
// modules the first view imports arrive bundled with the page's own (js/app.js), and a view
// loaded on first use arrives as its module with the code it does not share with the page.
test("the side pane's views are loaded when they first open", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // Two modules load after the first paint, whenever the greeting showed: the sidebar's designs
    // section (a second after the start) and the CAD tool's status (1.5 s after the runtime
    // answered). Both are in, with what they import, before the first load is taken.
    const afterPaint = /\/js\/(design-gallery|cad)\.js$/.source;
    await page.waitForFunction(
      (re) => performance.getEntriesByType("resource").filter((e) => new RegExp(re).test(new URL(e.name).pathname)).length === 2,
      afterPaint
    );
    await page.evaluate(
      (re) => Promise.all(performance.getEntriesByType("resource").filter((e) => new RegExp(re).test(new URL(e.name).pathname)).map((e) => import(e.name))),
      afterPaint
    );
    const files = () =>
      page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname.replace(/^.*?\/(js|vendor)\//, "$1/")));
    const later = ["js/settings.js", "js/agents.js", "js/board.js", "js/grants.js", "js/processes.js", "js/setup.js", "js/changes.js", "processes.css", "setup.css", "manage.css"];
    const first = await files();
    assert.ok(first.includes("js/app.js"), first.join(" "));
    for (const file of later) assert.ok(!first.some((f) => f.endsWith(file)), `${file} is not in the first load`);
    // The waiting list is drawn from what the first load brought: opening it asks for no file.
    await openView(page, "waiting");
    await page.locator("#pane .pane-heading", { hasText: "Waiting" }).waitFor();
    assert.deepEqual((await files()).filter((f) => !f.endsWith("/rpc") && !first.includes(f)), [], "the waiting list loads nothing more");
    await openView(page, "agents");
    await page.locator("#pane .pane-heading", { hasText: "Agents" }).waitFor();
    await openView(page, "processes");
    await page.locator("#pane .pane-heading", { hasText: "Processes" }).waitFor();
    await page.locator("#pane .processes").waitFor({ state: "attached" });
    // The style sheet came before the view was drawn: the process list has its look.
    assert.equal(await page.locator("#pane .processes").evaluate((el) => getComputedStyle(el).display), "grid");
    await openView(page, "settings");
    await page.locator("#pane #settings #backends").waitFor({ state: "attached" });
    const after = await files();
    for (const file of ["js/settings.js", "js/agents.js", "js/processes.js", "processes.css"])
      assert.ok(after.some((f) => f.endsWith(file)), `${file} was loaded`);
  } finally {
    await page.close();
    await server.close();
  }
});

const longConversation = () =>
  startWithLongConversation(TURNS, (i) => `Answer ${i + 1}: a short note.`);

test("a long conversation opens at its newest turn and scrolls back to its first", { timeout: 240000 }, async () => {
  const { server, long } = await longConversation();
  const page = await browser.newPage();
  try {
    await (await pageBesideLongConversation(page, server, long)).click();
    await page.locator(`.turn[data-index="${TURNS - 1}"] .answer`).waitFor();

    const turns = await page.evaluate(async () => {
      const scroller = document.getElementById("scroller");
      // Up a little every frame, the way a wheel does, loading the older pages on the way.
      while (!document.querySelector('.turn[data-index="0"]') || scroller.scrollTop > 0) {
        scroller.scrollTop = Math.max(0, scroller.scrollTop - 400);
        await new Promise((r) => requestAnimationFrame(r));
      }
      return [...document.querySelectorAll(".turn")].map((t) => Number(t.dataset.index));
    });
    assert.equal(turns.length, TURNS, "every turn is on the page");
    assert.deepEqual(turns, [...turns].sort((a, b) => a - b), "turns in their order");
  } finally {
    await page.close();
    await server.close();
  }
});

// The view follows the end of a long chat: after it opens, after a view opens in the side pane
// (which narrows the column), after commands, and for each later reply; until the person
// scrolls up, which it then leaves alone.
test("a long chat stays at its end through commands and replies until the person scrolls up", { timeout: 240000 }, async () => {
  const later = ["A later answer, the first.", "A later answer, the second."];
  const { server, long } = await startWithLongConversation(TURNS, (i) => `Answer ${i + 1}: a short note.`, later);
  const page = await browser.newPage();
  try {
    await (await pageBesideLongConversation(page, server, long)).click();
    await page.locator(`.turn[data-index="${TURNS - 1}"] .answer`).waitFor();
    // Below the view's end, in pixels, after two frames (turns take their height as drawn).
    const below = () =>
      page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const s = document.getElementById("scroller");
        return s.scrollHeight - s.scrollTop - s.clientHeight;
      });
    // At the end once what was drawn took its size: a size that changes after the view was put
    // at the end (a note's content, a turn drawn lazily) is followed at the next frame, so the
    // check waits for the view to settle rather than reading it at one moment.
    const atEnd = async (what) => {
      const settled = await page
        .waitForFunction(
          () => {
            const s = document.getElementById("scroller");
            return s.scrollHeight - s.scrollTop - s.clientHeight <= 2;
          },
          null,
          { timeout: 5000, polling: "raf" }
        )
        .then(() => true, () => false);
      assert.ok(settled, `${what} (${await below()} px below the end)`);
    };
    await atEnd("the chat opens at its end");
    for (const line of ["/grants", "/help", "/context"]) {
      await page.locator("#message").fill(line);
      await page.keyboard.press("Enter");
      // The box empties once the command's reply came.
      await page.waitForFunction(() => document.getElementById("message").value === "");
      await atEnd(`at the end after ${line}`);
    }
    const reply = usesFake ? "You said: One more question" : later[0];
    await page.locator("#message").fill("One more question");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .answer", { hasText: reply }).waitFor();
    await atEnd("the reply is in view");

    // Scrolled up, the view stays where the person put it.
    const top = await page.evaluate(() => {
      const s = document.getElementById("scroller");
      s.scrollTop -= 600;
      return s.scrollTop;
    });
    await page.locator("#message").fill("And another");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .answer", { hasText: usesFake ? "You said: And another" : later[1] }).waitFor();
    assert.ok(Math.abs((await page.evaluate(() => document.getElementById("scroller").scrollTop)) - top) <= 2, "the view was left alone");
  } finally {
    await page.close();
    await server.close();
  }
});
