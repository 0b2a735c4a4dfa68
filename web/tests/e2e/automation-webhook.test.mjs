// An automation started by its webhook, in Chromium at 400 px from the keyboard: built in the
// editor with "By its webhook", saved, its address set up (under a request key kept until it
// is answered: a set-up whose answer was lost gives the same connection and secret when pressed
// again), the secret shown once (gone once the view closes), "Check address" with its outcome,
// the grant refused until the address is checked and then turned on; events posted to it start
// runs shown in the history, the same event twice is one run, and the deliveries list shows
// preview, admitted, duplicate and rejected with the reason and each event's run. Against the
// program, the same: set up and checked against its own listener, turned on, and the example
// sender posts signed events (the same twice, then one signed with another secret): the run
// shows in the history, its approval in its chat, and the deliveries list reads as the receiver
// logged.
// Screenshots in both themes go under the build folder (VOK_PAGE_ARTIFACTS).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch({ viewport: { width: 400, height: 900 } });
});
after(async () => {
  await browser?.close();
});

function resourceCalls(server, kind) {
  return server.host.calls.filter((c) => c.method === "resource" && c.params.operation?.kind === kind).map((c) => c.params.operation.input);
}

async function press(locator) {
  await locator.focus();
  await locator.page().keyboard.press("Enter");
}

// Builds "Issue triage" in a new automation's editor: started by its webhook, an input "topic",
// an agent step reading it, an approval showing the agent's answer, a result; then saves it.
async function buildAndSave(page) {
  await openView(page, "automations", { keyboard: true });
  await press(page.locator("#automations .automation-new"));
  const editor = page.locator("#automations .automation-editor");
  await editor.waitFor();
  await page.keyboard.type("Issue triage");
  await editor.locator('[data-key="start"]').selectOption("webhook");
  await press(editor.locator(".editor-add-input"));
  await page.keyboard.type("topic");
  await press(editor.locator(".editor-add-step.add-agent"));
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Gather");
  await editor.locator('[data-key="step:agent-1:task"]').fill("Summarise the issue about the topic");
  await editor.locator('[data-key="step:agent-1:gets"]').selectOption("input:topic");
  await press(editor.locator(".editor-add-step.add-approval"));
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Review");
  await editor.locator('[data-key="step:approval-1:question"]').fill("File it?");
  await press(editor.locator(".editor-add-step.add-result"));
  await page.locator("#automations .automation-editor:not([aria-busy])").waitFor();
  assert.equal(await editor.locator(".editor-issue:not([hidden])").count(), 0);
  await press(editor.locator(".editor-save"));
  const detail = page.locator("#automations .automation-detail");
  await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();
  return detail;
}

// What the webhook panel shows of its connection.
async function shownConnection(hook) {
  return {
    url: await hook.locator(".webhook-url code").innerText(),
    connection: await hook.locator(".webhook-connection-id code").innerText(),
    state: await hook.locator(".webhook-availability dd").innerText(),
  };
}

// The deliveries list, newest first, as [state, reason, run].
async function shownDeliveries(hook) {
  return hook.locator(".webhook-delivery").evaluateAll((rows) =>
    rows.map((r) => [r.querySelector(".webhook-delivery-state")?.textContent, r.querySelector(".webhook-delivery-reason")?.textContent ?? null, r.querySelector(".webhook-delivery-run")?.dataset.run ?? null])
  );
}

async function turnOn(detail) {
  await press(detail.locator(".grant-prepare"));
  await detail.locator(".automation-grant .grant-list").waitFor();
  await press(detail.locator(".grant-activate"));
  await detail.locator(".grant-state", { hasText: "On, under the grant of version 1" }).waitFor();
}

