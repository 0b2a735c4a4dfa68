// Screenshots of the main views in the light and the dark theme, saved under the build
// folder (VOK_PAGE_ARTIFACTS) for a person to look at: the empty chat, a streaming answer,
// an approval card, the trace view and the context view.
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

for (const theme of ["light", "dark"]) {
  test(`the main views in the ${theme} theme`, async () => {
    const server = await startServer({ script: script("plain", "slow", "approval") });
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
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await shot("empty");

      await page.locator("#message").fill(scenarios.plain.message);
      await page.keyboard.press("Enter");
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      await page.locator("#message").fill(scenarios.slow.message);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => (document.querySelector(".turn.running .answer")?.textContent ?? "").length > 30);
      await shot("streaming");
      await page.locator("#send.stop").click();
      await page.locator(".turn:not(.running) .turn-stopped").waitFor();

      await chooseMode(page, "manual");
      await page.locator("#message").fill(scenarios.approval.message);
      await page.keyboard.press("Enter");
      await page.locator(".approval").waitFor();
      await shot("approval");
      await page.locator(".approval button.choice").first().click();
      await page.locator(".approval").waitFor({ state: "detached" });
      await page.locator(".turn:not(.running) .turn-footer").last().waitFor();

      await openView(page, "trace");
      await page.locator("#pane .report-title").waitFor();
      assert.match(await page.locator("#pane .report-title").innerText(), /^Trace · /);
      await shot("trace");

      await openView(page, "context");
      await page.locator("#pane .report-title", { hasText: "Context · " }).waitFor();
      assert.equal(await page.locator("#pane .report-meter").count(), 1);
      await shot("context");
      await page.keyboard.press("Escape");
      await page.locator("#pane").waitFor({ state: "hidden" });
    } finally {
      await page.close();
      await server.close();
    }
  });
}
