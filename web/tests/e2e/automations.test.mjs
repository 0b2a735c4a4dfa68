// The automations view in Chromium at 400 px, against the fake runtime's automations: an
// automation of a result step and an approval step is started from its run history (the start
// recorded, run and acknowledged under one request key), its approval shows as the chat's
// approval card in the run's chat and in the run's view, Allow finishes it, and its result is
// posted once into the chat it reports to; a start left pending by a runtime that stopped is
// taken up after a reload without a second run, one made for an earlier version is withdrawn;
// the waiting list holds a run's question and answers it; the run history and the list of
// automations come a page at a time, newest first. Screenshots in both themes go under
// the build folder (VOK_PAGE_ARTIFACTS).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, shownText, openView } from "./browser.mjs";

const RESULT = "Two notes changed: plans.md and todo.md.";
const STEPS = [
  { id: "draft", name: "Draft", kind: "result", text: RESULT },
  { id: "review", name: "Review", kind: "approval", title: "Post the digest?" },
];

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

async function openAutomation(page, id) {
  // The pane shows the view again after a reload (the window keeps its layout).
  if (!(await page.locator("#automations").isVisible())) await openView(page, "automations");
  const open = page.locator(`#automations .automation[data-automation="${id}"] .automation-open`);
  await open.waitFor();
  // From the keyboard: the list's entry takes Enter, and the back button has the focus after.
  await open.focus();
  await page.keyboard.press("Enter");
  await page.locator(`#automations .automation-detail[data-automation="${id}"]`).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.className), "automations-back");
}

