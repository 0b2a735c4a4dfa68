// What an approval card says is the program's wording of the call it asks about, so the first
// runs against the program only: a save that would empty a file says so and shows the lines that
// would go. A choice's hint names the action in words, and the raw call waits under Details; an answer is copied with its Copy button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { artifacts, chooseMode, launch } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const lines = ["Buy flour", "Call the miller", "Bake on Friday"];
// The save that empties the file is asked for by the second message only; the first writes the
// file's three lines ("auto" saves them without a card). After a tool's result the model answers.
const steps = [
  { when: { words: ["empty the notes"] }, tool_calls: [{ name: "files.write", arguments: { path: "notes.md", text: "" } }] },
  { when: { words: ["write the notes"] }, tool_calls: [{ name: "files.write", arguments: { path: "notes.md", text: `${lines.join("\n")}\n` } }] },
  { when: { after_tool: true }, content: "Done with the notes." },
  { content: "Done with the notes." },
];

test("the card of a save that empties a file says so and shows the lines that go", { skip: usesFake && "the card's words are the program's" }, async () => {
  const server = await startServer({ script: steps });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "auto");
    await page.locator("#message").fill("Please write the notes");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();

    await chooseMode(page, "manual");
    await page.locator("#message").fill("Now empty the notes");
    await page.keyboard.press("Enter");
    const card = page.locator(".approval");
    await card.waitFor();
    assert.equal(
      await card.locator(".approval-line").innerText(),
      [
        "Empty notes.md in the project folder: all of its 3 lines are removed, nothing is written in their place.",
        ...lines.map((l) => `  - ${l}`),
      ].join("\n")
    );
    await card.locator("button.choice", { hasText: "Deny" }).click();
    await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

test("a card's choices say the action in words, not its code name", async () => {
  const server = await startServer({ script: scenarios.approval.steps });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "manual");
    await page.locator("#message").fill(scenarios.approval.message);
    await page.keyboard.press("Enter");
    const session = page.locator('.approval button[data-decision="allow_session"]');
    await session.waitFor();
    // The runtime's hint names the action between backquotes; the card says what it does.
    assert.equal(await session.locator(".choice-hint").innerText(), "don't ask again for remembering notes");
    assert.equal(await session.getAttribute("title"), "don't ask again for remembering notes");
    await page.locator('.approval button[data-decision="deny"]').click();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// The card's first lines say what the agent wants in words; the call itself (the tool's name and
// its input) waits under a closed "Details" for whoever wants it.
for (const width of [1280, 400]) {
  test(`a card keeps the raw call under a closed Details (${width} px)`, async () => {
    const server = await startServer({ script: scenarios.approval.steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await chooseMode(page, "manual");
      await page.locator("#message").fill(scenarios.approval.message);
      await page.keyboard.press("Enter");
      const card = page.locator(".approval");
      await card.locator("button.choice").first().waitFor();
      const details = card.locator("details.approval-details");
      assert.equal(await details.evaluate((d) => d.open), false);
      assert.equal(await card.locator(".approval-call").isVisible(), false);
      // The call itself waits for whoever asks: the card shows its line (for an action the
      // labels give no words, the call's short preview) and no input written out.
      const shown = await card.innerText();
      assert.ok(!shown.includes(JSON.stringify(scenarios.approval.input)), shown);
      assert.equal(shown.trim().split("\n").at(-1), "Details");
      await details.locator("summary", { hasText: "Details" }).click();
      const call = await card.locator(".approval-call").innerText();
      assert.equal(call.split("\n")[0], scenarios.approval.action);
      assert.deepEqual(JSON.parse(call.slice(call.indexOf("\n") + 1)), scenarios.approval.input);
      await page.screenshot({ path: join(artifacts, `approval-details-${width}.png`) });
      await card.locator('button[data-decision="deny"]').click();
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an answer and its code are copied with their Copy buttons", async () => {
  const server = await startServer({ script: [...scenarios.plain.steps, ...scenarios.code.steps] });
  const page = await browser.newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill(scenarios.plain.message);
    await page.keyboard.press("Enter");
    const turn = page.locator(".turn:not(.running)").last();
    await turn.locator(".turn-footer").waitFor();
    await turn.locator(".turn-footer .copy-button", { hasText: "Copy" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), scenarios.plain.answer);
    await turn.locator(".turn-footer .copy-button.copied").waitFor();
    // The inline code of the plain answer has no block; a block of code has its own button.
    assert.equal(await turn.locator(".answer .code-block").count(), 0);
    await page.locator("#message").fill(scenarios.code.message);
    await page.keyboard.press("Enter");
    const block = page.locator(".turn:not(.running) .answer .code-block");
    await block.waitFor();
    await block.hover();
    await block.locator(".copy-button").click();
    assert.equal((await page.evaluate(() => navigator.clipboard.readText())).trim(), scenarios.code.code);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
