// What an approval card says is the program's wording of the call it asks about, so these run
// against the program only: a save that would empty a file says so and shows the lines that
// would go.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { chooseMode, launch } from "./browser.mjs";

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
