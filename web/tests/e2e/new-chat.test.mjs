// A new chat's first message goes out as work of its own: admitted under the draft's request
// key, started, and answered in the conversation admission made, which the page then shows;
// the project's board holds it as an item with that conversation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { chooseMode, launch, shownText } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { rpc } from "./feed.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The project's resource operations, as the page's own calls make them.
async function project(server) {
  const { location } = (await rpc(server, "summary", {})).result;
  return async (kind, input = null) => {
    const answer = await rpc(server, "resource", { ref: { location, kind: "project", id: location.project }, operation: { kind, input } });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.result;
  };
}

test("a new chat's first message starts work of its own and its answer shows in that chat", async () => {
  const server = await startServer({ textDelay: 5, script: script("plain") });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const calls = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname !== "/rpc") return;
    const body = r.postDataJSON();
    if (body?.method === "resource") calls.push(body.params.operation.kind);
    else if (body?.method === "send" || body?.method === "new_session") calls.push(body.method);
  });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const first = await page.evaluate(() => window.vok.summary.session?.id ?? "");
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Enter");

    await page.locator(".turn .msg.user .bubble", { hasText: scenarios.plain.message }).waitFor();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.match(await shownText(page.locator(".turn .answer").last()), /Hello!/);
    assert.equal(await page.locator("#message").inputValue(), "");
    // Kept in the page until its message, then admitted and started: never a conversation of
    // its own before, nor sent as a plain message.
    assert.deepEqual(
      calls.filter((k) => ["work_admit", "work_execute", "send", "new_session"].includes(k)),
      ["work_admit", "work_execute"]
    );

    // The chat shown is the work's conversation, and the board holds the work.
    const shown = await page.evaluate(() => window.vok.summary.session.id);
    assert.notEqual(shown, first);
    const op = await project(server);
    const items = (await op("board")).items.filter((i) => i.conversation === shown);
    assert.equal(items.length, 1, JSON.stringify((await op("board")).items));
    assert.equal(items[0].title, scenarios.plain.message);

    // One conversation for the new chat: the chats list has it once, as the chat shown.
    await page.locator(".session.current .session-title", { hasText: scenarios.plain.message }).waitFor();
    assert.equal(await page.locator(".session .session-title", { hasText: scenarios.plain.message }).count(), 1);

    // The next message of that chat is a plain message of the chat.
    await page.locator("#message").fill("Thanks");
    await page.keyboard.press("Enter");
    await waitForCall(calls, "send");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Whether the project at `location` holds the file `path` (its bytes read as the page reads them).
async function holdsFile(server, location, path) {
  const answer = await rpc(server, "resource", { ref: { location, kind: "file", id: path }, operation: { kind: "file_media", input: null } });
  return answer.ok === true;
}

