// The chat's top bar as a person meets it, at 1280 and 400 px in both themes: one row, the
// chat's title readable beside a few views kept in reach and the menu of every view; each
// control named for the keyboard and the screen reader, with a tooltip; the menu grouped,
// moved through with the keys, closed by Escape without closing the pane behind it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

let browser;
let server;

before(async () => {
  browser = await launch();
  server = await startServer({ script: [] });
});
after(async () => {
  await server?.close();
  await browser?.close();
});

const TITLE = "Plan the spring newsletter with the writer and the editor";

// Every visible control of the bar: its accessible name, its tooltip, its box and whether it
// draws anything (an icon or words).
function controls(page) {
  return page.locator("#topbar button, #pane .pane-head button").evaluateAll((buttons) =>
    buttons
      .filter((b) => b.getClientRects().length > 0 && getComputedStyle(b).visibility !== "hidden")
      .map((b) => {
        const box = b.getBoundingClientRect();
        const drawn = [...b.querySelectorAll("svg, span")].some((el) => el.getBoundingClientRect().width > 0 && (el.tagName === "svg" || el.textContent.trim() !== ""));
        return { id: b.id, name: (b.getAttribute("aria-label") ?? b.textContent).trim(), tip: b.title, width: box.width, height: box.height, top: box.top, drawn };
      })
  );
}

for (const width of [1280, 400]) {
  for (const theme of ["light", "dark"]) {
    test(`the top bar at ${width} px in the ${theme} theme: one row, a readable title, named controls`, async () => {
      const page = await browser.newPage();
      // No view kept open from an earlier case.
      await page.addInitScript(() => localStorage.clear());
      try {
        await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
        await page.goto(server.url);
        await page.locator(".greeting").waitFor();
        const session = await page.evaluate(() => window.vok.summary.session.id);
        assert.equal((await rpc(server, "rename_session", { id: session, title: TITLE })).ok, true);
        await page.reload();
        await page.locator("#chat-title", { hasText: TITLE }).waitFor();

        // With a side pane open beside the chats list the title has a row of its own, whole,
        // and the views in reach keep their words on the row below.
        const check = async (where, { rows = 1, whole = false } = {}) => {
          const bar = await page.locator("#topbar").boundingBox();
          assert.ok(bar.height <= 60 * rows, `${where}: the bar is ${rows} row(s) (${bar.height} px)`);
          const title = await page.locator("#chat-title").evaluate((el) => ({ shown: el.clientWidth, whole: el.scrollWidth, tip: el.title }));
          assert.ok(title.shown >= Math.min(title.whole, whole ? Infinity : 150), `${where}: the title keeps ${title.shown} px of ${title.whole}`);
          if (width > 820) {
            const words = await page.locator("#topbar .in-reach .tool-label").evaluateAll((ls) => ls.map((l) => [l.textContent, l.getBoundingClientRect().width > 0]));
            assert.ok(words.length >= 2 && words.every(([, shown]) => shown), `${where}: the views in reach keep their words: ${JSON.stringify(words)}`);
          }
          assert.equal(title.tip, TITLE, `${where}: the whole title is its tooltip`);
          const shown = await controls(page);
          assert.ok(shown.length >= 2, where);
          for (const c of shown) {
            assert.ok(c.name.length > 0, `${where}: ${c.id || "a control"} has an accessible name`);
            assert.ok(c.tip.length > 0, `${where}: ${c.id || c.name} has a tooltip`);
            assert.ok(c.drawn, `${where}: ${c.id || c.name} shows an icon or words`);
            assert.ok(c.width >= 24 && c.height >= 24, `${where}: ${c.id || c.name} is big enough to press`);
          }
        };
        await check("the chat");
        await page.screenshot({ path: join(artifacts, `header-${width}-${theme}.png`) });

        // The menu holds every view, grouped, each named with a tooltip.
        await page.locator("#views").click();
        const menu = page.locator("#views-menu");
        await menu.waitFor();
        assert.equal(await page.locator("#views").getAttribute("aria-expanded"), "true");
        const groups = await menu.locator('[role="group"]').evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")));
        assert.deepEqual(groups, ["Team", "Project", "This chat", "Add-ons and settings"]);
        const items = await menu.locator('[role="menuitem"]:not([hidden])').evaluateAll((is) =>
          is.map((i) => ({ label: i.querySelector(".views-item-label").textContent, tip: i.title, box: i.getBoundingClientRect().width }))
        );
        assert.deepEqual(
          items.map((i) => i.label),
          ["Waiting", "Agents", "Board", "Groups", "Schedules", "Automations", "Computers", "Computer use", "Files", "Terminal", "Processes", "Studio", "Trace", "Context", "Browser", "Plug-ins", "Skills", "Set up", "Grants", "Account", "Settings"]
        );
        for (const i of items) assert.ok(i.tip.length > 0 && i.box > 0, `${i.label} has a tooltip`);
        const box = await menu.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, "the menu lies inside the window");
        await page.screenshot({ path: join(artifacts, `header-menu-${width}-${theme}.png`) });

        // The keys: the first item has the focus; Down, End and Home move it; Escape closes the
        // menu and gives the focus back to its button.
        assert.equal(await page.evaluate(() => document.activeElement.id), "menu-waiting");
        await page.keyboard.press("ArrowDown");
        assert.equal(await page.evaluate(() => document.activeElement.id), "menu-agents");
        await page.keyboard.press("End");
        assert.equal(await page.evaluate(() => document.activeElement.id), "menu-settings");
        await page.keyboard.press("ArrowDown");
        assert.equal(await page.evaluate(() => document.activeElement.id), "menu-waiting", "Down wraps round");
        await page.keyboard.press("Escape");
        await menu.waitFor({ state: "hidden" });
        assert.equal(await page.evaluate(() => document.activeElement.id), "views");

        // A view opened from the menu: the pane shows it, and the title still has its room.
        await openView(page, "schedules");
        await page.locator("#pane .pane-heading", { hasText: "Schedules" }).waitFor();
        if (width > 820) await check("with the pane open", { rows: 2, whole: true });
        await page.screenshot({ path: join(artifacts, `header-pane-${width}-${theme}.png`) });
        // Escape in the menu over the pane closes the menu alone.
        if (width > 820) {
          await page.locator("#views").click();
          await menu.waitFor();
          await page.keyboard.press("Escape");
          await menu.waitFor({ state: "hidden" });
          assert.equal(await page.locator("#pane").isVisible(), true, "the pane stays");
        }
        // A click elsewhere closes the menu.
        await page.keyboard.press("Escape");
        await page.locator("#pane").waitFor({ state: "hidden" });
        await page.locator("#views").click();
        await menu.waitFor();
        await page.locator("#scroller").click({ position: { x: 10, y: 200 } });
        await menu.waitFor({ state: "hidden" });
        assert.deepEqual(browser.errors, []);
      } finally {
        await page.close();
      }
    });
  }
}
