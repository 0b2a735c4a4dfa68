// The model's text is untrusted: markup in an answer runs nothing and loads nothing. The page
// also runs under the runtime's security policy (no inline script, no eval, connections to
// its own origin only), sends its token as a header, and signs in with a link code when it
// has no token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, shownText } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("an answer holding <script> and <img onerror> runs nothing and fetches nothing", async () => {
  const server = await startServer({ script: script("markup") });
  const page = await browser.newPage();
  const outside = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(server.base)) outside.push(r.url());
  });
  const violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  try {
    await page.goto(server.url);
    await page.locator("#message").fill(scenarios.markup.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .answer").waitFor();
    // Give a handler that was planted every chance to run.
    await page.waitForTimeout(300);
    const answer = page.locator(".turn .answer").last();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const tag of ["script", "img", "iframe", "svg", "object", "embed", "style"]) {
      assert.equal(await answer.locator(tag).count(), 0, `no <${tag}> in the answer`);
    }
    // The markup is shown as text.
    assert.match(await shownText(answer), /<script>window.__pwned = 1<\/script>/);
    // No element in the answer carries an event handler or a script address.
    const bad = await answer.evaluate((el) =>
      [...el.querySelectorAll("*")].flatMap((n) =>
        [...n.attributes]
          .filter((a) => a.name.startsWith("on") || /^\s*javascript:/i.test(a.value))
          .map((a) => `${n.tagName}.${a.name}`)
      )
    );
    assert.deepEqual(bad, []);
    // The picture became a link; clicking nothing fetched it.
    assert.ok(await answer.locator('a[href^="https://example.invalid/"]').count(), "the picture is a link");
    assert.equal(await answer.locator('a[href^="javascript:"]').count(), 0);
    assert.deepEqual(outside, []);
    assert.deepEqual(violations, [], "the page itself never needs what the policy forbids");
  } finally {
    await page.close();
    await server.close();
  }
});

test("the page sends its token as a header and keeps it out of the address bar", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const rpc = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path === "/rpc" || path === "/events") rpc.push({ path, token: r.headers()["x-vok-token"], url: r.url() });
  });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.equal(new URL(page.url()).search, "");
    assert.ok(rpc.some((r) => r.path === "/events"), "the page opened the event stream");
    assert.ok(rpc.some((r) => r.path === "/rpc"), "the page called a method");
    for (const r of rpc) {
      assert.equal(r.token, server.token, `${r.path} carries the token`);
      assert.ok(!r.url.includes("token="), `${r.path} keeps the token out of its address`);
    }
    // Subscribe first, then hello.
    const calls = server.host?.calls.map((c) => c.method) ?? [];
    if (usesFake) assert.equal(calls[0], "hello");
    const order = rpc.map((r) => r.path);
    assert.ok(order.indexOf("/events") < order.indexOf("/rpc"), "the event stream opens before the first call");
  } finally {
    await page.close();
    await server.close();
  }
});

test("without a token the page signs in with a link code", { skip: !usesFake }, async () => {
  const server = await startServer({ linkCode: "LINK-4242" });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    const input = page.locator("#link-code");
    await input.waitFor();
    await input.fill("WRONG");
    await page.keyboard.press("Enter");
    await page.locator(".signin-status", { hasText: "no longer valid" }).waitFor();
    await input.fill("LINK-4242");
    await page.keyboard.press("Enter");
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#link-code").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a lost event stream is opened again and the state read anew", { skip: !usesFake }, async () => {
  const server = await startServer({ script: script("plain") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const hellos = () => server.host.calls.filter((c) => c.method === "hello").length;
    const before = hellos();
    server.dropStreams();
    await page.waitForFunction(() => true);
    const deadline = Date.now() + 10000;
    while (hellos() === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(hellos() > before, "the page read hello again after the stream came back");
    await page.locator("#connection").waitFor({ state: "hidden" });
    // And it still works.
    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});
