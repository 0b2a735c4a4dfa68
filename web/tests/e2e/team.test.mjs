// The team in the page: agents made by command, given a board item by command and a task by
// the chat, are listed with their state and the task they run, what an agent streams shows
// as it writes, the task's question is an approval card (in the agents view, in the waiting
// list, and in the chat, also after a reload) answered by its id, the result is posted into
// the chat that gave the task, the board's columns and the waiting list with its count follow
// the feed without a reload, and an agent's talks with a colleague open below it (the fake's
// agents talk; the program's scripted model does not drive a second agent). In the light and
// the dark theme, with screenshots of the agents, board and waiting views.
//
// Against the fake runtime and the program alike; the tests that change the fake's team
// from inside run against the fake only.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, shownText, openView } from "./browser.mjs";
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
  await page.locator(".note", { hasText: `${TEAM.writer} is ready` }).waitFor();
  await send(page, `/agent new ${TEAM.editor}`);
  await page.locator(".note", { hasText: `${TEAM.editor} is ready` }).waitFor();
}

// The chat hands the task to the writer and answers; the task runs on. The chat's answer is
// awaited, so that the model answered it before the task's question can be answered.
async function handOn(page) {
  await send(page, scenarios.team.message);
  await page.locator(".turn:not(.running) .turn-footer").waitFor();
}

// Tests that change the fake's team from inside.
const fakeOnly = !usesFake && "it changes the fake runtime's team from inside (server.host.team)";

