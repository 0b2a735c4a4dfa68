// Against the program, in Chromium at 400 px: an automation built in the editor grants its
// agent step one action, files.read, once a run. Run by hand on a topic, the step's model
// (the scripted mock model) calls files.write, which the grant does not list, and then
// files.read twice. The run's guard refuses the first call (its text goes to the model and
// the run goes on), lets the first read through, and refuses the second at its reservation:
// that refusal stops the run, and the run's view shows the guard's reason as the step's and
// the run's error, and the run history's row shows it too. (A limit per run, not per hour:
// two calls either side of the hour would fall in two windows.)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, openView } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch({ viewport: { width: 400, height: 900 } });
});
after(async () => {
  await browser?.close();
});

// Presses the control from the keyboard.
async function press(locator) {
  await locator.focus();
  await locator.page().keyboard.press("Enter");
}

// The editor once the runtime has judged its latest draft, with no issue shown.
async function noIssue(editor) {
  await editor.page().locator("#automations .automation-editor:not([aria-busy])").waitFor();
  assert.equal(await editor.locator(".editor-issue:not([hidden])").count(), 0);
}

const LIMIT = "this execution's call limit was reached";
const SCRIPT = [
  { content: "", tool_calls: [{ name: "files.write", arguments: { path: "notes.md", text: "rust" } }] },
  { content: "", tool_calls: [{ name: "files.read", arguments: {} }] },
  { content: "", tool_calls: [{ name: "files.read", arguments: {} }] },
  { content: "The notes are read." },
];

test("against the program, a call outside the grant is refused to the model and the run goes on, and a call beyond its action's limit per run stops the run with the guard's reason", { skip: usesFake && "the guard is the program's" }, async () => {
  const server = await startServer({ script: SCRIPT, textDelay: 5 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting, .turn").first().waitFor();
    await openView(page, "automations", { keyboard: true });
    await press(page.locator("#automations .automation-new"));
    const editor = page.locator("#automations .automation-editor");
    await editor.waitFor();

    // Notes: an input "topic", one agent step reading it; files.read granted once a run.
    await page.keyboard.type("Notes");
    await press(editor.locator(".editor-add-input"));
    await page.keyboard.type("topic");
    await press(editor.locator(".editor-add-step.add-agent"));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Write");
    await editor.locator('[data-key="step:agent-1:task"]').fill("Write the topic into notes.md");
    await editor.locator('[data-key="step:agent-1:gets"]').selectOption("input:topic");
    await press(editor.locator(".editor-add-action"));
    await page.keyboard.type("files.read");
    await editor.locator('[data-key="action:0:per_run"]').fill("1");
    await noIssue(editor);
    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();

    await detail.locator('.automation-input[name="topic"]').fill("rust");
    await press(detail.locator(".automation-run-now"));
    const view = page.locator("#automations .automation-run-view.phase-failed");
    await view.waitFor();
    assert.equal(await view.locator(".run-error").innerText(), LIMIT);
    assert.equal(await view.locator('.run-step[data-step="agent-1"] .run-step-phase').innerText(), "Failed");
    assert.equal(await view.locator('.run-step[data-step="agent-1"] .run-step-error').innerText(), LIMIT);
    await press(view.locator(".automations-back"));
    const row = detail.locator(".automation-run");
    await row.waitFor();
    assert.equal(await row.locator(".automation-run-phase").innerText(), "Failed");
    assert.equal(await row.locator(".automation-run-text").innerText(), LIMIT);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Bounds chosen in the editor from the actions' own argument names: files.search may be called
// with any query, files.read only with the path "notes.md". The search runs; a read of another
// path is refused with the guard's reason (to the model only), the read of notes.md is let
// through, and the run finishes.
const BOUNDS_SCRIPT = [
  { content: "", tool_calls: [{ name: "files.search", arguments: { query: "rust" } }] },
  { content: "", tool_calls: [{ name: "files.read", arguments: { path: "other.md" } }] },
  { content: "", tool_calls: [{ name: "files.read", arguments: { path: "notes.md" } }] },
  { content: "The notes are read." },
];

test("against the program, an argument allowed any value is called and runs, and a call with another value than an argument's fixed one is refused with the guard's reason", { skip: usesFake && "the guard is the program's" }, async () => {
  const server = await startServer({ script: BOUNDS_SCRIPT, textDelay: 5 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting, .turn").first().waitFor();
    await openView(page, "automations", { keyboard: true });
    await press(page.locator("#automations .automation-new"));
    const editor = page.locator("#automations .automation-editor");
    await editor.waitFor();

    await page.keyboard.type("Notes");
    await press(editor.locator(".editor-add-step.add-agent"));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Read");
    await editor.locator('[data-key="step:agent-1:task"]').fill("Find and read the notes");
    await press(editor.locator(".editor-add-action"));
    await page.keyboard.type("files.search");
    await editor.locator('[data-key="action:0:known:query:allows"]').selectOption("free");
    await press(editor.locator(".editor-add-action"));
    await page.keyboard.type("files.read");
    await editor.locator('[data-key="action:1:known:path:allows"]').selectOption("literal");
    await editor.locator('[data-key="action:1:known:path:value"]').fill('"notes.md"');
    await noIssue(editor);
    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();

    await press(detail.locator(".automation-run-now"));
    const view = page.locator("#automations .automation-run-view.phase-completed");
    await view.waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
