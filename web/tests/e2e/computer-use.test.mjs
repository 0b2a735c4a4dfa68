// Computer use in the page: the view opens from the Views menu with the computer off; the
// switch turns it on ("capability_turn"); with the fake runtime an agent then holds it, the
// view names the holder and what it does, and Take back ("computer_stop") ends the hold; the
// message draft it left is shown, "Check again" ("computer_check") answers that it is still
// there, and a review ("computer_review", "computer_acknowledge") clears it, all from the
// keyboard too. Where the desktop cannot be reached (the program runs here without an X
// display), the guide says what to do in the runtime's words, and its Check again asks again.
// Against the program, those tests run on its host composed as the window composes it (only the
// window uses the computer); a served vok-desktop's view says why it has no switch. The view fits the side pane at 400 px, in the light and the dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { COMPUTER_USE } from "./fake-computers.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`the computer-use view switches, shows the holder and takes the computer back (${theme})`, async () => {
    const server = await startServer({ window: true });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "computer_use", { keyboard: true });
      const view = page.locator("#pane #computer-use");
      await view.waitFor();
      const toggle = view.locator("#computer-use-switch");
      assert.equal(await toggle.isChecked(), false);
      await view.locator("#computer-use-holder", { hasText: "No agent is using the computer." }).waitFor();
      assert.equal(await view.locator("#computer-use-take-back").isHidden(), true);
      // What asks and what does not, as the approval gate does it: the actions in apps share
      // one approval a turn; a chat on Auto clicks and types without asking.
      assert.equal(
        await view.locator(".computer-use-note").textContent(),
        "In a chat on Ask first, an agent asks once a turn, at its first step in an app; once you allow it, its other steps in that turn (looking, clicking, typing) run without asking again. On Auto they click and type without asking. Take the computer back at any moment, also from the keyboard: Tab to Take back, then Enter."
      );

      // On from the keyboard: the switch is a checkbox, Space turns it.
      await toggle.focus();
      await page.keyboard.press("Space");
      await page.waitForFunction(() => document.querySelector("#computer-use-switch")?.checked === true);
      if (usesFake) {
        await view.locator("#computer-use-holder", { hasText: `${COMPUTER_USE.holder.who} is using the computer.` }).waitFor();
        await view.locator("#computer-use-line", { hasText: COMPUTER_USE.line }).waitFor();
        const path = join(artifacts, `computer-use-${theme}.png`);
        await page.screenshot({ path });
        assert.ok(existsSync(path));
        const takeBack = view.locator("#computer-use-take-back");
        await takeBack.focus();
        await page.keyboard.press("Enter");
        await view.locator("#computer-use-holder", { hasText: "No agent is using the computer." }).waitFor();
        await view.locator("#computer-use-status", { hasText: "You took the computer back." }).waitFor();
        assert.equal(await takeBack.isHidden(), true);

        // The draft the agent left: Check again finds it still there; a review, confirmed
        // from the keyboard, clears the block.
        const hazard = view.locator("#computer-use-hazard");
        await hazard.locator("#computer-use-hazard-text", { hasText: "A message draft an agent left in gedit needs you." }).waitFor();
        await page.screenshot({ path: join(artifacts, `computer-use-hazard-${theme}.png`) });
        await view.locator("#computer-use-check-again").focus();
        await page.keyboard.press("Enter");
        await view.locator("#computer-use-status", { hasText: COMPUTER_USE.stillThere }).waitFor();
        assert.equal(await hazard.isVisible(), true);

        // A page opened now learns the hazard from "hello".
        await page.reload();
        await page.locator(".greeting").waitFor();
        await openView(page, "computer_use", { keyboard: true });
        await view.waitFor();
        await hazard.locator("#computer-use-hazard-text", { hasText: "A message draft an agent left in gedit needs you." }).waitFor();
        await view.locator("#computer-use-review").focus();
        await page.keyboard.press("Enter");
        await view.locator("#computer-use-confirm-text", { hasText: "Did you clear the draft in gedit yourself?" }).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.id), "computer-use-acknowledge");
        await page.keyboard.press("Enter");
        await view.locator("#computer-use-status", { hasText: "Agents may use the computer again." }).waitFor();
        assert.equal(await hazard.isHidden(), true);
      }
      const width = await view.evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
      assert.ok(width, "the view fits the pane");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const theme of ["light", "dark"]) {
  test(`the computer-use view guides the person to a desktop it can reach (${theme})`, async () => {
    const server = await startServer({ window: true });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "computer_use", { keyboard: true });
      const guide = page.locator("#pane #computer-use #computer-use-guide");
      await guide.locator(".computer-use-guide-title", { hasText: "Before agents can use your apps" }).waitFor();
      assert.equal(await guide.locator(".computer-use-guide-text").textContent(), COMPUTER_USE.help);
      await page.screenshot({ path: join(artifacts, `computer-use-guide-${theme}.png`) });

      // Check again from the keyboard asks the runtime again: still unreachable, the guide
      // stays (drawn anew) and nothing failed.
      const asked = page.waitForResponse(
        (r) => r.url().endsWith("/rpc") && (r.request().postData() ?? "").includes('"method":"computer_context"')
      );
      await guide.locator("button", { hasText: "Check again" }).focus();
      await page.keyboard.press("Enter");
      await asked;
      await guide.locator(".computer-use-guide-text", { hasText: COMPUTER_USE.help }).waitFor();
      assert.equal(await page.locator("#computer-use-status").textContent(), "");
      assert.equal(await guide.isVisible(), true);

      const fits = await guide.evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
      assert.ok(fits, "the guide fits the pane");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a runtime that serves other computers says why its view has no switch and where agents use a desktop's apps", async () => {
  // A served program has no computer use, with saved tokens or without; the fake is told to
  // have none.
  const server = await startServer({ tokens: true });
  if (usesFake) server.host.computerUse.absent = true;
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(usesFake ? server.url : `${server.base}/?token=${encodeURIComponent(server.token)}`);
    await page.locator(".greeting").waitFor();
    await openView(page, "computer_use");
    await page
      .locator("#computer-use-status", {
        hasText: "This VOK serves other computers, so its agents cannot use the apps of the computer it runs on. To let agents use a desktop's apps, chat in VOK's window on that desktop.",
      })
      .waitFor();
    assert.equal(await page.locator("#computer-use-switch").isDisabled(), true);
    await page.screenshot({ path: join(artifacts, "computer-use-none.png") });
  } finally {
    await page.close();
    await server.close();
  }
});