// The mode the message box shows for a new chat is the mode its first turn runs in, whatever
// mode the runtime gives a new conversation: from a chat on Ask first, New chat shows Ask first,
// and its first message's file change waits on a card, nothing saved, the box still on Ask first.
for (const width of [400, 1280]) {
  test(`a new chat's first turn runs in the mode its message box shows (${width} px)`, async () => {
    const sc = scenarios.fileChange;
    const server = await startServer({ textDelay: 5, script: sc.steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await chooseMode(page, "manual");
      if (width === 400) await page.locator("#toggle-sidebar").click();
      await page.locator("#new-chat").click();
      await page.waitForFunction(() => window.vok.summary?.session?.id === "");
      assert.equal(await page.locator("#mode").inputValue(), "manual");
      await page.locator("#message").fill(sc.message);
      await page.keyboard.press("Enter");

      const card = page.locator(".approval");
      await card.locator("button.choice").first().waitFor();
      const location = await page.evaluate(() => window.vok.summary.location);
      assert.notEqual(location.session, "");
      assert.equal(await holdsFile(server, location, sc.path), false);
      assert.equal(await page.locator("#mode").inputValue(), "manual");
      assert.equal(await page.evaluate(() => window.vok.summary.execution_mode), "manual");

      await card.locator('button[data-decision="deny"]').click();
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      assert.equal(await holdsFile(server, location, sc.path), false);
      assert.equal(await page.locator("#mode").inputValue(), "manual");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The size of the project's file `path` at `location` as the runtime probes it; null when it
// has none.
async function fileSize(server, location, path) {
  const answer = await rpc(server, "resource", { ref: { location, kind: "file", id: path }, operation: { kind: "file_probe", input: {} } });
  return answer.ok ? answer.result.size : null;
}

// A paired browser (signed in with a pairing code made on the computer, so it calls as a paired
// device, not as the owner) starts its new chat in the mode its box shows, in Ask first and in
// Auto: the first message is sent, not left in the box, and its file change waits on a card or
// is saved as that mode says. The program decides what a paired device may call: the fake lets
// every method through.
for (const mode of ["manual", "auto"]) {
  test(`a paired browser's new chat starts in the mode its box shows (${mode})`, { skip: usesFake && "pairing and the callers' scopes are the program's" }, async () => {
    const sc = scenarios.fileChange;
    const server = await startServer({ tokens: true, textDelay: 5, script: sc.steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await page.goto(server.base);
      const code = page.locator("#link-code");
      await code.fill(server.tokenCommand(["pair"]).split("\n")[0].trim());
      await code.press("Enter");
      await page.locator(".greeting").waitFor();
      await chooseMode(page, mode);
      await page.locator("#toggle-sidebar").click();
      await page.locator("#new-chat").click();
      await page.waitForFunction(() => window.vok.summary?.session?.id === "");
      assert.equal(await page.locator("#mode").inputValue(), mode);
      await page.locator("#message").fill(sc.message);
      await page.keyboard.press("Enter");

      // Sent, or refused under the box: a refusal is told at once.
      const refusal = page.locator(".composer-error");
      await page.locator(".turn .msg.user .bubble", { hasText: sc.message }).or(refusal.filter({ hasText: /./ })).waitFor();
      assert.equal(await refusal.textContent(), "");
      // The box is emptied once the chat the message went to is open, which may be just after
      // its message shows.
      await page.waitForFunction(() => document.querySelector("#message").value === "");
      const location = await page.evaluate(() => window.vok.summary.location);
      assert.notEqual(location.session, "");
      if (mode === "manual") {
        await page.locator(".approval button.choice").first().waitFor();
        assert.equal(await fileSize(server, location, sc.path), null);
      } else {
        await page.locator(".turn:not(.running) .turn-footer").waitFor();
        assert.equal(await page.locator(".approval").count(), 0);
        assert.equal(await fileSize(server, location, sc.path), Buffer.byteLength(sc.text));
      }
      assert.equal(await page.locator("#mode").inputValue(), mode);
      assert.equal(await page.evaluate(() => window.vok.summary.execution_mode), mode);
      assert.equal(await refusal.textContent(), "");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// Until the page has read the runtime, New chat cannot be pressed, and its shortcut waits:
// the new chat is the project's draft, never a conversation made before the page knew its
// chat.
test("New chat waits for the page to read the runtime", async () => {
  const server = await startServer({ script: [{ content: "Hi." }] });
  const page = await browser.newPage();
  const calls = [];
  try {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/rpc", async (route) => {
      const method = JSON.parse(route.request().postData() ?? "{}").method;
      calls.push(method);
      if (method === "hello") await held;
      await route.continue();
    });
    await page.goto(server.url);
    await page.waitForFunction(() => window.vok !== undefined);
    assert.equal(await page.locator("#new-chat").isDisabled(), true);
    await page.keyboard.press("Control+Shift+O");
    release();
    await page.evaluate(() => window.vok.ready);
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#new-chat").isEnabled(), true);
    await page.waitForFunction(() => window.vok.summary?.session?.id === "");
    assert.ok(!calls.includes("new_session"), JSON.stringify(calls));
  } finally {
    await page.close();
    await server.close();
  }
});

async function waitForCall(calls, kind) {
  for (let i = 0; i < 400 && !calls.includes(kind); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(calls.includes(kind), JSON.stringify(calls));
}
