// A chat held on another computer, started from New chat, against the program itself: a second
// program serves with its saved tokens and is kept here by its address and a saved token made
// there (`vok-desktop token create NAME`), as the composition names it; New chat then asks
// where the chat runs, and the chat started on that computer is the window's chat, its top bar
// saying where it runs, and a chat in that computer's copy of the project; Escape leaves the
// question. At 1280 and 400 px, with screenshots. The first New chat after a computer was added
// asks, and the first after it was removed does not.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Waits until the computer answers here as a place.
async function answering(server, name) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const { result } = await rpc(server, "places", {});
    if (result.places.some((p) => p.name === name && p.state === "ok")) return;
    if (Date.now() > deadline) assert.fail(`${name} never answered: ${JSON.stringify(result)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

for (const width of [1280, 400]) {
  test(`New chat starts a chat held on another computer (${width} px)`, { skip: usesFake && "needs two programs" }, async () => {
    // There: a program serving with its saved tokens, one of them made for this computer. Here:
    // the window's composition, which keeps that computer by its address and token as it opens.
    const there = await startServer({ tokens: true });
    const named = new URL(there.base).hostname;
    const token = there.tokenCommand(["create", "Desk-here"]).split("\n")[0].trim();
    const here = await startServer({ window: true, env: { VOK_WINDOW_COMPUTERS: `${named} ${there.base} ${token}` } });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await answering(here, named);
      const before = (await rpc(there, "projects", {})).result.length;

      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(here.url);
      await page.locator(".greeting").waitFor();
      if (width === 400) await page.locator("#toggle-sidebar").click();
      await page.locator("#new-chat").click();
      const menu = page.locator("#new-chat-places");
      await menu.waitFor();
      assert.deepEqual(await menu.locator(".new-chat-place").allInnerTexts(), ["This computer", named]);
      await page.screenshot({ path: join(artifacts, `held-new-chat-menu-${width}.png`) });
      await menu.locator(`.new-chat-place[data-place="${named}"]`).click();
      await page.locator("#chat-place", { hasText: `on ${named}` }).waitFor();
      assert.equal(await menu.isHidden(), true);
      // The window's chat is held there, in that computer's copy of the project.
      const { result: shown } = await rpc(here, "summary", {});
      assert.equal(shown.place?.name, named);
      const copies = (await rpc(there, "projects", {})).result.map((p) => p.id);
      assert.ok(copies.includes(shown.location.project), JSON.stringify(copies));
      await page.screenshot({ path: join(artifacts, `held-new-chat-${width}.png`) });

      // The mode of a chat held there is not chosen here: the choice is refused in the runtime's
      // words under the box, and the box shows the chat's mode again, not the one chosen.
      const mode = page.locator("#mode");
      const held = await page.evaluate(() => window.vok.summary.execution_mode);
      assert.equal(await mode.inputValue(), held);
      await mode.selectOption(held === "auto" ? "manual" : "auto");
      await page
        .locator(".composer-error", { hasText: `\`execution_mode\` is not routed for resources on ${named}; nothing ran on this computer` })
        .waitFor();
      assert.equal(await mode.inputValue(), held);
      assert.equal(await page.evaluate(() => window.vok.summary.execution_mode), held);

      // Computer use of the held chat is that computer's: the view says so, with no switch.
      await openView(page, "computer_use");
      await page.locator("#computer-use-status", {
        hasText: `This chat runs on ${named}, in a VOK that serves other computers: its agents cannot use the apps there. To let agents use that desktop's apps, chat in VOK's window on that desktop.`,
      }).waitFor();
      assert.equal(await page.locator("#computer-use-switch").isDisabled(), true);
      await page.screenshot({ path: join(artifacts, `held-computer-use-${width}.png`) });
      await page.locator("#pane button[aria-label=\"Close\"]").click();

      // From that empty held chat, New chat on "This computer" starts a chat here: the top bar
      // no longer names the other computer and the window's chat is this computer's.
      if (width === 400) await page.locator("#toggle-sidebar").click();
      await page.locator("#new-chat").click();
      await menu.waitFor();
      await menu.locator('.new-chat-place[data-place=""]').click();
      await page.locator("#chat-place").waitFor({ state: "hidden" });
      const { result: local } = await rpc(here, "summary", {});
      assert.equal(local.place, undefined, JSON.stringify(local.place));
      assert.equal(await page.evaluate(() => window.vok.summary?.place ?? null), null);
      // Computer use of this computer's chat has its switch, and none of the held chat's words.
      const localSwitch = () => page.waitForFunction(() => !document.querySelector("#computer-use-switch")?.disabled);
      await openView(page, "computer_use");
      await localSwitch();
      assert.doesNotMatch(await page.locator("#computer-use-status").textContent(), /cannot use the apps/);
      // The open view follows the chat shown: the held chat's words and no switch there, this
      // computer's switch and none of those words here again.
      const heldWords = page.locator("#computer-use-status", { hasText: `This chat runs on ${named}` });
      await page.evaluate((id) => window.vok.openSession(id), shown.session.id);
      await page.locator("#chat-place", { hasText: `on ${named}` }).waitFor();
      await heldWords.waitFor();
      assert.equal(await page.locator("#computer-use-switch").isDisabled(), true);
      assert.equal(await page.locator("#computer-use-switch").isChecked(), false);
      await page.evaluate((id) => window.vok.openSession(id), local.session.id);
      await page.locator("#chat-place").waitFor({ state: "hidden" });
      await localSwitch();
      assert.doesNotMatch(await page.locator("#computer-use-status").textContent(), /cannot use the apps/);
      await page.locator("#pane button[aria-label=\"Close\"]").click();
      // The other computer's chat again, for the question below.
      await page.evaluate((id) => window.vok.openSession(id), shown.session.id);
      await page.locator("#chat-place", { hasText: `on ${named}` }).waitFor();

      // Escape leaves the question: no chat is started.
      if (width === 400) await page.locator("#toggle-sidebar").click();
      await page.locator("#new-chat").click();
      await menu.waitFor();
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "hidden" });
      assert.equal((await rpc(there, "projects", {})).result.length, before + 1);
      assert.equal((await rpc(here, "summary", {})).result.location.project, shown.location.project);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await Promise.all([here.close(), there.close()]);
    }
  });
}

