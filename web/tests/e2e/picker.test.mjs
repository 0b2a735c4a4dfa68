// The model menu as the place where a provider is connected and a model chosen: the providers
// that are not ready are offered with what connects them (a key checked by the vendor, or for
// the agent programs and local models the setup step their state calls for, run in the menu);
// the model the program remembers for its
// next start is the one chosen in the menu, or the one the shown chat changes to elsewhere; a
// save that fails says so and can be tried again, and a switch that fails says why and changes
// nothing. Against the program, the remembered model is the one a restarted program opens a
// new chat with.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { startServer, usesFake } from "./server.mjs";
import { join } from "node:path";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { GOOD_KEY } from "./fake-runtime.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// What the program remembers, read as the page reads it.
async function remembered(server) {
  const summary = (await rpc(server, "summary")).result;
  const answer = await rpc(server, "resource", {
    ref: { location: summary.location, kind: "extension", id: "reduzuv.state" },
    operation: { kind: "extension", input: { name: "reduzuv.state", params: null } },
  });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.result.model;
}

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// An OpenAI-compatible endpoint on loopback that lists one model; with `key`, only to that
// bearer key (the answer's `key`, which can be changed).
async function startLab(key) {
  const lab = { key };
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const refused = lab.key && req.headers.authorization !== `Bearer ${lab.key}`;
      res.writeHead(refused ? 401 : 200, { "content-type": "application/json" });
      res.end(JSON.stringify(refused ? { error: { message: "bad key" } } : { data: [{ id: "lab-model" }] }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return Object.assign(lab, { base: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) });
}

test("a model chosen in the menu is remembered, and a restarted program opens new chats with it", async () => {
  const lab = usesFake ? null : await startLab();
  const server = await startServer(lab ? { env: { VOK_ENDPOINTS: `lab=${lab.base}`, LAB_API_KEY: "sk-lab-choice" } } : {});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.equal(await remembered(server), null, "a fresh store remembers no model");
    // The model the environment named for this run is not taken for the person's choice.
    assert.equal(await page.locator("#model-button").getAttribute("data-spec"), "mock:mock-script");
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-entry[data-spec="lab:lab-model"]').click();
    await page.waitForFunction(() => document.getElementById("model-button")?.dataset.spec === "lab:lab-model");
    await until(async () => (await remembered(server)) === "lab:lab-model", "the chosen model remembered");
    assert.equal(await page.locator(".composer-error").innerText(), "");

    if (usesFake) return;
    // The chat goes back to the environment's model while no page is open to see it; the
    // program started again opens on the remembered model, not the one the chat had last.
    await page.close();
    assert.equal((await rpc(server, "model", { spec: "mock:mock-script" })).ok, true);
    await server.restart();
    const again = await browser.newPage();
    try {
      await again.goto(server.url);
      // The page has drawn its chat before New chat is pressed: a press before its handler is
      // in place is lost, and the chat shown stays the one on the environment's model.
      await again.locator(".greeting").waitFor();
      await again.locator("#new-chat").click();
      await again.locator(".greeting").waitFor();
      await again.waitForFunction(() => document.getElementById("model-button")?.dataset.spec === "lab:lab-model");
    } finally {
      await again.close();
    }
  } finally {
    if (!page.isClosed()) await page.close();
    await server.close();
    await lab?.close();
  }
});

