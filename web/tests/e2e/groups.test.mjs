// Groups in the page: two agents made by command are gathered into a group from the groups
// view, "@writer compare these files" is written on its channel by keyboard, and the writer's
// answer arrives there without a reload; a message to a member that never answers shows whom
// the channel waits for, and Stop ends the wait with a note. The view fits the side pane, in
// the light and the dark theme, with screenshots of the channel.
//
// Against the fake runtime: the program's groups are tested with its real orchestrators in
// the host's own tests (its scripted model does not drive two agents' turns here).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";
import { TEAM } from "./fake-team.mjs";
import { GROUPS } from "./fake-groups.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function groupsSend(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

const skip = !usesFake && "the program's scripted model does not drive two agents' turns";

for (const theme of ["light", "dark"]) {
  test(`a group of two agents answers on its channel, and a wait is stopped (${theme})`, { skip }, async () => {
    const server = await startServer();
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await groupsSend(page, `/agent new ${TEAM.writer}`);
      await page.locator(".note", { hasText: `${TEAM.writer} is ready` }).waitFor();
      await groupsSend(page, `/agent new ${TEAM.editor}`);
      await page.locator(".note", { hasText: `${TEAM.editor} is ready` }).waitFor();

      await page.locator("#show-groups").click();
      const view = page.locator("#pane #groups");
      await view.locator(".groups-note", { hasText: "No groups yet." }).waitFor();

      // The new group: its name typed, both agents chosen by keyboard, made with Enter.
      await view.locator(".groups-new").click();
      await view.locator(".group-name-input").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.className), "group-name-input");
      await page.keyboard.type(GROUPS.name);
      for (const agent of [TEAM.writer, TEAM.editor]) await view.locator(`.group-choice input[data-agent="${agent}"]`).check();
      await view.locator(".group-name-input").press("Enter");

      // The channel opens with the message box focused; Enter sends.
      const box = view.locator(".group-message-box");
      await box.waitFor();
      assert.equal(await view.locator(".group-title").innerText(), GROUPS.name);
      assert.equal(await page.evaluate(() => document.activeElement?.className), "group-message-box");
      await page.keyboard.type(GROUPS.message);
      await page.keyboard.press("Enter");
      const answer = view.locator(".group-message", { hasText: GROUPS.answer(TEAM.writer, GROUPS.message) });
      await answer.waitFor();
      assert.equal(await answer.locator(".group-from").innerText(), TEAM.writer);
      assert.equal(await view.locator(".group-message.mine .group-text").innerText(), GROUPS.message);
      assert.equal(await box.inputValue(), "", "the sent message left the box");
      assert.ok(
        await view.evaluate((el) => el.scrollWidth <= el.clientWidth),
        "the channel fits the side pane"
      );
      await page.screenshot({ path: join(artifacts, `groups-channel-${theme}.png`) });
      assert.ok(existsSync(join(artifacts, `groups-channel-${theme}.png`)));

      // A member that never answers: the channel says whom it waits for, Stop ends the wait.
      await box.fill(`@${TEAM.editor} check the dates`);
      await box.press("Enter");
      const working = view.locator(".group-working", { hasText: `Waiting for ${TEAM.editor}` });
      await working.waitFor();
      await working.locator(".group-stop").click();
      await view.locator(".group-message.failed", { hasText: "stopped before answering" }).waitFor();
      await working.waitFor({ state: "detached" });

      // The list shows the group with its newest message; it opens again from there.
      await view.locator(".group-back").click();
      const row = view.locator(".group-row");
      await row.waitFor();
      assert.equal(await row.locator(".group-name").innerText(), GROUPS.name);
      assert.equal(await row.locator(".group-last").innerText(), `${TEAM.editor}: stopped before answering`);
      await row.locator(".group-open").focus();
      await page.keyboard.press("Enter");
      await view.locator(".group-message-box").waitFor();

      // Deleted with a second press, the list is empty again.
      await view.locator(".group-delete").click();
      await view.locator(".group-delete", { hasText: "Press again to delete" }).waitFor();
      await view.locator(".group-delete").click();
      await view.locator(".groups-note", { hasText: "No groups yet." }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