for (const theme of ["light", "dark"]) {
  test(`an automation started from its run history waits for the card in its chat, and its result is posted once (${theme})`, { skip: !usesFake }, async () => {
    const server = await startServer({ seedTurns: 1 });
    const first = server.host.current;
    const automation = server.host.automations.add({ name: "Weekly digest", steps: STEPS, reportTo: first });
    const id = automation.definition.id;
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `automations-${name}-${theme}.png`);
      await page.screenshot({ path, fullPage: true });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".turn").first().waitFor();
      await openAutomation(page, id);
      const detail = page.locator("#automations .automation-detail");
      assert.deepEqual(await detail.locator(".automation-step").allInnerTexts(), ["Draft", "Review"]);
      await detail.locator(".automation-runs-empty").waitFor();
      await shot("automation");

      // Run now: recorded as the pending start, run and acknowledged under one new key.
      await detail.locator(".automation-run-now").click();
      const view = page.locator("#automations .automation-run-view");
      await view.waitFor();
      const runId = await view.getAttribute("data-run");
      const begun = resourceCalls(server, "automation_begin_start");
      const run = resourceCalls(server, "automation_run");
      const acknowledged = resourceCalls(server, "automation_acknowledge_start");
      assert.equal(begun.length, 1);
      assert.match(begun[0].request, /^start-[0-9a-f]{32}$/);
      assert.deepEqual(begun[0], { previous: null, automation: id, expected: 1, request: begun[0].request, inputs: {} });
      assert.deepEqual(run, begun);
      assert.deepEqual(acknowledged, begun);

      // The run waits on its approval step: the view shows its steps and the card.
      await view.locator('.run-step[data-step="review"].phase-waiting_approval').waitFor();
      assert.equal(await view.locator('.run-step[data-step="draft"] .run-step-phase').innerText(), "Done");
      const inView = view.locator(".run-questions .approval");
      await inView.waitFor();
      assert.equal(await inView.locator(".approval-title").innerText(), "Post the digest?");
      assert.equal(await inView.locator(".approval-line").innerText(), RESULT);
      await shot("run-waiting");

      // Its chat: the result step's turn, and the same card in the chat's tail.
      await view.locator(".run-open-chat").click();
      const card = page.locator(".chat-tail .approval");
      await card.waitFor();
      assert.equal(await card.locator(".approval-line").innerText(), RESULT);
      assert.equal(await shownText(page.locator(".turn").first().locator(".answer")), RESULT);
      await shot("chat-card");
      await card.locator('button[data-decision="allow_once"]').click();
      await card.waitFor({ state: "detached" });
      const answers = resourceCalls(server, "work_answer");
      assert.equal(answers.length, 1);
      assert.equal(answers[0].decision, "allow_once");
      assert.equal(answers[0].id.run, runId);
      // The approved step's turn joins the chat.
      await page.locator(".turn").nth(1).waitFor();

      // The run is done with its result, and the report is in the chat it reports to, once.
      await openView(page, "automations");
      await page.locator("#automations .automation-run-view.phase-completed").waitFor();
      assert.equal(await page.locator("#automations .run-result-text").innerText(), RESULT);
      await page.keyboard.press("Escape");
      await page.locator("#toggle-sidebar").click();
      await page.locator(`button.session-open[data-id="${first}"]`).click();
      const post = page.locator(".turn .post");
      await post.waitFor();
      assert.equal(await post.count(), 1);
      assert.equal(await shownText(post.locator(".post-text")), RESULT);
      await shot("report");
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a start left pending is taken up after a reload, and one for an earlier version is withdrawn", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const digest = automations.add({ name: "Digest", steps: STEPS });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();

    // The runtime stops after recording the start: the page says so, and after a reload the
    // pending start is run and acknowledged under its own key, making one run.
    automations.failNextRun = true;
    await openAutomation(page, digest.definition.id);
    await page.locator("#automations .automation-run-now").click();
    await page.locator("#automations .automation-said.tone-error", { hasText: "the runtime stopped" }).waitFor();
    assert.equal(automations.runs.size, 0);
    assert.ok(digest.pending);
    const key = digest.pending.request;
    await page.reload();
    await page.locator(".greeting").waitFor();
    // The window's layout opens the view again.
    await page.locator("#automations .automation-open").first().waitFor();
    await openAutomation(page, digest.definition.id);
    await page.locator("#automations .automation-run").first().waitFor();
    assert.equal(await page.locator("#automations .automation-run").count(), 1);
    assert.equal(automations.runs.size, 1);
    // The run's events can draw its row before the page's acknowledgement reaches the runtime.
    await until(() => digest.pending === null);
    assert.equal(digest.receipt.request.request, key);
    assert.deepEqual(resourceCalls(server, "automation_run").map((s) => s.request), [key, key]);
    assert.equal(resourceCalls(server, "automation_begin_start").length, 1);

    // A start pending for a version saved over since is withdrawn, not run.
    const other = automations.add({ name: "Other", steps: STEPS });
    automations.failNextRun = true;
    await page.locator("#automations .automations-back").click();
    await openAutomation(page, other.definition.id);
    await page.locator("#automations .automation-run-now").click();
    await page.locator("#automations .automation-said.tone-error").waitFor();
    const stale = other.pending.request;
    automations.save(other.definition.id);
    await page.reload();
    await page.locator(".greeting").waitFor();
    // The window's layout opens the view again.
    await page.locator("#automations .automation-open").first().waitFor();
    await openAutomation(page, other.definition.id);
    await page.locator("#automations .automation-said", { hasText: "withdrawn" }).waitFor();
    const cancelled = resourceCalls(server, "automation_cancel_start");
    assert.deepEqual(cancelled, [{ automation: other.definition.id, expected: 1, request: stale, inputs: {} }]);
    assert.equal(other.pending, null);
    assert.ok(other.cancelled.has(stale));
    assert.equal([...automations.runs.values()].filter((r) => r.automation === other.definition.id).length, 0);
    await page.locator("#automations .automation-runs-empty").waitFor();

    // Run now again starts afresh on the new version.
    await page.locator("#automations .automation-run-now").click();
    await page.locator("#automations .automation-run-view").waitFor();
    const last = resourceCalls(server, "automation_run").at(-1);
    assert.equal(last.expected, 2);
    assert.notEqual(last.request, stale);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Waits until `ready()` holds (the fake's calls are seen from node, not the page).
async function until(ready) {
  for (let i = 0; i < 500 && !ready(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(ready());
}

// An event's reading can overtake the reading that opening an automation starts: the one
// overtaken ends without drawing, and the one that draws the automation gives its back
// button the focus (the keyboard's place was lost to the page before).
test("opening an automation gives its back button the focus when an event's reading overtakes the opening one", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const digest = automations.add({ name: "Digest", steps: STEPS });
  const id = digest.definition.id;
  const gets = () => resourceCalls(server, "automation_get").length;
  const histories = () => resourceCalls(server, "automation_history").length;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "automations");
    const open = page.locator(`#automations .automation[data-automation="${id}"] .automation-open`);
    await open.waitFor();
    automations.holdGets = true;
    await open.focus();
    await page.keyboard.press("Enter");
    await until(() => automations.heldGets.length === 1);
    // An event while the opening reading waits: a second reading starts and waits too.
    automations.orch("automation", { automation: id, run: null });
    await until(() => automations.heldGets.length === 2);
    // The opening reading ends first, overtaken; then the event's reading draws.
    const read = histories();
    automations.releaseGet();
    await until(() => histories() === read + 1);
    automations.holdGets = false;
    automations.releaseGet();
    await page.locator(`#automations .automation-detail[data-automation="${id}"]`).waitFor();
    assert.equal(gets(), 2);
    assert.equal(await page.evaluate(() => document.activeElement?.className), "automations-back");

    // Back to the list: the automation's entry has the focus.
    await page.keyboard.press("Enter");
    await page.locator(`#automations .automation[data-automation="${id}"] .automation-open:focus`).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// A reading the orchestrator's events start draws the view anew under the keyboard: the
// control the person was on keeps the focus, so a key pressed or typed next reaches it (an
// automation of the list that is not the first, the field of a start's input, the caret where
// it was), not the first control of its kind or nothing.
test("a key pressed or typed while an event's reading draws the view anew reaches the control the person was on", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const topical = automations.add({ name: "Topical", steps: STEPS, inputs: [{ name: "topic", port: "text", required: false }] });
  const id = topical.definition.id;
  // Digest changed last: the list shows it first.
  automations.add({ name: "Digest", steps: STEPS }).definition.updated_ms = topical.definition.updated_ms + 1;
  const page = await browser.newPage();
  // Marks the focused control, sends an event of the automation and waits until the reading
  // it starts has drawn the view anew (the marked control is gone).
  const redrawnUnderFocus = async () => {
    await page.evaluate(() => (window.focusedBefore = document.activeElement));
    automations.orch("automation", { automation: id, run: null });
    await page.waitForFunction(() => !window.focusedBefore.isConnected);
  };
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "automations");
    const open = page.locator(`#automations .automation[data-automation="${id}"] .automation-open`);
    await open.waitFor();
    assert.notEqual(await page.locator("#automations .automation").first().getAttribute("data-automation"), id);
    await open.focus();
    await redrawnUnderFocus();
    await page.keyboard.press("Enter");
    const detail = page.locator(`#automations .automation-detail[data-automation="${id}"]`);
    await detail.waitFor();

    const topic = detail.locator('.automation-input[name="topic"]');
    await topic.focus();
    await page.keyboard.type("rst");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await redrawnUnderFocus();
    await page.keyboard.type("u");
    assert.equal(await topic.inputValue(), "rust");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "topic");
    await detail.locator(".automation-run-now").click();
    await until(() => resourceCalls(server, "automation_begin_start").length === 1);
    assert.deepEqual(resourceCalls(server, "automation_begin_start")[0].inputs, { topic: { kind: "text", value: "rust" } });
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the run history comes newest first, a page at a time", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const echo = automations.add({ name: "Echo", steps: [{ id: "out", name: "Out", kind: "result", text: "done" }] });
  const id = echo.definition.id;
  // 23 runs started by hand, one after the other, each acknowledged.
  for (let i = 0; i < 23; i++) {
    const start = { previous: echo.receipt?.run ?? null, automation: id, expected: 1, request: `r-${i}`, inputs: {} };
    const run = automations.admit(start);
    run.created_ms = 1_000_000 + i * 60_000;
    automations.acknowledge(start);
  }
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openAutomation(page, id);
    const rows = page.locator("#automations .automation-run");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 20);
    const runs = [...automations.runs.values()].sort((a, b) => b.created_ms - a.created_ms).map((r) => r.id);
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.run)), runs.slice(0, 20));
    await page.locator("#automations .automation-runs-older").click();
    await rows.nth(22).waitFor();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.run)), runs);
    assert.equal(await page.locator("#automations .automation-runs-older").count(), 0);
    // A run opens its view, and back goes to the history.
    await rows.nth(22).locator(".automation-run-open").click();
    await page.locator(`#automations .automation-run-view[data-run="${runs[22]}"]`).waitFor();
    await page.locator("#automations .automations-back").click();
    await page.locator("#automations .automation-detail").waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

