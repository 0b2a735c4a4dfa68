// The task inspector: a task of the agents view opened in the side pane with its timeline in
// plain words, read again as its events arrive (its question answered, its result, what it
// produced); Cancel and Run again; a task that is not there; light and dark at 400 px.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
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

// The inspector's steps, each as "+time words".
async function stepWords(page) {
  return page.locator("#inspect .inspect-step-words").allInnerTexts();
}

for (const theme of ["light", "dark"]) {
  test(`a task's timeline opens from the agents view and follows the task to its result (${theme})`, async () => {
    const server = await startServer({ script: script("team") });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await send(page, `/agent new ${TEAM.writer}`);
      await page.locator(".note", { hasText: `${TEAM.writer} is ready` }).waitFor();
      await send(page, scenarios.team.message);
      await page.locator(".turn:not(.running) .turn-footer").waitFor();

      await openView(page, "agents");
      const task = page.locator('#agents li[data-agent="writer"] .agent-task', { hasText: TEAM.objective });
      await task.locator(".agent-task-state", { hasText: "waiting" }).waitFor();
      const id = await task.getAttribute("data-task");
      await task.locator(".agent-task-open").click();

      // The panel: the objective, the owner, the state, and the steps in plain words.
      const inspector = page.locator("#pane #inspect");
      await inspector.locator(".inspect-objective", { hasText: TEAM.objective }).waitFor();
      await page.locator("#pane", { hasText: `Task: ${TEAM.objective}` }).waitFor();
      await inspector.locator(".inspect-state", { hasText: "waiting" }).waitFor();
      await inspector.locator(".inspect-step-words", { hasText: `Saved ${TEAM.file}` }).waitFor();
      const waiting = await stepWords(page);
      assert.equal(waiting[0], "Started", "the creation is left out and the start reads Started");
      assert.ok(waiting.includes(`Saved ${TEAM.file}`), waiting.join(" | "));
      assert.match(await inspector.locator(".inspect-step-at").first().innerText(), /^\+\d+ms$/);
      assert.equal(await inspector.locator(".inspect-cancel").count(), 1, "a running task can be cancelled");
      await page.setViewportSize({ width: 400, height: 800 });
      const shot = join(artifacts, `task-inspector-${theme}.png`);
      await page.screenshot({ path: shot });
      assert.ok(existsSync(shot));
      await page.setViewportSize({ width: 1280, height: 900 });

      // The question is answered in the chat: the open panel reads the task again as it ends.
      await page.locator(".approval button.choice", { hasText: "Allow once" }).first().click();
      await inspector.locator(".inspect-state", { hasText: "done" }).waitFor();
      await inspector.locator(".inspect-result", { hasText: "The welcome note is in welcome-note.md." }).waitFor();
      // The fake keeps the written file as the task's output.
      if (usesFake) {
        await inspector.locator(".inspect-produced .chip", { hasText: TEAM.file }).waitFor();
        // The fake's picture opens in the viewer slot below the list, and closes.
        await inspector.locator(".inspect-produced .artifact-open", { hasText: "Preview" }).click();
        const preview = inspector.locator(".inspect-produced .artifact-slot img.artifact-png");
        await preview.waitFor();
        assert.equal(await preview.evaluate((i) => `${i.naturalWidth}x${i.naturalHeight}`), "48x32");
        assert.equal(await inspector.locator(".inspect-produced .artifact-open", { hasText: "Preview" }).getAttribute("aria-label"), `Preview ${TEAM.picture}`);
        await page.screenshot({ path: join(artifacts, `task-inspector-preview-${theme}.png`) });
        await inspector.locator(".inspect-produced .artifact-close").click();
        assert.ok(await inspector.locator(".inspect-produced .artifact-slot").isHidden());
      }
      assert.equal(await inspector.locator(".inspect-cancel").count(), 0, "a finished task has nothing to cancel");
      assert.equal(await inspector.locator(".inspect-retry").count(), 0, "a task that is done does not run again");
      assert.equal(await inspector.locator(".inspect-steps").getAttribute("open"), null, "the steps fold once it ended");

      // Technical details: the rows as the runtime words them, and the task's details.
      await inspector.locator(".inspect-technical").check();
      await inspector.locator(".inspect-details dd", { hasText: id }).waitFor();
      // The fake's task names no asking agent; the program's was handed on by the chat's agent.
      if (usesFake) await inspector.locator(".inspect-details dd", { hasText: "you" }).first().waitFor();
      else await inspector.locator(".inspect-details dt", { hasText: "Asked by" }).waitFor();
      await inspector.locator(".inspect-calls", { hasText: "files.write" }).waitFor();
      // A call's detail: what it was given, read with task_call.
      await inspector.locator(".inspect-call-open", { hasText: "files.write" }).first().click();
      const given = inspector.locator(".inspect-call-detail > div", { has: page.locator("h5", { hasText: "Input" }) });
      await given.locator("pre", { hasText: `"path": "${TEAM.file}"` }).waitFor();
      assert.ok(!(await stepWords(page)).includes("Started"), "technical rows are the runtime's lines");
      if (usesFake) assert.ok(server.host.calls.some((c) => c.method === "resource" && c.params.operation.kind === "task" && c.params.operation.input.task === id));
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a running task is cancelled in the inspector and runs again", { skip: !usesFake && "the program's slow task is the team-controls test's" }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "/agent new counter");
    await page.locator(".note", { hasText: "counter is ready" }).waitFor();
    await send(page, `/task counter ${TEAM.slowObjective}`);
    await page.locator(".note", { hasText: "started task" }).waitFor();
    await openView(page, "agents");
    const row = page.locator('#agents li[data-agent="counter"] .agent-task', { hasText: TEAM.slowObjective });
    await row.locator(".agent-task-open").click();
    const inspector = page.locator("#pane #inspect");
    await inspector.locator(".inspect-state", { hasText: "running" }).waitFor();
    // The running time moves on its own while the task runs.
    const meta = inspector.locator(".inspect-meta");
    await meta.filter({ hasText: /so far$/ }).waitFor();
    const first = await meta.innerText();
    await page.waitForFunction((before) => document.querySelector("#inspect .inspect-meta")?.textContent !== before, first);

    await inspector.locator(".inspect-cancel").click();
    await inspector.locator(".inspect-said", { hasText: "Cancelled" }).waitFor();
    await inspector.locator(".inspect-state", { hasText: "cancelled" }).waitFor();
    await inspector.locator(".inspect-retry").click();
    await inspector.locator(".inspect-said", { hasText: "Running again" }).waitFor();
    await inspector.locator(".inspect-state", { hasText: "running" }).waitFor();
    const kinds = server.host.calls.filter((c) => c.method === "resource" && ["cancel_task", "retry_task"].includes(c.params.operation.kind));
    assert.deepEqual(kinds.map((c) => c.params.operation.kind), ["cancel_task", "retry_task"]);
    await inspector.locator(".inspect-cancel").click();
    await inspector.locator(".inspect-state", { hasText: "cancelled" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

test("a task the runtime does not have shows as missing, and the window's layout brings the panel back", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.evaluate(() => localStorage.setItem("vok.layout.main", JSON.stringify({ sidebar: "shown", pane: { view: "task", task: "t-missing" } })));
    await page.reload();
    const inspector = page.locator("#pane #inspect");
    await inspector.locator(".inspect-missing", { hasText: "No such task" }).waitFor();
    assert.match(await inspector.innerText(), /no task `t-missing`/);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a chat message to an agent by name is its task, opened in the inspector; to nobody it is the chat's", { skip: !usesFake && "it reads the fake runtime's log of calls" }, async () => {
  const server = await startServer({ script: script("plain") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const session = await page.evaluate(() => window.vok.summary.session.id);
    await send(page, `/agent new ${TEAM.writer}`);
    await page.locator(".note", { hasText: `${TEAM.writer} is ready` }).waitFor();
    await send(page, "@writer draft the intro");
    await page.locator(".toast", { hasText: "writer is on it" }).waitFor();
    const inspector = page.locator("#pane #inspect");
    await inspector.locator(".inspect-objective", { hasText: "draft the intro" }).waitFor();
    const submits = server.host.calls.filter((c) => c.method === "resource" && c.params.operation.kind === "submit_task");
    assert.deepEqual(submits.map((c) => c.params.operation.input), [{ agent: "writer", task: { objective: "draft the intro", report_to: session } }]);
    assert.equal(server.host.calls.filter((c) => c.method === "send").length, 0, "the message did not go to the chat");

    await send(page, `@nobody ${scenarios.plain.message}`);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const sent = server.host.calls.filter((c) => c.method === "send").map((c) => c.params.text);
    assert.deepEqual(sent, [`@nobody ${scenarios.plain.message}`]);
  } finally {
    await page.close();
    await server.close();
  }
});