test("the first New chat after a computer was added asks where the chat runs, and the first after it was removed does not", { skip: !usesFake && "the fake's computers are set by the test" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const menu = page.locator("#new-chat-places");
    server.host.team.places = { here: "This computer", places: [{ name: "Desk", state: "ok", project_terminal: false }], can_add: true };
    await page.locator("#toggle-sidebar").click();
    await page.locator("#new-chat").click();
    await menu.waitFor();
    assert.deepEqual(await menu.locator(".new-chat-place").allInnerTexts(), ["This computer", "Desk"]);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "hidden" });
    server.host.team.places = { here: "This computer", places: [], can_add: true };
    await page.locator("#new-chat").click();
    // No question: the new chat starts at once, and the chats drawer closes over it.
    await page.waitForFunction(() => !document.body.classList.contains("sidebar-open"));
    assert.equal(await menu.isHidden(), true);
  } finally {
    await page.close();
    await server.close();
  }
});

// A large first copy of the project to the chosen computer waits for the person: the question
// takes the place of the menu under New chat, Copy focused; Cancel (and Escape) make nothing,
// Copy asks again with "big" and shows the chat it made. At 1280 and 400 px (the chats drawer
// stays open over the chat while it asks).
for (const width of [1280, 400]) {
  test(`a large first copy to another computer is asked before the new chat is made there (${width} px)`, { skip: !usesFake && "the fake's computers are set by the test" }, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      server.host.team.places = { here: "This computer", places: [{ name: "Desk", state: "ok", project_terminal: false }], can_add: true };
      server.host.bigFirstCopies.set("Desk", { bytes: 734_000_000, files: 12_400 });
      const made = () => server.host.calls.filter((c) => c.method === "new_session").map((c) => c.params);
      const shown = () => page.evaluate(() => window.vok.summary?.session.id);
      const first = await shown();
      const menu = page.locator("#new-chat-places");
      const question = page.locator('#new-chat-places[role="alertdialog"]');
      const drawer = () => page.evaluate(() => document.body.classList.contains("sidebar-open"));
      const ask = async () => {
        if (width === 400 && !(await drawer())) await page.locator("#toggle-sidebar").click();
        await page.locator("#new-chat").click();
        await menu.locator('.new-chat-place[data-place="Desk"]').click();
        await question.waitFor();
        assert.equal(await question.getAttribute("aria-label"), "Copy the project to Desk?");
        assert.equal(await question.locator(".new-chat-places-note").innerText(), "The first copy of this project to Desk is large: 734.0 MB in 12400 files.");
        assert.deepEqual(await question.locator("button").allInnerTexts(), ["Copy", "Cancel"]);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Copy");
        assert.equal(await drawer(), width === 400);
      };

      // Cancel, from the keyboard: nothing is made, the question goes and New chat has the focus.
      await ask();
      await page.screenshot({ path: join(artifacts, `new-chat-big-copy-${width}.png`) });
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await menu.waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement?.id), "new-chat");
      // Escape leaves the question the same way.
      await ask();
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement?.id), "new-chat");
      assert.deepEqual(made(), [{ place: "Desk" }, { place: "Desk" }]);
      assert.equal(await shown(), first);

      // Copy: asked again with "big", and the chat it made is the window's.
      await ask();
      await page.keyboard.press("Enter");
      await page.waitForFunction((id) => window.vok.summary?.session.id !== id, first);
      assert.deepEqual(made(), [{ place: "Desk" }, { place: "Desk" }, { place: "Desk" }, { place: "Desk", big: true }]);
      assert.equal(await menu.isHidden(), true);
      assert.equal(await drawer(), false);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
