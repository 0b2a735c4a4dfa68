// The chats list holds the person's chats only: the first chat and one begun with New chat
// stay in it, while the chats agents work in (a task given with /task, a group's answer) are
// left to the views of that work, and the agents view still reaches the task. Against the
// program: the listing is the host's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";
import { TEAM } from "./fake-team.mjs";

const FIRST = "Plan the spring newsletter";
const SECOND = "List the open invoices";
const OBJECTIVE = "Draft a welcome note";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("the chats list holds the person's chats, not the chats agents work in", { skip: usesFake && "the listing is the program's" }, async () => {
  const server = await startServer({ script: [{ content: "Done." }], textDelay: 2 });
  const page = await browser.newPage();
  const send = async (text) => {
    await page.locator("#message").fill(text);
    await page.keyboard.press("Enter");
  };
  const idle = () => page.waitForFunction(() => window.vok.summary?.running === false && !document.querySelector(".turn.running"));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(FIRST);
    await page.locator(".turn .turn-footer").waitFor();
    await idle();
    // A new chat's first message is admitted as the person's work: still the person's chat.
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(SECOND);
    await page.locator(".turn", { hasText: SECOND }).locator(".turn-footer").waitFor();
    await idle();
    for (const agent of [TEAM.writer, TEAM.editor]) {
      await send(`/agent new ${agent}`);
      await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
    }
    await send(`/task ${TEAM.writer} ${OBJECTIVE}`);
    await page.locator(".note", { hasText: "started task" }).waitFor();
    const project = (await rpc(server, "summary")).result.location.project;
    const group = await rpc(server, "group_create", { name: "Pair", members: [TEAM.writer, TEAM.editor].map((agent) => ({ project, agent })) });
    assert.equal((await rpc(server, "group_send", { id: group.result.id, text: "Hello you both" })).ok, true);

    // Both pieces of agents' work end, each in a conversation of its own.
    await openView(page, "agents");
    await page.locator('#agents .agent-task .agent-task-state', { hasText: "done" }).nth(1).waitFor();
    const listed = await rpc(server, "sessions", { all: true });
    assert.ok(listed.result.length >= 4, `the store holds the agents' conversations too (${listed.result.length})`);

    // The list, read again after the work: the person's two chats, newest first.
    await page.reload();
    await page.locator("#sessions .session-title").first().waitFor();
    await page.waitForFunction(() => window.vok.summary !== null);
    const titles = await page.locator("#sessions .session-title").allInnerTexts();
    assert.deepEqual(titles, [SECOND, FIRST]);
    await page.screenshot({ path: join(artifacts, "sidebar-person-chats.png") });

    // The task stays reachable from its own view.
    await openView(page, "agents");
    await page.locator("#agents .agent-task-open", { hasText: OBJECTIVE }).click();
    await page.locator("#pane #inspect .inspect-head").waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the project above the chats switches to another project and back, by pointer and by keys", { skip: usesFake && "the projects are the program's" }, async () => {
  const server = await startServer({ script: [{ content: "Done." }], textDelay: 2 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const made = await rpc(server, "add_project", { name: "Garden" });
    assert.equal(made.ok, true, JSON.stringify(made));
    await page.reload();
    // The project shown now, and the other one.
    const first = (await rpc(server, "summary")).result.project;
    const other = first.name === "Garden" ? (await rpc(server, "projects")).result.find((p) => p.name !== "Garden").name : "Garden";
    const switcher = page.locator("#project");
    await switcher.locator(".project-label", { hasText: first.name }).waitFor();
    assert.equal(await switcher.getAttribute("title"), "Switch project");
    await switcher.click();
    const menu = page.locator("#projects-menu");
    await menu.locator(".project-choice", { hasText: other }).waitFor();
    assert.equal(await menu.locator(".project-choice.current").innerText(), first.name);
    await page.screenshot({ path: join(artifacts, "sidebar-projects.png") });
    await menu.locator(".project-choice", { hasText: other }).click();
    await page.waitForFunction((name) => window.vok.summary?.project?.name === name, other);
    await switcher.locator(".project-label", { hasText: other }).waitFor();
    await menu.waitFor({ state: "hidden" });

    // Back by the keys: the menu opens on the shown project, Down moves, Enter chooses.
    await switcher.focus();
    await page.keyboard.press("Enter");
    await menu.locator(".project-choice.current", { hasText: other }).waitFor();
    await page.locator("#projects-menu .project-choice", { hasText: first.name }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction((name) => window.vok.summary?.project?.name === name, first.name);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// The chats are listed under a heading of their own, below the designs' section: no chat reads
// as a design, at 1280 px and in the chats drawer at 400 px.
for (const width of [1280, 400]) {
  test(`the chats are listed under "Chats", not under "Designs" (${width} px)`, async () => {
    const server = await startServer({ script: [{ content: "Noted." }], textDelay: 2 });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.locator("#message").fill("Plan the spring newsletter");
      await page.keyboard.press("Enter");
      await page.locator(".turn .turn-footer").waitFor();
      if (width === 400) await page.locator("#toggle-sidebar").click();
      await page.locator("#design-section").waitFor();
      const row = page.locator(".session .session-title", { hasText: "Plan the spring newsletter" });
      await row.waitFor();
      // Top to bottom: the designs' heading, the chats' heading, the chat.
      const heading = page.locator("#sessions-heading");
      assert.equal(await heading.innerText(), "CHATS");
      assert.equal(await heading.textContent(), "Chats");
      const [designs, chats, chat] = await Promise.all([page.locator("#designs").boundingBox(), heading.boundingBox(), row.boundingBox()]);
      assert.ok(designs.y + designs.height <= chats.y && chats.y + chats.height <= chat.y, JSON.stringify([designs, chats, chat]));
      const order = await page.evaluate(() => [...document.querySelectorAll("#designs, #sessions-heading, #sessions")].map((e) => e.id));
      assert.deepEqual(order, ["designs", "sessions-heading", "sessions"]);
      await page.screenshot({ path: join(artifacts, `sidebar-headings-${width}.png`) });
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("/history opens the page's history panel of the chats whose title holds the words, without asking the runtime", async () => {
  const server = await startServer({ script: [{ content: "Noted: the bakery opens at seven." }], textDelay: 2 });
  const page = await browser.newPage();
  const send = async (text) => {
    await page.locator("#message").fill(text);
    await page.keyboard.press("Enter");
  };
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send("Plan the spring newsletter");
    await page.locator(".turn .turn-footer").waitFor();
    await page.waitForFunction(() => window.vok.summary?.running === false);
    const first = await page.evaluate(() => window.vok.summary?.session?.id);
    // A chat begun with New chat: its title is its first words; the croissants come later.
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send("Shopping for Saturday");
    await page.locator(".turn", { hasText: "Shopping for Saturday" }).locator(".turn-footer").waitFor();
    await page.waitForFunction(() => window.vok.summary?.running === false);
    await send("Add croissants for the guests");
    await page.locator(".turn", { hasText: "croissants" }).locator(".turn-footer").waitFor();
    await page.waitForFunction(() => window.vok.summary?.running === false);
    const commands = () => (server.host ? server.host.calls.filter((c) => c.method === "command").length : 0);
    const asked = commands();

    await send("/history croissants");
    const panel = page.locator("#pane #history");
    await panel.locator(".history-none", { hasText: "No chat matches" }).waitFor();
    assert.equal(await page.locator("#message").inputValue(), "");
    // A word of a title finds it by its title, any case; its row opens the chat.
    await send("/history NEWSLETTER");
    await panel.locator(".history-words", { hasText: "NEWSLETTER" }).waitFor();
    assert.deepEqual(await panel.locator(".history-title").allInnerTexts(), ["Plan the spring newsletter"]);
    await panel.locator(".history-chat").click();
    await page.waitForFunction((id) => window.vok.summary?.session?.id === id, first);
    // Without words, every chat, the newest first.
    await send("/history");
    await page.waitForFunction(() => document.querySelectorAll("#history .history-title").length >= 2);
    const titles = await panel.locator(".history-title").allInnerTexts();
    assert.ok(titles.indexOf("Shopping for Saturday") < titles.indexOf("Plan the spring newsletter"), titles.join(", "));
    assert.equal(commands(), asked, "nothing asked of the runtime's commands");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("/history finds a chat older than the listing's first page", { skip: !usesFake }, async () => {
  const server = await startServer({ script: [] });
  const from = Date.UTC(2026, 0, 1);
  for (let i = 0; i < 230; i++) {
    const s = server.host.newSession();
    s.title = i === 0 ? "Old recipe notes" : `Chat ${i}`;
    s.updated_at = new Date(from + i * 60_000).toISOString();
  }
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill("/history recipe");
    await page.keyboard.press("Enter");
    const panel = page.locator("#pane #history");
    await panel.locator(".history-words", { hasText: "recipe" }).waitFor();
    assert.deepEqual(await panel.locator(".history-title").allInnerTexts(), ["Old recipe notes"]);
  } finally {
    await page.close();
    await server.close();
  }
});
