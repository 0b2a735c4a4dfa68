// The model menu and the settings view: the catalog loads beside the chat, its rows show
// what is ready and what to fix, a key is kept only when its vendor accepts it and is never
// shown, and a model chosen in the menu becomes the chat's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { GOOD_KEY } from "./fake-runtime.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("the catalog loads beside the chat and the settings show its rows", async () => {
  // The fake's probes take long enough that the chat is used before they answer.
  const server = await startServer({ script: script("plain"), catalogDelay: 1500 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    if (usesFake) await page.locator("#model-menu .model-checking").waitFor();
    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    if (usesFake) assert.equal(await page.locator("#model-menu .model-checking").count(), 1, "the chat answered while the probes ran");

    await page.locator("#show-settings").click();
    const ollama = page.locator('#backends .backend[data-provider="ollama"]');
    await ollama.waitFor();
    assert.match(await ollama.innerText(), /Not set up/);
    assert.match(await ollama.locator(".backend-detail").innerText(), /not running/);
    assert.equal(await ollama.locator(".backend-fix").innerText(), "ollama serve");
    const claude = page.locator('#backends .backend[data-provider="claude"] .backend-fix');
    assert.equal(await claude.innerText(), "npm install -g @anthropic-ai/claude-code");
    await page.locator("#saved-keys li").first().waitFor();
    assert.equal(await page.locator("#saved-keys").innerText(), "No saved keys.");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a key is kept only when the vendor accepts it, and its models can be chosen", { skip: !usesFake }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#show-settings").click();
    await page.locator("#saved-keys li").first().waitFor();
    await page.locator("#key-provider").selectOption("openai");

    // Refused: nothing kept, the refusal shown, the key never written into the page.
    await page.locator("#key-value").fill("sk-wrong-key-42");
    await page.locator("#key-add").click();
    await page.locator(".key-error:not(:empty)").waitFor();
    assert.equal(await page.locator(".key-error").innerText(), "That key was not accepted.");
    assert.equal(await page.locator("#saved-keys").innerText(), "No saved keys.");

    await page.locator("#key-value").fill(` ${GOOD_KEY} `);
    await page.locator("#key-add").click();
    await page.locator('#saved-keys li[data-provider="openai"]').waitFor();
    assert.equal(await page.locator("#key-value").inputValue(), "");
    assert.equal(await page.locator(".key-error").innerText(), "");
    const html = await page.content();
    assert.ok(!html.includes(GOOD_KEY) && !html.includes("sk-wrong-key-42"), "no key is in the page");
    await page.locator('#backends .backend.ready[data-provider="openai"]').waitFor();

    // The vendor's model is in the menu, with its efforts; choosing it switches the chat.
    await page.locator("#model-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec="openai:gpt-5"]');
    await entry.waitFor();
    assert.equal(await entry.locator(".model-efforts").innerText(), "low, medium, high");
    assert.equal(await page.locator('#model-menu .model-entry[data-spec^="anthropic:"]').count(), 0, "a back end without a key is not offered");
    // Escape and a press elsewhere close the menu.
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#model-menu").isHidden());
    await page.locator("#model-button").click();
    await page.locator("#message").click();
    assert.ok(await page.locator("#model-menu").isHidden());
    await page.locator("#model-button").click();
    await entry.click();
    await page.waitForFunction(() => document.getElementById("model-button")?.textContent === "openai:gpt-5");
    assert.ok(await page.locator("#model-menu").isHidden());
    assert.deepEqual(
      server.host.calls.filter((c) => c.method === "model").map((c) => c.params),
      [{ spec: "openai:gpt-5" }]
    );

    // Forgotten: the row goes and the vendor is not offered any more.
    await page.locator('#saved-keys li[data-provider="openai"] .key-forget').click();
    await page.locator('#saved-keys li[data-provider="openai"]').waitFor({ state: "detached" });
    await page.locator('#backends .backend.not-ready[data-provider="openai"]').waitFor();
    assert.ok(!server.host.calls.some((c) => c.method === "api_keys" && JSON.stringify(c).includes(GOOD_KEY)));
  } finally {
    await page.close();
    await server.close();
  }
});
