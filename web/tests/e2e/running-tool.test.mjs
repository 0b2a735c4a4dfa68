// A call that runs a while is not silent: its step row shows how long it has run and, as the
// program prints it, what it prints; once its result comes, the row shows the result instead.
// With the real program the call is a contained Python run ("auto" runs it without a card).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./server.mjs";
import { chooseMode, launch } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("a running call's row shows its time and what it prints, live, until its result", async () => {
  const sc = scenarios.counting;
  const server = await startServer({ script: script("counting") });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "auto");
    await page.locator("#message").fill(sc.message);
    await page.keyboard.press("Enter");
    const row = page.locator(".turn.running .activity-line.kind-tool.pending");
    await row.waitFor();
    const time = row.locator(".activity-elapsed");
    await time.waitFor();
    assert.match(await time.innerText(), /^\d+s$/);
    // The output as it comes: an early line while the program still runs, then a later one.
    const output = row.locator(".activity-output");
    await output.filter({ hasText: sc.lines[0] }).waitFor();
    assert.equal(await page.locator(".turn.running").count(), 1, "the call still runs");
    await output.filter({ hasText: sc.lines[2] }).waitFor();
    assert.equal(await page.locator(".turn.running .activity-line.kind-tool.pending").count(), 1);
    assert.match(await output.innerText(), new RegExp(`${sc.lines[0]}\\n${sc.lines[1]}\\n${sc.lines[2]}`));
    // The time moves on while it runs.
    await page.waitForFunction(() => {
      const t = document.querySelector(".turn.running .activity-elapsed")?.textContent ?? "";
      return /^\d+s$/.test(t) && Number.parseInt(t, 10) >= 1;
    });

    await page.locator(".turn:not(.running) .answer").filter({ hasText: sc.answer }).waitFor();
    assert.equal(await page.locator(".activity-output, .activity-elapsed").count(), 0, "a finished call shows its result, not its live output");
  } finally {
    await page.close();
    await server.close();
  }
});
