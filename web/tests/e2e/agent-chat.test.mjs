// An agent's chat in the side pane, opened from its card on the canvas: a message given as a
// task with a request id and its answer; a new chat started once by its first message, whose
// tasks carry its id; while a task runs a message is added to its work, and Stop ends it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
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

const resources = (server, kind) => server.host.calls.filter((c) => c.method === "resource" && c.params.operation.kind === kind).map((c) => c.params.operation.input);

test("an agent's chat gives tasks, starts a new chat once, adds to running work and stops it", { skip: !usesFake && "the program's agent chat kinds come with the router's agent operations" }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, `/agent new ${TEAM.editor}`);
    await page.locator(".note", { hasText: `${TEAM.editor} is ready` }).waitFor();
    await page.locator("#show-agents").click();
    await page.locator('#agents-canvas .canvas-card[data-key="editor"]').click();

    const chat = page.locator("#pane #agent-chat");
    const box = chat.locator(".agent-chat-box");
    await box.waitFor();
    assert.equal(await box.getAttribute("placeholder"), "Ask editor…");
    assert.equal(await page.evaluate(() => document.activeElement?.className), "agent-chat-box");
    await page.keyboard.type(TEAM.editorObjective);
    await page.keyboard.press("Enter");
    await chat.locator(".agent-chat-said", { hasText: "editor is on it" }).waitFor();
    const turn = chat.locator(".agent-chat-turn", { hasText: TEAM.editorObjective });
    await turn.locator(".agent-chat-answer", { hasText: "The spring menu reads well." }).waitFor();
    const [first] = resources(server, "submit_task");
    assert.equal(first.agent, "editor");
    assert.deepEqual(first.task, { objective: TEAM.editorObjective });
    assert.match(first.request_id, /^[0-9a-f]{32}$/);

    // A new chat starts with its first message; its task carries the new chat's id.
    await chat.locator(".agent-chat-chats").selectOption("new");
    assert.equal(await chat.locator(".agent-chat-turn").count(), 0);
    await box.fill(TEAM.slowObjective);
    await box.press("Enter");
    await chat.locator(".agent-chat-said", { hasText: "editor is on it" }).waitFor();
    const starts = resources(server, "agent_conversation_start");
    assert.equal(starts.length, 1);
    const second = resources(server, "submit_task")[1];
    assert.match(second.task.thread, /^th-/);
    assert.notEqual(second.request_id, first.request_id);
    await chat.locator(".agent-chat-turn", { hasText: TEAM.slowObjective }).waitFor();
    assert.equal(await chat.locator(".agent-chat-turn").count(), 1, "the first chat's task is not in the new chat");

    // Busy: the message is added to the running work.
    await chat.locator(".agent-chat-stop").waitFor();
    assert.equal(await box.getAttribute("placeholder"), "Add to editor's work…");
    await box.fill("Count the lambs too");
    await box.press("Enter");
    await chat.locator(".agent-chat-said", { hasText: "Added to editor's current work" }).waitFor();
    assert.deepEqual(resources(server, "message_agent"), [{ agent: "editor", text: "Count the lambs too", thread: second.task.thread }]);

    // The agent's folder: a full path, or the project's.
    const folder = chat.locator(".agent-chat-folder");
    await folder.locator(".agent-chat-folder-text", { hasText: "Works in the project's folder" }).waitFor();
    await folder.locator(".agent-chat-folder-change").click();
    await folder.locator(".agent-chat-folder-path").fill("work/notes");
    await page.keyboard.press("Enter");
    await folder.locator(".agent-chat-folder-said", { hasText: "Use the full path, starting with /" }).waitFor();
    await folder.locator(".agent-chat-folder-path").fill("");
    await page.keyboard.press("Enter");
    await folder.locator(".agent-chat-folder-said", { hasText: "Type the folder's path" }).waitFor();
    await folder.locator(".agent-chat-folder-path").fill("/srv/notes");
    await page.keyboard.press("Enter");
    await folder.locator(".agent-chat-folder-text", { hasText: "Works in /srv/notes" }).waitFor();
    await folder.locator(".agent-chat-folder-reset").click();
    await folder.locator(".agent-chat-folder-text", { hasText: "Works in the project's folder" }).waitFor();
    const project = await page.evaluate(() => window.vok.summary.project.id);
    assert.deepEqual(
      server.host.calls.filter((c) => c.method === "agent_folder").map((c) => c.params),
      [{ agent: "editor", project, path: "/srv/notes" }, { agent: "editor", project, path: null }]
    );

    await chat.locator(".agent-chat-stop").click();
    await chat.locator(".agent-chat-said", { hasText: "Stopped editor's work" }).waitFor();
    await chat.locator(".agent-chat-stop").waitFor({ state: "hidden" });
    assert.equal(await box.getAttribute("placeholder"), "Ask editor…");
  } finally {
    await page.close();
    await server.close();
  }
});