// The words of a chat without computer use go with it: once the view draws a chat that has
// computer use (a chat of this computer after one held on another, here the fake told to have
// it again), its switch is on and nothing says agents cannot use the apps.
test("the view of a chat with computer use keeps no words of a chat without it", { skip: !usesFake && "the fake is told which chat has computer use" }, async () => {
  const server = await startServer();
  server.host.computerUse.absent = true;
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "computer_use");
    const status = page.locator("#computer-use-status");
    await status.filter({ hasText: "cannot use the apps" }).waitFor();
    await page.locator('#pane button[aria-label="Close"]').click();

    server.host.computerUse.absent = false;
    server.host.computerUse.on = true;
    await openView(page, "computer_use");
    await page.waitForFunction(() => !document.querySelector("#computer-use-switch")?.disabled);
    assert.equal(await page.locator("#computer-use-switch").isChecked(), true);
    assert.equal(await status.textContent(), "");
  } finally {
    await page.close();
    await server.close();
  }
});

// An open view follows the chat shown: another chat is read again as it is shown, so a chat
// with computer use gets its switch as it stands and none of the words of a chat without it,
// and a chat without computer use shows no switch of the chat before.
test("an open view reads the computer use of each chat shown", { skip: !usesFake && "the fake is told which chat has computer use" }, async () => {
  const server = await startServer();
  server.host.computerUse.absent = true;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const first = await page.evaluate(() => window.vok.summary.session.id);
    await openView(page, "computer_use");
    const status = page.locator("#computer-use-status");
    const toggle = page.locator("#computer-use-switch");
    await status.filter({ hasText: "cannot use the apps" }).waitFor();

    server.host.computerUse.absent = false;
    server.host.computerUse.on = true;
    await page.locator("#new-chat").click();
    await page.waitForFunction(() => document.querySelector("#computer-use-switch")?.checked === true);
    assert.equal(await toggle.isDisabled(), false);
    assert.equal(await status.textContent(), "");

    server.host.computerUse.absent = true;
    await page.evaluate((id) => window.vok.openSession(id), first);
    await status.filter({ hasText: "cannot use the apps" }).waitFor();
    assert.equal(await toggle.isDisabled(), true);
    assert.equal(await toggle.isChecked(), false);
  } finally {
    await page.close();
    await server.close();
  }
});