for (const theme of ["light", "dark"]) {
  test(`a webhook's address is set up with its secret shown once, checked, turned on, and its deliveries listed with their runs (${theme})`, { skip: !usesFake }, async () => {
    const server = await startServer();
    const automations = server.host.automations;
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `automation-webhook-${name}-${theme}.png`);
      await page.screenshot({ path, fullPage: true });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const detail = await buildAndSave(page);
      const id = automations.list[0].definition.id;
      const hook = detail.locator(".automation-webhook");
      await hook.locator(".webhook-none").waitFor();
      assert.equal(await hook.locator(".webhook-deliveries").count(), 0);

      // No address yet: the grant cannot be prepared.
      await press(detail.locator(".grant-prepare"));
      await detail.locator(".grant-said", { hasText: "connect this webhook before activation" }).waitFor();

      // A set-up whose answer was lost: pressed again, the same key gives the same connection.
      automations.loseNextSetupAnswer = true;
      await press(hook.locator(".webhook-setup"));
      await hook.locator(".webhook-said.tone-error", { hasText: "the runtime stopped before it answered" }).waitFor();
      assert.equal(await hook.locator(".webhook-secret").count(), 0);
      await press(hook.locator(".webhook-setup"));
      await hook.locator(".webhook-secret").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.className), "webhook-secret");
      // The view drawn again on an orchestrator event keeps the focus on the secret.
      await page.evaluate(() => (document.querySelector(".webhook-secret").dataset.drawn = "before"));
      automations.orch("automation", { automation: id, run: null });
      await page.waitForFunction(() => document.querySelector(".webhook-secret")?.dataset.drawn === undefined);
      assert.equal(await page.evaluate(() => document.activeElement?.className), "webhook-secret");
      const setups = resourceCalls(server, "webhook_setup");
      assert.equal(setups.length, 2);
      assert.match(setups[0].request, /^hook-[0-9a-f]{32}$/);
      assert.deepEqual(setups[0], { base: "http://127.0.0.1:4455/", automation: id, expected: 1, max_per_hour: 60, request: setups[0].request });
      assert.deepEqual(setups[1], setups[0]);
      assert.equal(automations.webhookSetups.size, 1);
      const endpoint = automations.webhooks.get(id);
      assert.deepEqual(await shownConnection(hook), { url: endpoint.draft.url, connection: endpoint.draft.id, state: "Not checked yet" });
      assert.equal(await hook.locator(".webhook-secret").inputValue(), automations.webhookSecrets.get(endpoint.draft.id));
      assert.match(await hook.locator(".webhook-secret-note").innerText(), /shown only until this view closes and never again/);
      assert.match(await hook.locator(".webhook-retry-note").innerText(), /429 or 503 with Retry-After/);
      assert.equal(await hook.locator(".webhook-setup").innerText(), "Set up again");

      // Not checked: the grant is refused; a check that fails says why; then it is checked.
      await press(detail.locator(".grant-prepare"));
      await detail.locator(".grant-said", { hasText: "verify this webhook connection before activation" }).waitFor();
      automations.failNextProbe = "The webhook connection did not answer its preview.";
      await press(hook.locator(".webhook-check"));
      await hook.locator(".webhook-said.tone-error", { hasText: "The webhook connection did not answer its preview." }).waitFor();
      await press(hook.locator(".webhook-check"));
      await hook.locator(".webhook-said.tone-success", { hasText: "The address answered its signed preview on this runtime's local listener." }).waitFor();
      assert.deepEqual(resourceCalls(server, "webhook_probe"), [
        { endpoint: endpoint.id, connection: endpoint.draft.id },
        { endpoint: endpoint.id, connection: endpoint.draft.id },
      ]);
      assert.match((await shownConnection(hook)).state, /^Checked on this runtime's local listener, /);
      assert.equal(await page.evaluate(() => document.activeElement?.className), "webhook-check");
      // The grant's refusal from before the check is gone: it is reviewed afresh.
      assert.equal(await detail.locator(".grant-said").count(), 0);
      await shot("checked");

      // Reviewed, then set up again: a new connection with a new secret under a new key, the
      // grant under review dropped, the new address checked before it is turned on.
      await press(detail.locator(".grant-prepare"));
      await detail.locator(".automation-grant .grant-list").waitFor();
      const old = { connection: endpoint.draft.id, secret: await hook.locator(".webhook-secret").inputValue() };
      await press(hook.locator(".webhook-setup"));
      await hook.locator(`.webhook-connection:not([data-connection="${old.connection}"])`).waitFor();
      assert.equal(await detail.locator(".automation-grant .grant-list").count(), 0);
      const renewed = resourceCalls(server, "webhook_setup").at(-1);
      assert.notEqual(renewed.request, setups[0].request);
      assert.notEqual(endpoint.draft.id, old.connection);
      assert.equal((await shownConnection(hook)).state, "Not checked yet");
      const secret = await hook.locator(".webhook-secret").inputValue();
      assert.notEqual(secret, old.secret);
      assert.equal(secret, automations.webhookSecrets.get(endpoint.draft.id));
      await press(hook.locator(".webhook-check"));
      await hook.locator(".webhook-availability", { hasText: "Checked on this runtime's local listener" }).waitFor();

      await turnOn(detail);
      assert.equal(resourceCalls(server, "automation_prepare").length, 4);
      assert.deepEqual([...automations.activations.values()].at(-1).webhook, { endpoint: endpoint.id, connection: endpoint.draft.id, account: endpoint.id, url: endpoint.draft.url, max_per_hour: 60 });

      // Events: one starts a run shown in the history, the same again is that run, one that
      // does not verify is refused.
      const first = automations.deliver(id, { event: "issue-7", inputs: { topic: { kind: "text", value: "rust" } } });
      await detail.locator(`.automation-run[data-run="${first.run}"]`, { hasText: "By its webhook" }).waitFor();
      assert.deepEqual(automations.deliver(id, { event: "issue-7", inputs: { topic: { kind: "text", value: "rust" } } }), { status: 202, run: first.run, duplicate: true });
      assert.deepEqual(automations.deliver(id, { event: "issue-8", signed: false }), { status: 401 });
      await press(hook.locator(".webhook-refresh"));
      await hook.locator(".webhook-delivery.state-rejected").waitFor();
      assert.deepEqual(await shownDeliveries(hook), [
        ["Rejected", "Request not verified", null],
        ["Duplicate", null, first.run],
        ["Admitted", null, first.run],
        // Each address checked: the first connection's and the one set up again.
        ["Preview checked", null, null],
        ["Preview checked", null, null],
      ]);
      assert.equal(await detail.locator(".automation-run").count(), 1);
      await shot("deliveries");

      // An event's run, with the approval of what the agent made of its topic.
      await press(hook.locator(".webhook-delivery.state-admitted .webhook-delivery-run"));
      const view = page.locator(`#automations .automation-run-view[data-run="${first.run}"]`);
      await view.locator(".run-questions .approval").waitFor();
      assert.equal(await view.locator(".approval-line").innerText(), "Summarise the issue about the topic\n\nrust");

      // Back in the automation's view the secret is not shown again; the address is.
      await press(view.locator(".automations-back"));
      await hook.locator(".webhook-connection").waitFor();
      assert.equal(await hook.locator(".webhook-secret").count(), 0);
      assert.equal((await shownConnection(hook)).url, endpoint.draft.url);
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a runtime with no webhook listener says so and offers no set-up", { skip: !usesFake }, async () => {
  const server = await startServer();
  server.host.automations.webhookBases = [];
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const detail = await buildAndSave(page);
    const hook = detail.locator(".automation-webhook");
    await hook.locator(".webhook-unavailable", { hasText: "No webhook connection is available on this runtime." }).waitFor();
    assert.equal(await hook.locator(".webhook-setup").isDisabled(), true);
    assert.equal(await hook.locator(".webhook-check").count(), 0);
    assert.deepEqual(resourceCalls(server, "webhook_setup"), []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Against the program: its own listener receives the events the example sender signs.
const ANSWER = "The issue is a crash on start.";

test("against the program, a webhook is set up, checked, turned on, and signed events start a run, once, with the rest refused", { skip: usesFake ? "the webhooks are the program's" : !process.env.VOK_WEBHOOK_SENDER && "VOK_WEBHOOK_SENDER names no sender" }, async () => {
  const server = await startServer({ script: [{ content: ANSWER }], textDelay: 5 });
  const page = await browser.newPage();
  const send = (url, connection, secret, event) => {
    try {
      return execFileSync(process.env.VOK_WEBHOOK_SENDER, [url, connection, secret, event, JSON.stringify({ topic: { kind: "text", value: "rust" } })], { encoding: "utf8" });
    } catch (e) {
      return e.stdout;
    }
  };
  try {
    await page.goto(server.url);
    await page.locator(".greeting, .turn").first().waitFor();
    const detail = await buildAndSave(page);
    const hook = detail.locator(".automation-webhook");

    // Set up on this runtime's listener: the address, its connection, the secret once.
    await press(hook.locator(".webhook-setup"));
    await hook.locator(".webhook-secret").waitFor();
    const { url, connection, state } = await shownConnection(hook);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/webhooks\/v1\/wh-[0-9a-f]{64}$/);
    assert.equal(new URL(url).port, new URL(server.url).port);
    assert.match(connection, /^hc-[0-9a-f]{64}$/);
    assert.equal(state, "Not checked yet");
    const secret = await hook.locator(".webhook-secret").inputValue();
    assert.match(secret, /^[A-Za-z0-9_-]{43}$/);
    // The secret has its Copy button; how a sender signs is said, with a command that sends an
    // event, the secret in it while it is shown.
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await hook.locator(".webhook-secret-row .copy-button").click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
    const help = hook.locator(".webhook-signing");
    assert.equal(await help.getAttribute("open"), "");
    assert.match(await help.innerText(), /x-vok-signature/);
    const command = await help.locator(".webhook-curl").innerText();
    for (const part of [url, connection, secret]) assert.ok(command.includes(part), part);
    await page.screenshot({ path: join(artifacts, "webhook-signing.png") });

    // Checked: the program sends its signed preview to its own listener and verifies the reply.
    await press(hook.locator(".webhook-check"));
    await hook.locator(".webhook-said.tone-success", { hasText: "The address answered its signed preview on this runtime's local listener." }).waitFor();
    assert.match((await shownConnection(hook)).state, /^Checked on this runtime's local listener, /);
    await turnOn(detail);

    // A signed event starts a run in the history; its approval, in the run's chat, shows the
    // agent's answer, and Allow there ends the run.
    assert.match(send(url, connection, secret, "issue-7"), /^202 /);
    const row = detail.locator(".automation-run", { hasText: "By its webhook" });
    await row.waitFor();
    const run = await row.getAttribute("data-run");
    await press(row.locator(".automation-run-open"));
    const view = page.locator(`#automations .automation-run-view[data-run="${run}"]`);
    await view.locator(".run-questions .approval").waitFor();
    await press(view.locator(".run-open-chat"));
    const card = page.locator(".chat-tail .approval");
    await card.waitFor();
    assert.equal(await card.locator(".approval-title").innerText(), "File it?");
    assert.equal(await card.locator(".approval-line").innerText(), ANSWER);
    await card.locator('button[data-decision="allow_once"]').click();
    await card.waitFor({ state: "detached" });
    // Back to the automation, from wherever the automations view was left.
    if (!(await page.locator("#automations").isVisible())) await openView(page, "automations", { keyboard: true });
    await page.locator("#automations .automation-detail, #automations .automation-run-view, #automations .automation-new").first().waitFor();
    const back = page.locator("#automations .automation-run-view .automations-back");
    if (await back.isVisible()) await press(back);
    else if (!(await detail.isVisible())) await press(page.locator("#automations .automation-open").first());
    await detail.locator(`.automation-run.phase-completed[data-run="${run}"]`).waitFor();

    // The same event again is that run; one signed with another secret is refused.
    const again = send(url, connection, secret, "issue-7");
    assert.match(again, /^202 /);
    assert.match(again, new RegExp(`"duplicate":true`));
    assert.match(again, new RegExp(run));
    // The page's own command, pasted into a shell, is a signed event of its own: a second run.
    const sent = JSON.parse(execFileSync("bash", ["-c", command], { encoding: "utf8" }));
    assert.equal(sent.duplicate, false, JSON.stringify(sent));
    assert.notEqual(sent.run, run);
    assert.match(send(url, connection, "A".repeat(43), "issue-8"), /^401 /);

    await press(hook.locator(".webhook-refresh"));
    await hook.locator(".webhook-delivery.state-rejected").waitFor();
    assert.deepEqual(await shownDeliveries(hook), [
      ["Rejected", "Request not verified", null],
      ["Admitted", null, sent.run],
      ["Duplicate", null, run],
      ["Admitted", null, run],
      ["Preview checked", null, null],
    ]);
    await detail.locator(".automation-run").nth(1).waitFor();
    assert.equal(await detail.locator(".automation-run").count(), 2);
    // The view was left and opened again: the secret is not shown.
    assert.equal(await hook.locator(".webhook-secret").count(), 0);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
