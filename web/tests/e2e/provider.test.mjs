// A model provider that does not answer: the failed turn says first what to check, folds the
// transport's words, and offers Retry; the settings show that provider as not ready with the
// turn's failure; once the provider answers, Retry sends the message again. With the real
// program the provider is OpenAI with a key, on an address where nothing listens until the
// test starts a server there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startServer, usesFake } from "./server.mjs";
import { launch, shownText, openView } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A free port on loopback, with nothing listening on it. It is taken below the range the
// system hands out for port 0 (32768 and up on Linux), where the servers of the tests running
// beside this one listen: a port handed out and given back could be handed out again to one of
// them before the program dials it, which would then answer in place of nothing.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const probe = createServer();
    const free = await new Promise((resolve) => {
      probe.once("error", () => resolve(false));
      probe.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (!free) continue;
    await new Promise((resolve) => probe.close(resolve));
    return port;
  }
}

// An OpenAI-compatible server on `port` that lists one model and streams `answer`.
async function serveModel(port, answer) {
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.url.endsWith("/models")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ data: [{ id: "gpt-4o-mini" }] }));
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: answer } }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

test("a provider that does not answer says what to check, offers Retry, and the settings show it", async () => {
  const sc = scenarios.down;
  const port = await freePort();
  const server = await startServer({
    modelDown: true,
    env: { VOK_PROVIDER: "openai", VOK_MODEL: "gpt-4o-mini", OPENAI_API_KEY: "sk-down-test", OPENAI_BASE_URL: `http://127.0.0.1:${port}/v1` },
  });
  const page = await browser.newPage();
  let model = null;
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill(sc.message);
    await page.keyboard.press("Enter");
    const failed = page.locator(".turn .turn-error");
    await failed.waitFor({ timeout: 60000 });
    // What to check comes first; the transport's words are folded under it.
    assert.equal(await failed.locator(".turn-error-lead").innerText(), sc.lead);
    // It names what the person chose (Settings), not the variables a start may have set.
    assert.doesNotMatch(sc.lead, /_BASE_URL|_HOST|_API_KEY/);
    const details = failed.locator(".turn-error-details");
    assert.equal(await details.getAttribute("open"), null);
    assert.match(await details.locator("p").textContent(), new RegExp(sc.details));
    const retry = failed.locator(".turn-retry");
    assert.ok(await retry.isVisible());

    // The settings show the turn's failure beside the provider, ready by its key: its entry
    // asks the vendor nothing.
    await openView(page, "settings");
    const openai = page.locator('#backends .backend[data-provider="openai"]');
    await openai.locator(".backend-failure").waitFor();
    assert.equal(await openai.locator(".backend-state").innerText(), "Ready");
    assert.match(await openai.locator(".backend-detail").innerText(), /^key (set|saved)$/);
    assert.match(await openai.locator(".backend-failure").innerText(), /^Last failure \(just now\): Could not reach the model's server\. Check that it is running/);

    // The provider answers again: Retry sends the same message as a new turn.
    if (usesFake) server.host.modelUp();
    else model = await serveModel(port, sc.answer);
    await retry.click();
    await page.locator(".turn:not(.running) .answer").filter({ hasText: sc.answer }).waitFor({ timeout: 60000 });
    const turns = page.locator(".turns > .turn");
    assert.equal(await turns.count(), 2);
    assert.equal(await shownText(turns.nth(1).locator(".msg.user .bubble")), sc.message);
    // Only the newest turn offers Retry, and it did not fail.
    assert.equal(await page.locator(".turn-retry:visible").count(), 0);
  } finally {
    await page.close();
    await server.close();
    await model?.close();
  }
});