test("a save that fails keeps the new model and can be tried again; a switch that fails changes nothing", { skip: !usesFake && "the fake's remembered choice fails on demand" }, async () => {
  const server = await startServer({ script: script("slow") });
  server.host.savedKeys.push("openai");
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    server.host.failRemember = 1;
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-entry[data-spec="lab:lab-model"]').click();
    const notice = page.locator(".composer-error");
    await notice.filter({ hasText: "Model changed. Could not save it for next launch." }).waitFor();
    assert.equal(await page.locator("#model-button").getAttribute("data-spec"), "lab:lab-model", "the chat keeps the new model");
    assert.equal(server.host.remembered.model, null);
    await page.locator("#composer-action", { hasText: "Save again" }).click();
    await until(() => server.host.remembered.model === "lab:lab-model", "the model saved again");
    await page.waitForFunction(() => document.querySelector(".composer-error")?.textContent === "");

    // While a turn runs the chat cannot switch: the person reads why, and nothing changed.
    await page.locator("#message").fill(scenarios.slow.message);
    await page.keyboard.press("Enter");
    await page.locator(".turn.running").waitFor();
    await page.locator("#model-button").click();
    await page.locator('#model-menu .model-entry[data-spec="openai:gpt-5"]').click();
    await notice.filter({ hasText: "Could not use" }).waitFor();
    assert.equal(
      await notice.innerText(),
      "Could not use OpenAI API \u00b7 GPT-5. the agent is working; wait for the turn to finish or stop it"
    );
    assert.equal(await page.locator("#model-button").getAttribute("data-spec"), "lab:lab-model");
    assert.equal(server.host.remembered.model, "lab:lab-model");
    await page.locator("#send").click();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();

    // The shown chat changed to another model elsewhere (another window, a typed /model): the
    // program remembers that one; a project's new name is remembered as well.
    assert.equal((await rpc(server, "model", { spec: "openai:gpt-5" })).ok, true);
    await until(() => server.host.remembered.model === "openai:gpt-5", "the model the chat changed to remembered");
    server.host.project.name = "garden";
    server.host.emit({ kind: "summary", summary: server.host.summary() });
    await until(() => server.host.remembered.project === "garden", "the project's new name remembered");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a provider that is not ready is connected from the menu with its key, and its models are offered", async () => {
  // The fake vendor takes GOOD_KEY; the program's OpenAI vendor is a loopback stand-in.
  const key = usesFake ? GOOD_KEY : "sk-vendor-menu-key";
  const vendor = usesFake ? null : await startLab(key);
  const server = await startServer(vendor ? { env: { OPENAI_BASE_URL: vendor.base } } : {});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const openai = page.locator('#model-menu .model-connect[data-provider="openai"]');
    await openai.waitFor();
    const offered = await page.locator("#model-menu .model-connect").evaluateAll((es) => es.map((e) => e.dataset.provider));
    if (usesFake) assert.deepEqual(offered, ["vok", "claude", "codex", "ollama", "anthropic", "opencode-go", "openai"]);
    else assert.ok(offered[0] === "vok" && offered.includes("openai") && offered.includes("anthropic"), offered.join());
    assert.equal(await openai.locator(".model-connect-line").innerText(), "Connect with an API key.");
    assert.equal(await page.locator('#model-menu .model-entry[data-spec^="openai:"]').count(), 0);

    // A key the vendor refuses is not kept, and the menu says so where it was typed.
    await openai.locator(".model-connect-key").fill("sk-wrong-menu-key");
    await openai.locator(".model-connect-button").click();
    await openai.locator(".model-connect-status.tone-error", { hasText: "That key was not accepted." }).waitFor();
    assert.ok(await page.locator("#model-menu").isVisible(), "the menu stays open");
    assert.equal((await rpc(server, "api_keys")).result.saved.length, 0);

    await openai.locator(".model-connect-key").fill(key);
    await openai.locator(".model-connect-button").click();
    const entry = page.locator('#model-menu .model-entry[data-spec^="openai:"]').first();
    await entry.waitFor();
    await openai.waitFor({ state: "detached" });
    assert.deepEqual((await rpc(server, "api_keys")).result.saved, ["openai"]);
    const html = await page.content();
    assert.ok(!html.includes(key) && !html.includes("sk-wrong-menu-key"), "no key is in the page");
    const spec = await entry.getAttribute("data-spec");
    await entry.click();
    await page.waitForFunction((s) => document.getElementById("model-button")?.dataset.spec === s, spec);
  } finally {
    await page.close();
    await server.close();
    await vendor?.close();
  }
});

