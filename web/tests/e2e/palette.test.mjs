// The palette, the list "/" opens in the message box: the page's own actions head it, each run
// from the keyboard as it is picked, with nothing sent. "New agent" opens the Agents view with
// its new agent's name taking the keys; "Sign in to VOK" is offered while this computer's
// account is signed out, starts its browser sign-in and goes once someone is signed in. Light
// and dark, 400 px wide, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The palette's entries as shown: an action by its label, a command by its name.
const entries = (page) => page.locator("#composer .command-menu .command").evaluateAll((items) => items.map((i) => i.dataset.action ?? i.querySelector(".command-name")?.textContent));

for (const theme of ["light", "dark"]) {
  test(`the palette's actions run from the keyboard: a new agent, and this computer's account's sign-in while signed out (${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const box = page.locator("#message");
      const menu = page.locator("#composer .command-menu");

      // Signed out: the sign-in is offered (the served program keeps its computer's account as
      // the window does; its sign-in would open this computer's browser, so it is run only
      // against the fake).
      // The page learns the account's state after its first paint: the menu is opened again
      // until it has.
      await box.focus();
      const signInDeadline = Date.now() + 20_000;
      let first;
      for (;;) {
        await box.fill("");
        await page.keyboard.type("/");
        await menu.waitFor();
        first = await entries(page);
        if (first.includes("account-sign-in")) break;
        assert.ok(Date.now() < signInDeadline, `the sign-in is never offered: ${first.slice(0, 3)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(first.slice(0, 2), ["new-agent", "account-sign-in"]);
      assert.equal(await menu.locator(".command-group").first().textContent(), "Actions");
      await page.screenshot({ path: join(artifacts, `palette-${theme}.png`) });
      if (usesFake) {
        server.host.account.holdSignIn = true;
        // A word of the label finds it.
        await page.keyboard.type("sign");
        assert.equal((await entries(page))[0], "account-sign-in");
        await page.keyboard.press("Enter");
        await page.locator(".toast", { hasText: "Finish signing in in your browser" }).waitFor();
        assert.equal(await box.inputValue(), "");
        assert.equal(server.host.account.calls.filter((c) => c.name === "reduzuv.account_sign_in").length, 1);
        // Signed in (the fake finishes in the browser at once now): no longer offered.
        server.host.account.holdSignIn = false;
        await page.keyboard.type("/sign");
        await page.keyboard.press("Enter");
        const deadline = Date.now() + 20_000;
        for (;;) {
          await box.fill("");
          await page.keyboard.type("/");
          await menu.waitFor();
          const shown = await entries(page);
          assert.equal(shown[0], "new-agent");
          if (!shown.includes("account-sign-in")) break;
          assert.ok(Date.now() < deadline, "the sign-in is still offered once signed in");
          await new Promise((r) => setTimeout(r, 50));
        }
        await page.keyboard.press("Escape");
      }

      // New agent: the Agents view with its new agent's name focused; nothing was sent.
      const sent = usesFake ? server.host.calls.filter((c) => c.method === "send").length : 0;
      await box.fill("");
      await box.focus();
      await page.keyboard.type("/");
      await menu.waitFor();
      await page.keyboard.press("Enter");
      await page.locator("#pane #agent-new-name:focus").waitFor();
      assert.equal(await box.inputValue(), "");
      if (usesFake) assert.equal(server.host.calls.filter((c) => c.method === "send").length, sent);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
