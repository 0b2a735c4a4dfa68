// A conversation longer than one page of the transcript: opening it shows its newest turn,
// and scrolling up loads the older pages until every turn is on the page. The page's own
// size is held to its budget. How long these take is measured by web/bench/page.perf.mjs,
// not here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
import { pageBesideLongConversation, startWithLongConversation } from "./feed.mjs";

const PAGE_BUDGET_BYTES = 250 * 1024;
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
    const bytes = await page.evaluate(() =>
      [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
        .filter((e) => !/\/(rpc|events|session)$/.test(new URL(e.name).pathname))
        .reduce((sum, e) => sum + (e.decodedBodySize || 0), 0)
    );
    assert.ok(bytes > 0 && bytes <= PAGE_BUDGET_BYTES, `page size ${bytes} bytes`);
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
