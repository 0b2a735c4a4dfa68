// A window's chat tabs: the chats opened in the window, above the conversation, shown and
// closed from the keyboard, kept for that window across a reload and apart from another
// window's; the strip is not loaded until a second chat opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, openView } from "./browser.mjs";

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

const tabTitles = (page) => page.locator("#chat-tabs .chat-tab-open").allInnerTexts();

test("the chats opened in a window are its tabs, kept for that window", async () => {
  const server = await startServer({
    textDelay: 5,
    script: [{ content: "The first answer." }, { content: "The second answer." }],
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator(".session.current .session-title", { hasText: "Plan the garden" }).waitFor();
    // One chat: no strip, and its module not loaded.
    assert.equal(await page.locator("#chat-tabs").count(), 0);
    assert.equal(
      await page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.includes("chat-tabs"))),
      false
    );

    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    const strip = page.locator("#chat-tabs");
    await strip.waitFor();
    assert.deepEqual(await tabTitles(page), ["Plan the garden", "New chat"]);
    assert.equal(await strip.locator('[aria-selected="true"]').innerText(), "New chat");
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await strip.locator(".chat-tab-open", { hasText: "Fix the fence" }).waitFor();

    // From the keyboard: Left moves to the first tab, Enter shows its chat.
    await strip.locator('[aria-selected="true"]').focus();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Plan the garden");
    await page.keyboard.press("Enter");
    await page.locator("#chat-title", { hasText: "Plan the garden" }).waitFor();
    await strip.locator('[aria-selected="true"]', { hasText: "Plan the garden" }).waitFor();
    await page.locator("#chat .turn", { hasText: "Plan the garden" }).waitFor();

    // Kept for this window: a reload finds the same tabs.
    await page.reload();
    await page.locator("#chat-tabs .chat-tab-open").first().waitFor();
    assert.deepEqual(await tabTitles(page), ["Plan the garden", "Fix the fence"]);

    // Delete closes the focused tab: the shown one's neighbour is shown, and with one chat
    // left the strip goes.
    await strip.locator('[aria-selected="true"]').focus();
    await page.keyboard.press("Delete");
    await page.locator("#chat-title", { hasText: "Fix the fence" }).waitFor();
    await strip.waitFor({ state: "hidden" });
    assert.deepEqual(await tabTitles(page), ["Fix the fence"]);

    // Another window's page keeps tabs of its own.
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await strip.waitFor();
    const other = await page.context().newPage(); // the same storage, another window
    try {
      const url = new URL(server.url);
      url.searchParams.set("window", "chat-elsewhere");
      await other.goto(url.toString());
      await other.locator("#chat-title").waitFor();
      await other.locator("#message").waitFor();
      assert.equal(await other.locator("#chat-tabs").count(), 0);
    } finally {
      await other.close();
    }
  } finally {
    await page.close();
    await server.close();
  }
});

