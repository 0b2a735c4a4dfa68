// The Browser panel in the desktop window, over the shell's half of the bridge
// (bridge-half.mjs): it opens on this chat's browser, seen as pictures, and switches to the
// window's own web view and back. The window's view is laid over the panel's frame and follows it
// as the window is resized, the layout changes and the pane scrolls; it is hidden while the
// panel is closed or something of the page lies over it; an address is asked about before it
// opens; the view's loads are shown. Without the bridge the panel is the chat's browser seen
// as pictures.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { nativeHalf } from "./bridge-half.mjs";

// The shell's half is the stand-in's: the runtime behind it is not what is tested.
const fakeOnly = { skip: usesFake ? false : "the window's half of the bridge is a stand-in" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function windowPage(server, viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await page.addInitScript(nativeHalf, server.token);
  await page.goto(`${server.base}/`);
  await page.locator(".greeting").waitFor();
  return page;
}

const shell = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__browser)));

// The frame's box as the view must cover it: its part inside the pane's scrolling body.
const frameBox = (page) =>
  page.evaluate(() => {
    const f = document.getElementById("browser-frame").getBoundingClientRect();
    const b = document.querySelector("#pane .pane-body").getBoundingClientRect();
    const x = Math.max(f.left, b.left);
    const y = Math.max(f.top, b.top);
    const right = Math.min(f.right, b.right, innerWidth);
    const bottom = Math.min(f.bottom, b.bottom, innerHeight);
    return { x: Math.round(x), y: Math.round(y), width: Math.round(right - x), height: Math.round(bottom - y) };
  });

// Waits until the shell's view is shown exactly over the frame.
async function overFrame(page, what) {
  let last;
  for (let i = 0; i < 100; i++) {
    const [view, box] = [(await shell(page)).view, await frameBox(page)];
    last = { view, box };
    if (view?.shown && view.x === box.x && view.y === box.y && view.width === box.width && view.height === box.height) return;
    await page.waitForTimeout(50);
  }
  assert.fail(`${what}: the view is ${JSON.stringify(last.view)}, the frame ${JSON.stringify(last.box)}`);
}

// The Browser panel switched to the window's own view.
async function browse(page) {
  await openView(page, "browser");
  await page.locator("#browser-browse").click();
  await page.locator("#browser-frame").waitFor();
}

async function openAddress(page, typed) {
  await page.locator("#browser-address").fill(typed);
  await page.locator("#browser-address").press("Enter");
}

