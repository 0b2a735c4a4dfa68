// An automation run by hand, from its run history to its reported result, against the
// program: an automation saved into the program's store (its result step makes the digest of
// a topic, then its approval step asks "Post the digest?"; it reports into the person's chat)
// is started from the automations view, its approval shows as the approval card in the run's
// chat, Allow finishes it and its result is posted once into the person's chat. A second run
// is killed with the program while it waits for the person: started again on the same store,
// the program lists the question in the waiting list and shows the card again, Allow finishes the run, and its result is posted exactly
// once, also after one more start.
//
// Against the program only: the automations, their runs and the reports are the
// orchestrator's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { startServer, usesFake } from "./server.mjs";
import { join } from "node:path";
import { launch, artifacts, shownText, openView } from "./browser.mjs";

const QUESTION = "Post the digest?";
const digestOf = (topic) => `The digest of:\n\n${topic}`;

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function open(page, server) {
  await page.goto(server.url);
  await page.locator(".greeting, .turn").first().waitFor();
}

// The automation saved into the store of `server` (stopped), reporting into chat `chat`.
function seed(server, project, chat) {
  const made = spawnSync(process.env.VOK_AUTOMATION_SEED, [server.store, project, chat], { encoding: "utf8" });
  assert.equal(made.status, 0, `${made.stdout}${made.stderr}`);
  return made.stdout.trim();
}

// The automation's view in the automations view, from wherever that view is (the list, the
// automation, one of its runs).
async function showAutomation(page, id) {
  if (!(await page.locator("#automations").isVisible())) await openView(page, "automations");
  const detail = page.locator(`#automations .automation-detail[data-automation="${id}"]`);
  const run = page.locator("#automations .automation-run-view .automations-back");
  if (await run.isVisible()) {
    await run.click();
    await detail.waitFor();
  }
  if (await detail.isVisible()) return detail;
  await page.locator(`#automations .automation[data-automation="${id}"] .automation-open`).click();
  await detail.waitFor();
  return detail;
}

// Runs the automation on `topic` from its run history: the run's view, waiting for the person.
async function runNow(page, id, topic) {
  const detail = await showAutomation(page, id);
  await detail.locator('.automation-input[name="topic"]').fill(topic);
  await detail.locator(".automation-run-now").click();
  const view = page.locator("#automations .automation-run-view");
  await view.locator('.run-step[data-step="review"].phase-waiting_approval').waitFor();
  return view;
}

// Answers the card in the run's chat: the chat shows the result step's turn and the card
// that shows the digest, then the approved step's turn.
async function allowInChat(page, view, topic) {
  await view.locator(".run-open-chat").click();
  // The run's own chat is shown (its first step's answer), not the chat shown before.
  await page.locator(".turn").first().locator(".answer", { hasText: topic }).waitFor();
  const card = page.locator(".chat-tail .approval");
  await card.waitFor();
  assert.equal(await card.locator(".approval-title").innerText(), QUESTION);
  assert.equal(await card.locator(".approval-line").innerText(), digestOf(topic));
  await card.locator('button[data-decision="allow_once"]').click();
  await card.waitFor({ state: "detached" });
  await page.locator(".turn").nth(1).waitFor();
  assert.equal(await page.locator(".turn").count(), 2);
  assert.equal(await shownText(page.locator(".turn").first().locator(".answer")), digestOf(topic));
  // The run's steps head its turns; none is the person's message, and no step that used no
  // model says "~0 tokens".
  assert.deepEqual(await page.locator(".turn .run-step-mark-name").allInnerTexts(), ["Draft", QUESTION]);
  assert.equal(await page.locator(".turn .msg.user").count(), 0);
  for (const footer of await page.locator(".turn .turn-footer").allInnerTexts()) assert.doesNotMatch(footer, /~0 tokens/);
  await page.screenshot({ path: join(artifacts, "automation-run-chat.png") });
}

// The posts of chat `chat` as the program keeps them, with the run each reports.
async function postsOf(page, chat) {
  return page.evaluate(async (session) => {
    const turns = await window.vok.call("transcript", { session, limit: 40 });
    return turns.flatMap((t) => t.posts ?? []).map((p) => ({ text: p.text, work: p.work ?? null }));
  }, chat);
}

async function openChat(page, chat) {
  await page.locator(`button.session-open[data-id="${chat}"]`).click();
  await page.waitForFunction((id) => window.vok?.summary?.session?.id === id, chat);
}

test("an automation run by hand waits for the card in its chat and reports once, also across a kill", { skip: usesFake && "the automations are the program's" }, async () => {
  const server = await startServer({ script: [{ content: "Noted." }], textDelay: 5 });
  const page = await browser.newPage();
  try {
    await open(page, server);
    // The person's chat, stored by its first turn, is where the automation reports.
    await page.locator("#message").fill("Keep the digests here.");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const { project, chat } = await page.evaluate(() => ({ project: window.vok.summary.project.id, chat: window.vok.summary.session.id }));
    // Saved while the program is stopped: it keeps other writers out of its store.
    let id = null;
    await page.goto("about:blank");
    await server.restart({ whileStopped: () => (id = seed(server, project, chat)) });
    await open(page, server);

    // The first run: started from its run history, allowed in its chat, reported once.
    let view = await runNow(page, id, "plans");
    const first = await view.getAttribute("data-run");
    await allowInChat(page, view, "plans");
    await openChat(page, chat);
    const post = page.locator(".turn .post", { hasText: "plans" });
    await post.waitFor();
    assert.equal(await post.count(), 1);

    // The second run waits for the person when the program is killed.
    view = await runNow(page, id, "todo");
    const second = await view.getAttribute("data-run");
    assert.notEqual(second, first);
    await page.goto("about:blank");
    await server.restart({ signal: "SIGKILL" });
    await open(page, server);

    // Started again: the question waits in the waiting list, the run is in the history,
    // waiting, and its card is in its chat again.
    await openView(page, "waiting");
    const waiting = page.locator('#pane .waiting-item.kind-question[data-id^="aq-"]');
    await waiting.waitFor();
    assert.equal(await waiting.locator(".waiting-title").innerText(), QUESTION);
    assert.equal(await waiting.locator(".approval-line").innerText(), digestOf("todo"));
    const detail = await showAutomation(page, id);
    const row = detail.locator(`.automation-run[data-run="${second}"]`);
    await row.locator(".automation-run-phase", { hasText: "Waits for you" }).waitFor();
    assert.equal(await detail.locator(".automation-run").count(), 2);
    await row.locator(".automation-run-open").click();
    view = page.locator(`#automations .automation-run-view[data-run="${second}"]`);
    await view.locator(".run-questions .approval").waitFor();
    await allowInChat(page, view, "todo");

    // Its result is posted once, and stays once after one more start.
    await openChat(page, chat);
    await page.locator(".turn .post", { hasText: "todo" }).waitFor();
    const reported = (posts) => posts.filter((p) => p.text === digestOf("todo"));
    assert.equal(reported(await postsOf(page, chat)).length, 1);
    await page.goto("about:blank");
    await server.restart();
    await open(page, server);
    await openChat(page, chat);
    const posts = await postsOf(page, chat);
    assert.equal(reported(posts).length, 1, JSON.stringify(posts));
    assert.equal(posts.filter((p) => p.text === digestOf("plans")).length, 1, JSON.stringify(posts));
    assert.equal(await page.locator(".turn .post").count(), 2);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