for (const theme of ["light", "dark"]) {
  test(`agents, their task's question, the posted result, the board and the waiting list (${theme})`, async () => {
    const server = await startServer({ script: script("team") });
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
      const project = await page.evaluate(() => window.vok.summary.project.name);

      await openView(page, "agents");
      await page.locator("#pane .canvas-empty", { hasText: "No agents yet" }).waitFor();
      assert.equal(await page.locator("#pane .canvas-empty-note").textContent(), "Ask in the chat, or add one yourself.");
      await makeTeam(page);
      // The open view follows the feed: both agents appear without opening it again.
      const writer = page.locator('#agents li[data-agent="writer"]');
      await writer.waitFor();
      await page.locator('#agents li[data-agent="editor"] .agent-state', { hasText: "idle" }).waitFor();
      assert.equal(await page.locator("#waiting-count").isHidden(), true, "nothing waits yet");

      // The person's own work for the editor: an item they put on the board and give it, by
      // command; its task ends at once.
      await send(page, `/board add ${TEAM.editorObjective}`);
      const added = page.locator(".note", { hasText: `[todo] ${TEAM.editorObjective}` });
      await added.waitFor();
      const item = await added.locator('.copy-id[data-copy^="w-"]').getAttribute("data-copy");
      await send(page, `/board give ${item} ${TEAM.editor}`);
      const started = page.locator(".note:has(.copy-id[data-copy^=\"t-\"])", { hasText: /started task/ }).last();
      await started.waitFor();
      // It says how to follow the task, the task's id a Copy control inside the words.
      const follow = started.locator(":scope *", { hasText: /^Follow it with \/agents / }).last();
      await follow.waitFor();
      const ids = await started.locator(".copy-id").evaluateAll((chips) => chips.map((c) => c.dataset.copy));
      assert.equal(ids.length, 2, JSON.stringify(ids));
      assert.equal(ids[0], ids[1]);
      assert.deepEqual(await follow.locator(".copy-id").evaluateAll((chips) => chips.map((c) => c.dataset.copy)), [ids[0]]);
      await page.locator('#agents li[data-agent="editor"] .agent-task-state', { hasText: "done" }).waitFor();

      // What the agent streams reaches the page, unnumbered and kept nowhere in the feed.
      await page.evaluate(() => {
        window.__streamed = [];
        window.vok.on("vok:orch_text", (e) => window.__streamed.push(e.text));
      });
      await handOn(page);
      // The task runs, streams, then asks before it writes its file.
      const task = writer.locator(".agent-task");
      await task.locator(".approval").waitFor();
      const id = await task.getAttribute("data-task");
      assert.match(id, /^t-[0-9a-f]{8}$/);
      assert.equal(await task.locator(".agent-task-objective").innerText(), TEAM.objective);
      await writer.locator(".agent-state", { hasText: "asks you" }).waitFor();
      assert.equal(await page.evaluate(() => window.__streamed.join("")), TEAM.streamed);
      // The agent's line shows what it does now: its last turn event's activity.
      assert.equal(await writer.locator(".agent-live").innerText(), `Writing ${TEAM.file}`);
      assert.match(await task.locator(".approval-line").innerText(), /welcome-note\.md/);
      // The chat that gave the task has its question too.
      await page.locator(".chat-tail .approval", { hasText: `${TEAM.writer} wants to:` }).waitFor();
      await page.locator("#waiting-count", { hasText: "1" }).waitFor();
      await shot("team-agents");

      // The board: the editor's item is done; the task the chat handed on is no item of it.
      await openView(page, "board");
      const done = page.locator('#boards .board-column[data-state="done"]');
      await done.locator(".board-item").waitFor();
      assert.equal(await done.locator(".board-item").getAttribute("data-item"), item);
      assert.equal(await done.locator(".board-item-title").innerText(), TEAM.editorObjective);
      assert.equal(await done.locator(".board-item-owner").innerText(), TEAM.editor);
      assert.equal(await page.locator('#boards .board-column[data-state="doing"] .board-empty').innerText(), "Nothing here");
      await shot("team-board");

      // The waiting list: the question, answered there by its id. Opening it counts as seen.
      await openView(page, "waiting");
      const question = page.locator('#waiting .waiting-item[data-kind="question"]');
      await question.waitFor();
      assert.equal(await page.locator("#waiting-count").isHidden(), true, "the open list is seen");
      assert.equal(await question.locator(".waiting-place").innerText(), `${project} · ${TEAM.writer}`);
      await shot("team-waiting");
      await question.locator('button[data-decision="allow_once"]').click();
      await question.waitFor({ state: "detached" });
      await page.locator(".chat-tail .approval").waitFor({ state: "detached" });

      // The result is posted into the chat, and the list shows it, live.
      const post = page.locator(".turn .post");
      await post.waitFor();
      assert.equal(await post.locator(".post-from").innerText(), TEAM.writer);
      assert.equal(await shownText(post.locator(".post-text")), TEAM.result);
      const finished = page.locator('#waiting .waiting-item[data-kind="finished"]');
      await finished.waitFor();
      assert.equal(await finished.locator(".waiting-line").innerText(), `Done: ${TEAM.objective}`);
      assert.equal(await finished.locator(".waiting-chat").count(), 0, "the chat of the result is the one shown");
      await shot("team-waiting-finished");

      // Shown, it is cleared: its text stays in the open view, and it is gone once the view is
      // opened again.
      await finished.locator(".waiting-open").click();
      await finished.locator(".waiting-text", { hasText: TEAM.result }).waitFor();
      await openView(page, "waiting");
      await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();

      await openView(page, "agents");
      await writer.locator(".agent-state", { hasText: "idle" }).waitFor();
      await writer.locator(`.agent-task[data-task="${id}"] .agent-task-state`, { hasText: "done" }).waitFor();
      await writer.locator(".agent-talks").click();
      if (usesFake) {
        // The writer asked the editor to read the draft: its talks show both messages.
        await writer.locator('.exchange-line[data-with="editor"]').click();
        const said = writer.locator(".exchange-message .exchange-text");
        await said.nth(1).waitFor();
        assert.deepEqual(await said.allInnerTexts(), [TEAM.toEditor, TEAM.fromEditor]);
      } else {
        await writer.locator(".exchange-note", { hasText: `${TEAM.writer} has not talked with another agent yet.` }).waitFor();
      }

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

test("a task's question kept over a reload is a card in the chat; denied, the agent's answer is posted and waits", async () => {
  const server = await startServer({ script: scenarios.team.deniedSteps });
  const page = await browser.newPage();
  try {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await makeTeam(page);
    await handOn(page);
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();

    // The page is read again: hello holds the kept question, put to the chat that gave the task.
    await page.reload();
    const card = page.locator(".chat-tail .approval");
    await card.waitFor();
    assert.equal(await card.locator(".approval-title").innerText(), `${TEAM.writer} wants to:`);
    assert.match(await card.locator(".approval-line").innerText(), /welcome-note\.md/);
    // The count survives the reload: the list was never opened.
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();
    await card.locator('button[data-decision="deny"]').click();
    await card.waitFor({ state: "detached" });

    // A declined write is the agent's to answer: the task ends done with that answer.
    const post = page.locator(".turn .post");
    await post.waitFor();
    assert.equal(await post.evaluate((p) => p.classList.contains("failed")), false);
    assert.equal(await shownText(post.locator(".post-text")), TEAM.denied);
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();
    await openView(page, "waiting");
    const finished = page.locator('#waiting .waiting-item[data-kind="finished"]');
    await finished.waitFor();
    // Cleared from the list, it leaves it.
    await finished.locator(".waiting-clear").click();
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("opening a chat marks its results seen; ending an agent takes it off the list after a confirmation", async () => {
  const server = await startServer({ script: script("team") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const first = await page.evaluate(() => window.vok.summary.session.id);
    await makeTeam(page);
    await handOn(page);
    await openView(page, "agents");
    await page.locator('#agents .agent-task button[data-decision="allow_once"]').click();
    await page.locator(".turn .post").waitFor();
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();

    // From another chat the list leads to the chat of the result, which marks it seen there.
    await page.locator("#new-chat").click();
    await page.waitForFunction((id) => window.vok.summary.session.id !== id, first);
    await openView(page, "waiting");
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
    await openView(page, "agents");
    const editor = page.locator('#agents li[data-agent="editor"]');
    await editor.locator(".agent-end").click();
    const confirm = editor.locator(".agent-end.confirm");
    assert.equal(await confirm.innerText(), "End editor?");
    // Asked in one step: the view may draw itself anew meanwhile, and its confirm keeps the focus.
    const focusedConfirm = () => document.activeElement?.matches('#agents li[data-agent="editor"] .agent-end.confirm') ?? false;
    assert.equal(await page.evaluate(focusedConfirm), true);
    await page.keyboard.press("Enter");
    await editor.waitFor({ state: "detached" });
    assert.equal(await page.locator("#agents li[data-agent]").count(), 1);
    // Undo brings it back.
    await page.locator(".agents-ended", { hasText: "editor was removed. Its chats stay." }).locator(".agents-undo").click();
    await editor.waitFor();
    await page.locator(".agents-ended").waitFor({ state: "hidden" });
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("after events were lost the page reads the waiting list again", { skip: fakeOnly }, async () => {
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await makeTeam(page);
    await handOn(page);
    await openView(page, "waiting");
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

test("a press on the agents view keeps its click when the view is drawn anew under it", { skip: fakeOnly }, async () => {
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await makeTeam(page);
    await openView(page, "agents");
    const editor = page.locator('#agents li[data-agent="editor"]');
    // The list may be drawn anew while it is measured (the team was just made): measure the
    // button once it stays.
    const end = editor.locator(".agent-end");
    let box = null;
    while (box === null) {
      await end.waitFor();
      box = await end.boundingBox();
    }
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // A change of the editor while the button is held: the view reads the list again.
    const listed = page.waitForResponse((r) => r.url().endsWith("/rpc") && (r.request().postData() ?? "").includes('"agents"'));
    server.host.team.setState(server.host.team.agents.get(TEAM.editor), "idle");
    await listed;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.mouse.up();
    assert.equal(await editor.locator(".agent-end.confirm").innerText(), "End editor?");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the agents view and the waiting list keep the keyboard's place when they are drawn anew", { skip: fakeOnly }, async () => {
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
    await openView(page, "agents");
    const talks = '#agents li[data-agent="editor"] .agent-talks';
    await page.locator(talks).focus();
    // A change of the editor: the view reads the list again and draws it anew.
    await redrawn(talks, () => server.host.team.setState(server.host.team.agents.get(TEAM.editor), "idle"));
    assert.equal(await focused(), "editor agent-talks");

    await handOn(page);
    await openView(page, "waiting");
    await page.locator('#waiting .waiting-item[data-kind="question"] button[data-decision="allow_once"]').click();
    const clear = '#waiting .waiting-item[data-kind="finished"] .waiting-clear';
    await page.locator(clear).focus();
    await redrawn(clear, () => server.host.team.attention());
    assert.match(await focused(), /^finished\/t-[0-9a-f]{8}\/\d+ waiting-clear$/);
    // The keyboard clears it: the list says nothing waits.
    await page.keyboard.press("Enter");
    await page.locator("#pane .waiting-note", { hasText: "Nothing waits for you." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
