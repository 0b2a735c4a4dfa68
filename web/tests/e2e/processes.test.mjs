// The processes view: a project process the model started is listed with its state, its
// output grows live from the feed while the view is open, and Stop ends it there; a server
// shows its address once it is ready. In the light and the dark theme, with screenshots of
// the running, the stopped and the ready process.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer } from "./server.mjs";
import { launch, artifacts, chooseMode, openView } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The highest "tick N" the view's output shows.
async function lastTick(page) {
  const text = await page.locator("#processes .process-output").first().innerText();
  const ticks = [...text.matchAll(/tick (\d+)/g)].map((m) => Number(m[1]));
  return ticks.length === 0 ? 0 : Math.max(...ticks);
}

for (const theme of ["light", "dark"]) {
  test(`a process the model started runs, shows its output live and stops in the view (${theme})`, async () => {
    const server = await startServer({ script: script("process", "server") });
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `${name}-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();

      // Before anything runs, the view says so.
      await openView(page, "processes");
      await page.locator("#pane .processes-note", { hasText: "Nothing runs." }).waitFor();

      await chooseMode(page, "auto");
      await page.locator("#message").fill(scenarios.process.message);
      await page.keyboard.press("Enter");
      await page.locator(".turn:not(.running) .turn-footer").waitFor();

      // Opened again, the view lists the process with its state and output.
      await openView(page, "processes");
      const row = page.locator("#processes .process").first();
      await row.waitFor();
      assert.equal(await row.locator(".process-command").innerText(), scenarios.process.command);
      assert.equal(await row.locator(".process-state").innerText(), "running");
      await page.waitForFunction(() => /tick \d+/.test(document.querySelector("#processes .process-output")?.textContent ?? ""));
      // The output grows while the view is open: the feed's "proc" events reach it.
      const seen = await lastTick(page);
      await page.waitForFunction(
        (n) => {
          const ticks = [...(document.querySelector("#processes .process-output")?.textContent ?? "").matchAll(/tick (\d+)/g)];
          return ticks.length > 0 && Math.max(...ticks.map((m) => Number(m[1]))) >= n + 3;
        },
        seen
      );
      await shot("processes-running");

      await row.locator(".process-stop").click();
      await row.locator(".process-state", { hasText: "stopped" }).waitFor();
      assert.equal(await row.locator(".process-stop").isHidden(), true);
      const stoppedAt = await lastTick(page);
      await shot("processes-stopped");

      // Stopped, it prints no more: a fresh read of the view shows no later line.
      await openView(page, "processes");
      await page.locator("#processes .process .process-state", { hasText: "stopped" }).waitFor();
      await page.waitForFunction(() => /tick \d+/.test(document.querySelector("#processes .process-output")?.textContent ?? ""));
      assert.ok((await lastTick(page)) <= stoppedAt + 1, "nothing printed after the stop");

      // A server is listed first once it is ready, with its address.
      await page.keyboard.press("Escape");
      await page.locator("#message").fill(scenarios.server.message);
      await page.keyboard.press("Enter");
      await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
      await openView(page, "processes");
      const served = page.locator("#processes .process").first();
      await served.locator(".process-state", { hasText: "ready" }).waitFor();
      assert.equal(await served.locator(".process-command").innerText(), scenarios.server.command);
      const link = served.locator(".process-address a");
      assert.match(await link.innerText(), /^http:\/\/(localhost|127\.0\.0\.1):\d+\/?$/);
      assert.equal(await link.getAttribute("href"), await link.innerText());
      // Ready means its port listens; the line it prints about it may come a moment later.
      await served.locator(".process-output", { hasText: "Serving HTTP on" }).waitFor();
      assert.equal(await page.locator("#processes .process").nth(1).locator(".process-state").innerText(), "stopped");
      await shot("processes-ready");
      await served.locator(".process-stop").click();
      await served.locator(".process-state", { hasText: "stopped" }).waitFor();
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