test("the window's view lies over the Browser panel's frame and follows it", fakeOnly, async () => {
  const server = await startServer();
  const page = await windowPage(server);
  try {
    await browse(page);
    // The window's view, not the pictures of the runtime's browser.
    assert.equal(await page.locator("#browser-picture").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "browser-address", "keyboard first");
    const first = (await shell(page)).calls[0];
    assert.equal(first.cmd, "vok_browser_events");
    assert.ok(Number.isInteger(first.events) && first.events > 0);

    const url = "http://127.0.0.1:4321/";
    await openAddress(page, "127.0.0.1:4321/");
    await page.waitForFunction((u) => window.__browser.view?.url === u, url);
    const calls = (await shell(page)).calls.filter((c) => c.cmd !== "vok_browser_events");
    assert.deepEqual(calls[0], { cmd: "vok_browser_reach", url });
    assert.equal(calls[1].cmd, "vok_browser_show");
    assert.equal(calls[1].url, url);
    await overFrame(page, "first shown");
    // Its loads reach the page: the address and the end of the load.
    await page.locator('.browser-window[data-loading="false"]').waitFor();
    assert.equal(await page.locator(".browser-window").getAttribute("data-url"), url);
    assert.equal(await page.locator("#browser-address").inputValue(), url);
    assert.equal(await page.locator("#browser-status").innerText(), "");

    // The view's own history and reload, from the bar.
    for (const action of ["back", "forward", "reload"]) await page.locator(`#browser-${action}`).click();
    await page.waitForFunction(() => window.__browser.calls.filter((c) => c.cmd === "vok_browser").length === 3);
    assert.deepEqual(
      (await shell(page)).calls.filter((c) => c.cmd === "vok_browser").map((c) => c.action),
      ["back", "forward", "reload"]
    );

    // Resized, and laid out anew for a narrow window (the pane over the whole window).
    await page.setViewportSize({ width: 1100, height: 700 });
    await overFrame(page, "resized");
    await page.setViewportSize({ width: 700, height: 700 });
    await overFrame(page, "narrow");
    const moves = (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show");
    assert.ok(moves.slice(1).every((c) => c.url === null), "moves do not navigate again");

    // Scrolled: only the frame's part inside the pane's body is covered.
    await page.setViewportSize({ width: 700, height: 380 });
    await page.evaluate(() => (document.querySelector("#pane .pane-body").scrollTop = 40));
    await overFrame(page, "scrolled");
    assert.ok((await shell(page)).view.y > 0);

    // Something of the page over the frame hides the view until it is gone.
    await page.setViewportSize({ width: 700, height: 700 });
    await overFrame(page, "tall again");
    await page.evaluate(() => window.vok.toast("Saved"));
    await page.waitForFunction(() => window.__browser.view.shown === false);
    await page.evaluate(() => document.querySelector(".toast").remove());
    await overFrame(page, "uncovered");

    // The pane closed hides it; opened again, it is where the frame is, on the same page.
    const shows = (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show").length;
    await page.locator("#pane .pane-head button").click();
    await page.waitForFunction(() => window.__browser.view.shown === false);
    assert.equal((await shell(page)).calls.at(-1).action, "hide");
    await openView(page, "browser");
    // On the view shown last.
    await overFrame(page, "opened again");
    const after = (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show").slice(shows);
    assert.ok(after.length > 0 && after.every((c) => c.url === null));
    assert.equal((await shell(page)).view.url, url);
  } finally {
    await page.close();
    await server.close();
  }
});

test("an address is asked about before it opens, and what stops it is said", fakeOnly, async () => {
  const server = await startServer();
  const page = await windowPage(server, { width: 400, height: 760 });
  try {
    await browse(page);
    const status = page.locator("#browser-status");
    const shows = async () => (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show" && c.url !== null);

    // Nothing answers there: not opened.
    await page.evaluate(() => window.__browser.unreachable.push("http://localhost:5999"));
    await openAddress(page, "localhost:5999");
    await status.filter({ hasText: "http://localhost:5999 can't be reached" }).waitFor();
    assert.deepEqual(await shows(), []);

    // Not a web address: nothing to ask; the shell refuses it.
    await openAddress(page, "file:///etc/hosts");
    await status.filter({ hasText: "the Browser does not open that address" }).waitFor();
    assert.equal((await shell(page)).calls.some((c) => c.cmd === "vok_browser_reach" && c.url.startsWith("file:")), false);
    assert.equal((await shell(page)).view, null);

    // The window behind another: the view is made once it comes forward.
    await page.evaluate(() => (window.__browser.front = false));
    await openAddress(page, "example.com");
    await status.filter({ hasText: "when this window is in front" }).waitFor();
    assert.equal((await shell(page)).view, null);
    await page.evaluate(() => {
      window.__browser.front = true;
      window.dispatchEvent(new Event("focus"));
    });
    await page.waitForFunction(() => window.__browser.view?.url === "https://example.com/");
    await overFrame(page, "made in front");
    await page.locator('.browser-window[data-loading="false"]').waitFor();
    assert.equal(await status.innerText(), "");

    // 400 px wide, light and dark: the bar fits and takes the page's colours.
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      const seen = await page.evaluate(() => {
        const fit = (bar) => bar.scrollWidth <= bar.clientWidth && bar.getBoundingClientRect().right <= innerWidth;
        const style = (el) => getComputedStyle(el);
        return {
          fits: fit(document.querySelector(".browser-window .browser-bar")) && fit(document.querySelector(".browser-switch")),
          text: style(document.getElementById("browser-address")).color,
          page: style(document.body).color,
          frame: style(document.getElementById("browser-frame")).backgroundColor,
          pane: style(document.getElementById("pane")).backgroundColor,
        };
      });
      assert.equal(seen.fits, true, theme);
      assert.equal(seen.text, seen.page, theme);
      assert.equal(seen.frame, seen.pane, theme);
      await page.screenshot({ path: join(artifacts, `browser-window-${theme}.png`) });
    }
  } finally {
    await page.close();
    await server.close();
  }
});

test("without the window's bridge the Browser panel shows the chat's browser as pictures", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "browser");
    await page.locator("#browser-picture").waitFor({ state: "attached" });
    assert.equal(await page.locator("#browser-frame").count(), 0);
    assert.equal(await page.locator("#browser-browse").count(), 0, "no switch without the window's view");
    const loaded = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name));
    assert.equal(loaded.some((n) => n.includes("browser-window")), false);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the Browser panel comes back after a reload on the page it showed", fakeOnly, async () => {
  const server = await startServer();
  const page = await windowPage(server);
  try {
    await browse(page);
    await openAddress(page, "localhost:5173/app");
    await page.locator('.browser-window[data-loading="false"]').waitFor();
    // The page loading again ends the shell's view (the stand-in starts afresh with it).
    await page.reload();
    await page.waitForFunction(() => window.__browser.view?.url === "http://localhost:5173/app");
    await overFrame(page, "after the reload");
    const calls = (await shell(page)).calls.filter((c) => c.cmd !== "vok_browser_events");
    assert.deepEqual(calls[0], { cmd: "vok_browser_reach", url: "http://localhost:5173/app" });
  } finally {
    await page.close();
    await server.close();
  }
});

