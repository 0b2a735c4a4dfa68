// The place switch above the projects, when the account has a cloud: "Cloud" opens the cloud's
// page (saying so while it waits, or why it could not), the project action "Copy to Cloud" (in
// the menu beside the project switcher, by keyboard) copies the shown project and the copy's
// line follows its events (an older event changes nothing), "Open" opens the copied project in
// the cloud, "Stop" stops a copy, a refused copy says why, and dismissing forgets the line.
// Without a cloud (the served program) the block and the action are absent. On the cloud's own
// page shown in the window (the window's handler is there, the page came with its runtime's
// token and an item, none here) the page talks to its runtime over HTTP, is not local, and its
// "This computer" takes the window back to this computer's page; the window onto another
// computer (no item) offers no way back. It fits the sidebar at 400 px, in the light and the
// dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";

const MiB = 1024 * 1024;
const OWN_PAGE = "https://own-page.vok.invalid/";
let browser;

// "Copy to Cloud" from the project's actions, by keyboard: the menu opens on its first action.
async function copyToCloud(page) {
  await page.locator("#project-actions").focus();
  await page.keyboard.press("Enter");
  const item = page.locator("#project-actions-menu [role='menuitem']", { hasText: "Copy to Cloud" });
  await item.waitFor();
  assert.equal(await item.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press("Enter");
  await page.locator("#project-actions-menu").waitFor({ state: "hidden" });
}

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`the place switch opens the cloud and copies the project to it (${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      if (!usesFake) {
        await page.goto(server.url);
        await page.locator(".greeting").waitFor();
        // The served program has no window of this computer: no cloud place here, no action.
        await page.waitForFunction(() => document.querySelector("#place") === null || document.querySelector("#place").hidden);
        assert.equal(await page.locator("#project-actions:visible").count(), 0);
        assert.equal(await page.evaluate(() => window.vok.isLocal), true);
        return;
      }
      const cloud = server.host.account.cloud;
      cloud.available = true;
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      // The sidebar of a narrow window is a drawer.
      await page.locator("#toggle-sidebar").click();
      const place = page.locator("#sidebar #place");
      await place.waitFor();
      await place.locator(".place-here[aria-current='true']", { hasText: "This computer" }).waitFor();
      // This computer's own page: local, nowhere to go back to.
      assert.deepEqual(await page.evaluate(() => [window.vok.isLocal, "openLocal" in window.vok]), [true, false]);
      const calls = () => server.host.account.calls.map((c) => c.name);
      const params = (name) => server.host.account.calls.filter((c) => c.name === name).map((c) => JSON.stringify(c.params));

      // "Cloud": the line says what happens while the cloud opens, then goes.
      await place.locator("button.place-cloud", { hasText: "Cloud" }).click();
      await place.locator(".place-line", { hasText: "Starting your cloud…" }).waitFor();
      await place.locator(".place-line").waitFor({ state: "detached" });
      assert.deepEqual(params("reduzuv.cloud_open"), ["{}"]);
      cloud.openFailure = "The cloud is not answering. Try again in a moment.";
      await place.locator("button.place-cloud", { hasText: "Cloud" }).click();
      await place.locator(".place-error[role='alert']", { hasText: "The cloud is not answering. Try again in a moment." }).waitFor();

      // Copy to Cloud, by keyboard: its progress, an older event ignored, then done.
      cloud.steps = [
        { seq: 11, phase: "copying", name: "vok", files: 1, total_files: 4, bytes: 41 * MiB, total_bytes: 292 * MiB },
        { seq: 13, phase: "copying", name: "vok", files: 2, total_files: 4, bytes: 100 * MiB, total_bytes: 292 * MiB },
        { seq: 12, phase: "copying", name: "vok", files: 1, total_files: 4, bytes: 41 * MiB, total_bytes: 292 * MiB },
        { seq: 14, phase: "done", name: "vok", cloud: { id: "cloud-p1", name: "vok (cloud)" } },
      ];
      // The copy is no place control: it is the project's action.
      assert.equal(await place.locator("button", { hasText: "Copy to Cloud" }).count(), 0);
      // Escape closes the menu back onto its button; the arrows move in it.
      await page.locator("#project-actions").focus();
      await page.keyboard.press("ArrowDown");
      await page.locator("#project-action-cloud-copy:focus").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("#project-actions-menu").waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement?.id), "project-actions");
      await copyToCloud(page);
      const line = place.locator(".place-copy-row .place-line");
      await line.filter({ hasText: "Getting ready to copy “vok”…" }).waitFor();
      await line.filter({ hasText: "Copying “vok” to the cloud · 1 of 4 files · 41 MB of 292 MB" }).waitFor();
      // While a copy runs no other is offered.
      assert.equal(await page.locator("#project-actions").isVisible(), false);
      await line.filter({ hasText: "2 of 4 files · 100 MB of 292 MB" }).waitFor();
      assert.equal(await place.locator("button", { hasText: "Stop" }).count(), 1);
      await line.filter({ hasText: "“vok (cloud)” is in your cloud. Its chats stay on this computer." }).waitFor();
      assert.equal(await line.filter({ hasText: "1 of 4 files" }).count(), 0);
      assert.deepEqual(params("reduzuv.cloud_copy"), [JSON.stringify({ project: server.host.project.id })]);
      const shot = join(artifacts, `place-${theme}.png`);
      await page.screenshot({ path: shot });
      assert.ok(existsSync(shot));
      // "Open": the copied project in the cloud.
      await place.locator(".place-copy-row button", { hasText: "Open" }).click();
      await place.locator(".place-copy-row").waitFor({ state: "detached" });
      await page.waitForFunction(() => !document.querySelector("#place .place-button.place-cloud")?.disabled);
      assert.equal(params("reduzuv.cloud_open").at(-1), JSON.stringify({ project: "cloud-p1" }));

      // A copy refused before it started says why; dismissing forgets the line.
      cloud.copyFailure = "A copy to the cloud is already running.";
      await copyToCloud(page);
      await place.locator(".place-copy-row[data-phase='failed'] .place-line", { hasText: "A copy to the cloud is already running." }).waitFor();
      await place.locator(".place-copy-row button[aria-label='Dismiss']").click();
      await place.locator(".place-copy-row").waitFor({ state: "detached" });
      assert.ok(calls().includes("reduzuv.cloud_copy_clear"));

      // A copy stopped part way.
      cloud.hold = true;
      await page.locator("#project-actions").click();
      await page.locator("#project-action-cloud-copy").click();
      await line.filter({ hasText: "0 of 2 files · 0 bytes of 900 bytes" }).waitFor();
      await place.locator("button", { hasText: "Stop" }).click();
      await line.filter({ hasText: "Copy stopped. Nothing was added to your cloud." }).waitFor();
      assert.ok(calls().includes("reduzuv.cloud_copy_stop"));
      await page.locator("#project-actions").waitFor();

      // Nothing overflows the narrow sidebar.
      const wide = await place.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
      assert.equal(wide, false);
      await page.locator("#project-actions").click();
      const menu = await page.locator("#project-actions-menu").boundingBox();
      assert.ok(menu.x >= 0 && menu.x + menu.width <= 400, JSON.stringify(menu));
      await page.screenshot({ path: join(artifacts, `place-actions-${theme}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("without a cloud the place switch is absent", { skip: usesFake ? false : "the fake's account decides" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => performance.getEntriesByType("resource").length > 0);
    assert.ok(server.host.account.calls.some((c) => c.name === "reduzuv.cloud_place"));
    assert.equal(await page.locator("#place").count(), 0);
    assert.equal(await page.locator("#project-actions").count(), 0);
    // Signing in that brings a cloud shows it.
    server.host.account.cloud.available = true;
    server.host.emit({ kind: "ext", name: "reduzuv:account", payload: { state: "signed_in", waiting: false, soon: false, mobileError: null, error: null } });
    await page.locator("#toggle-sidebar").click();
    await page.locator("#sidebar #place .place-button.place-cloud").waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// The window's handler, as the window offers it to every page it shows: only its own page may
// use it, so another runtime's page is refused (each message kept).
function windowHandler() {
  window.__posted = [];
  window.webkit = {
    messageHandlers: {
      vok: {
        postMessage(message) {
          window.__posted.push(message);
          return Promise.reject(new Error("only the app's own page can use the window"));
        },
      },
    },
  };
}

for (const theme of ["light", "dark"]) {
  test(`the cloud's page in the window goes back to this computer (${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // The window refuses the way back's address and shows its own page instead: here, the
    // navigation is answered with nothing to show, so the page stays.
    const asked = [];
    await page.route(
      (url) => url.host === "own-page.vok.invalid",
      (route) => {
        asked.push(route.request().url());
        return route.fulfill({ status: 204 });
      }
    );
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.addInitScript(windowHandler);
      // The window opens the cloud's page at its address with the runtime's token, at no item.
      await page.goto(`${server.url}#item=`);
      await page.locator(".greeting").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__posted), []);
      assert.deepEqual(await page.evaluate(() => [window.vok.isLocal, typeof window.vok.openLocal]), [false, "function"]);
      await page.locator("#toggle-sidebar").click();
      const place = page.locator("#sidebar #place");
      await place.locator(".place-here[aria-current='true']", { hasText: "Cloud" }).waitFor();
      const back = place.locator("button.place-local", { hasText: "This computer" });
      await back.waitFor();
      // Nothing of this computer's cloud is asked there, nor offered.
      if (usesFake) assert.equal(server.host.account.calls.filter((c) => c.name.startsWith("reduzuv.cloud")).length, 0);
      assert.equal(await page.locator("#project-actions").isVisible(), false);
      const shot = join(artifacts, `place-cloud-${theme}.png`);
      await page.screenshot({ path: shot });
      assert.ok(existsSync(shot));
      const wide = await place.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
      assert.equal(wide, false);

      // A reload of the tab keeps its runtime: the token kept for the tab, not the window's handler.
      await page.reload();
      await page.locator(".greeting").waitFor();
      await page.locator("#toggle-sidebar").click();
      assert.deepEqual(await page.evaluate(() => [window.__posted.length, window.vok.isLocal]), [0, false]);
      // "This computer", by keyboard: the window's way back.
      await back.focus();
      await page.keyboard.press("Enter");
      for (let i = 0; i < 100 && asked.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(asked, [OWN_PAGE]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("the window onto another computer talks to it over HTTP and offers no way back", async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.addInitScript(windowHandler);
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.deepEqual(await page.evaluate(() => [window.__posted.length, window.vok.isLocal, "openLocal" in window.vok]), [0, false, false]);
    await page.waitForFunction(() => performance.getEntriesByType("resource").length > 0);
    assert.equal(await page.locator("#place .place-local").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});