test("a project's automations beyond the first page come with More automations, each once", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const made = [];
  for (let i = 0; i < 53; i++) {
    const a = automations.add({ name: `Echo ${i}`, steps: [{ id: "out", name: "Out", kind: "result", text: "done" }] });
    a.definition.updated_ms = 1_000_000 + i;
    made.push(a.definition.id);
  }
  const newest = [...made].reverse();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "automations");
    const rows = page.locator("#automations .automation");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 50);
    await page.locator("#automations .automations-more").click();
    await rows.nth(52).waitFor();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.automation)), newest);
    assert.equal(await page.locator("#automations .automations-more").count(), 0);
    assert.deepEqual(resourceCalls(server, "automations").at(-1), { cursor: newest[49], limit: 50 });
  } finally {
    await page.close();
    await server.close();
  }
});

test("the waiting list holds a run's question, answers it, and then shows the run's result", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automation = server.host.automations.add({ name: "Weekly digest", steps: STEPS });
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openAutomation(page, automation.definition.id);
    await page.locator("#automations .automation-run-now").click();
    await page.locator("#automations .run-questions .approval").waitFor();
    const [run] = [...server.host.automations.runs.values()];
    const question = run.steps[1].question;

    await openView(page, "waiting");
    const item = page.locator(`#pane .waiting-item.kind-question[data-id="${question.id}"]`);
    await item.waitFor();
    assert.equal(await item.locator(".waiting-title").innerText(), "Post the digest?");
    assert.equal(await item.locator(".approval-line").innerText(), RESULT);
    await item.locator('button[data-decision="allow_once"]').click();
    await item.waitFor({ state: "detached" });
    const approved = server.host.calls.filter((c) => c.method === "approve");
    assert.deepEqual(approved.map((c) => c.params), [{ id: question.id, decision: "allow_once" }]);
    const result = page.locator(`#pane .waiting-item.kind-finished[data-id^="automation-result/${run.id}/"]`);
    await result.waitFor();
    assert.equal(await result.locator(".waiting-line").innerText(), RESULT);
    assert.equal(run.phase, "completed");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
