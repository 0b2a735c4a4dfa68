// The window's keys as a person uses them: while the agent works, Enter sends the message
// into the running turn, Ctrl+Enter queues it for after the turn and Escape stops the agent
// (an open menu or the side pane takes Escape first); Ctrl+K opens the commands, Ctrl+N a
// new chat, Ctrl+B the sidebar and Ctrl+\ the side panel, from the message box as from
// anywhere; /help lists exactly these keys. The modified keys answer to the command key
// (Meta) as well.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer } from "./server.mjs";
import { launch, artifacts, shownText, openView } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function openPage(server) {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.locator("#message").waitFor();
  await page.locator(".greeting").waitFor();
  return page;
}

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

const sessionShown = (page) => page.evaluate(() => window.vok.summary?.session?.id ?? null);

test("/help lists the nine keys of the window, in order", async () => {
  const server = await startServer({ script: [] });
  const page = await openPage(server);
  try {
    await send(page, "/help");
    const heading = page.locator(".note .report-heading", { hasText: /^Keys$/ });
    await heading.waitFor();
    const rows = await heading.evaluate((h) =>
      [...h.nextElementSibling.querySelectorAll("tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent))
    );
    assert.deepEqual(rows, [
      ["\u21a9", "send"],
      ["\u21e7\u21a9", "new line"],
      ["\u21a9 while working", "send it into the running turn"],
      ["Ctrl+\u21a9 while working", "queue the message for after the turn"],
      ["esc", "stop the agent"],
      ["Ctrl+K", "commands"],
      // A browser tab keeps Ctrl+N for a new window: the tab names its own key.
      ["Ctrl+Shift+O", "new session"],
      ["Ctrl+B", "sidebar"],
      ["Ctrl+\\", "side panel"],
    ]);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("while the agent works, Enter steers, Ctrl+Enter queues for after the turn and Escape stops it", async () => {
  const steer = "Use metres, please";
  const server = await startServer({ textDelay: 40, script: script("slow", "plain") });
  const page = await openPage(server);
  try {
    await send(page, scenarios.slow.message);
    await page.locator(".turn.running .answer").waitFor();
    await page.locator("#send.stop").waitFor();

    // Steered as typed but for the blanks around it.
    await send(page, `  ${steer}\t `);
    await page.waitForFunction(() => document.querySelector("#message").value === "");
    if (server.host) {
      const call = server.host.calls.find((c) => c.method === "steer");
      assert.deepEqual(call?.params, { text: steer, session: await sessionShown(page) });
    }

    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Control+Enter");
    await page.locator("#queued .queued-text", { hasText: scenarios.plain.message }).waitFor();
    assert.equal(await page.locator("#message").inputValue(), "");
    for (const theme of ["dark", "light"]) {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.screenshot({ path: join(artifacts, `queued-${theme}.png`) });
    }

    // The command list takes the first Escape, the side pane the next; the turn goes on.
    await page.locator("#message").fill("/");
    await page.locator(".command-menu").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".command-menu").waitFor({ state: "hidden" });
    await openView(page, "context");
    await page.locator("#pane .pane-heading", { hasText: "Context" }).waitFor();
    await page.locator("#message").focus();
    await page.keyboard.press("Escape");
    await page.locator("#pane").waitFor({ state: "hidden" });
    assert.equal(await page.locator(".turn.running").count(), 1);
    assert.equal(await page.locator("#send.stop").count(), 1);
    assert.equal(await page.locator(".turn").count(), 1, "neither message started a turn of its own");

    await page.locator("#message").fill("");
    await page.keyboard.press("Escape");
    await page.locator(".turn:not(.running) .turn-stopped").waitFor();

    // The queued message goes once the chat is idle, as a turn of its own.
    const second = page.locator(".turn").nth(1);
    await second.locator(".msg.user .bubble", { hasText: scenarios.plain.message }).waitFor();
    await second.locator(".turn-footer").waitFor();
    assert.match(await shownText(second.locator(".answer")), /Hello!/);
    assert.equal(await page.locator("#queued").isVisible(), false);

    // The steering message reached the turn, or comes back as not delivered.
    const first = page.locator(".turn").first();
    const steered = await first.locator(".msg.user.steered .bubble, .turn-undelivered").allInnerTexts();
    assert.ok(
      steered.some((t) => t.includes(steer)),
      `the stopped turn shows the steering message (${JSON.stringify(steered)})`
    );
    assert.equal(await page.locator(".turn").count(), 2);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a queued message waits for the turn and goes back into the box when the chat changes", async () => {
  const server = await startServer({ textDelay: 40, script: script("slow") });
  const page = await openPage(server);
  try {
    await send(page, scenarios.slow.message);
    await page.locator("#send.stop").waitFor();
    const working = await sessionShown(page);
    await page.locator("#message").fill("First thought");
    await page.keyboard.press("Control+Enter");
    await page.locator("#message").fill("Second thought");
    await page.keyboard.press("Meta+Enter");
    assert.deepEqual(await page.locator("#queued .queued-text").allInnerTexts(), ["First thought", "Second thought"]);
    // Another chat takes none of it: the queue is given back to be sent again.
    await page.keyboard.press("Control+n");
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#message").inputValue(), "First thought\n\nSecond thought");
    assert.equal(await page.locator("#queued").isVisible(), false);
    // The turn left behind still runs on; nothing was sent into it or after it.
    assert.equal(await page.locator(".turn").count(), 0);
    if (server.host) assert.deepEqual(server.host.calls.filter((c) => c.method === "send" || c.method === "steer").length, 1);
    await page.evaluate((session) => window.vok.call("cancel", { session }), working);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a command typed or chosen in a report while the agent works waits for the turn's end and then runs", async () => {
  const server = await startServer({ textDelay: 40, script: script("slow") });
  const page = await openPage(server);
  try {
    await send(page, "/help");
    const row = page.locator(".note tr.clickable", { hasText: "/sessions" }).first();
    await row.waitFor();
    const commands = () => (server.host ? server.host.calls.filter((c) => c.method === "command").length : 0);
    const asked = commands();
    await send(page, scenarios.slow.message);
    await page.locator("#send.stop").waitFor();
    const working = await sessionShown(page);
    await send(page, "/help");
    await page.locator("#queued .queued-text", { hasText: "/help" }).waitFor();
    assert.equal(await page.locator("#message").inputValue(), "");
    await row.click();
    await page.locator("#queued .queued-text", { hasText: "/sessions" }).waitFor();
    assert.equal(await page.locator("#composer-error, .composer-error").filter({ hasText: "the agent is working" }).count(), 0);
    assert.equal(commands(), asked, "nothing sent while the turn runs");
    await page.evaluate((session) => window.vok.call("cancel", { session }), working);
    await page.locator('.note tr.clickable[title^="/resume "]').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll(".note .report-heading")].filter((h) => h.textContent === "Keys").length === 2);
    assert.equal(await page.locator("#queued").isVisible(), false);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

for (const mod of ["Control", "Meta"]) {
  test(`${mod}+K, +N, +B and +\\ open the commands, a new chat, the sidebar and the side panel`, async () => {
    const server = await startServer({ script: script("plain") });
    const page = await openPage(server);
    try {
      await send(page, scenarios.plain.message);
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      const before = await sessionShown(page);

      // From outside the box: the commands open with the "/" that starts one.
      await page.locator("#chat").click();
      await page.keyboard.press(`${mod}+k`);
      await page.locator(".command-menu .command", { hasText: "/help" }).waitFor();
      assert.equal(await page.locator("#message").inputValue(), "/");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "message");
      await page.keyboard.press("Escape");
      await page.locator(".command-menu").waitFor({ state: "hidden" });
      // A message being written is left as it is.
      await page.locator("#message").fill("half a thought");
      await page.keyboard.press(`${mod}+k`);
      assert.equal(await page.locator("#message").inputValue(), "half a thought");
      assert.equal(await page.locator(".command-menu").isVisible(), false);
      await page.locator("#message").fill("");

      // The sidebar hides and comes back, the chat keeping the room.
      const sidebar = page.locator("#sidebar");
      await page.locator("#message").focus();
      await page.keyboard.press(`${mod}+b`);
      await sidebar.waitFor({ state: "hidden" });
      await page.keyboard.press(`${mod}+b`);
      await sidebar.waitFor({ state: "visible" });

      // The side panel opens with the trace, and again with the view it showed last.
      const pane = page.locator("#pane");
      await page.keyboard.press(`${mod}+Backslash`);
      await pane.locator(".pane-heading", { hasText: "Trace" }).waitFor();
      await page.keyboard.press(`${mod}+Backslash`);
      await pane.waitFor({ state: "hidden" });
      await openView(page, "context");
      await pane.locator(".pane-heading", { hasText: "Context" }).waitFor();
      await page.locator("#message").focus();
      await page.keyboard.press(`${mod}+Backslash`);
      await pane.waitFor({ state: "hidden" });
      await page.keyboard.press(`${mod}+Backslash`);
      await pane.locator(".pane-heading", { hasText: "Context" }).waitFor();
      // Escape closes it when no turn runs.
      await page.keyboard.press("Escape");
      await pane.waitFor({ state: "hidden" });

      await page.keyboard.press(`${mod}+n`);
      await page.locator(".greeting").waitFor();
      await page.waitForFunction((old) => (window.vok.summary?.session?.id ?? old) !== old, before);
      await page.locator(`.session-open[data-id="${before}"]`).waitFor();

      // In a narrow window the sidebar is the drawer.
      await page.setViewportSize({ width: 600, height: 800 });
      await page.keyboard.press(`${mod}+b`);
      await page.waitForFunction(() => document.body.classList.contains("sidebar-open"));
      await page.keyboard.press(`${mod}+b`);
      await page.waitForFunction(() => !document.body.classList.contains("sidebar-open"));
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("the / list holds every command, grouped, and the keys reach its last", async () => {
  const server = await startServer({ script: [] });
  const page = await openPage(server);
  try {
    const { rpc } = await import("./feed.mjs");
    const commands = (await rpc(server, "hello", {})).result.commands;
    await page.locator("#message").fill("/");
    const menu = page.locator(".command-menu");
    await menu.waitFor();
    // Every command, after the page's own actions.
    assert.equal(await menu.locator(".command:not(.command-action)").count(), commands.length);
    if (commands.some((c) => c.group)) assert.ok((await menu.locator(".command-group").count()) >= 1);
    // Up from the first wraps to the last, which scrolls into the list's view.
    await page.keyboard.press("ArrowUp");
    const last = menu.locator(".command.chosen");
    assert.equal(await last.locator(".command-name").innerText(), `/${commands[commands.length - 1].name}`);
    const inView = await last.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const list = el.parentElement.getBoundingClientRect();
      return box.top >= list.top - 1 && box.bottom <= list.bottom + 1;
    });
    assert.ok(inView, "the chosen command is in the list's view");
    // A typed word lists the commands whose name or an alias begins with it, no more than 12;
    // a word of a summary alone finds none.
    await page.locator("#message").fill("/s");
    const starting = commands.filter((c) => [c.name, ...(c.aliases ?? [])].some((n) => n.toLowerCase().startsWith("s")));
    await page.waitForFunction((n) => document.querySelectorAll(".command-menu .command:not(.command-action)").length === n, Math.min(12, starting.length));
    const sample = commands.find((c) => (c.summary ?? "").split(" ").length > 2);
    const word = sample.summary
      .split(" ")
      .find((w) => /^[a-z]{5,}$/i.test(w) && !commands.some((c) => [c.name, ...(c.aliases ?? [])].some((n) => n.toLowerCase().startsWith(w.toLowerCase()))));
    if (word) {
      await page.locator("#message").fill(`/${word.toLowerCase()}`);
      await page.waitForFunction(() => document.querySelectorAll(".command-menu .command:not(.command-action)").length === 0);
    }
    // Picked from the list of "/" alone, a command without a required argument runs; picked
    // for a typed word, it goes into the box to be completed.
    await page.locator("#message").fill("/");
    await menu.locator(".command", { hasText: "/sessions" }).first().click();
    await page.locator('.note tr.clickable[title^="/resume "]').first().waitFor();
    assert.equal(await page.locator("#message").inputValue(), "");
    await page.locator("#message").fill("/ses");
    await menu.locator(".command", { hasText: "/sessions" }).first().click();
    assert.equal(await page.locator("#message").inputValue(), "/sessions ");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
