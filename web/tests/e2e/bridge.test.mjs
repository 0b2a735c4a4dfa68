// The page over the desktop bridge. A stand-in for the window shell's native half, written
// exactly to the contract of web/README.md (handler "vok" with replies, JSON text in and
// out, failures as rejections with the text, the feed delivered through
// window.__vokChannel(channel, message)), is installed before the page loads and forwards to
// the runtime; the page must then chat as it does in a browser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { join } from "node:path";
import { launch, artifacts, chooseMode, shownText } from "./browser.mjs";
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
    const runtime = log.filter((c) => !c.startsWith("vok_page_update_") && !c.startsWith("vok_update_"));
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

test("the window's update notice tells the page's update before the program's, with the button its state allows", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.__updates.channels.native !== undefined && window.__updates.channels.page !== undefined);
    const notice = page.locator(".page-update");
    const give = (kind, status) => page.evaluate(([k, s]) => window.__updateStatus(k, s), [kind, status]);
    const pressed = async (label) => {
      const before = await page.evaluate(() => window.__updates.calls.length);
      await notice.getByRole("button", { name: label }).click();
      await page.waitForFunction((n) => window.__updates.calls.length > n, before);
      return page.evaluate((n) => window.__updates.calls.slice(n), before);
    };

    // The program's own update as it downloads: words, no button.
    await give("native", { state: "downloading", current: "0.21.0", version: "0.22.0", downloaded: 10, total: 100 });
    await notice.filter({ hasText: "Updating to VOK 0.22.0" }).waitFor();
    assert.match(await shownText(notice), /Downloading in the background\./);
    assert.equal(await notice.locator("button").count(), 0);

    // Ready: one notice, whose Restart now restarts into the new build.
    await give("native", { state: "ready", current: "0.21.0", version: "0.22.0" });
    await notice.filter({ hasText: "VOK 0.22.0 is ready" }).waitFor();
    assert.equal(await notice.count(), 1);
    assert.deepEqual(await pressed("Restart now"), ["vok_update_restart"]);

    // The page's own staged release comes first: Update now applies it.
    await give("page", { state: "ready", current: "r1", version: "r2" });
    await notice.filter({ hasText: "Update ready" }).waitFor();
    assert.equal(await notice.count(), 1);
    assert.match(await shownText(notice), /Apply it without closing VOK\./);
    // In a 400-pixel window it stays inside the window, and its button takes Enter.
    await page.setViewportSize({ width: 400, height: 700 });
    const box = await notice.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 400, JSON.stringify(box));
    await notice.getByRole("button", { name: "Update now" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__updates.calls.includes("vok_page_update_apply"));
    assert.deepEqual(await pressed("Update now"), ["vok_page_update_apply"]);

    // A page release that was not applied: Try again checks the page's releases.
    await give("page", { state: "failed", current: "r1", kind: "network", message: "offline" });
    await notice.filter({ hasText: "The update was not applied" }).waitFor();
    assert.match(await shownText(notice), /VOK kept the version that was already working\./);
    assert.deepEqual(await pressed("Try again"), ["vok_page_update_check"]);

    // With the page's quiet again, the program's failure shows; Try again checks for a build.
    await give("native", { state: "failed", current: "0.21.0", kind: "network", message: "offline" });
    await give("page", { state: "current", current: "r1" });
    await notice.filter({ hasText: "VOK could not update" }).waitFor();
    assert.deepEqual(await pressed("Try again"), ["vok_update_check"]);

    // While it checks there is nothing to tell.
    await give("native", { state: "checking", current: "0.21.0" });
    await notice.waitFor({ state: "detached" });
  } finally {
    await page.close();
    await server.close();
  }
});

// The controls of the page that the notice lies over (its own aside): every shown button, field
// and select whose box meets it.
async function coveredControls(page, notice) {
  return notice.evaluate((own) => {
    const a = own.getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll("button, select, textarea, input, [role=button], a[href]")) {
      if (own.contains(el)) continue;
      const b = el.getBoundingClientRect();
      if (b.width === 0 || b.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
      if (b.left < a.right && a.left < b.right && b.top < a.bottom && a.top < b.bottom) out.push(el.id || el.className || el.tagName);
    }
    return out;
  });
}

// A failed update of the program says what to do on this computer (no folder of another
// system), lies over none of the page's controls in a 400-pixel window, and can be closed: it
// stays closed while the same failure stands, and a later failure shows again.
test("the window's update failure is worded for this computer, covers no control and can be closed", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 700 });
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.__updates.channels.native !== undefined && window.__updates.channels.page !== undefined);
    const notice = page.locator(".page-update");
    const give = (kind, status) => page.evaluate(([k, s]) => window.__updateStatus(k, s), [kind, status]);
    const cases = [
      ["check", "Check that this computer is online, then try again."],
      ["install", "VOK cannot replace its program in the folder it runs from. Move it to a folder you can write to, reopen it, then try again."],
    ];
    for (const [kind, words] of cases) {
      await give("native", { state: "checking", current: "0.21.0" });
      await notice.waitFor({ state: "detached" });
      await give("native", { state: "failed", current: "0.21.0", kind });
      await notice.filter({ hasText: "VOK could not update" }).waitFor();
      const shown = await shownText(notice);
      assert.ok(shown.includes(words), shown);
      assert.ok(!shown.includes("Applications"), shown);
      assert.deepEqual(await coveredControls(page, notice), []);
      await page.screenshot({ path: join(artifacts, `update-failure-${kind}-400.png`) });
      const box = await notice.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 400, JSON.stringify(box));
      // The message box and its mode and model controls stay where a person reaches them.
      await page.locator("#message").fill("still here");
      await page.locator("#mode").selectOption("manual");
      await page.locator("#message").fill("");

      await notice.getByRole("button", { name: "Close" }).click();
      await notice.waitFor({ state: "detached" });
      // The same failure told again stays closed.
      await give("native", { state: "failed", current: "0.21.0", kind });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await notice.count(), 0);
    }
    // The page's own update that was not applied can be closed too.
    await give("page", { state: "failed", current: "r1", kind: "network" });
    await notice.filter({ hasText: "The update was not applied" }).waitFor();
    assert.deepEqual(await coveredControls(page, notice), []);
    await notice.getByRole("button", { name: "Close" }).click();
    await notice.waitFor({ state: "detached" });
  } finally {
    await page.close();
    await server.close();
  }
});

// /exit asks the window to quit; a window that cannot says how to leave instead.
test("over the desktop bridge /exit that the window cannot carry out says to close the window", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill("/exit");
    await page.keyboard.press("Enter");
    await page.locator(".toast", { hasText: "Close the window to leave. The session is saved." }).waitFor();
    assert.ok(server.host.calls.some((c) => c.method === "quit"), "the window was asked to quit");
    assert.equal(await page.locator(".overlay.left").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});