// The chat's browser, as pictures in the panel, until the person switches to the window's
// own view to browse an address, and back.
test("in the window the Browser panel opens on this chat's browser and switches to the window's view and back", fakeOnly, async () => {
  const server = await startServer();
  const page = await windowPage(server, { width: 400, height: 760 });
  try {
    await openView(page, "browser");
    await page.locator("#browser-picture").waitFor({ state: "attached" });
    assert.equal(await page.locator("#browser-frame").count(), 0);
    assert.equal(await page.locator("#browser-chat").getAttribute("aria-pressed"), "true");
    await page.waitForFunction(() => window.__browser.calls.some((c) => c.cmd === "vok_browser_events"));
    assert.equal((await shell(page)).view, null, "no web view while the pictures show");

    // Browse: the window's view, the address field ready for the keyboard.
    await page.locator("#browser-browse").click();
    await page.locator("#browser-frame").waitFor();
    assert.equal(await page.locator("#browser-picture").count(), 0);
    assert.equal(await page.locator("#browser-browse").getAttribute("aria-pressed"), "true");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "browser-address");
    const url = "http://localhost:5173/app";
    await openAddress(page, "localhost:5173/app");
    await overFrame(page, "browsing");
    await page.locator('.browser-window[data-loading="false"]').waitFor();

    // Back to the chat's pictures: the view is hidden, and shown again in place on its page.
    await page.locator("#browser-chat").click();
    await page.locator("#browser-picture").waitFor({ state: "attached" });
    await page.waitForFunction(() => window.__browser.view.shown === false);
    assert.equal((await shell(page)).calls.at(-1).action, "hide");
    assert.equal(await page.locator("#browser-frame").count(), 0);
    const shows = (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show").length;
    await page.locator("#browser-browse").click();
    await overFrame(page, "browsing again");
    const again = (await shell(page)).calls.filter((c) => c.cmd === "vok_browser_show").slice(shows);
    assert.ok(again.length > 0 && again.every((c) => c.url === null), "switching back does not navigate");
    assert.equal((await shell(page)).view.url, url);

    // A reload brings back the one shown: the window's view on its address...
    await page.reload();
    await page.waitForFunction((u) => window.__browser.view?.url === u, url);
    await overFrame(page, "after a reload");
    assert.equal(await page.locator("#browser-browse").getAttribute("aria-pressed"), "true");
    // ...or the chat's pictures, with no web view made.
    await page.locator("#browser-chat").click();
    await page.locator("#browser-picture").waitFor({ state: "attached" });
    await page.reload();
    await page.locator("#browser-picture").waitFor({ state: "attached" });
    assert.equal(await page.locator("#browser-chat").getAttribute("aria-pressed"), "true");
    await page.waitForFunction(() => window.__browser.calls.some((c) => c.cmd === "vok_browser_events"));
    assert.equal((await shell(page)).calls.some((c) => c.cmd === "vok_browser_show"), false);
  } finally {
    await page.close();
    await server.close();
  }
});