test("the strip reads as the page's own in light and dark", async () => {
  const server = await startServer({ script: [{ content: "Hi." }] });
  const page = await browser.newPage({ viewport: { width: 400, height: 700 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.keyboard.press("Control+Shift+O");
    await page.locator("#chat-tabs").waitFor();
    const colours = async () =>
      page.evaluate(() => {
        const tab = document.querySelector("#chat-tabs .chat-tab.current");
        const root = getComputedStyle(document.documentElement);
        return {
          text: getComputedStyle(tab).color,
          want: root.getPropertyValue("--text").trim(),
          fits: document.getElementById("chat-tabs").getBoundingClientRect().right <= innerWidth,
          right: document.getElementById("chat-tabs").getBoundingClientRect().right,
        };
      });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      const seen = await colours();
      const probe = await page.evaluate((c) => {
        const d = document.createElement("div");
        d.style.color = c;
        document.body.append(d);
        const value = getComputedStyle(d).color;
        d.remove();
        return value;
      }, seen.want);
      assert.equal(seen.text, probe, theme);
      assert.equal(seen.fits, true, `${theme}: ${seen.right}`);
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// A chat opened from the chats list goes into the shown tab, as a link does in a browser's
// tab; one opened with Ctrl (or the middle button) gets a tab of its own.
test("a chat opened from the list takes the shown tab; with Ctrl it opens a tab of its own", async () => {
  const server = await startServer({ textDelay: 5, script: [{ content: "The first answer." }, { content: "The second answer." }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const strip = page.locator("#chat-tabs");
    await strip.locator(".chat-tab-open", { hasText: "Fix the fence" }).waitFor();
    assert.deepEqual(await tabTitles(page), ["Plan the garden", "Fix the fence"]);
    // The sidebar's Designs section comes in after the first paint, above the chats: the rows
    // are pressed once it is in and they no longer move.
    await page.locator("#design-section").waitFor();
    // The first chat's tab closed: one tab left.
    await strip.locator(".chat-tab", { hasText: "Plan the garden" }).locator(".chat-tab-close").click();
    await strip.waitFor({ state: "hidden" });

    // From the list it takes the shown tab: still one tab.
    const row = (title) => page.locator("#sessions .session-open", { hasText: title });
    await row("Plan the garden").click();
    await page.locator("#chat-title", { hasText: "Plan the garden" }).waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll("#chat-tabs .chat-tab-open")].map((b) => b.textContent).join() === "Plan the garden");
    assert.equal(await strip.isHidden(), true);

    // With Ctrl, a tab of its own.
    await row("Fix the fence").click({ modifiers: ["Control"] });
    await page.locator("#chat-title", { hasText: "Fix the fence" }).waitFor();
    await strip.waitFor();
    assert.deepEqual(await tabTitles(page), ["Plan the garden", "Fix the fence"]);
    // A chat that has a tab is shown in it, from the list too.
    await row("Plan the garden").click();
    await strip.locator('[aria-selected="true"]', { hasText: "Plan the garden" }).waitFor();
    assert.deepEqual(await tabTitles(page), ["Plan the garden", "Fix the fence"]);
  } finally {
    await page.close();
    await server.close();
  }
});

// A press on a chat's row that the list's next reading comes under still opens that chat: the
// rows read again unchanged keep their elements, so the button pressed is the one released.
test("a chat's row pressed while the list is read again opens when released", async () => {
  const server = await startServer({ script: [{ content: "The first answer." }, { content: "The second answer." }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    // The list as the turn left it, read once more so that the press meets a reading that
    // changes nothing, with the sidebar's Designs section in above it (it comes after the first
    // paint and moves the rows down).
    await page.locator("#design-section").waitFor();
    await page.evaluate(() => window.vok.refreshSidebar());
    const row = page.locator("#sessions .session-open", { hasText: "Plan the garden" });
    const box = await row.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => window.vok.refreshSidebar());
    await page.mouse.up();
    await page.locator("#chat-title", { hasText: "Plan the garden" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// The same for a tab: the strip drawn again as a turn of the shown chat ends keeps the tabs
// that did not change, so a tab pressed meanwhile opens when released.
test("a tab pressed while the shown chat's turn ends opens when released", { skip: usesFake ? "a turn long enough to press in belongs to the program" : false }, async () => {
  const long = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
  const server = await startServer({ textDelay: 20, script: [{ content: "The first answer." }, { content: "The second answer." }, { content: long }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await send(page, "Fix the fence");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const strip = page.locator("#chat-tabs");
    await strip.locator(".chat-tab-open", { hasText: "Fix the fence" }).waitFor();
    await send(page, "And the gate");
    await page.locator(".turn.running").waitFor();
    const tab = strip.locator(".chat-tab-open", { hasText: "Plan the garden" });
    await tab.waitFor();
    const box = await tab.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
    await page.mouse.up();
    await page.locator("#chat-title", { hasText: "Plan the garden" }).waitFor();
    await strip.locator('[aria-selected="true"]', { hasText: "Plan the garden" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// Many tabs keep words a person can read: the strip scrolls sideways instead of cutting each
// tab to a letter, and the shown chat's tab is in view.
for (const width of [1280, 400]) {
  test(`fourteen tabs each keep their words and the shown one is in view (${width} px)`, async () => {
    const server = await startServer({ script: [{ content: "Hi." }] });
    const page = await browser.newPage({ viewport: { width, height: 700 } });
    try {
      const kept = Array.from({ length: 14 }, (_, i) => ({ id: `kept-${i}`, title: `Garden plan number ${i + 1}` }));
      await page.addInitScript((tabs) => {
        if (!localStorage.getItem("vok.tabs.main")) localStorage.setItem("vok.tabs.main", JSON.stringify(tabs));
      }, kept);
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const strip = page.locator("#chat-tabs");
      await strip.waitFor();
      await strip.locator('.chat-tab-open[aria-selected="true"]').waitFor();
      await page.waitForFunction(() => getComputedStyle(document.querySelector("#chat-tabs .chat-tab")).flexShrink === "0");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const seen = await page.evaluate(() => {
        const strip = document.getElementById("chat-tabs");
        const box = strip.getBoundingClientRect();
        const current = strip.querySelector('.chat-tab-open[aria-selected="true"]').getBoundingClientRect();
        const narrowest = Math.min(...[...strip.querySelectorAll(".chat-tab-open")].map((b) => b.getBoundingClientRect().width));
        return { narrowest, inView: current.left >= box.left - 1 && current.right <= box.right + 1, scrolls: strip.scrollWidth > strip.clientWidth };
      });
      assert.equal(await strip.locator(".chat-tab").count(), 15);
      assert.ok(seen.narrowest >= 90, `the narrowest tab is ${seen.narrowest} px`);
      assert.equal(seen.inView, true, "the shown chat's tab is in view");
      assert.equal(seen.scrolls, true, "the strip scrolls sideways");
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The page puts the kept layout back as it starts, before it has connected, so a change the
// person makes while it connects is not undone when it has.
test("the chats list hidden while the page connects stays hidden", async () => {
  const server = await startServer({ script: [{ content: "Hi." }] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    // "hello" is held until the chats list was hidden.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/rpc", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").method === "hello") await held;
      await route.continue();
    });
    await page.goto(server.url);
    await page.keyboard.press("Control+b");
    await page.locator("#sidebar").waitFor({ state: "hidden" });
    release();
    await page.evaluate(() => window.vok.ready);
    await page.unroute("**/rpc");
    assert.equal(await page.locator("#sidebar").isVisible(), false);
    await page.reload();
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#sidebar").isVisible(), false);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a window keeps its layout: the chats list hidden and the side pane's view", async () => {
  const server = await startServer({ script: [{ content: "Hi." }] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.keyboard.press("Control+b");
    await page.locator("#sidebar").waitFor({ state: "hidden" });
    await openView(page, "settings");
    await page.locator("#pane").waitFor();
    const heading = await page.locator("#pane .pane-heading").innerText();

    await page.reload();
    await page.locator("#pane").waitFor();
    assert.equal(await page.locator("#pane .pane-heading").innerText(), heading);
    assert.equal(await page.locator("#sidebar").isVisible(), false);

    // Another window's page has its own layout.
    const other = await page.context().newPage(); // the same storage, another window
    await other.setViewportSize({ width: 1280, height: 800 });
    try {
      const url = new URL(server.url);
      url.searchParams.set("window", "chat-elsewhere");
      await other.goto(url.toString());
      await other.locator(".greeting").waitFor();
      assert.equal(await other.locator("#sidebar").isVisible(), true);
      assert.equal(await other.locator("#pane").isVisible(), false);
    } finally {
      await other.close();
    }

    // Closed here, it stays closed.
    await page.keyboard.press("Escape");
    await page.locator("#pane").waitFor({ state: "hidden" });
    await page.reload();
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#pane").isVisible(), false);
    assert.equal(await page.locator("#sidebar").isVisible(), false);
  } finally {
    await page.close();
    await server.close();
  }
});

// The side pane's view comes back however it was opened: a chat opened beside from the chats
// list (the chat family is the program's: the fake has none), a view a typed command opened; a
// layout written with a top-bar button's id still reads.
test("a chat opened beside is beside again after a reload", { skip: usesFake ? "the chat family belongs to the program" : false }, async () => {
  const server = await startServer({ script: [{ content: "The first answer." }] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "Plan the garden");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator(".session.current .session-title", { hasText: "Plan the garden" }).waitFor();
    await page.locator("#new-chat").click();
    await page.locator(".greeting").waitFor();
    await page.locator(".session", { hasText: "Plan the garden" }).locator(".session-beside").click();
    await page.locator("#pane .chat-panel .turn", { hasText: "The first answer." }).waitFor();
    await page.reload();
    await page.locator("#pane .chat-panel .turn", { hasText: "The first answer." }).waitFor();
    assert.equal(await page.locator("#pane .pane-heading").innerText(), "Plan the garden");
    assert.equal(await page.locator("#chat .greeting").count(), 1, "the window's own chat is the new one");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a view a typed command opened comes back after a reload", async () => {
  const server = await startServer({ script: [{ content: "Hi." }] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, "/grants");
    await page.locator("#pane .pane-heading", { hasText: "Grants" }).waitFor();
    await page.reload();
    await page.locator("#pane .pane-heading", { hasText: "Grants" }).waitFor();

    // A layout kept by an earlier page names the view by its top-bar button.
    await page.evaluate(() => localStorage.setItem("vok.layout.main", JSON.stringify({ sidebar: "shown", pane: "show-settings" })));
    await page.reload();
    await page.locator("#pane .pane-heading", { hasText: "Settings" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});
