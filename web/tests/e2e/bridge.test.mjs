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

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Runs in the page before its scripts: the shell's half of the bridge.
function nativeHalf(token) {
  const log = [];
  window.__bridgeLog = log;
  const headers = { "content-type": "application/json", "x-vok-token": token };
  async function forward(channel) {
    const response = await fetch("/events", { headers: { "x-vok-token": token } });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let ready;
    const subscribed = new Promise((resolve) => (ready = resolve));
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        let at;
        while ((at = buffer.indexOf("\n\n")) >= 0) {
          const frame = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          if (frame.startsWith(": ready")) ready();
          if (frame.startsWith("data: ")) {
            // What call_async_javascript_function runs, with the event's JSON text.
            const delivered = window.__vokChannel(channel, frame.slice(6));
            if (delivered !== true) return;
          }
        }
      }
    })();
    return subscribed;
  }
  window.webkit = {
    messageHandlers: {
      vok: {
        async postMessage(text) {
          if (typeof text !== "string") throw new Error("the bridge takes JSON text");
          const { cmd, args } = JSON.parse(text);
          log.push(cmd);
          if (cmd === "vok_call") {
            const response = await fetch("/rpc", { method: "POST", headers, body: JSON.stringify({ method: args.method, params: args.params }) });
            const answer = await response.json();
            if (!answer.ok) throw new Error(answer.error);
            return JSON.stringify(answer.result ?? null);
          }
          if (cmd === "vok_subscribe") {
            if (!Number.isInteger(args.channel)) throw new Error("vok_subscribe needs a channel");
            await forward(args.channel);
            return "null";
          }
          if (cmd === "vok_open_link") {
            window.__opened = args.url;
            return "null";
          }
          throw new Error(`unknown command ${cmd}`);
        },
      },
    },
  };
}

test("over the desktop bridge the page chats, answers an approval and sees failures as text", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".greeting").waitFor();
    const log = await page.evaluate(() => window.__bridgeLog);
    assert.deepEqual(log.slice(0, 2), ["vok_subscribe", "vok_call"], "subscribe first, then hello");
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
