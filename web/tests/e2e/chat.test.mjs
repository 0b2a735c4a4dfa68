// A person chatting: the answer streams, an approval card is answered (allow, and deny), the
// turn can be stopped, and after a restart of the runtime on the same store the conversation
// is in the sidebar with its transcript.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, chooseMode, shownText } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let server;
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Starts a runtime whose model answers the scenarios `names`, in this order.
async function openPage(...names) {
  server = await startServer({ textDelay: 40, script: script(...names) });
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.locator("#message").waitFor();
  await page.locator(".greeting").waitFor();
  return page;
}

// What the agent's side of the last turn says (its texts and its stop mark, not the figures
// of its footer).
async function agentText(page) {
  const turn = page.locator(".turn").last();
  await shownText(turn);
  return (await turn.locator(".narration, .answer, .turn-stopped").allInnerTexts()).join("\n");
}

async function waitUntil(check) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(check());
}

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

test("the page loads without a failed request", async () => {
  server = await startServer({ script: [] });
  const page = await browser.newPage();
  const failed = [];
  page.on("response", (r) => {
    if (r.status() >= 400) failed.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  page.on("requestfailed", (r) => failed.push(`failed ${new URL(r.url()).pathname}`));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // The page names its icon (an empty one), so the browser asks for no /favicon.ico.
    assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "data:,");
    assert.deepEqual(failed.filter((f) => !f.endsWith("/events")), []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the answer streams in and finishes with its footer", async () => {
  const page = await openPage("plain");
  try {
    // The token is read once and taken out of the address bar.
    assert.equal(new URL(page.url()).searchParams.get("token"), null);
    // Note every length the running answer shows, however fast the model streams.
    await page.evaluate(() => {
      const seen = [];
      window.__streamSeen = seen;
      window.__stopSeen = false;
      new MutationObserver(() => {
        const running = document.querySelector(".turn.running .answer");
        if (running) seen.push(running.textContent.length);
        if (document.querySelector("#send.stop")) window.__stopSeen = true;
      }).observe(document.getElementById("app"), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await send(page, scenarios.plain.message);
    await page.locator(".turn .msg.user .bubble", { hasText: scenarios.plain.message }).waitFor();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const seen = await page.evaluate(() => window.__streamSeen);
    assert.ok(new Set(seen.filter((n) => n > 0)).size >= 2, `the answer grew while it streamed (${seen})`);
    assert.ok(await page.evaluate(() => window.__stopSeen), "Send turned into Stop while the turn ran");
    const answer = await shownText(page.locator(".turn .answer").last());
    assert.match(answer, /Hello!/);
    assert.equal(await page.locator(".turn .answer").last().locator("strong").first().innerText(), "streams");
    assert.equal(await page.locator("#send.stop").count(), 0);
    // The message box was emptied and the chat got its title.
    assert.equal(await page.locator("#message").inputValue(), "");
    await page.locator(".session.current .session-title", { hasText: "Say hello" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

for (const [choice, decision] of [
  ["Allow once", "allow_once"],
  ["Deny", "deny"],
]) {
  test(`an approval card is answered with ${choice}`, async () => {
    const page = await openPage("approval");
    try {
      // A new chat asks first ("manual"); the person chooses it again.
      assert.equal(await page.locator("#mode").inputValue(), "manual");
      await chooseMode(page, "manual");
      await send(page, scenarios.approval.message);
      const card = page.locator(".approval");
      await card.waitFor();
      assert.equal(await card.locator(".approval-title").innerText(), "VOK wants to:");
      assert.match(await card.locator(".approval-line").innerText(), /Keep answers short/);
      const labels = await card.locator("button.choice .choice-label").allInnerTexts();
      assert.ok(labels.length >= 2, "one button per choice");
      assert.ok(labels.includes(choice));
      // The tool line waits while the card is open.
      await page.locator(".activity-line.pending").waitFor();
      await card.locator("button.choice", { hasText: choice }).first().click();
      await card.waitFor({ state: "detached" });
      await page.locator(".turn:not(.running) .answer").waitFor();
      const answer = await shownText(page.locator(".turn .answer").last());
      assert.ok(answer.trim().length > 0);
      if (server.host) {
        const call = server.host.calls.find((c) => c.method === "approve");
        assert.deepEqual(Object.keys(call.params).sort(), ["decision", "id"]);
        assert.equal(call.params.decision, decision);
        assert.equal(typeof call.params.id, "number");
        assert.equal(answer, decision === "deny" ? scenarios.approval.answerDenied : scenarios.approval.answerAllowed);
      }
      // The stored turn folds its activity lines; they hold the decision.
      const box = page.locator(".turn .activity-box").last();
      await box.locator("summary").click();
      assert.match(await box.innerText(), decision === "deny" ? /denied/ : /allowed once/);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("Stop cancels the running turn", async () => {
  const page = await openPage("slow");
  try {
    await send(page, scenarios.slow.message);
    await page.locator(".turn.running .answer").waitFor();
    // The button stays the same while pieces stream in: a click whose press and release
    // straddled a redrawn icon did nothing.
    const stopIcon = await page.locator("#send.stop svg").elementHandle();
    const shown = (await page.locator(".turn.running .answer").textContent()).length;
    await page.waitForFunction(
      (n) => (document.querySelector(".turn.running .answer")?.textContent ?? "").length > n + 20,
      shown
    );
    assert.equal(await stopIcon.evaluate((node) => node.isConnected), true);
    const seen = (await page.locator(".turn.running .answer").textContent()).trim();
    await page.locator("#send.stop").click();
    await page.locator(".turn:not(.running) .turn-stopped").waitFor();
    assert.equal(await page.locator("#send.stop").count(), 0);
    if (server.host) {
      const cancel = server.host.calls.find((c) => c.method === "cancel");
      assert.ok(cancel, "the page called cancel");
    }
    // What streamed before Stop stays, and a reload shows the same turn.
    const stopped = await agentText(page);
    assert.ok(stopped.includes(seen), `the stopped turn keeps what was shown (${JSON.stringify(stopped)})`);
    await page.reload();
    await page.locator(".turn:not(.running) .turn-stopped").waitFor();
    assert.equal(await agentText(page), stopped);
  } finally {
    await page.close();
    await server.close();
  }
});

test("what the agent writes before a tool call stays where it was written, live and after a reload", async () => {
  const page = await openPage("approval");
  try {
    await chooseMode(page, "auto");
    await send(page, scenarios.approval.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const finished = await agentText(page);
    assert.ok(finished.includes(scenarios.approval.intro.trim()), `the text before the tool call stays (${JSON.stringify(finished)})`);
    assert.ok(finished.indexOf(scenarios.approval.intro.trim()) < finished.indexOf(scenarios.approval.answerAllowed.trim()));
    await page.reload();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.equal(await agentText(page), finished);
  } finally {
    await page.close();
    await server.close();
  }
});

// A stored turn of four calls whose agent wrote between them: each folded box of steps says
// which of the turn's steps it holds, so no box reads as the whole turn.
test("a turn's steps split by what the agent wrote are counted as the turn's", { skip: usesFake ? false : "a stored turn is put in the fake's chat" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    const host = server.host;
    const session = host.sessions.get(host.current);
    const call = (n, kind) => ({ kind, label: kind === "tool" ? `Reading part-${n}.md` : `Read part-${n}.md`, tone: kind === "tool" ? "normal" : "muted", call: `c${n}`, action: "files.read" });
    session.turns.push({
      index: session.turns.length,
      input: "Read the four parts",
      answer: "All four parts read.",
      steered: [],
      cancelled: false,
      at: new Date().toISOString(),
      footer: ["4 tools", "2.0s"],
      activity: [
        { kind: "narration", label: "First the two openings.", tone: "normal" },
        call(1, "tool"), call(1, "result"), call(2, "tool"), call(2, "result"),
        { kind: "narration", label: "Now the other two.", tone: "normal" },
        call(3, "tool"), call(3, "result"), call(4, "tool"), call(4, "result"),
      ],
      has_trace: false,
      elapsed_ms: 2000,
    });
    await page.goto(server.url);
    const turn = page.locator(".turn", { hasText: "Read the four parts" });
    await turn.locator(".turn-footer").waitFor();
    assert.deepEqual(await turn.locator(".activity-box > summary").allInnerTexts(), ["Steps 1–2 of 4", "Steps 3–4 of 4"]);
  } finally {
    await page.close();
    await server.close();
  }
});

test("after a restart the conversation is in the sidebar with its transcript", async () => {
  const page = await openPage("plain");
  try {
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    // A second conversation, so the first must be opened from the sidebar.
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    // The runtime stops and starts again on the same store; the page is opened anew. The new
    // chat had no message, so it was the page's alone: the stored chat is the one shown.
    await server.restart();
    await page.goto(server.url);
    await page.locator("#message").waitFor();
    const row = page.locator(".session-open", { hasText: "Say hello to the page" });
    await row.waitFor();
    await row.click();
    await page.locator(".turn .msg.user .bubble", { hasText: scenarios.plain.message }).waitFor();
    const answer = page.locator(".turn .answer").last();
    assert.match(await shownText(answer), /Hello!/);
    assert.equal(await answer.locator("strong").first().innerText(), "streams");
    assert.equal(await page.locator("#chat-title").innerText(), "Say hello to the page");
    assert.equal(await page.locator(".session.current .session-title").innerText(), "Say hello to the page");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a chat is renamed in place", async () => {
  const page = await openPage("plain");
  try {
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const current = page.locator(".session.current");
    await current.hover();
    await current.locator(".session-rename").click();
    const input = page.locator("input.rename");
    await input.fill("Greetings");
    await input.press("Enter");
    await page.locator(".session.current .session-title", { hasText: "Greetings" }).waitFor();
    await page.locator("#chat-title", { hasText: "Greetings" }).waitFor();
    if (server.host) {
      const call = server.host.calls.find((c) => c.method === "rename_session");
      assert.equal(call.params.title, "Greetings");
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// A new title is no new activity: the renamed chat stays below the chats used after it, also
// when the list is read again.
test("a renamed chat keeps its place among the chats", async () => {
  server = await startServer({ textDelay: 5, script: [{ content: "First." }, { content: "Second." }, { content: "Third." }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    for (const [i, text] of ["Chat one", "Chat two", "Chat three"].entries()) {
      if (i > 0) {
        await page.locator("#new-chat").click();
        await page.locator(".greeting").waitFor();
      }
      await send(page, text);
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      await page.locator(".session.current .session-title", { hasText: text }).waitFor();
    }
    const titles = () => page.locator(".session .session-title").allInnerTexts();
    assert.deepEqual(await titles(), ["Chat three", "Chat two", "Chat one"]);
    const first = page.locator(".session", { hasText: "Chat one" });
    await first.hover();
    await first.locator(".session-rename").click();
    await page.locator("input.rename").fill("The first chat");
    await page.locator("input.rename").press("Enter");
    await page.locator(".session .session-title", { hasText: "The first chat" }).waitFor();
    // Once the list was read again after the rename.
    await page.waitForFunction(() => document.querySelectorAll(".session").length === 3);
    await page.reload();
    await page.locator(".session .session-title", { hasText: "The first chat" }).waitFor();
    assert.deepEqual(await titles(), ["Chat three", "Chat two", "The first chat"]);
  } finally {
    await page.close();
    await server.close();
  }
});

// In a browser tab /exit leaves: the tab follows the runtime no more, forgets its token and
// says how to come back.
test("/exit in a browser tab leaves the runtime and says how to come back", async () => {
  const page = await openPage();
  try {
    await send(page, "/exit");
    const left = page.locator(".overlay.left");
    await left.waitFor();
    assert.equal(await left.locator("h2").innerText(), "You left VOK in this tab");
    assert.equal(await page.evaluate(() => window.sessionStorage.getItem("vok-token")), null);
    assert.equal(await page.locator("#connection").isHidden(), true, "no reconnecting");
    // The tab's stream is closed: the runtime's events reach it no longer.
    if (server.host) await waitUntil(() => server.host.subscribers.size === 0);
    // Without its token the tab is signed out.
    await page.reload();
    await page.locator(".overlay .signin").waitFor();
    assert.equal(await page.locator(".greeting").count(), 0, "signed out: the chat is not shown");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a slash command shows its report, and an unknown one its warning", async () => {
  const page = await openPage();
  try {
    await send(page, "/help");
    await page.locator(".note tr.clickable", { hasText: "/sessions" }).first().waitFor();
    await send(page, "/nosuch");
    await page.locator(".note .report-text.tone-warning", { hasText: "Unknown command /nosuch" }).waitFor();
    // Choosing a row runs its command: /sessions lists the chats, each row resuming one.
    await page.locator(".note tr.clickable", { hasText: "/sessions" }).first().click();
    await page.locator('.note tr.clickable[title^="/resume "]').first().waitFor();
    assert.equal(await page.locator("#message").inputValue(), "");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a command's reply stays where it was asked, also after a reload", async () => {
  const page = await openPage("plain");
  try {
    await send(page, "/help");
    await page.locator(".note tr.clickable", { hasText: "/sessions" }).first().waitFor();
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const order = () =>
      page.evaluate(() =>
        [...document.querySelectorAll(".turns > *")].map((e) => (e.classList.contains("note") ? "note" : "turn"))
      );
    assert.deepEqual(await order(), ["note", "turn"], "the reply stays above the turn sent after it");
    await page.reload();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.deepEqual(await order(), ["note", "turn"]);
    assert.ok(await page.locator(".note tr.clickable", { hasText: "/sessions" }).first().isVisible());
  } finally {
    await page.close();
    await server.close();
  }
});

test("a command the runtime refuses is told in a toast with its words, and its line stays in the box", async () => {
  const page = await openPage("plain");
  try {
    await page.route(/\/rpc$/, async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.method === "command" && body.params?.line === "/model nowhere:x")
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "model refused: no such provider" }) });
      await route.continue();
    });
    await send(page, "/model nowhere:x");
    await page.locator(".toast.toast-error", { hasText: "model refused: no such provider" }).waitFor();
    assert.equal(await page.locator("#message").inputValue(), "/model nowhere:x");
    assert.equal(await page.locator(".composer-error").textContent(), "", "nothing under the box");
  } finally {
    await page.close();
    await server.close();
  }
});

test("Enter pressed while the line before is still on its way sends the box's line once that one is taken", async () => {
  const page = await openPage("plain");
  try {
    // The command's call is held until the next line has been typed and its Enter pressed.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let reached;
    const reachedHeld = new Promise((resolve) => (reached = resolve));
    await page.route(/\/rpc$/, async (route) => {
      if ((route.request().postData() ?? "").includes('"/help"')) {
        reached();
        await held;
      }
      await route.continue();
    });
    await send(page, "/help");
    await reachedHeld;
    await send(page, scenarios.plain.message);
    assert.equal(await page.locator("#message").inputValue(), scenarios.plain.message, "nothing went yet");
    release();
    await page.locator(".note tr.clickable", { hasText: "/sessions" }).first().waitFor();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.equal(await page.locator(".turn").count(), 1);
    await page.locator(".turn .msg.user .bubble", { hasText: scenarios.plain.message }).waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello!/);
    assert.equal(await page.locator("#message").inputValue(), "");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a message goes out trimmed of the blanks typed around it", { skip: !usesFake }, async () => {
  const page = await openPage("plain");
  try {
    await send(page, `  \t${scenarios.plain.message}   `);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.deepEqual(server.host.calls.filter((c) => c.method === "send").map((c) => c.params.text), [scenarios.plain.message]);
  } finally {
    await page.close();
    await server.close();
  }
});

test("in a narrow window the chats drawer closes after New chat, on Escape and for a question", async () => {
  const page = await openPage("approval");
  try {
    await page.setViewportSize({ width: 400, height: 760 });
    await chooseMode(page, "manual");
    const drawerOpen = () => page.evaluate(() => document.body.classList.contains("sidebar-open"));
    await page.locator("#toggle-sidebar").click();
    assert.equal(await drawerOpen(), true);
    const first = await page.evaluate(() => window.vok.summary.session.id);
    await page.locator("#new-chat").click();
    await page.waitForFunction(() => !document.body.classList.contains("sidebar-open"));
    await page.locator("#toggle-sidebar").click();
    assert.equal(await drawerOpen(), true);
    await page.keyboard.press("Escape");
    assert.equal(await drawerOpen(), false, "Escape closes the drawer");
    // The question comes in a chat of the runtime's: the new chat is the page's until its first
    // message.
    await page.evaluate((id) => window.vok.openSession(id), first);
    // A question arrives while the drawer is open: the drawer goes, and the card takes clicks.
    await chooseMode(page, "manual");
    await page.locator("#toggle-sidebar").click();
    await page.evaluate((text) => window.vok.call("send", { text, ask: true }), scenarios.approval.message);
    const card = page.locator(".approval");
    await card.waitFor();
    assert.equal(await drawerOpen(), false);
    const choice = card.locator("button.choice").first();
    await choice.scrollIntoViewIfNeeded();
    const box = await choice.boundingBox();
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest(".approval") !== null, {
      x: box.x + box.width / 2,
      y: box.y + box.height / 2,
    });
    assert.ok(hit, "a click on the card lands on the card");
    await choice.click();
    await card.waitFor({ state: "detached" });
  } finally {
    await page.close();
    await server.close();
  }
});

test("after a restart the open page reconnects at the same address, or says to open the new one", async () => {
  const page = await openPage("plain", "plain");
  try {
    await send(page, scenarios.plain.message);
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const before = server.url;
    await server.restart();
    if (server.url === before) {
      // The same address (a fixed port, the same token): the page follows the program again.
      await page.waitForFunction(() => document.getElementById("connection").hidden);
      await send(page, scenarios.plain.message);
      await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
    } else {
      // Another port or token: the old page says where to go instead of reconnecting for ever.
      await page.locator("#connection", { hasText: "open the address it printed" }).waitFor({ timeout: 20000 });
    }
  } finally {
    await page.close();
    await server.close();
  }
});
