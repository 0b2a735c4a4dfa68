// The person's standing permissions and project memory in the page: a grant given "always in
// this project" on an approval card is listed by the grants view (typed /grants), lets the
// next call run without a card, and once removed there the next call asks again; the "/"
// menu shows each command's name with its usage. With the real program, a memory the agent
// suggests is reviewed, shown and forgotten through /memory. Screenshots of the grants view
// in both themes go under the build folder (VOK_PAGE_ARTIFACTS).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, chooseMode } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The errors this page reports, from its console and its scripts.
function grantsErrors(page) {
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

async function grantsSend(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

// Sends the approval scenario's message and waits until the turn numbered `n` (from 1) ends.
async function grantsTurn(page, n, answer) {
  await grantsSend(page, scenarios.approval.message);
  if (answer) {
    await page.locator(".approval").waitFor();
    await page.locator(".approval button.choice", { hasText: answer }).click();
    await page.locator(".approval").waitFor({ state: "detached" });
  }
  await page.locator(".turn:not(.running) .turn-footer").nth(n - 1).waitFor();
}

for (const theme of ["light", "dark"]) {
  test(`a lasting grant is listed, removed in the grants view and asked for again (${theme})`, async () => {
    const server = await startServer({ script: script("approval", "approval", "approval", "approval") });
    const page = await browser.newPage();
    const errors = grantsErrors(page);
    const shot = async (name) => {
      const path = join(artifacts, `${name}-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();

      // The menu names each command, with its usage beside it.
      await page.locator("#message").fill("/gra");
      const entry = page.locator(".command-menu .command", { hasText: "/grants" });
      await entry.waitFor();
      assert.equal(await entry.locator(".command-name").innerText(), "/grants");
      assert.equal(await entry.locator(".command-usage").innerText(), "[remove <name>]");
      await page.locator("#message").fill("");

      await grantsSend(page, "/grants");
      await page.locator("#pane .grants-note").waitFor();
      assert.match(await page.locator("#pane .grants").innerText(), /Nothing runs without asking/);
      assert.equal(await page.locator("#message").inputValue(), "", "the typed /grants opened the view");
      await page.keyboard.press("Escape");

      await chooseMode(page, "manual");
      await grantsTurn(page, 1, "Always in this project");

      await grantsSend(page, "/grants");
      const grant = page.locator("#lasting-grants .grant");
      await grant.waitFor();
      assert.equal(await grant.count(), 1);
      const name = await grant.getAttribute("data-grant");
      assert.ok(name && name.length > 0);
      assert.equal(await grant.locator(".grant-name").innerText(), name);
      assert.match(await grant.locator(".grant-date").innerText(), /^since \d{4}-\d{2}-\d{2}$/);
      await shot("grants");
      await page.keyboard.press("Escape");

      // Granted: the next call runs without a card.
      await grantsTurn(page, 2, null);
      assert.equal(await page.locator(".approval").count(), 0);

      await grantsSend(page, "/grants");
      await page.locator("#lasting-grants .grant").waitFor();
      await page.locator(`#lasting-grants .grant-remove`).click();
      await page.locator("#lasting-grants").waitFor({ state: "detached" });
      const notes = await page.locator("#pane .grants-note").allInnerTexts();
      assert.deepEqual(notes, [
        `Removed. Agents ask again before \`${name}\`.`,
        'Nothing runs without asking. Approvals offer "for this session" and "always in this project".',
      ]);
      await shot("grants-removed");
      await page.keyboard.press("Escape");

      // Removed: the next call asks again.
      await grantsTurn(page, 3, "Allow for this session");

      // A grant for the session is listed apart, and is no lasting grant to remove with the
      // command.
      await grantsSend(page, `/grants remove ${name}`);
      await page.locator(".note", { hasText: `No lasting grant named \`${name}\` in this project.` }).waitFor();
      await grantsSend(page, "/grants");
      const session = page.locator(`#session-grants .grant[data-grant="${name}"]`);
      await session.waitFor();
      assert.equal(await session.locator(".grant-name").innerText(), name);
      assert.equal(await page.locator("#lasting-grants").count(), 0);
      // The view withdraws it for the session: the next call asks again.
      await session.locator(".grant-remove").click();
      await page.locator("#session-grants").waitFor({ state: "detached" });
      assert.deepEqual(await page.locator("#pane .grants-note").allInnerTexts(), [`Removed for this session. Agents ask again before \`${name}\`.`]);
      await page.keyboard.press("Escape");
      await grantsSend(page, scenarios.approval.message);
      await page.locator(".approval").waitFor();
      await page.locator(".approval button.choice", { hasText: "Deny" }).click();
      await page.locator(".turn:not(.running) .turn-footer").nth(3).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The view read anew leaves nothing of the last listing to click: a removal chosen there could
// be dropped while the new listing is on its way, or name a grant no longer there.
test("a listing on its way offers no removal from the last one", { skip: !usesFake }, async () => {
  const server = await startServer({ grantsDelay: 600 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "manual");
    await grantsTurn(page, 1, "Always in this project");
    await grantsSend(page, "/grants");
    await page.locator("#lasting-grants .grant").waitFor();
    await page.keyboard.press("Escape");

    await grantsSend(page, "/grants");
    assert.equal(await page.locator("#pane .grant-remove").count(), 0, "the last listing is gone");
    await page.locator("#pane .grants[aria-busy]").waitFor({ state: "detached" });
    await page.locator("#lasting-grants .grant-remove").click();
    await page.locator("#lasting-grants").waitFor({ state: "detached" });
    assert.match(await page.locator("#pane .grants").innerText(), /Removed\. Agents ask again before/);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a memory the person allows on its card waits for its review, and is shown and forgotten through /memory", { skip: usesFake }, async () => {
  const server = await startServer({ script: script("approval") });
  const page = await browser.newPage();
  const errors = grantsErrors(page);
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "manual");
    await grantsTurn(page, 1, "Allow once");
    // Allowing the call on its card records the suggestion; only its review makes it active.
    await page.locator(".turn .activity-result", { hasText: /^id=\S+, state=pending, review=\/memory show \S+$/ }).first().waitFor({ state: "attached" });

    await grantsSend(page, "/memory");
    const row = page.locator('.note tr.clickable[title^="/memory show "]');
    await row.waitFor();
    assert.match(await row.innerText(), /Needs review/);
    const id = (await row.getAttribute("title")).slice("/memory show ".length);
    await row.click();
    const pending = page.locator(".note", { hasText: "Suggested from [inv:" });
    await pending.waitFor();
    assert.equal(await pending.locator("button.chip", { hasText: "Accept" }).count(), 1);
    await pending.locator("button.chip", { hasText: "Forget" }).click();
    const forgotten = page.locator(".note", { hasText: "Forgotten" });
    await forgotten.waitFor();
    // The memory's id is its short label there, copied whole.
    assert.equal(await forgotten.locator(".copy-id").getAttribute("data-copy"), id);
    assert.doesNotMatch(await forgotten.innerText(), new RegExp(scenarios.approval.input.topic));

    await grantsSend(page, "/memory");
    await page.locator(".note", { hasText: "No project memories yet." }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
