// Undoing an agent's change of a project file from the Files view, against the real program
// with the scripted mock model: the agent rewrites a file twice, the viewer of that file
// offers the copies kept before each change, Undo puts the file on disk back as it was before
// the newest change, the restore is undone in turn, and an older copy brings back the first
// text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, chooseMode, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

const real = { skip: usesFake ? "the project's files and their kept copies belong to the program" : false };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const first = "Plan: flour, water, salt.\n";
const second = "Plan: flour, water, salt, yeast.\n";
const third = "Plan: rye only.\n";
const script = [
  { when: { words: ["add yeast"] }, tool_calls: [{ name: "files.write", arguments: { path: "plan.txt", text: second } }] },
  { when: { words: ["rye only"] }, tool_calls: [{ name: "files.write", arguments: { path: "plan.txt", text: third } }] },
  { when: { after_tool: true }, content: "The plan is written." },
  { content: "The plan is written." },
];

async function ask(page, text, nth) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
  await page.locator(".turn:not(.running) .turn-footer").nth(nth).waitFor({ timeout: 60_000 });
}

test("a file an agent changed is put back from the Files view, and the restore is undone", real, async () => {
  const server = await startServer({ script, textDelay: 1 });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "auto");
    const { location } = (await rpc(server, "summary", {})).result;
    const listed = await rpc(server, "resource", { ref: { location, kind: "file", id: "" }, operation: { kind: "files", input: null } });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const file = join(listed.result.root, "plan.txt");
    writeFileSync(file, first);

    await ask(page, "Please add yeast to plan.txt", 0);
    assert.equal(readFileSync(file, "utf8"), second);

    await openView(page, "files");
    await page.locator(".files-entry", { hasText: "plan.txt" }).click();
    await page.locator(".file-text", { hasText: "yeast" }).waitFor();
    const copies = page.locator(".file-undo .file-undo-copy");
    await copies.first().waitFor();
    assert.equal(await copies.count(), 1);
    assert.match(await copies.first().innerText(), /before “Please add yeast to plan\.txt”/);

    // The viewer shows the file again after the next turn changed it, with both copies.
    await ask(page, "Now make it rye only", 1);
    await page.locator(".file-text", { hasText: "rye only" }).waitFor();
    await page.locator(".file-undo-copy", { hasText: "Now make it rye only" }).waitFor();
    assert.equal(await copies.count(), 2);
    assert.deepEqual(await page.locator(".file-undo-restore").allInnerTexts(), ["Undo", "Restore"]);

    // Undo: the version before the newest change is back on disk and in the viewer.
    await page.locator(".file-undo-restore", { hasText: "Undo" }).click();
    await page.locator(".file-undo-status", { hasText: "Restored plan.txt" }).waitFor();
    await page.locator(".file-text", { hasText: "yeast" }).waitFor();
    assert.equal(readFileSync(file, "utf8"), second);

    // The restore itself is undone: the agent's last text is back.
    await page.locator(".file-undo-again").click();
    await page.locator(".file-text", { hasText: "rye only" }).waitFor();
    assert.equal(readFileSync(file, "utf8"), third);
    await page.locator(".file-undo-status", { hasText: "as it was before the restore" }).waitFor();

    // The older copy brings back the text the person wrote before any change.
    await page.locator(".file-undo-restore", { hasText: "Restore" }).click();
    await page.locator(".file-text", { hasText: "salt." }).waitFor();
    assert.equal(readFileSync(file, "utf8"), first);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the step that changed a file undoes that change in the chat, and the undo is taken back", real, async () => {
  const server = await startServer({ script, textDelay: 1 });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "auto");
    const { location } = (await rpc(server, "summary", {})).result;
    const listed = await rpc(server, "resource", { ref: { location, kind: "file", id: "" }, operation: { kind: "files", input: null } });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const file = join(listed.result.root, "plan.txt");
    writeFileSync(file, first);

    await ask(page, "Please add yeast to plan.txt", 0);
    assert.equal(readFileSync(file, "utf8"), second);

    // The step's line offers Undo for the file it wrote.
    await page.locator(".turn .activity-box > summary").last().click();
    const undo = page.getByRole("button", { name: "Undo the change to plan.txt" });
    await undo.waitFor();
    await undo.click();
    await page.locator(".activity-undo-done", { hasText: "plan.txt is as it was before this step." }).waitFor();
    assert.equal(readFileSync(file, "utf8"), first);

    // Redo takes the undo back: the agent's text is there again.
    await page.getByRole("button", { name: "Redo the change to plan.txt" }).click();
    await page.locator(".activity-undo-done", { hasText: "plan.txt has the change again." }).waitFor();
    assert.equal(readFileSync(file, "utf8"), second);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
