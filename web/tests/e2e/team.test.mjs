// The team in the page: agents made and given a task by command are listed with their state
// and the task they run, what an agent streams shows as it writes, the task's question is an
// approval card (in the agents view, in the waiting list, and in the chat after a reload)
// answered by the question's id, the result is posted into the chat that gave the task, the
// board's columns and the waiting list with its count follow the feed without a reload, and
// an agent's talks with a colleague open below it. In the light and the dark theme, with
// screenshots of the agents, board and waiting views.
//
// Against the fake runtime only, for now: the program's orchestrator and its agent and
// attention methods come with the host's own work on them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, shownText } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { TEAM } from "./fake-team.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

// Makes the writer and the editor and waits for each command's reply.
async function makeTeam(page) {
  await send(page, `/agent new ${TEAM.writer}`);
  await page.locator(".note", { hasText: `${TEAM.writer} is ready.` }).waitFor();
  await send(page, `/agent new ${TEAM.editor}`);
  await page.locator(".note", { hasText: `${TEAM.editor} is ready.` }).waitFor();
}

const skip = !usesFake && "the program's team methods are not in this build yet";

for (const theme of ["light", "dark"]) {
  test(`agents, their task's question, the posted result, the board and the waiting list (${theme})`, { skip }, async () => {
    const server = await startServer({ script: script("plain") });
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `${name}-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      // A turn first, so the result is posted after it.
      await send(page, scenarios.plain.message);
      await page.locator(".turn:not(.running) .turn-footer").waitFor();

      await page.locator("#show-agents").click();
      await page.locator("#pane .agents-note", { hasText: "No agents yet." }).waitFor();
      await makeTeam(page);
      // The open view follows the feed: both agents appear without opening it again.
      const writer = page.locator('#agents li[data-agent="writer"]');
      await writer.waitFor();
      await page.locator('#agents li[data-agent="editor"] .agent-state', { hasText: "idle" }).waitFor();
      assert.equal(await page.locator("#waiting-count").isHidden(), true, "nothing waits yet");

      // What the agent streams reaches the page although the feed does not number it.
      await page.evaluate(() => {
        window.__streamed = [];
        window.vok.on("vok:orch_text", (e) => window.__streamed.push(e.text));
      });
      await send(page, `/task ${TEAM.writer} ${TEAM.objective}`);
      // The task runs, streams, then asks before it writes its file.
      const task = writer.locator('.agent-task[data-task="t-1"]');
      await task.locator(".approval").waitFor();
      assert.equal(await task.locator(".agent-task-objective").innerText(), TEAM.objective);
      await writer.locator(".agent-state", { hasText: "asks you" }).waitFor();
      assert.equal(await page.evaluate(() => window.__streamed.join("")), TEAM.streamed);
      // The agent's line shows what it does now: its last turn event's activity.
      assert.equal(await writer.locator(".agent-live").innerText(), `Writing ${TEAM.file}`);
      assert.match(await task.locator(".approval-line").innerText(), /welcome-note\.md/);
      await page.locator("#waiting-count", { hasText: "1" }).waitFor();
      await shot("team-agents");

      // The board: the task's item is in progress.
      await page.locator("#show-board").click();
      const doing = page.locator('#boards .board-column[data-state="doing"]');
      await doing.locator('.board-item[data-item="w-1"]').waitFor();
      assert.equal(await doing.locator(".board-item-title").innerText(), TEAM.objective);
      assert.equal(await doing.locator(".board-item-owner").innerText(), TEAM.writer);
      assert.equal(await page.locator('#boards .board-column[data-state="done"] .board-empty').innerText(), "Nothing here");
      await shot("team-board");

      // The waiting list: the question, answered there by its id. Opening it counts as seen.
      await page.locator("#show-waiting").click();
      const question = page.locator('#waiting .waiting-item[data-kind="question"]');
      await question.waitFor();
      assert.equal(await page.locator("#waiting-count").isHidden(), true, "the open list is seen");
      assert.match(await question.locator(".waiting-place").innerText(), /^vok · /);
      await shot("team-waiting");
      await question.locator('button[data-decision="allow_once"]').click();
      await question.waitFor({ state: "detached" });

      // The result is posted into the chat, and the list shows it, live.
      const post = page.locator(".turn .post");
      await post.waitFor();
      assert.equal(await post.locator(".post-from").innerText(), TEAM.writer);
      assert.equal(await shownText(post.locator(".post-text")), TEAM.result);
      const finished = page.locator('#waiting .waiting-item[data-kind="finished"]');
      await finished.waitFor();
      assert.equal(await finished.locator(".waiting-line").innerText(), TEAM.result);
      assert.equal(await finished.locator(".waiting-chat").count(), 0, "the chat of the result is the one shown");
      await shot("team-waiting-finished");

      // Shown, it is cleared: its text stays in the open view, and it is gone once the view is
      // opened again.
      await finished.locator(".waiting-open").click();
      await finished.locator(".waiting-text", { hasText: TEAM.result }).waitFor();
      await page.locator("#show-waiting").click();
      await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();

      // The board moved the item to done.
      await page.locator("#show-board").click();
      await page.locator('#boards .board-column[data-state="done"] .board-item[data-item="w-1"]').waitFor();

      // The writer asked the editor to read the draft: its talks show both messages.
      await page.locator("#show-agents").click();
      await writer.locator(".agent-state", { hasText: "idle" }).waitFor();
      await writer.locator('.agent-task[data-task="t-1"] .agent-task-state', { hasText: "done" }).waitFor();
      await writer.locator(".agent-talks").click();
      await writer.locator('.exchange-line[data-with="editor"]').click();
      const said = writer.locator(".exchange-message .exchange-text");
      await said.nth(1).waitFor();
      assert.deepEqual(await said.allInnerTexts(), [TEAM.toEditor, TEAM.fromEditor]);

      // After a reload the result is still after the turn it followed.
      await page.reload();
      await page.locator(".turn .post .post-from", { hasText: TEAM.writer }).waitFor();
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a task's question kept over a reload is a card in the chat; denied, the failure is posted and waits", { skip }, async () => {
  const server = await startServer({ script: script("plain") });
  const page = await browser.newPage();
  try {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await makeTeam(page);
    await send(page, `/task ${TEAM.writer} ${TEAM.objective}`);
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();

    // The page is read again: hello holds the kept question, with its text id.
    await page.reload();
    const card = page.locator(".chat-tail .approval");
    await card.waitFor();
    assert.match(await card.getAttribute("data-approval"), /^q-[0-9a-f]{8}$/);
    // The count survives the reload: the list was never opened.
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();
    await card.locator('button[data-decision="deny"]').click();
    await card.waitFor({ state: "detached" });

    const post = page.locator(".turn .post.failed");
    await post.waitFor();
    assert.equal(await shownText(post.locator(".post-text")), TEAM.denied);
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();
    await page.locator("#show-waiting").click();
    const failed = page.locator('#waiting .waiting-item[data-kind="failed"]');
    await failed.waitFor();
    // Cleared from the list, it leaves it.
    await failed.locator(".waiting-clear").click();
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("opening a chat marks its results seen; ending an agent takes it off the list after a confirmation", { skip }, async () => {
  const server = await startServer({ script: script("plain") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const first = await page.evaluate(() => window.vok.summary.session.id);
    await makeTeam(page);
    await send(page, `/task ${TEAM.writer} ${TEAM.objective}`);
    await page.locator("#show-agents").click();
    await page.locator('#agents .agent-task[data-task="t-1"] button[data-decision="allow_once"]').click();
    await page.locator(".turn .post").waitFor();
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();

    // From another chat the list leads to the chat of the result, which marks it seen there.
    await page.locator("#new-chat").click();
    await page.waitForFunction((id) => window.vok.summary.session.id !== id, first);
    await page.locator("#show-waiting").click();
    await page.locator('#waiting .waiting-item[data-kind="finished"] .waiting-chat').click();
    await page.waitForFunction((id) => window.vok.summary.session.id === id, first);
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    await page.locator(".turn .post").waitFor();

    // Back in the first chat by the sidebar: nothing is counted again.
    await page.locator("#new-chat").click();
    await page.waitForFunction((id) => window.vok.summary.session.id !== id, first);
    await page.locator(`#sessions button[data-id="${first}"]`).click();
    await page.waitForFunction((id) => window.vok.summary.session.id === id, first);
    assert.equal(await page.locator("#waiting-count").isHidden(), true);

    // End asks once more, with the keyboard too.
    await page.locator("#show-agents").click();
    const editor = page.locator('#agents li[data-agent="editor"]');
    await editor.locator(".agent-end").click();
    const confirm = editor.locator(".agent-end.confirm");
    assert.equal(await confirm.innerText(), "End editor?");
    assert.equal(await confirm.evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press("Enter");
    await editor.waitFor({ state: "detached" });
    assert.equal(await page.locator("#agents li[data-agent]").count(), 1);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("after events were lost the page reads the waiting list again", { skip }, async () => {
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await makeTeam(page);
    await send(page, `/task ${TEAM.writer} ${TEAM.objective}`);
    await page.locator("#show-waiting").click();
    await page.locator('#waiting .waiting-item[data-kind="question"] button[data-decision="allow_once"]').click();
    const finished = page.locator('#waiting .waiting-item[data-kind="finished"]');
    await finished.waitFor();
    // The result is cleared elsewhere and the page misses the event that says so: the next
    // event it gets is one number too far, and it reads everything again.
    const item = server.host.team.items_().find((i) => i.kind === "finished");
    server.host.team.cleared.add(item.id);
    server.host.seq += 1;
    server.host.emit({ kind: "working", working: server.host.working() });
    await finished.waitFor({ state: "detached" });
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the agents view and the waiting list keep the keyboard's place when they are drawn anew", { skip }, async () => {
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const holder = el?.closest("[data-agent],[data-id]");
      return `${holder?.getAttribute("data-agent") ?? holder?.getAttribute("data-id") ?? ""} ${el?.className ?? ""}`;
    });
  // Marks the focused control, then waits until `selector` names a control drawn since.
  const redrawn = async (selector, change) => {
    await page.evaluate(() => (document.activeElement.dataset.old = "1"));
    change();
    await page.waitForFunction((s) => {
      const el = document.querySelector(s);
      return el !== null && el.dataset.old === undefined;
    }, selector);
  };
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await makeTeam(page);
    await page.locator("#show-agents").click();
    const talks = '#agents li[data-agent="editor"] .agent-talks';
    await page.locator(talks).focus();
    // A change of the editor: the view reads the list again and draws it anew.
    await redrawn(talks, () => server.host.team.setState(server.host.team.agents.get(TEAM.editor), "idle"));
    assert.equal(await focused(), "editor agent-talks");

    await send(page, `/task ${TEAM.writer} ${TEAM.objective}`);
    await page.locator("#show-waiting").click();
    await page.locator('#waiting .waiting-item[data-kind="question"] button[data-decision="allow_once"]').click();
    const clear = '#waiting .waiting-item[data-kind="finished"] .waiting-clear';
    await page.locator(clear).focus();
    await redrawn(clear, () => server.host.team.attention());
    assert.match(await focused(), /^finished\/t-1\/\d+ waiting-clear$/);
    // The keyboard clears it: the list says nothing waits.
    await page.keyboard.press("Enter");
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
