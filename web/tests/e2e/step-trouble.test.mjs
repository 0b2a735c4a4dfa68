// A turn whose model ends with words of success although a step failed or was denied: the
// folded steps say how many failed or were denied, the step itself says "Failed" or "Denied"
// in words, and beside the model's closing words a line says that a step failed or was
// denied. At 1280 and 400 px, in the light and the dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer } from "./server.mjs";
import { artifacts, chooseMode, launch, shownText } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const cases = [
  { name: "failed", sc: scenarios.failing, mode: "auto", sign: "Failed", note: "A step failed.", width: 1280, theme: "light" },
  { name: "denied", sc: scenarios.approval, mode: "manual", sign: "Denied", note: "A step was denied.", width: 400, theme: "dark" },
];

for (const c of cases) {
  test(`a ${c.name} step is said beside the model's closing words (${c.width} px, ${c.theme})`, async () => {
    const server = await startServer({ script: c.sc.steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width: c.width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: c.theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await chooseMode(page, c.mode);
      await page.locator("#message").fill(c.sc.message);
      await page.keyboard.press("Enter");
      if (c.name === "denied") await page.locator('.approval button[data-decision="deny"]').click();
      const turn = page.locator(".turn:not(.running)").last();
      await turn.locator(".turn-footer").waitFor();
      // The model's words stand, and beside them what went wrong.
      assert.notEqual((await shownText(turn.locator(".answer"))).trim(), "");
      assert.equal(await shownText(turn.locator(".turn-steps-note")), c.note);
      const box = turn.locator(".activity-box").filter({ has: page.locator(".step-" + c.name) });
      const summary = box.locator("summary");
      assert.match(await shownText(summary), new RegExp(`^1 step · 1 ${c.name}$`));
      // Opened by keyboard, the step says it in words.
      await summary.focus();
      await page.keyboard.press("Enter");
      const step = box.locator(`.activity-line.kind-tool.step-${c.name}`);
      assert.equal(await shownText(step.locator(".activity-sign")), c.sign);
      assert.equal(await step.evaluate((el) => el.classList.contains("pending")), false);
      await page.screenshot({ path: join(artifacts, `step-${c.name}-${c.width}-${c.theme}.png`) });
      const wide = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth + 1);
      assert.equal(wide, false);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// A turn whose steps all went well has no such line.
test("a turn whose steps went well says nothing of failing", async () => {
  const server = await startServer({ script: scenarios.approval.steps });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "auto");
    await page.locator("#message").fill(scenarios.approval.message);
    await page.keyboard.press("Enter");
    const turn = page.locator(".turn:not(.running)").last();
    await turn.locator(".turn-footer").waitFor();
    assert.equal(await turn.locator(".turn-steps-note").count(), 0);
    assert.equal(await turn.locator(".activity-sign").count(), 0);
    assert.match(await shownText(turn.locator(".activity-box summary").first()), /^\d+ steps?$/);
  } finally {
    await page.close();
    await server.close();
  }
});
