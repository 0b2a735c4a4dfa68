// Chats apart from the window's own, against the real program (`--serve`, vok-desktop): a chat
// of the list opens beside the shown one in the side pane, where it is read, sent to and
// answered while the shown chat stays as it was; and the page of a chat in a window of its own
// (the address names it) shows that chat alone and drives it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
import { nativeHalf } from "./bridge-half.mjs";

// The chat family is the program's: the fake runtime has none but the read of a chat beside.
const real = { skip: usesFake ? "the chat family belongs to the program" : false };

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

test("two chats side by side: the one beside is read, sent to and answered apart", real, async () => {
  const server = await startServer({
    textDelay: 5,
    // A new chat's first message is work of its own, on a model of its own that reads the
    // script from its start: each answer is chosen by the words of its message.
    script: [
      { content: "The first answer.", when: { words: ["garden"] } },
      { content: "The second answer.", when: { words: ["fence"] } },
      { content: "Beside, answered.", when: { words: ["roses"] } },
    ],
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator(".session.current .session-title", { hasText: "Plan the garden" }).waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();

    // The other chat of the list, beside this one, from the keyboard.
    const other = page.locator(".session", { hasText: "Plan the garden" });
    await other.locator(".session-open").focus();
    // The list read again (as after every turn) keeps the focus on that chat's row.
    await page.evaluate(() => window.vok.refreshSidebar());
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".session")?.textContent?.includes("Plan the garden") && document.activeElement.classList.contains("session-open")), true);
    await page.keyboard.press("Alt+Enter");
    const panel = page.locator("#pane .chat-panel");
    await panel.locator(".turn", { hasText: "The first answer." }).waitFor();
    assert.equal(await page.locator("#pane .pane-heading").innerText(), "Plan the garden");
    // No window of its own from a browser tab.
    assert.equal(await panel.locator("#chat-panel-detach").count(), 0);
    // The input has the focus: typing and Enter send to the chat beside.
    await page.keyboard.type("And the roses?");
    await page.keyboard.press("Enter");
    await panel.locator(".turn", { hasText: "Beside, answered." }).locator(".turn-footer").waitFor();
    assert.equal(await panel.locator(".turn").count(), 2);
    // The shown chat is the one it was, with its one turn.
    assert.equal(await page.locator("#chat-title").innerText(), "Fix the fence");
    assert.equal(await page.locator("#chat .turn").count(), 1);
    assert.equal(await page.locator("#chat").getByText("Beside, answered.").count(), 0);
    // The sidebar offers no beside for the chat already shown.
    assert.equal(await page.locator(".session.current .session-beside").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});

