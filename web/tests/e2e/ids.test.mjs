// No id in an ordinary view: over every view the browser tests open, with a team at work
// (two agents, a task, an item on the board, a remembered note, a group's answer), no text a
// person sees reads as an id — a task's "t-…", a schedule's "s-…", a work item's "w-…", a
// board's "b-…" followed by hexadecimal digits, or a UUID — except inside a Copy control (its
// short label, which copies the whole id) or a details view the person opened.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, chooseMode, openView, rawShown } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";
import { rpc } from "./feed.mjs";
import { TEAM } from "./fake-team.mjs";

const OBJECTIVE = "Draft a welcome note";
const NOTE = "Here is the welcome note.";
const GROUP_ANSWER = "We both think it reads well.";

// The program's scripted model: the task's brief, the remembered note and its answer, the
// group's message, by their words; anything else the plain answer.
const SCHEDULE = "every weekday at 09:00 summarise what changed in notes/";
const steps = [
  { when: { words: [OBJECTIVE.toLowerCase()] }, content: NOTE },
  {
    when: { words: ["every weekday at 09:00"] },
    content: "I will schedule it.",
    tool_calls: [{ name: "agents.schedule", arguments: { objective: "Summarise what changed in notes/", at: "09:00", days: ["weekdays"] } }],
  },
  { when: { words: ["what do you think"] }, content: GROUP_ANSWER },
  scenarios.approval.steps[0],
  scenarios.approval.steps[1],
  { content: scenarios.plain.answer },
];

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The pane's view once it has read what it shows: words in it, none of them a loading line.
function settled(page) {
  return page.waitForFunction(() => {
    const body = document.querySelector("#pane .pane-body");
    const text = body?.innerText.trim() ?? "";
    return text !== "" && !/^(Loading|Reading|Checking)\b/m.test(text) && !body.querySelector("[aria-busy='true']");
  });
}

test("no id shows in the views a person opens, with a team at work", async () => {
  const server = await startServer({ script: steps, textDelay: 2 });
  const page = await browser.newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  const seen = [];
  const check = async (where) => {
    // Two frames: what was just drawn is laid out.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const shown of await rawShown(page)) seen.push(`${where} → ${shown}`);
    if (process.env.VOK_IDS_DEBUG) console.error("checked", where);
  };
  // A line is sent once the box has emptied: the composer empties it when the runtime has
  // taken the line (a command's reply is drawn by then), and it ignores an Enter while the
  // line before is still on its way, so the next line waits for this one.
  const send = async (text) => {
    await page.locator("#message").fill(text);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#message")?.value === "");
  };
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    for (const agent of [TEAM.writer, TEAM.editor]) {
      await send(`/agent new ${agent}`);
      await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
    }
    await send(`/task ${TEAM.writer} ${OBJECTIVE}`);
    await page.locator(".note", { hasText: "started task" }).waitFor();
    await send("/board add Write the introduction");
    await page.locator(".note", { hasText: "Write the introduction" }).waitFor();
    for (const line of ["/board", "/agents", "/schedules", "/sessions", "/help"]) {
      await send(line);
      await page.locator(".note").last().waitFor();
    }
    await check("the command replies");

    // A note remembered after its card: the step's line names it, not its id.
    await chooseMode(page, "manual");
    await send(scenarios.approval.message);
    await page.locator(".approval").waitFor();
    await page.locator('.approval button[data-decision="allow_once"]').click();
    await page.locator(".turn:not(.running) .turn-footer").last().waitFor();
    await page.locator(".turn .activity-box > summary").last().click();
    // A schedule asked for in words (the fake's model has no schedules).
    if (!usesFake) {
      await send(SCHEDULE);
      await page.locator(".chat-tail .approval").waitFor();
      await page.locator('.chat-tail .approval button[data-decision="allow_once"]').click();
      await page.locator(".turn", { hasText: SCHEDULE }).locator(".turn-footer").waitFor();
      await page.waitForFunction(() => window.vok.summary?.running === false);
      await page.locator(".turn .activity-box > summary").last().click();
      await send("/schedules");
      await page.locator(".note", { hasText: "every weekday at 09:00" }).waitFor();
      // Two agents asked as a group: the answer on its channel.
      const project = (await rpc(server, "summary")).result.location.project;
      const made = await rpc(server, "group_create", { name: "Pair", members: [TEAM.writer, TEAM.editor].map((agent) => ({ project, agent })) });
      assert.equal(made.ok, true, JSON.stringify(made));
      assert.equal((await rpc(server, "group_send", { id: made.result.id, text: "Hello you both, what do you think?" })).ok, true);
    }
    await check("the chat");
    await page.screenshot({ path: join(artifacts, "ids-chat.png"), fullPage: true });

    // Each view of the menu.
    if (!usesFake) {
      await openView(page, "groups");
      await page.locator("#groups .group-row", { hasText: "Pair" }).locator(".group-open").click();
      await page.locator("#groups .group-message:not(.mine)").first().waitFor();
      await check("a group's channel");
    }
    const views = ["waiting", "agents", "board", "groups", "schedules", "automations", "computers", "files", "processes", "trace", "context", "plugins", "skills", "setup", "settings"];
    for (const view of views) {
      await openView(page, view);
      await settled(page);
      await check(`the ${view} view`);
    }

    // The agents view's task, opened in the inspector, and an agent's chat.
    await openView(page, "agents");
    const task = page.locator("#agents .agent-task").first();
    await task.waitFor();
    await check("the agents view with its tasks");
    await page.screenshot({ path: join(artifacts, "ids-agents.png") });
    await task.locator(".agent-task-open").click();
    await page.locator("#pane #inspect .inspect-head").waitFor();
    await settled(page);
    await check("the task inspector");

    // The writer's own chat, opened from its card: its task is one of its turns.
    await openView(page, "agents");
    await page.locator(`#agents-canvas .canvas-card[data-key="${TEAM.writer}"]`).click();
    await page.locator("#pane #agent-chat .agent-chat-turn", { hasText: OBJECTIVE }).waitFor();
    await check("an agent's chat");

    // The board's item, opened.
    await openView(page, "board");
    const item = page.locator("#boards .board-item").first();
    await item.waitFor();
    await check("the board");
    await item.click();
    await page.locator("#pane .work .work-title").waitFor();
    await settled(page);
    await check("a work item");

    assert.deepEqual(seen, []);
    assert.deepEqual(browser.errors, []);
  } catch (e) {
    await page.screenshot({ path: join(artifacts, "ids-failed.png"), fullPage: true });
    throw e;
  } finally {
    await page.close();
    await server.close();
  }
});
