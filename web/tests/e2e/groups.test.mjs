// Groups in the page: two agents made by command are gathered into a group from the groups
// view, "@writer compare these files" is written on its channel by keyboard, and the writer's
// answer arrives there without a reload, by the writer's name and pet; the group's tile shows
// its face, its first two members' pets; the list shows the group with its newest message; the
// conversation is the pane's view "Group", opened again after a reload; and a group is deleted
// from its tile with a second press. The view fits the side pane, in the light and the dark
// theme, with screenshots of the channel. Against the fake runtime and the program alike.
//
// A message to a member that never answers shows whom the channel waits for, and each member
// still working has its working row with its pet: against the fake (the program's scripted
// model cannot make one member ask and the other answer, nor two answer at once; the host's own
// tests hold the program to it).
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
async function groupOfTwo(page, server, pets = null) {
  await page.goto(server.url);
  await page.locator(".greeting").waitFor();
  for (const agent of [TEAM.writer, TEAM.editor]) {
    await groupsSend(page, `/agent new ${agent}`);
    await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
    // What the agent wears (the fake's team only): a pet, as the agents' canvas gives a new agent.
    if (pets) server.host.team.agents.get(agent).spec.look = pets[agent];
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
      // By its writer's pet too (the face its name picks when it wears none); the group's face
      // is its two members' pets, the writer's among them; the person's message has none.
      const writerPet = await pictureOf(answer.locator("img.agent-face"));
      assert.match(writerPet.src, PICTURE);
      const face = await view.locator(".group-tile .group-face img.agent-face").evaluateAll((imgs) => imgs.map((i) => new URL(i.src).pathname));
      assert.equal(face.length, 2);
      assert.ok(face.includes(writerPet.src), JSON.stringify(face));
      assert.equal(await view.locator(".group-message.mine img.agent-face").count(), 0);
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

      // The conversation is the pane's view "Group": the page opens it again after a reload.
      await page.reload();
      await view.locator(".group-title", { hasText: GROUPS.renamed }).waitFor();
      assert.equal(await page.locator("#pane .pane-heading").innerText(), "Group");
      await view.locator(".group-message:not(.mine)", { hasText: GROUPS.answer }).first().waitFor();

      // Deleted from the group's tile once the second press confirms it, the list is empty again.
      assert.equal(await view.locator(".group-tile .group-delete").innerText(), "Delete");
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

// An agent's picture as drawn: its address and whether it decoded.
const pictureOf = (img) =>
  img.evaluate(async (i) => {
    await i.decode();
    return { src: new URL(i.src).pathname, width: i.naturalWidth };
  });
// A pet's picture or, for an agent wearing none, its face's.
const PICTURE = /^\/ext\/mascot\/(pets\/(blob|arch|block|pebble)-(white|ink|blue|green|purple|pink|orange|yellow)\.webp|face-((white|blue|pearl|ink)\.webp|(block|pebble|arch)\.png))$/;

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

// Two members working at once, each wearing a pet: a working row for each with its pet, the
// writer's answer with the writer's pet, and the group's face of both pets, each at 70% of the
// face's size and overlapping.
test("each member still working has its row, and the pets show who writes and who the group is", { skip: fakeOnly }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const errors = groupsErrors(page);
  try {
    const pets = { [TEAM.writer]: "blob-blue", [TEAM.editor]: "arch-pink" };
    const view = await groupOfTwo(page, server, pets);
    const groups = server.host.groups;
    const [id] = [...groups.groups.keys()];
    const members = groups.get(id).members;
    groups.store(id, members[0], GROUPS.answer);
    groups.working.set(id, members);
    groups.changed(id);
    const rows = view.locator(".group-workers .group-working");
    await rows.nth(1).waitFor();
    const working = await rows.evaluateAll((all) => all.map((r) => [r.dataset.member, r.textContent, new URL(r.querySelector("img.agent-face").src).pathname]));
    assert.deepEqual(working, [
      [`${members[0].project}/${TEAM.writer}`, `Waiting for ${TEAM.writer}`, `/ext/mascot/pets/${pets[TEAM.writer]}.webp`],
      [`${members[1].project}/${TEAM.editor}`, `Waiting for ${TEAM.editor}`, `/ext/mascot/pets/${pets[TEAM.editor]}.webp`],
    ]);
    const answer = view.locator(".group-message:not(.mine)", { hasText: GROUPS.answer });
    const pet = await pictureOf(answer.locator("img.agent-face"));
    assert.deepEqual(pet.src, `/ext/mascot/pets/${pets[TEAM.writer]}.webp`);
    assert.ok(pet.width > 0, "the pet's picture is drawn");
    const face = await view.locator(".group-tile .group-face").evaluate((f) => {
      const box = f.getBoundingClientRect();
      return {
        size: [box.width, box.height],
        pets: [...f.querySelectorAll("img.agent-face")].map((i) => {
          const r = i.getBoundingClientRect();
          return { src: new URL(i.src).pathname, left: r.left - box.left, top: r.top - box.top, width: r.width, height: r.height };
        }),
      };
    });
    assert.deepEqual(face.pets.map((p) => p.src), [`/ext/mascot/pets/${pets[TEAM.writer]}.webp`, `/ext/mascot/pets/${pets[TEAM.editor]}.webp`]);
    const [first, second] = face.pets;
    for (const p of face.pets) {
      assert.ok(Math.abs(p.width - face.size[0] * 0.7) < 0.5 && Math.abs(p.height - face.size[1] * 0.7) < 0.5, JSON.stringify(face));
    }
    assert.ok(second.left > first.left && second.left < first.left + first.width && second.top < first.top + first.height, `the pets overlap: ${JSON.stringify(face)}`);
    // The list's row shows the group's face too.
    await view.locator(".group-back").click();
    await view.locator(".group-row .group-face img.agent-face").nth(1).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