// A paired browser (signed in with a pairing code made on the computer, so it calls as a
// paired device, not as the owner) drives the chat beside as the owner's page does: it sends
// to it, answers its question and stops its turn.
test("a paired browser sends to the chat beside, answers its question and stops it", real, async () => {
  const slow = Array.from({ length: 1000 }, (_, i) => `${i + 1}`).join(", ") + ".";
  const server = await startServer({
    tokens: true,
    textDelay: 5,
    script: [
      { content: "The first answer.", when: { words: ["garden"] } },
      { content: "The second answer.", when: { words: ["fence"] } },
      {
        when: { words: ["tool shed"] },
        content: "",
        tool_calls: [{ name: "files.write", arguments: { path: "shed.md", text: "Shelves.\n" } }],
      },
      { when: { after_tool: true }, content: "The shed list is saved." },
      { content: slow, when: { words: ["slowly"] } },
    ],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.base);
    const code = page.locator("#link-code");
    await code.fill(server.tokenCommand(["pair"]).split("\n")[0].trim());
    await code.press("Enter");
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator(".session.current .session-title", { hasText: "Plan the garden" }).waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();

    await page.locator(".session", { hasText: "Plan the garden" }).locator(".session-beside").click();
    const panel = page.locator("#pane .chat-panel");
    await panel.locator(".turn", { hasText: "The first answer." }).waitFor();
    const status = panel.locator(".chat-panel-status");

    // Sent, and its question answered in the chat beside.
    await panel.locator(".chat-panel-input").fill("List the tool shed");
    await panel.locator(".chat-panel-input").press("Enter");
    // Sent, or refused under the box: a refusal is told at once.
    await panel.locator(".turn", { hasText: "List the tool shed" }).or(status.filter({ hasText: /./ })).waitFor();
    assert.equal(await status.textContent(), "");
    await panel.locator(".approval button.choice", { hasText: "Allow once" }).click();
    await panel.locator(".turn", { hasText: "The shed list is saved." }).locator(".turn-footer").waitFor();
    assert.equal(await status.textContent(), "");

    // Stopped while it streams.
    await panel.locator(".chat-panel-input").fill("Count slowly to one thousand");
    await panel.locator(".chat-panel-input").press("Enter");
    const stop = panel.locator(".chat-panel-buttons button", { hasText: "Stop" });
    await stop.waitFor();
    await page.waitForFunction(() => (document.querySelector("#pane .chat-panel .turn.running .answer")?.textContent ?? "").length > 20);
    await stop.click();
    await panel.locator(".turn:not(.running) .turn-stopped").waitFor();
    assert.equal(await status.textContent(), "");
    assert.equal(await panel.locator(".turn").count(), 3);
    // The shown chat is the one it was, with its one turn.
    assert.equal(await page.locator("#chat-title").innerText(), "Fix the fence");
    assert.equal(await page.locator("#chat .turn").count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a chat's own window shows that chat alone and drives it", real, async () => {
  const server = await startServer({ textDelay: 5, script: [{ content: "Kept for later." }, { content: "From its own window." }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Remember the seeds");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const session = await page.evaluate(() => window.vok.summary.session.id);
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();

    // The address the window opens: the page with the chat and the window named in it.
    const own = await browser.newPage();
    try {
      const url = new URL(server.url);
      url.searchParams.set("detached", session);
      url.searchParams.set("window", `chat-${session}`);
      await own.goto(url.href);
      await own.locator(".detached-title", { hasText: "Remember the seeds" }).waitFor();
      await own.locator(".chat-panel .turn", { hasText: "Kept for later." }).waitFor();
      assert.equal(await own.locator("#sidebar").count(), 0);
      await own.locator(".chat-panel-input").fill("Which ones?");
      await own.locator(".chat-panel-input").press("Enter");
      await own.locator(".chat-panel .turn", { hasText: "From its own window." }).locator(".turn-footer").waitFor();
      // The main window still shows its new chat, without the turn sent from the other window.
      assert.equal(await page.locator("#chat .turn").count(), 0);
    } finally {
      await own.close();
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// In the window, the chat beside goes to a window of its own from its button, which has no
// screen point: the bridge is asked with the chat and the point 0, 0.
test("the chat beside opens in a window of its own through the bridge", { skip: usesFake ? false : "the window's half of the bridge is a stand-in" }, async () => {
  const server = await startServer({ seedTurns: 1 });
  const other = server.host.newSession();
  server.host.seed(other, 1);
  other.title = "The chat beside";
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.addInitScript(nativeHalf, server.token);
    await page.goto(`${server.base}/`);
    await page.locator(".session", { hasText: "The chat beside" }).locator(".session-beside").click();
    await page.locator("#pane .chat-panel .turn").first().waitFor();
    await page.locator("#chat-panel-detach").click();
    await page.waitForFunction(() => window.__detached?.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__detached), [{ session: other.id, x: 0, y: 0 }]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// A gap in the feed's numbers means the page missed events: the chat beside reads its chat
// again as the window reads its own, rather than taking the next event as if nothing was lost.
test("after events were lost the chat beside reads its chat again", { skip: usesFake ? false : "it makes the fake runtime's feed skip a number" }, async () => {
  const server = await startServer({ seedTurns: 1 });
  const host = server.host;
  const other = host.newSession();
  host.seed(other, 1);
  other.title = "The chat beside";
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".session", { hasText: "The chat beside" }).locator(".session-beside").click();
    const panel = page.locator("#pane .chat-panel");
    await panel.locator(".turn").first().waitFor();
    host.running.set(other.id, { input: "Go on" });
    host.emit({ kind: "turn_started", input: "Go on", session: other.id });
    await panel.locator(".turn", { hasText: "Go on" }).waitFor();
    // One numbered event never reaches the page; the chat's read holds it.
    host.seq += 1;
    host.logs.get(other.id).push({ kind: "text", text: "Lost words, ", session: other.id, seq: host.seq });
    host.emit({ kind: "text", text: "then more.", session: other.id });
    await panel.locator(".turn", { hasText: "Lost words, then more." }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    host.running.delete(other.id);
    await page.close();
    await server.close();
  }
});
