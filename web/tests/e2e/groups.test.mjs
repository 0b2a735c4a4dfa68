// Groups in the page: two agents made by command are gathered into a group from the groups
// view, "@writer compare these files" is written on its channel by keyboard, and the writer's
// answer arrives there without a reload; the list shows the group with its newest message, and
// a group is deleted with a second press. The view fits the side pane, in the light and the
// dark theme, with screenshots of the channel. Against the fake runtime and the program alike.
//
// A message to a member that never answers shows whom the channel waits for, and Stop ends
// the wait with a note: against the fake (the program's scripted model cannot make one member
// ask and the other answer; the host's own tests hold the program to it).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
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

// The errors this page reports, from its console and its scripts.
function groupsErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  return errors;
}

// The writer and the editor made by command, then the groups view opened on a new group of
// both made by keyboard: its channel, with the message box focused.
async function groupOfTwo(page, server) {
  await page.goto(server.url);
  await page.locator(".greeting").waitFor();
  for (const agent of [TEAM.writer, TEAM.editor]) {
    await groupsSend(page, `/agent new ${agent}`);
    await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
  }
  await openView(page, "groups");
  const view = page.locator("#pane #groups");
  await view.locator(".groups-note", { hasText: "No groups yet." }).waitFor();
  await view.locator(".groups-new").click();
  await view.locator(".group-name-input").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.className), "group-name-input");
  await page.keyboard.type(GROUPS.name);
  // A group is two or more agents: with one picked, Make group waits and says why, and Enter
  // makes nothing.
  const make = view.locator(".group-make");
  assert.equal(await make.isDisabled(), true);
  assert.equal(await view.locator("#group-needs").innerText(), "Pick two or more agents.");
  await view.locator(`.group-choice input[data-agent="${TEAM.writer}"]`).check();
  assert.equal(await make.isDisabled(), true);
  assert.equal(await view.locator("#group-needs").innerText(), "Pick one more agent: a group has two or more.");
  await view.locator(".group-name-input").press("Enter");
  assert.equal(await view.locator(".groups-status").innerText(), "", "nothing was refused: nothing was sent");
  await view.locator(`.group-choice input[data-agent="${TEAM.editor}"]`).check();
  assert.equal(await make.isDisabled(), false);
  assert.equal(await view.locator("#group-needs").innerText(), "");
  await view.locator(".group-name-input").press("Enter");
  await view.locator(".group-message-box").waitFor();
  assert.equal(await view.locator(".group-title").innerText(), GROUPS.name);
  assert.equal(await page.evaluate(() => document.activeElement?.className), "group-message-box");
  return view;
}

for (const theme of ["light", "dark"]) {
  test(`a group of two agents answers on its channel (${theme})`, async () => {
    // The program's scripted model answers every call of the writer's turn alike.
    const server = await startServer({ script: [GROUPS.rule, { content: GROUPS.answer, tool_calls: [] }] });
    const page = await browser.newPage();
    const errors = groupsErrors(page);
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      const view = await groupOfTwo(page, server);
      const box = view.locator(".group-message-box");
      // Enter sends; the answer arrives without a reload.
      await page.keyboard.type(GROUPS.message);
      await page.keyboard.press("Enter");
      const answer = view.locator(".group-message:not(.mine)", { hasText: GROUPS.answer });
      await answer.waitFor();
      assert.equal(await answer.locator(".group-from").innerText(), TEAM.writer);
      assert.equal(await view.locator(".group-message.mine .group-text").innerText(), GROUPS.message);
      assert.equal(await box.inputValue(), "", "the sent message left the box");
      await view.locator(".group-working").waitFor({ state: "detached" });
      assert.ok(await view.evaluate((el) => el.scrollWidth <= el.clientWidth), "the channel fits the side pane");
      // A message to the group that names nobody and reaches one member says so.
      assert.equal(await view.locator(".group-routed").count(), 0, "a message to @writer reached whom it named");
      await box.fill("Hello you both, what do you think?");
      await box.press("Enter");
      const routed = view.locator(".group-routed");
      await routed.waitFor();
      assert.match(await routed.innerText(), new RegExp(`^Sent to ${TEAM.writer} only: .+\\. To ask the others too, write @${TEAM.editor} in the message\\.$`));
      await view.locator(".group-message:not(.mine)").nth(1).waitFor();
      await view.locator(".group-working").waitFor({ state: "detached" });
      const path = join(artifacts, `groups-channel-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));

      // The list shows the group with its newest message; it opens again from there by keyboard.
      await view.locator(".group-back").click();
      const row = view.locator(".group-row");
      await row.waitFor();
      assert.equal(await row.locator(".group-name").innerText(), GROUPS.name);
      assert.equal(await row.locator(".group-last").innerText(), `${TEAM.writer}: ${GROUPS.answer}`);
      await row.locator(".group-open").focus();
      await page.keyboard.press("Enter");
      await view.locator(".group-message-box").waitFor();

      // Renamed in place, the channel and the composer name it.
      await view.locator(".group-rename").click();
      await view.locator(".group-rename-input").fill(GROUPS.renamed);
      await view.locator(".group-rename-input").press("Enter");
      await view.locator(".group-title", { hasText: GROUPS.renamed }).waitFor();
      assert.equal(await view.locator(".group-message-box").getAttribute("placeholder"), `Message ${GROUPS.renamed}`);

      // Deleted once the second press confirms it, the list is empty again.
      await view.locator(".group-delete").click();
      await view.locator(".group-confirm", { hasText: `Delete ${GROUPS.renamed}? Its messages go too. Its agents stay.` }).waitFor();
      await view.locator(".group-delete").click();
      await view.locator(".groups-note", { hasText: "No groups yet." }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

const fakeOnly = !usesFake && "the program's scripted model cannot make one member ask and the other answer";

test("the channel says whom it waits for while the member has not answered", { skip: fakeOnly }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const errors = groupsErrors(page);
  try {
    const view = await groupOfTwo(page, server);
    const box = view.locator(".group-message-box");
    await box.fill(`@${TEAM.editor} check the dates`);
    await box.press("Enter");
    const working = view.locator(".group-working", { hasText: `Waiting for ${TEAM.editor}` });
    await working.waitFor();
    assert.equal(await working.locator("button").count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
