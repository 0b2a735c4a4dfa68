// Figures of the page, measured in Chromium on loopback and written to perf.json under the
// artefacts folder: the first paint after load, the page's total size, opening a 500-turn
// conversation and scrolling through it, the composer's model menu opened with the catalog
// cached, printed beside their targets. A benchmark, not a
// test: the suite checks the same roads without timing them (tests/e2e/long-conversation).
// Run it from the build folder's `vok_bench_page` target (the fake runtime, then the real
// program), or by hand:
//   VOK_PAGE_DIR=<build>/web/page [VOK_PAGE_SERVER=<build>/src/vok-desktop] \
//     node --test web/bench/page.perf.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startServer, usesFake } from "../tests/e2e/server.mjs";
import { launch, artifacts } from "../tests/e2e/browser.mjs";
import { pageBesideLongConversation, startWithLongConversation } from "../tests/e2e/feed.mjs";

const TARGETS = { firstPaintMs: 300, totalBytes: 250 * 1024, openMs: 200, modelMenuMs: 100 };
const figures = {};
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  writeFileSync(join(artifacts, "perf.json"), JSON.stringify({ targets: TARGETS, figures }, null, 2) + "\n");
  console.log(`page figures: ${JSON.stringify(figures)}`);
});

test("first paint and the size of the page", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    // A first load warms the browser; the second is measured.
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const samples = [];
    for (let i = 0; i < 3; i++) {
      await page.goto(`${server.base}/`);
      await page.locator(".greeting").waitFor();
      samples.push(
        await page.evaluate(() => {
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          const ready = performance.now();
          const bytes = [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
            .filter((e) => !/\/(rpc|events|session)$/.test(new URL(e.name).pathname))
            .reduce((sum, e) => sum + (e.decodedBodySize || 0), 0);
          return { paint: paint ? paint.startTime : NaN, ready, bytes };
        })
      );
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    figures.firstPaintMs = Math.round(median(samples.map((s) => s.paint)));
    figures.readyMs = Math.round(median(samples.map((s) => s.ready)));
    figures.totalBytes = samples[0].bytes;
  } finally {
    await page.close();
    await server.close();
  }
});

const TURNS = 500;
const longConversation = () =>
  startWithLongConversation(TURNS, (i) => `Answer ${i + 1}: a short note with **some markdown**, a list\n\n- one\n- two\n\nand \`code\`.`);

test("a 500-turn conversation opens quickly and scrolls without long frames", { timeout: 280000 }, async () => {
  const { server, long } = await longConversation();
  const page = await browser.newPage();
  try {
    // Start from another chat, so opening the long one is what is measured.
    await pageBesideLongConversation(page, server, long);
    figures.openMs = Math.round(
      await page.evaluate(async (id) => {
        const start = performance.now();
        document.querySelector(`.session-open[data-id="${id}"]`).click();
        await new Promise((resolve) => {
          const check = () => {
            if (document.querySelector('.turn[data-index="499"] .answer')) resolve();
            else requestAnimationFrame(check);
          };
          check();
        });
        // Until the frame that shows it has been drawn.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return performance.now() - start;
      }, long)
    );

    // Scroll to the very first turn, a little every frame, the way a wheel does, loading
    // the older pages on the way; note every frame's length.
    const scroll = await page.evaluate(async () => {
      const scroller = document.getElementById("scroller");
      const frames = [];
      let last = performance.now();
      const deadline = last + 60000;
      while (!document.querySelector('.turn[data-index="0"]') || scroller.scrollTop > 0) {
        scroller.scrollTop = Math.max(0, scroller.scrollTop - 120);
        await new Promise((r) => requestAnimationFrame(r));
        const t = performance.now();
        frames.push(t - last);
        last = t;
        if (t > deadline) break;
      }
      frames.sort((a, b) => a - b);
      return {
        frames: frames.length,
        turns: document.querySelectorAll(".turn").length,
        p95: frames[Math.floor(frames.length * 0.95)],
        max: frames[frames.length - 1],
        over50: frames.filter((f) => f > 50).length,
      };
    });
    figures.scroll = {
      frames: scroll.frames,
      turns: scroll.turns,
      p95FrameMs: Math.round(scroll.p95),
      maxFrameMs: Math.round(scroll.max),
      framesOver50ms: scroll.over50,
    };
    assert.equal(scroll.turns, TURNS, "every turn was reached");
  } finally {
    await page.close();
    await server.close();
  }
});

test("the model menu opens with the catalog cached", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // The page asks for the catalog once it is up; the first opening waits for that answer.
    await page.locator("#model-button").click();
    await page.waitForFunction(() => !document.querySelector("#model-menu .model-checking"));
    await page.locator("#model-button").click();
    const samples = [];
    for (let i = 0; i < 9; i++) {
      samples.push(
        await page.evaluate(async () => {
          const button = document.getElementById("model-button");
          const start = performance.now();
          button.click();
          // Until the frame that shows it has been drawn.
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const took = performance.now() - start;
          button.click();
          return took;
        })
      );
    }
    samples.sort((a, b) => a - b);
    figures.modelMenuMs = Math.round(samples[Math.floor(samples.length / 2)]);
    figures.modelMenuMaxMs = Math.round(samples[samples.length - 1]);
  } finally {
    await page.close();
    await server.close();
  }
});
