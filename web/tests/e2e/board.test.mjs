// The board's columns in the page and a work item's view, against the fake runtime and the
// program (the scripted mock model) alike: an item dragged from "To do" to "In progress" is there
// after a reload and in the runtime's own snapshot; the keyboard moves an item between
// columns and within one; an item given to an agent by command opens, once its task ended, with
// the task's result and what the task used of the model, and goes back to the board with the
// keyboard's place kept; admitted work opens with its request and answer (the transcript); a
// move the runtime refuses leaves the item.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";
import { TEAM } from "./fake-team.mjs";
import { scenarios } from "./scenarios.mjs";
import { kindRow } from "./declarations.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function project(server) {
  const { location } = (await rpc(server, "summary", {})).result;
  return async (kind, input = null) => {
    const answer = await rpc(server, "resource", { ref: { location, kind: "project", id: location.project }, operation: { kind, input } });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.result;
  };
}

const column = (page, state) => page.locator(`#boards .board-column[data-state="${state}"]`);
const titles = (page, state) => column(page, state).locator(".board-item-title").allInnerTexts();

async function openBoard(page) {
  await openView(page, "board");
  await page.locator("#boards .board").first().waitFor();
}

test("an item dragged from To do to In progress stays there after a reload, and the keyboard moves items", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const op = await project(server);
    const bake = await op("board_add", { title: "Bake the rye loaves" });
    await op("board_add", { title: "Order flour" });
    await op("board_add", { title: "Clean the ovens" });

    await openBoard(page);
    await column(page, "todo").locator(".board-item", { hasText: "Clean the ovens" }).waitFor();
    assert.deepEqual(await titles(page, "todo"), ["Bake the rye loaves", "Order flour", "Clean the ovens"]);
    assert.equal(await column(page, "doing").locator(".board-empty").innerText(), "Nothing here");

    // Dragged with the pointer into In progress.
    await page.locator(`.board-item[data-id="${bake.id}"]`).dragTo(column(page, "doing"));
    await column(page, "doing").locator(`.board-item[data-id="${bake.id}"]`).waitFor();
    assert.deepEqual(await titles(page, "todo"), ["Order flour", "Clean the ovens"]);
    await page.screenshot({ path: join(artifacts, "board-moved.png") });

    // The runtime keeps it: after a reload the board shows it in In progress, as its snapshot does.
    // The page opens the view it showed last, the board, by itself (in the chat's place, so
    // the chat's greeting is hidden once it is in).
    await page.reload();
    await page.locator("#boards .board").first().waitFor();
    await column(page, "doing").locator(`.board-item[data-id="${bake.id}"]`).waitFor();
    const snapshot = await op("board");
    assert.equal(snapshot.items.find((i) => i.id === bake.id).state, "doing");

    // Dropped above an item, it stands before it.
    const clean = column(page, "todo").locator(".board-item", { hasText: "Clean the ovens" });
    await clean.dragTo(column(page, "todo").locator(".board-item", { hasText: "Order flour" }), { targetPosition: { x: 10, y: 2 } });
    await page.waitForFunction(() => document.querySelector('.board-column[data-state="todo"] .board-item-title')?.textContent === "Clean the ovens");
    assert.deepEqual(await titles(page, "todo"), ["Clean the ovens", "Order flour"]);

    // The keyboard: Shift+Right moves the focused item to the next column's end, the focus
    // stays on it, and Shift+Up moves it before the item above.
    await column(page, "todo").locator(".board-item", { hasText: "Order flour" }).focus();
    await page.keyboard.press("Shift+ArrowRight");
    await column(page, "doing").locator(".board-item", { hasText: "Order flour" }).waitFor();
    assert.deepEqual(await titles(page, "doing"), ["Bake the rye loaves", "Order flour"]);
    assert.equal(await page.evaluate(() => document.activeElement?.querySelector(".board-item-title")?.textContent), "Order flour");
    await page.keyboard.press("Shift+ArrowUp");
    await page.waitForFunction(() => document.querySelector('.board-column[data-state="doing"] .board-item-title')?.textContent === "Order flour");
    assert.deepEqual(await titles(page, "doing"), ["Order flour", "Bake the rye loaves"]);
    // Arrow keys alone move the focus, not the item.
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.querySelector(".board-item-title")?.textContent), "Bake the rye loaves");
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await titles(page, "doing"), ["Order flour", "Bake the rye loaves"]);
    const after = await op("board");
    const doing = after.items.filter((i) => i.state === "doing").sort((a, b) => a.rank - b.rank);
    assert.deepEqual(doing.map((i) => i.title), ["Order flour", "Bake the rye loaves"]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// The program's scripted model answers the editor's task and the admitted work in one step.
// The item given to the editor bears the editor's objective as its title, which its task takes.
const steps = [{ when: { words: [TEAM.editorObjective.toLowerCase()] }, content: TEAM.editorResult }];

// Work admitted through the router runs where the program builds its admission kinds.
const admits = usesFake || kindRow("work_admit")?.built === true;
const admitted = { skip: !admits && "this program admits no work through the resource router yet" };

// Opens the board's item of `title` in the Done column with the keyboard.
async function openDone(page, title) {
  await openBoard(page);
  const item = column(page, "done").locator(".board-item", { hasText: title });
  await item.waitFor({ timeout: 60_000 });
  await item.focus();
  await page.keyboard.press("Enter");
  const work = page.locator("#pane .work");
  await work.locator(".work-title", { hasText: title }).waitFor();
  assert.equal(await page.locator("#boards").isHidden(), true);
  return work;
}

// The usage table's first row: the label, the model, the tokens and the calls.
async function firstUsage(work) {
  const row = work.locator(".work-usage-table tbody tr").first();
  await row.waitFor();
  const [label, model, used, calls] = await row.locator("td").allInnerTexts();
  assert.match(used, /^\d+(\.\d)?[kM]?$/);
  assert.notEqual(used, "0");
  assert.match(calls, /^[1-9]\d* model calls? · \d+ tool calls?$/);
  return { label, model };
}

test("an item given to an agent opens with its task's result and what the task used, and goes back to the board", async () => {
  const server = await startServer({ script: steps, textDelay: 1 });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill(`/agent new ${TEAM.editor}`);
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: `${TEAM.editor} is ready` }).waitFor();
    // The person puts the item on the board and gives it to the editor, by command.
    await page.locator("#message").fill(`/board add ${TEAM.editorObjective}`);
    await page.keyboard.press("Enter");
    const added = page.locator(".note", { hasText: `[todo] ${TEAM.editorObjective}` });
    await added.waitFor();
    const item = await added.locator('.copy-id[data-copy^="w-"]').getAttribute("data-copy");
    await page.locator("#message").fill(`/board give ${item} ${TEAM.editor}`);
    await page.keyboard.press("Enter");
    await page.locator(".note:has(.copy-id[data-copy^=\"t-\"])", { hasText: /started task/ }).waitFor();

    const work = await openDone(page, TEAM.editorObjective);
    await work.locator(".work-status", { hasText: "Completed" }).waitFor();
    // The result the task kept.
    assert.match(await work.locator(".work-retained").innerText(), /The spring menu reads well\./);
    // The usage of its task: its objective and the agent's model.
    const { label, model } = await firstUsage(work);
    assert.equal(label, TEAM.editorObjective);
    assert.notEqual(model, "");

    // Back to the board, the keyboard on the item it came from.
    await work.locator(".work-back").click();
    await column(page, "done").locator(".board-item", { hasText: TEAM.editorObjective }).waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("board-item"));
    assert.equal(await page.locator("#pane .work").isHidden(), true);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("admitted work opens from the board with its transcript, result and usage", admitted, async () => {
  const server = await startServer({ script: steps, textDelay: 1 });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // Work for the chat's agent, admitted and started as a new chat's first message is.
    const op = await project(server);
    const receipt = await op("work_admit", { request_id: "board-test-1", target: { kind: "general", model: null }, task: { objective: TEAM.editorObjective } });
    await op("work_execute", { receipt: receipt.id });

    // A chat's own work is the chat's, not nobody's.
    await openBoard(page);
    const owner = column(page, "done").locator(".board-item", { hasText: TEAM.editorObjective }).locator(".board-item-owner");
    await owner.waitFor({ timeout: 60_000 });
    assert.equal(await owner.innerText(), "a chat");
    await page.keyboard.press("Escape");
    const work = await openDone(page, TEAM.editorObjective);
    // The transcript: the request and the agent's answer.
    const turn = work.locator(".work-transcript .work-turn").last();
    await turn.locator(".work-answer", { hasText: "I fixed two typos" }).waitFor();
    assert.match(await turn.locator(".work-input").innerText(), new RegExp(TEAM.editorObjective));
    assert.match(await work.locator(".work-retained").innerText(), /The spring menu reads well\./);
    // The usage of its conversation, under the item's title.
    assert.equal((await firstUsage(work)).label, TEAM.editorObjective);
    await page.screenshot({ path: join(artifacts, "work-item.png") });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a move the runtime refuses leaves the item where it was and says why", admitted, async () => {
  const server = await startServer({ script: scenarios.slow.steps, textDelay: 40 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const op = await project(server);
    const receipt = await op("work_admit", { request_id: "board-test-slow", target: { kind: "general", model: null }, task: { objective: scenarios.slow.message } });
    await op("work_execute", { receipt: receipt.id });
    await openBoard(page);
    const item = column(page, "doing").locator(`.board-item[data-id="${receipt.work}"]`);
    await item.waitFor();
    // Its execution still runs: the person may not take it back to To do.
    await item.focus();
    await page.keyboard.press("Shift+ArrowLeft");
    await page.locator("#toasts .toast-error", { hasText: "Could not move it: wait for this execution to finish before changing its status" }).waitFor();
    assert.equal(await column(page, "todo").locator(".board-item").count(), 0);
    await item.waitFor();
    assert.equal((await op("board")).items.find((i) => i.id === receipt.work).state, "doing");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a blocked item says why in plain words, the service's own text kept as its tooltip", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const op = await project(server);
    const raw = "provider: openai returned 401: Incorrect API key provided: sk-abc***";
    await op("board_add", { title: "Write the summary", blocked: raw });
    await openBoard(page);
    const blocked = column(page, "todo").locator(".board-item", { hasText: "Write the summary" }).locator(".board-item-blocked");
    await blocked.waitFor();
    assert.equal(await blocked.innerText(), "Blocked: OpenAI did not accept the key. Check it in Settings, or choose another model.");
    assert.equal(await blocked.getAttribute("title"), raw);
  } finally {
    await page.close();
    await server.close();
  }
});

test("/board names the columns as the board view does, and says how many rows it leaves out", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const op = await project(server);
    const first = await op("board_add", { title: "Bake the rye loaves" });
    const done = [];
    for (let i = 1; i <= 7; i++) done.push(await op("board_add", { title: `Deliver order ${i}` }));
    await op("board_change", { item: first.id, change: { state: "doing" } });
    for (const item of done) await op("board_change", { item: item.id, change: { state: "done" } });

    await page.locator("#message").fill("/board");
    await page.keyboard.press("Enter");
    const note = page.locator(".note", { hasText: "Boards" });
    await note.locator(".report-heading", { hasText: "Done (7)" }).waitFor();
    // Headings as written: not shouted in capitals.
    const headings = await note.locator(".report-heading").allInnerTexts();
    assert.ok(headings.includes("In progress (1)"), headings.join(" | "));
    assert.equal(await note.locator("tbody").last().locator("tr").count(), 5);
    assert.ok(!(await note.locator(".report-text").allInnerTexts()).includes("and 2 more"));

    // The board view's column has the same name.
    await openBoard(page);
    assert.equal(await column(page, "doing").getAttribute("aria-label"), "In progress");
    assert.match(await column(page, "doing").locator(".board-column-head").innerText(), /^In progress/);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
