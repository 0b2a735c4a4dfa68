// The team's views act, not only show: the agents view makes an agent, gives it a task and
// stops the task, and the waiting list stops the task that asks; each control sends the line
// the typed command is ("command"), so both do one thing. Against the fake runtime and the
// program alike (the program's scripted model writes the slow task until it is stopped, and
// runs the writer's task up to its question).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, openView } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { TEAM } from "./fake-team.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The slow task answers with a thousand numbers, one at a time: it runs until it is stopped.
const slowSteps = [{ when: { words: [TEAM.slowObjective.toLowerCase()] }, content: scenarios.slow.answer }];

test("the agents view makes an agent, gives it a task and stops it, as the commands do", async () => {
  const server = await startServer({ script: slowSteps });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "agents");
    await page.locator("#pane .canvas-empty", { hasText: "No agents yet" }).waitFor();

    // A name is taken as the orchestrator takes one.
    await page.locator("#agent-new-name").fill("  Sheep Counter! ");
    await page.locator("#agent-new").click();
    await page.locator(".agent-new-status", { hasText: "sheep-counter is ready" }).waitFor();
    assert.equal(await page.locator("#agent-new-name").inputValue(), "");
    const agent = page.locator('#agents li[data-agent="sheep-counter"]');
    await agent.waitFor();

    await agent.locator(".agent-give").click();
    await agent.locator(".agent-give-text").fill(TEAM.slowObjective);
    await page.keyboard.press("Enter");
    await agent.locator(".agent-said", { hasText: /^started task t-[0-9a-f]+/ }).waitFor();
    assert.equal(await agent.locator(".agent-give-form").count(), 0, "the form closes once the task is given");
    const task = agent.locator(".agent-task", { hasText: TEAM.slowObjective });
    await task.locator(".agent-task-state", { hasText: "running" }).waitFor();
    const id = await task.getAttribute("data-task");

    await task.locator(".agent-task-stop").click();
    await agent.locator(".agent-said", { hasText: `cancelled ${id}` }).waitFor();
    await task.locator(".agent-task-state", { hasText: "cancelled" }).waitFor();
    assert.equal(await task.locator(".agent-task-stop").count(), 0, "an ended task has nothing to stop");
    if (usesFake)
      assert.deepEqual(
        server.host.calls.filter((c) => c.method === "command" && !c.params.line.startsWith("/agents")).map((c) => c.params.line),
        ["/agent new sheep-counter", `/task sheep-counter ${TEAM.slowObjective}`, `/task cancel ${id}`]
      );
  } finally {
    await page.close();
    await server.close();
  }
});

test("the waiting list stops the task whose question waits there", async () => {
  const server = await startServer({ script: script("team") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "agents");
    await page.locator("#agent-new-name").fill(TEAM.writer);
    await page.locator("#agent-new").click();
    await page.locator('#agents li[data-agent="writer"]').waitFor();
    await page.locator("#message").fill(scenarios.team.message);
    await page.keyboard.press("Enter");
    await page.locator("#waiting-count", { hasText: "1" }).waitFor();

    await openView(page, "waiting");
    const question = page.locator('#waiting .waiting-item[data-kind="question"]');
    await question.locator(".waiting-stop").click();
    // The question goes with its task.
    await page.locator('#waiting .waiting-item[data-kind="question"]').waitFor({ state: "detached" });
    if (usesFake) assert.ok(server.host.calls.some((c) => c.method === "command" && /^\/task cancel t-[0-9a-f]+$/.test(c.params.line)));
    await openView(page, "agents");
    await page.locator('#agents li[data-agent="writer"] .agent-task-state', { hasText: "cancelled" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// An agent's model is named in words in the agents list, as the model menu names it, never by
// its spec.
test("the agents list names an agent's model in words", async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill("/agent new critic claude:sonnet");
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: /critic (is ready|was added)/ }).waitFor();
    await openView(page, "agents");
    const meta = page.locator('#agents li[data-agent="critic"] .agent-meta');
    await meta.waitFor();
    assert.match(await meta.innerText(), /^Claude[^·]* · Sonnet$/);
    assert.doesNotMatch(await meta.innerText(), /claude:sonnet/);
  } finally {
    await page.close();
    await server.close();
  }
});

// A refused call is told with what the page was doing in front of the runtime's words: ending
// an agent ("Could not delete {name}: …") and making a group ("Could not make {name}: …"). The
// list's new agent takes a name of at most 40 characters.
test("ending an agent or making a group that the runtime refuses says which, then its words", async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    for (const agent of [TEAM.writer, TEAM.editor]) {
      await page.locator("#message").fill(`/agent new ${agent}`);
      await page.keyboard.press("Enter");
      await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
    }
    const refused = new Map([
      ["agent_end", "the agent store is busy"],
      ["group_create", "the group store is busy"],
    ]);
    await page.route(/\/rpc$/, async (route) => {
      const sent = route.request().postData() ?? "";
      for (const [method, error] of refused)
        if (sent.includes(`"${method}"`)) return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error }) });
      await route.continue();
    });

    await openView(page, "agents");
    await page.locator("#agent-new-name").click();
    await page.keyboard.type("a".repeat(45));
    assert.equal(await page.locator("#agent-new-name").inputValue(), "a".repeat(40));
    const writer = page.locator(`#agents li[data-agent="${TEAM.writer}"]`);
    await writer.locator(".agent-end").click();
    await writer.locator(".agent-end.confirm").click();
    await writer.locator(".agent-said.tone-error", { hasText: `Could not delete ${TEAM.writer}: the agent store is busy` }).waitFor();
    await writer.locator(".agent-end:not(.confirm)").waitFor();

    await openView(page, "groups");
    const view = page.locator("#pane #groups");
    await view.locator(".groups-new").click();
    await view.locator(".group-name-input").fill("Pair");
    for (const agent of [TEAM.writer, TEAM.editor]) await view.locator(`.group-choice input[data-agent="${agent}"]`).check();
    await view.locator(".group-name-input").press("Enter");
    await view.locator(".groups-status", { hasText: "Could not make Pair: the group store is busy" }).waitFor();
    await page.unroute(/\/rpc$/);
  } finally {
    await page.close();
    await server.close();
  }
});
