// Another computer added by its address and a pairing code, against the program itself: a
// second program serves with its saved tokens (`--serve ADDRESS --tokens`, as the README starts
// a runtime that pairs devices) and makes the code with `vok-desktop token pair`. Before a code
// is typed the view says where it comes from and refuses nothing; a runtime serving with only
// the token of its start is told apart from a wrong code; the right code adds the computer,
// listed as connected. At 1280 and 400 px, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const width of [1280, 400]) {
  test(`a computer is paired by address and code with a runtime that keeps its tokens (${width} px)`, { skip: usesFake && "needs two programs" }, async () => {
    // Here: the window's composition, which adds other computers.
    const here = await startServer({ window: true });
    const there = await startServer({ tokens: true });
    const plain = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(here.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "computers");
      const view = page.locator("#pane #computers");
      await view.locator(".computers-note", { hasText: "No other computer yet." }).waitFor();
      const status = view.locator("#computers-status");

      // The address shows the code field and where its code is made, and refuses nothing yet.
      await view.locator("#computer-target").fill(`${there.base}/`);
      await view.locator("#computer-code").waitFor();
      const help = view.locator("#computer-code-help");
      await help.waitFor();
      assert.match(await help.innerText(), /vok-desktop token pair/);
      assert.match(await help.innerText(), /--tokens/);
      assert.equal(await status.innerText(), "");
      // Enter in the address field asks for the code instead of sending none.
      await view.locator("#computer-target").press("Enter");
      await status.filter({ hasText: "Type the pairing code made on that computer." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), "computer-code");

      // A runtime serving with the one token of its start pairs nothing: refused as a code is.
      await view.locator("#computer-target").fill(plain.base);
      await view.locator("#computer-code").fill("ABCD-EFGH");
      await view.locator("#computer-add").click();
      await status.filter({ hasText: "That code did not work. Make a new one on that computer with vok-desktop token pair" }).waitFor();
      // (the status says something else again before the next refusal is awaited)
      await view.locator("#computer-code").fill("");
      await view.locator("#computer-target").press("Enter");
      await status.filter({ hasText: "Type the pairing code made on that computer." }).waitFor();

      // The one that keeps its tokens: a wrong code, then the code made there.
      await view.locator("#computer-target").fill(there.base);
      await view.locator("#computer-code").fill("WRNG-CODE");
      await view.locator("#computer-code").press("Enter");
      await status.filter({ hasText: "That code did not work. Make a new one on that computer with vok-desktop token pair" }).waitFor();
      const code = there.tokenCommand(["pair"]).split("\n")[0].trim();
      assert.equal(code.length, 9, code);
      await view.locator("#computer-code").fill(code);
      await view.locator("#computer-add").click();
      // A computer is named by the host typed, this computer's own runtime too.
      const named = new URL(there.base).hostname;
      const row = view.locator(`.computer[data-name="${named}"]`);
      await row.locator(".computer-state", { hasText: "Connected" }).waitFor();
      assert.equal(await row.locator(".computer-name").innerText(), named);
      await status.filter({ hasText: `${named} is added.` }).waitFor();
      assert.equal(await row.locator(".computer-reach").innerText(), there.base);
      await page.screenshot({ path: join(artifacts, `computers-pair-${width}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await Promise.all([here.close(), there.close(), plain.close()]);
    }
  });
}