// What the menu holds is of the runtime shown: a key typed for one runtime is not offered
// in the menu of another.
test("a key typed in the menu stays with its runtime", { skip: !usesFake && "the fake's chat is shown at another runtime" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const menu = async () => {
      await page.locator("#model-button").click();
      const openai = page.locator('#model-menu .model-connect[data-provider="openai"]');
      await openai.waitFor();
      return openai.locator(".model-connect-key");
    };
    await (await menu()).fill("sk-typed-here");
    await page.keyboard.press("Escape");
    assert.equal(await (await menu()).inputValue(), "sk-typed-here", "the draft survives the menu closing");
    await page.keyboard.press("Escape");
    const summary = server.host.summary();
    server.host.emit({ kind: "summary", summary: { ...summary, location: { ...summary.location, runtime: "another-runtime" } } });
    await page.waitForFunction(() => window.vok.summary?.location?.runtime === "another-runtime");
    assert.equal(await (await menu()).inputValue(), "", "another runtime's menu starts without it");
  } finally {
    await page.close();
    await server.close();
  }
});

test("an agent program's account that wants signing in is signed in again from the menu, and the accounts are read on their own", { skip: !usesFake && "the fake lists the agent programs' accounts" }, async () => {
  const server = await startServer();
  const account = { id: "claude~5b1f0c1a-1111-4222-8333-944445555666", provider: "claude", name: "Work", identity: null, revision: 1, state: "active", removed: false };
  server.host.programAccounts.push(account);
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const row = page.locator(`#model-menu .model-connect[data-account="${account.id}"]`);
    await row.locator(".model-connect-name", { hasText: "Work" }).waitFor();
    // Sign in asks the account to reconnect first, then runs its sign-in, told under it.
    await row.locator(".model-connect-signin").click();
    await row.locator(".setup-done", { hasText: "Sign in: done." }).waitFor();
    assert.deepEqual(server.host.reconnected, [account.id]);
    assert.deepEqual(server.host.jobsRun, [{ job: "login_claude", account: account.id }]);
    assert.ok(await page.locator("#model-menu").isVisible(), "the menu stays open");
    await page.locator("#model-button").click();
    await page.locator("#model-menu").waitFor({ state: "hidden" });

    // A runtime that keeps no model accounts shows none and no failure; another failure is
    // shown with Try again, which reads the list again.
    server.host.accountsFailure = "This computer cannot save accounts.";
    await page.locator("#model-button").click();
    await page.locator("#model-menu .model-connect-heading").waitFor();
    await until(async () => (await page.locator(`#model-menu [data-account="${account.id}"]`).count()) === 0, "the accounts dropped");
    assert.equal(await page.locator("#model-menu .model-retry").count(), 0);
    await page.keyboard.press("Escape");
    server.host.accountsFailure = "disk I/O error";
    await page.locator("#model-button").click();
    const retry = page.locator("#model-menu .model-retry", { hasText: "disk I/O error" });
    await retry.waitFor();
    server.host.accountsFailure = null;
    await retry.locator("button", { hasText: "Try again" }).click();
    await row.waitFor();
    assert.equal(await page.locator("#model-menu .model-retry").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});

// Claude, Codex and Ollama are connected in the menu with the step their state calls for, run
// as the setup view runs it (the same jobs, the install shown before it runs), its outcome under
// the provider; once Ollama started, the list read again offers its model's download. The
// fake's jobs end at once: against the program they would install programs on this computer.
test("Claude, Codex and Ollama are set up from the menu with their setup jobs", { skip: !usesFake && "the setup jobs would install programs here" }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const row = (provider) => page.locator(`#model-menu .model-connect[data-provider="${provider}"]`);
    const steps = (provider) => row(provider).locator("button.model-connect-setup").allInnerTexts();
    await row("ollama").waitFor();
    assert.deepEqual(await steps("claude"), ["Install Claude Code"]);
    assert.deepEqual(await steps("codex"), ["Install Codex"]);
    assert.deepEqual(await steps("ollama"), ["Get Ollama", "Start Ollama"]);
    assert.equal(await page.locator("#model-menu", { hasText: "Set up\u2026" }).count(), 0);

    // The install shows what it runs and runs only when told.
    await row("claude").locator("button", { hasText: "Install Claude Code" }).click();
    const confirm = row("claude").locator(".setup-confirm");
    await confirm.locator(".setup-command", { hasText: "install_claude.sh" }).waitFor();
    assert.deepEqual(server.host.jobsRun, []);
    await confirm.locator("button", { hasText: "Run it" }).click();
    await row("claude").locator(".setup-done", { hasText: "Install Claude Code: done." }).waitFor();
    assert.ok(await page.locator("#model-menu").isVisible(), "the menu stays open");

    await row("ollama").locator("button", { hasText: "Start Ollama" }).click();
    await row("ollama").locator(".setup-done", { hasText: "Start Ollama: done." }).waitFor();
    // The list asked again after Ollama started: it runs without a model.
    const download = row("ollama").locator("button", { hasText: "Download a model \u00b7 2.5 GB" });
    await download.waitFor({ timeout: 10000 });
    await download.click();
    await row("ollama").locator(".setup-done", { hasText: "Download a model \u00b7 2.5 GB: done." }).waitFor();
    assert.deepEqual(server.host.jobsRun, [
      { job: "install_claude", account: null },
      { job: "start_ollama", account: null },
      { job: "pull_ollama", account: null, model: "qwen3:4b-instruct" },
    ]);

    // The setup view shows the same jobs.
    await page.keyboard.press("Escape");
    await openView(page, "setup");
    await page.locator('#setup [data-program="ollama"] .setup-done', { hasText: "Download a model \u00b7 2.5 GB: done." }).waitFor();
    await page.locator('#setup [data-program="claude"] .setup-done', { hasText: "Install Claude Code: done." }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// Where Ollama is not installed, its start fails in the program's words, which name Get Ollama:
// the menu's Ollama row has it, beside Start Ollama, and it opens Ollama's download page in the
// browser. Against the program, Ollama is not installed here: its start finds none.
test("the menu's Ollama offers Get Ollama, which a start where Ollama is not installed names", async () => {
  const server = await startServer();
  if (usesFake) server.host.ollamaInstalled = false;
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const row = page.locator('#model-menu .model-connect[data-provider="ollama"]');
    await row.waitFor();
    assert.deepEqual(await row.locator("button.model-connect-setup").allInnerTexts(), ["Get Ollama", "Start Ollama"]);
    await row.locator("button", { hasText: "Start Ollama" }).click();
    await row.locator(".setup-error", { hasText: "Ollama is not installed yet. Use Get Ollama first." }).waitFor();
    assert.match(await row.locator(".setup-hint").innerText(), /^Get Ollama opens its download page/);
    await page.screenshot({ path: join(artifacts, "picker-ollama-missing.png") });
    // The download page opens in the browser (answered here: the tests have no network).
    await page.context().route("https://ollama.com/**", (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "Download Ollama" }));
    const popup = page.waitForEvent("popup");
    await row.locator("button", { hasText: "Get Ollama" }).click();
    assert.equal((await popup).url(), "https://ollama.com/download");
    await (await popup).close();
  } finally {
    await page.close();
    await server.close();
  }
});

// VOK is the first provider while no one is signed in: its Sign in is the product account's
// sign-in (the fake's window handlers; the served program's, which keeps its computer's account
// as the window does).
for (const width of [1280, 400]) {
  test(`VOK is offered first and signs in with the VOK Account (${width} px)`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.locator("#model-button").click();
      const vok = page.locator('#model-menu .model-connect[data-provider="vok"]');
      await vok.waitFor();
      assert.equal(await page.locator("#model-menu .model-connect").first().getAttribute("data-provider"), "vok");
      assert.equal(await vok.locator(".model-connect-name").innerText(), "VOK");
      assert.equal(await vok.locator(".model-connect-line").first().innerText(), "Uses the VOK Account signed in on this computer.");
      if (usesFake) {
        await vok.locator(".model-connect-signin", { hasText: "Sign in" }).click();
        await vok.locator(".model-connect-status", { hasText: "Finish signing in in your browser." }).waitFor();
        assert.deepEqual(server.host.account.calls.filter((c) => c.name === "reduzuv.account_sign_in").length, 1);
        // Signed in, VOK is no longer offered to connect.
        await until(() => server.host.account.signedIn, "the sign-in finished");
        // The menu read again: closed, then opened.
        if (await page.locator("#model-menu").isVisible()) await page.locator("#model-button").click();
        await page.locator("#model-menu").waitFor({ state: "hidden" });
        await page.locator("#model-button").click();
        await page.locator('#model-menu .model-connect[data-provider="openai"]').waitFor();
        await vok.waitFor({ state: "detached" });
      } else {
        // Signed out in a fresh store; pressing it would open this computer's browser.
        await vok.locator(".model-connect-signin", { hasText: "Sign in" }).waitFor();
        assert.equal(await vok.locator(".model-connect-line").count(), 1);
      }
      await page.screenshot({ path: join(artifacts, `picker-vok-${width}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// An endpoint's key account that must be reconnected is not ready: the menu offers a key field
// for that account, and the key given there replaces the account's key ("model_account_key"),
// after which the account's models are offered again. Against the program the endpoint has
// meanwhile changed the key it takes.
test("a key account that is not ready is given a new key from the menu", async () => {
  const lab = usesFake ? null : await startLab("sk-lab-first-key");
  const server = await startServer(lab ? { env: { VOK_ENDPOINTS: `lab=${lab.base}` } } : {});
  const page = await browser.newPage();
  try {
    const added = await rpc(server, "model_account_add", { provider: "lab", request: randomUUID(), name: "Lab key", key: lab ? lab.key : GOOD_KEY });
    assert.equal(added.ok, true, JSON.stringify(added));
    const id = added.result.id;
    assert.equal((await rpc(server, "model_account_reconnect", { account: id })).ok, true);
    if (lab) lab.key = "sk-lab-second-key";
    const next = lab ? lab.key : GOOD_KEY;

    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#model-button").click();
    const row = page.locator(`#model-menu .model-connect[data-provider="${id}"]`);
    await row.locator(".model-connect-name", { hasText: "Lab key" }).waitFor();
    assert.equal(await page.locator(`#model-menu .model-entry[data-spec^="${id}:"]`).count(), 0);

    // A key that is not taken leaves the account as it was.
    await row.locator(".model-connect-key").fill("sk-wrong-account-key");
    await row.locator(".model-connect-button").click();
    await row.locator(".model-connect-status.tone-error", { hasText: "That key was not accepted." }).waitFor();
    const account = async () => (await rpc(server, "model_accounts")).result.find((a) => a.id === id);
    assert.equal((await account()).state, "reconnecting");

    await row.locator(".model-connect-key").fill(next);
    await row.locator(".model-connect-button").click();
    const entry = page.locator(`#model-menu .model-entry[data-spec="${id}:lab-model"]`);
    await entry.waitFor();
    await row.waitFor({ state: "detached" });
    assert.equal((await account()).state, "active");
    if (usesFake)
      assert.deepEqual(
        server.host.calls.filter((c) => c.method === "model_account_key").map((c) => c.params.account),
        [id, id]
      );
    assert.ok(!(await page.content()).includes(next), "no key is in the page");
  } finally {
    await page.close();
    await server.close();
    await lab?.close();
  }
});
