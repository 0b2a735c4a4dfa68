// The page over the desktop bridge. A stand-in for the window shell's native half, written
// exactly to the contract of web/README.md (handler "vok" with replies, JSON text in and
// out, failures as rejections with the text, the feed delivered through
// window.__vokChannel(channel, message)), is installed before the page loads and forwards to
// the runtime; the page must then chat as it does in a browser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, chooseMode, shownText } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";
import { nativeHalf } from "./bridge-half.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("over the desktop bridge the page chats, answers an approval and sees failures as text", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    const log = await page.evaluate(() => window.__bridgeLog);
    // The page's own update is confirmed at its first frame, beside the runtime's calls.
    const runtime = log.filter((c) => !c.startsWith("vok_page_update_"));
    assert.deepEqual(runtime.slice(0, 2), ["vok_subscribe", "vok_call"], "subscribe first, then hello");
    assert.ok(log.includes("vok_page_update_ready"), "the page confirms the release it runs");
    assert.equal(log.filter((c) => c === "vok_subscribe").length, 1);
    assert.equal(server.host.calls[0].method, "hello");

    await chooseMode(page, "manual");
    await page.locator("#message").fill(scenarios.approval.message);
    await page.keyboard.press("Enter");
    await page.locator(".approval button.choice").first().click();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.equal(await shownText(page.locator(".turn .answer").last()), scenarios.approval.answerAllowed);

    // A refused call shows the runtime's text.
    await page.evaluate(() => window.vok.call("send", { text: "hi", execution_mode: "plan", execution_mode_revision: 1 }).catch((e) => (window.__error = e.message)));
    assert.equal(await page.evaluate(() => window.__error), "the execution mode changed; review it and send again");

    // Links in answers leave through the shell.
    await page.locator("#message").fill(scenarios.markup.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .answer a[href]").last().waitFor();
    await page.locator(".turn .answer a[href]").last().click();
    assert.match(await page.evaluate(() => window.__opened), /^https:\/\/example\.invalid\//);
  } finally {
    await page.close();
    await server.close();
  }
});
