// The model menu and the settings view: the catalog loads beside the chat, its rows show
// what is ready and what to fix, a key is kept only when its vendor accepts it and is never
// shown, and a model chosen in the menu becomes the chat's (with the real program, a named
// endpoint on loopback answers the turn).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, shownText, openView } from "./browser.mjs";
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
  // The fake's probes answer only once the chat has been used.
  const server = await startServer({ script: script("plain"), catalogHeld: true });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    if (usesFake) await page.locator("#model-menu .model-checking").waitFor();
    // The chat's own model is offered, chosen, though no back end lists it.
    const own = page.locator('#model-menu .model-entry.chosen[data-spec="mock:mock-script"]');
    await own.waitFor();
    assert.equal(await page.locator("#model-button").getAttribute("data-spec"), "mock:mock-script");
    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    if (usesFake) {
      assert.equal(await page.locator("#model-menu .model-checking").count(), 1, "the chat answered while the probes ran");
      server.host.releaseCatalog();
    }

    await openView(page, "settings");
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
    await openView(page, "settings");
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
    await page.waitForFunction(() => document.getElementById("model-button")?.dataset.spec === "openai:gpt-5");
    assert.equal(await page.locator("#model-button").innerText(), "OpenAI API \u00b7 GPT-5");
    assert.ok(await page.locator("#model-menu").isHidden());
    assert.deepEqual(
      server.host.calls.filter((c) => c.method === "model").map((c) => c.params),
      [{ spec: "openai:gpt-5" }]
    );
    // An effort is a choice of its own: the model and the effort, sent as "spec@effort".
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-effort[data-spec="openai:gpt-5@high"]').click();
    await page.waitForFunction(() => document.getElementById("model-button")?.dataset.spec === "openai:gpt-5@high");
    assert.equal(await page.locator("#model-button").innerText(), "OpenAI API \u00b7 GPT-5 \u00b7 high");
    assert.ok(await page.locator("#model-menu").isHidden());
    assert.deepEqual(
      server.host.calls.filter((c) => c.method === "model").map((c) => c.params),
      [{ spec: "openai:gpt-5" }, { spec: "openai:gpt-5@high" }]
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

// An OpenAI-compatible endpoint on loopback: its model list, and a streamed answer to every
// chat request (the bodies it was sent are kept). With `key`, the list answers 401 to any
// other bearer key.
async function startEndpoint(answer, key) {
  const bodies = [];
  const server = createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      if (req.url === "/v1/models" && key && req.headers.authorization !== `Bearer ${key}`) {
        res.writeHead(401, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "bad key" } }));
        return;
      }
      if (req.url === "/v1/models") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ data: [{ id: "lab-model" }] }));
        return;
      }
      bodies.push({ path: req.url, authorization: req.headers.authorization, body: JSON.parse(Buffer.concat(parts).toString() || "{}") });
      res.writeHead(200, { "content-type": "text/event-stream" });
      for (const piece of answer.split(/(?<= )/))
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}/v1`, bodies, close: () => new Promise((r) => server.close(r)) };
}

test("a named endpoint chosen in the menu answers the chat through the served program", { skip: usesFake }, async () => {
  const endpoint = await startEndpoint("Hello from the lab endpoint.");
  const server = await startServer({ env: { VOK_ENDPOINTS: `lab=${endpoint.base}`, LAB_API_KEY: "sk-lab-e2e" } });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec="lab:lab-model"]');
    await entry.waitFor();
    await entry.click();
    await page.waitForFunction(() => /lab-model/.test(document.getElementById("model-button")?.textContent ?? ""));
    await page.locator("#message").fill("Who answers here?");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello from the lab endpoint\./);
    assert.equal(endpoint.bodies[0].path, "/v1/chat/completions");
    assert.equal(endpoint.bodies[0].authorization, "Bearer sk-lab-e2e");
    assert.equal(endpoint.bodies[0].body.model, "lab-model");
    assert.ok(!(await page.content()).includes("sk-lab-e2e"), "the endpoint's key is not in the page");
  } finally {
    await page.close();
    await server.close();
    await endpoint.close();
  }
});

// The real program from a fresh store with no key in its environment: a key refused by the
// vendor is not kept, a good one is, and the vendor's model then answers the chat with it.
test("a key saved in the settings of the served program is checked and answers the chat", { skip: usesFake }, async () => {
  const vendor = await startEndpoint("Hello from the vendor.", "sk-vendor-page-key");
  const server = await startServer({ env: { OPENAI_BASE_URL: vendor.base } });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    await page.locator("#saved-keys li").first().waitFor();
    assert.equal(await page.locator("#saved-keys").innerText(), "No saved keys.");
    await page.locator("#key-provider").selectOption("openai");
    await page.locator("#key-value").fill("sk-wrong-vendor-key");
    await page.locator("#key-add").click();
    await page.locator(".key-error:not(:empty)").waitFor();
    assert.equal(await page.locator(".key-error").innerText(), "That key was not accepted.");
    assert.equal(await page.locator("#saved-keys").innerText(), "No saved keys.");

    await page.locator("#key-value").fill("sk-vendor-page-key");
    await page.locator("#key-add").click();
    await page.locator('#saved-keys li[data-provider="openai"]').waitFor();
    await page.locator('#backends .backend.ready[data-provider="openai"]').waitFor();

    await page.locator("#model-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec^="openai:"]').first();
    await entry.waitFor();
    const spec = await entry.getAttribute("data-spec");
    // The vendor key's one model: the catalog asks the vendor nothing for it.
    assert.deepEqual(
      await page.locator('#model-menu .model-entry[data-spec^="openai:"]').evaluateAll((es) => es.map((e) => e.dataset.spec)),
      ["openai:gpt-5"]
    );
    await entry.click();
    await page.waitForFunction((model) => (document.getElementById("model-button")?.textContent ?? "").includes(model), spec.slice("openai:".length));
    await page.locator("#message").fill("Who answers with the saved key?");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello from the vendor\./);
    assert.equal(vendor.bodies.at(-1).path, "/v1/chat/completions");
    assert.equal(vendor.bodies.at(-1).authorization, "Bearer sk-vendor-page-key");
    assert.equal(vendor.bodies.at(-1).body.model, spec.slice("openai:".length));
    const html = await page.content();
    assert.ok(!html.includes("sk-vendor-page-key") && !html.includes("sk-wrong-vendor-key"), "no key is in the page");
  } finally {
    await page.close();
    await server.close();
    await vendor.close();
  }
});

// The key a named endpoint is given in the settings is added under one request on every try,
// so a try whose answer was lost cannot add the account twice; once it is added, the next key
// goes under a new one.
test("an endpoint's key in the settings goes under the same request on every try", { skip: !usesFake && "the fake shows each call's request" }, async () => {
  const server = await startServer();
  server.host.addedEndpoints.push("home");
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    const row = page.locator('#endpoints li[data-provider="home"]');
    const error = row.locator(".endpoint-key-error");
    for (const key of ["sk-wrong-home-key", "sk-still-wrong-key"]) {
      await row.locator(".endpoint-key").fill(key);
      await row.locator(".endpoint-key-add").click();
      await error.filter({ hasText: "That key was not accepted." }).waitFor();
      await row.locator(".endpoint-key-add:not([disabled])").waitFor();
    }
    await row.locator(".endpoint-key").fill(GOOD_KEY);
    await row.locator(".endpoint-key-add").click();
    await row.locator(".endpoint-added").waitFor();
    const requests = server.host.calls.filter((c) => c.method === "model_account_add").map((c) => c.params.request);
    assert.equal(requests.length, 3);
    assert.equal(new Set(requests).size, 1, requests.join());
    assert.deepEqual([...server.host.accounts.keys()], [`home~${requests[0]}`]);
  } finally {
    await page.close();
    await server.close();
  }
});

// A named endpoint without a key of its own is given one in the settings: the key is checked
// against the endpoint, kept as an account of it, and its models answer the chat with it.
test("a key given to a named endpoint in the settings makes its models answer the chat", { skip: usesFake }, async () => {
  const endpoint = await startEndpoint("Hello from the keyed lab.", "sk-lab-page-key");
  const server = await startServer({ env: { VOK_ENDPOINTS: `lab=${endpoint.base}` } });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    const row = page.locator('#endpoints li[data-provider="lab"]');
    await row.locator(".endpoint-key").waitFor();
    await row.locator(".endpoint-key").fill("sk-wrong-lab-key");
    await row.locator(".endpoint-key-add").click();
    await row.locator(".endpoint-key-error:not(:empty)").waitFor();
    assert.equal(await row.locator(".endpoint-key-error").innerText(), "That key was not accepted.");
    assert.equal(await page.locator('#endpoints li[data-provider^="lab~"]').count(), 0, "a refused key makes no account");

    await row.locator(".endpoint-key").fill(" sk-lab-page-key ");
    await row.locator(".endpoint-key-add").click();
    // The key is the endpoint's: one row, which says a key was added here.
    await row.locator(".endpoint-added").waitFor();
    assert.equal(await page.locator("#endpoints > li").count(), 1);
    assert.equal(await row.locator(".endpoint-key").count(), 0);
    await page.locator('#backends .backend.ready[data-provider="lab"]').waitFor();
    assert.equal(await page.locator('#backends .backend[data-provider^="lab~"]').count(), 0);

    await page.locator("#model-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec^="lab~"][data-spec$=":lab-model"]');
    await entry.waitFor();
    assert.deepEqual(await page.locator("#model-menu .model-group").allInnerTexts(), ["This chat", "lab"]);
    await entry.click();
    await page.waitForFunction(() => /lab-model/.test(document.getElementById("model-button")?.textContent ?? ""));
    // The endpoint is named by its name, never by its account's id.
    assert.equal(await page.locator("#model-button").innerText(), "lab \u00b7 lab-model");
    assert.equal(await page.locator("#chat-model").innerText(), "lab \u00b7 lab-model");
    await page.locator("#message").fill("Who answers with the page's key?");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello from the keyed lab\./);
    assert.equal(endpoint.bodies.at(-1).path, "/v1/chat/completions");
    assert.equal(endpoint.bodies.at(-1).authorization, "Bearer sk-lab-page-key");
    assert.equal(endpoint.bodies.at(-1).body.model, "lab-model");
    const html = await page.content();
    assert.ok(!html.includes("sk-lab-page-key") && !html.includes("sk-wrong-lab-key"), "no key is in the page");

    // The choice and the key outlive the program: after a restart the chat answers the same way.
    await server.restart();
    await page.goto(server.url);
    await page.waitForFunction(() => /lab-model/.test(document.getElementById("model-button")?.textContent ?? ""));
    const asked = endpoint.bodies.length;
    await page.locator("#message").fill("Still there?");
    await page.keyboard.press("Enter");
    await page.locator(".turn .answer").filter({ hasText: "Hello from the keyed lab." }).nth(1).waitFor();
    assert.equal(endpoint.bodies.length, asked + 1);
    assert.equal(endpoint.bodies.at(-1).authorization, "Bearer sk-lab-page-key");
  } finally {
    await page.close();
    await server.close();
    await endpoint.close();
  }
});

// The person's claude and codex programs (the model layer's stand-in, linked under both names in
// a folder of this test's own): each chosen in the menu with an effort, each answering a chat.
test("chats on the claude and codex programs answer through the served program", { skip: usesFake || !process.env.VOK_FAKE_CLI }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "vok-page-programs-"));
  mkdirSync(join(folder, "bin"));
  mkdirSync(join(folder, "tmp"));
  for (const name of ["claude", "codex"]) symlinkSync(process.env.VOK_FAKE_CLI, join(folder, "bin", name));
  const log = join(folder, "fake.log");
  const server = await startServer({
    env: {
      VOK_CLAUDE_BIN: join(folder, "bin", "claude"),
      VOK_CODEX_BIN: join(folder, "bin", "codex"),
      VOK_FAKE_LOG: log,
      TMPDIR: join(folder, "tmp"),
    },
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const cases = [
      { spec: "claude:sonnet@high", asked: "--model sonnet --effort high", answer: /^turn 1 of \d+$/ },
      { spec: "codex:gpt-5-codex@low", asked: '"effort":"low"', answer: /^codex turn 1 of \d+$/ },
    ];
    for (const c of cases) {
      await page.locator("#model-button").click();
      const choice = page.locator(`#model-menu .model-effort[data-spec="${c.spec}"]`);
      await choice.waitFor();
      await choice.click();
      await page.waitForFunction((spec) => document.getElementById("model-button")?.dataset.spec === spec, c.spec);
      const answers = await page.locator(".turn .answer").count();
      await page.locator("#message").fill("Which program answers?");
      await page.keyboard.press("Enter");
      await page.locator(".turn .answer").nth(answers).waitFor();
      await page.locator(".turn:not(.running) .turn-footer").nth(answers).waitFor();
      // The finished turn is drawn anew: its text reads once it was laid out.
      assert.match((await shownText(page.locator(".turn .answer").nth(answers))).trim(), c.answer);
      const asked = readFileSync(log, "utf8");
      assert.ok(asked.includes(c.asked), `${c.spec}: ${asked}`);
      assert.ok(!asked.includes("sonnet@high") && !asked.includes("gpt-5-codex@low"), "no effort inside a model name");
    }
  } finally {
    await page.close();
    await server.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

// The menu offers what the back ends answer: every model a vendor lists for its key but the
// embedding ones, the chat's model though no list holds it, and an endpoint once, under its
// name, with the key added for it in the settings.
test("the menu lists the vendor's models, the chat's model and each endpoint once by its name", { skip: !usesFake }, async () => {
  const server = await startServer({});
  server.host.savedKeys.push("openai");
  server.host.model = "openai gpt-4o";
  server.host.accounts.set("lab~7d5e0c1a-1111-4222-8333-944445555666", { provider: "lab", name: "lab" });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-entry[data-spec="openai:gpt-4.1-mini"]').waitFor();
    const specs = await page.locator("#model-menu .model-entry").evaluateAll((es) => es.map((e) => e.dataset.spec));
    assert.deepEqual(specs, ["openai:gpt-4o", "openai:gpt-5", "openai:gpt-4.1-mini", "lab~7d5e0c1a-1111-4222-8333-944445555666:lab-model"]);
    assert.deepEqual(await page.locator("#model-menu .model-group").allInnerTexts(), ["This chat", "OpenAI API", "lab"]);
    assert.equal(await page.locator('#model-menu .model-entry[data-spec="openai:gpt-4o"]').getAttribute("aria-selected"), "true");
    assert.equal(await page.locator("#model-button").innerText(), "OpenAI API \u00b7 gpt-4o");

    await page.locator('#model-menu .model-entry[data-spec^="lab~"]').click();
    await page.waitForFunction(() => document.getElementById("model-button")?.dataset.spec?.startsWith("lab~"));
    assert.equal(await page.locator("#model-button").innerText(), "lab \u00b7 lab-model");
    assert.equal(await page.locator("#chat-model").innerText(), "lab \u00b7 lab-model");

    // The settings show the endpoint once, with the key added for it.
    await openView(page, "settings");
    const lab = page.locator('#endpoints li[data-provider="lab"]');
    await lab.locator(".endpoint-added").waitFor();
    assert.equal(await page.locator("#endpoints > li").count(), 1);
    assert.equal(await page.locator('#backends .backend[data-provider^="lab~"]').count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});

test("an endpoint is added in the settings with its key, and its models are offered under its name", { skip: !usesFake }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    await page.locator("#endpoints li").first().waitFor();
    await page.locator("#endpoint-name").fill("home");
    await page.locator("#endpoint-address").fill("http://127.0.0.1:9/v1");
    await page.locator("#endpoint-new-key").fill("sk-wrong");
    await page.locator("#endpoint-add").click();
    await page.locator(".endpoint-add-error:not(:empty)").waitFor();
    assert.equal(await page.locator(".endpoint-add-error").innerText(), "That key was not accepted.");
    assert.equal(await page.locator('#endpoints li[data-provider="home"]').count(), 0);

    await page.locator("#endpoint-new-key").fill(GOOD_KEY);
    await page.locator("#endpoint-add").click();
    await page.locator('#endpoints li.ready[data-provider="home"] .endpoint-added').waitFor();
    assert.equal(await page.locator("#endpoint-new-key").inputValue(), "");
    assert.deepEqual(
      server.host.calls.filter((c) => c.method === "endpoint_add").map((c) => ({ name: c.params.name, base_url: c.params.base_url })),
      [{ name: "home", base_url: "http://127.0.0.1:9/v1" }, { name: "home", base_url: "http://127.0.0.1:9/v1" }]
    );
    assert.ok(!(await page.content()).includes(GOOD_KEY), "the key is not in the page");
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-entry[data-spec^="home~"][data-spec$=":own-model"]').waitFor();
    assert.ok((await page.locator("#model-menu .model-group").allInnerTexts()).includes("home"));

    // The key added for it can be removed again.
    await page.keyboard.press("Escape");
    await page.locator('#endpoints li[data-provider="home"] .endpoint-key-remove').click();
    await page.locator('#endpoints li.not-ready[data-provider="home"]').waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// The real program: an endpoint added in the settings answers the chat, and it and its key are
// there again after the program starts anew.
test("an endpoint added in the settings of the served program answers the chat after a restart", { skip: usesFake }, async () => {
  const endpoint = await startEndpoint("Hello from the added endpoint.", "sk-added-key");
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    await page.locator("#endpoints li").first().waitFor();
    await page.locator("#endpoint-name").fill("studio");
    await page.locator("#endpoint-address").fill(endpoint.base);
    await page.locator("#endpoint-new-key").fill("sk-not-this-one");
    await page.locator("#endpoint-add").click();
    await page.locator(".endpoint-add-error:not(:empty)").waitFor();
    assert.equal(await page.locator(".endpoint-add-error").innerText(), "That key was not accepted.");
    assert.equal(await page.locator('#endpoints li[data-provider="studio"]').count(), 0);

    await page.locator("#endpoint-new-key").fill("sk-added-key");
    await page.locator("#endpoint-add").click();
    await page.locator('#endpoints li.ready[data-provider="studio"]').waitFor();
    await page.locator("#model-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec^="studio~"][data-spec$=":lab-model"]');
    await entry.waitFor();
    await entry.click();
    await page.waitForFunction(() => document.getElementById("model-button")?.textContent === "studio \u00b7 lab-model");
    await page.locator("#message").fill("Who answers on the added endpoint?");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello from the added endpoint\./);
    assert.equal(endpoint.bodies.at(-1).authorization, "Bearer sk-added-key");
    assert.ok(!readFileSync(join(server.store, "endpoints.json"), "utf8").includes("sk-added-key"), "the kept list holds no key");

    await server.restart();
    await page.goto(server.url);
    await page.waitForFunction(() => document.getElementById("model-button")?.textContent === "studio \u00b7 lab-model");
    await page.locator("#message").fill("And after a restart?");
    await page.keyboard.press("Enter");
    await page.locator(".turn .answer").filter({ hasText: "Hello from the added endpoint." }).nth(1).waitFor();
    assert.equal(endpoint.bodies.at(-1).authorization, "Bearer sk-added-key");
  } finally {
    await page.close();
    await server.close();
    await endpoint.close();
  }
});

// Each outside service the menu names has its mark beside its name, a picture of the
// program's page files that loads: the providers to connect and the groups of models.
test("the menu shows each model service's mark beside its name", async () => {
  const server = await startServer({});
  if (usesFake) {
    server.host.savedKeys.push("openai");
    server.host.model = "openai gpt-4o";
  }
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    await page.locator("#model-menu .model-connect[data-provider]").first().waitFor();
    const marks = {
      claude: "ext/providers/claude.svg",
      codex: "ext/providers/chatgpt.svg",
      ollama: "ext/providers/ollama.svg",
      anthropic: "ext/providers/anthropic.svg",
      "opencode-go": "ext/providers/opencode.svg",
      openai: "ext/providers/chatgpt.svg",
    };
    const rows = await page.locator("#model-menu .model-connect[data-provider]").evaluateAll((es) =>
      es.map((e) => {
        const img = e.querySelector(".model-connect-name img.service-mark");
        return { provider: e.dataset.provider, src: img?.getAttribute("src") ?? null, drawn: img ? img.complete && img.naturalWidth > 0 : false, name: e.querySelector(".model-connect-name")?.textContent };
      })
    );
    const offered = rows.filter((r) => Object.hasOwn(marks, r.provider));
    assert.ok(offered.length >= 3, JSON.stringify(rows));
    for (const r of offered) {
      assert.equal(r.src, marks[r.provider], r.provider);
      await page.waitForFunction((src) => [...document.querySelectorAll(`#model-menu img.service-mark[src="${src}"]`)].every((i) => i.complete && i.naturalWidth > 0), r.src);
    }
    // VOK's own row names no outside service.
    assert.equal(await page.locator('#model-menu .model-connect[data-provider="vok"] img').count(), 0);
    if (usesFake) {
      const group = page.locator("#model-menu .model-group", { hasText: "OpenAI API" });
      assert.equal(await group.locator("img.service-mark").getAttribute("src"), "ext/providers/chatgpt.svg");
      assert.equal(await page.locator("#model-menu .model-group", { hasText: "This chat" }).locator("img").count(), 0);
    }
  } finally {
    await page.close();
    await server.close();
  }
});
