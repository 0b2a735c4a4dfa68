// The automation editor in Chromium at 400 px, against the fake runtime's automations, from
// the keyboard: "Morning digest" is built (an input "topic", an agent step reading it, an
// approval step, a result step; a weekday schedule at 09:00), the runtime's first issue shows
// beside its section or step field as the person edits, the schedule's next starts are
// previewed, Save writes version 1, its grant is reviewed and turned on, it runs by hand on a
// topic, and it is paused and revoked. A save whose answer was lost is sent again under its
// key (one version, not two), Cancel withdraws an unanswered save under its key, and a save
// over a version changed meanwhile is refused with the runtime's words. Steps move on the
// canvas from the keyboard, saved against the layout version read. A failed run shows its
// error in its view, its step and its history row. Against the program, the same automation
// is built, judged, previewed, saved, granted, run on a topic, paused and revoked by the
// orchestrator. Screenshots in both themes go under the build folder (VOK_PAGE_ARTIFACTS).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch({ viewport: { width: 400, height: 900 } });
});
after(async () => {
  await browser?.close();
});

function resourceCalls(server, kind) {
  return server.host.calls.filter((c) => c.method === "resource" && c.params.operation?.kind === kind).map((c) => c.params.operation.input);
}

// Presses the control from the keyboard.
async function press(locator) {
  await locator.focus();
  await locator.page().keyboard.press("Enter");
}

async function openList(page) {
  await openView(page, "automations", { keyboard: true });
  await page.locator("#automations .automation-new").waitFor();
}

// A new automation's editor, opened from the list.
async function newEditor(page) {
  await openList(page);
  await press(page.locator("#automations .automation-new"));
  const editor = page.locator("#automations .automation-editor");
  await editor.waitFor();
  return editor;
}

// The issue shown in the editor (there is at most one), as [slot, message].
async function shownIssue(editor) {
  const shown = editor.locator(".editor-issue:not([hidden])");
  await shown.first().waitFor();
  assert.equal(await shown.count(), 1);
  return [await shown.getAttribute("data-slot"), await shown.innerText()];
}

// The editor once the runtime has judged its latest draft.
async function judged(editor) {
  await editor.page().locator("#automations .automation-editor:not([aria-busy])").waitFor();
  return editor;
}

async function noIssue(editor) {
  await judged(editor);
  assert.equal(await editor.locator(".editor-issue:not([hidden])").count(), 0);
}

async function issueIs(editor, slot, message) {
  await judged(editor);
  const shown = editor.locator(`.editor-issue[data-slot="${slot}"]:not([hidden])`);
  await shown.waitFor();
  assert.deepEqual(await shownIssue(editor), [slot, message]);
}

// Builds Morning digest in the editor from the keyboard, checking the runtime's first issue
// beside its section or step field as the draft grows: an input "topic", an agent step
// reading it, an approval step showing the agent's answer, a result step.
async function buildMorningDigest(page, editor) {
  const focused = () => page.evaluate(() => document.activeElement?.dataset.key);
  assert.equal(await focused(), "name");
  // Nothing typed yet: no refusal shows; a section's issue shows once it was changed.
  await noIssue(editor);
  await page.keyboard.type("M");
  await page.keyboard.press("Backspace");
  await issueIs(editor, "Name", "an automation needs a name of at most 240 bytes");
  await page.keyboard.type("Morning digest");
  await noIssue(editor);
  // Tab goes on to the start.
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "start");

  await press(editor.locator(".editor-add-input"));
  assert.equal(await focused(), "input:0:name");
  await page.keyboard.type("topic");

  await press(editor.locator(".editor-add-step.add-agent"));
  assert.equal(await focused(), "step:agent-1:name");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Gather");
  await issueIs(editor, "step:agent-1:task", "an agent step needs an existing agent and a bounded prompt");
  assert.deepEqual(await editor.locator("[aria-invalid]").evaluateAll((els) => els.map((e) => e.dataset.key)), ["step:agent-1:task"]);
  await editor.locator('[data-key="step:agent-1:task"]').fill("Summarise the news about the topic");
  await editor.locator('[data-key="step:agent-1:gets"]').selectOption("input:topic");

  await press(editor.locator(".editor-add-step.add-approval"));
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Review");
  await issueIs(editor, "step:approval-1:question", "an approval needs a bounded title");
  await editor.locator('[data-key="step:approval-1:question"]').fill("Post the digest?");
  await press(editor.locator(".editor-add-step.add-result"));
  await editor.locator('.editor-step[data-step="result-1"]').waitFor();
  await noIssue(editor);
}

// With the weekday schedule chosen: 09:00 reads "every weekday at 09:00" and previews the
// next three starts, weekdays at 09:00 in time order, and the draft has no issue.
async function previewWeekdays(editor) {
  await editor.locator('[data-key="at"]').fill("09:00");
  assert.equal(await editor.locator(".editor-start-words").innerText(), "Start: every weekday at 09:00");
  const starts = editor.locator(".editor-next-start");
  await starts.nth(2).waitFor();
  assert.equal(await starts.count(), 3);
  for (const label of await starts.allInnerTexts()) assert.match(label, /^(Mon|Tue|Wed|Thu|Fri)( \d+ \w+)? 09:00/);
  const at = await starts.evaluateAll((els) => els.map((e) => Number(e.dataset.at)));
  assert.ok(at[0] > Date.now() && at[0] < at[1] && at[1] < at[2]);
  await noIssue(editor);
}

// Paused, the automation keeps its grant and can be turned on again; revoked, it is off for
// good and needs a new grant.
async function pauseAndRevoke(detail) {
  await press(detail.locator(".grant-pause"));
  await detail.locator(".grant-state", { hasText: "Paused" }).waitFor();
  await detail.locator(".grant-resume").waitFor();
  await press(detail.locator(".grant-revoke"));
  await detail.locator(".grant-state", { hasText: "Off: its grant was revoked" }).waitFor();
  await detail.locator(".grant-prepare").waitFor();
  assert.equal(await detail.locator(".grant-resume").count(), 0);
}

const MORNING = {
  name: "Morning digest",
  trigger: { kind: "schedule", when: { at: "09:00", days: ["mon", "tue", "wed", "thu", "fri"] } },
  inputs: [{ name: "topic", port: "text", required: false }],
  steps: [
    { id: "agent-1", name: "Gather", action: { kind: "agent", target: { kind: "general", model: null }, prompt: "Summarise the news about the topic", inputs: [{ kind: "input", name: "topic", port: "text" }] } },
    { id: "approval-1", name: "Review", action: { kind: "approval", title: "Post the digest?", inputs: [{ kind: "step", step: "agent-1", port: "text" }] } },
    { id: "result-1", name: "Result", action: { kind: "result", inputs: [{ kind: "step", step: "approval-1", port: "text" }] } },
  ],
  authority: { actions: [], max_calls: 256, max_mutations: 32 },
};

for (const theme of ["light", "dark"]) {
  test(`Morning digest is built from the keyboard, saved as version 1, turned on, run on a topic, paused and revoked (${theme})`, { skip: !usesFake }, async () => {
    const server = await startServer();
    const automations = server.host.automations;
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `automation-editor-${name}-${theme}.png`);
      await page.screenshot({ path, fullPage: true });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const editor = await newEditor(page);

      // The first issue, beside its section, follows the edits.
      await buildMorningDigest(page, editor);

      // The schedule: a time the rule cannot read is the Start section's issue; 09:00 on
      // weekdays previews its next three starts.
      await editor.locator('[data-key="start"]').selectOption("schedule");
      await editor.locator('[data-key="repeat"]').selectOption("weekdays");
      await editor.locator('[data-key="at"]').fill("9:75");
      await issueIs(editor, "Start", "`9:75` is not a time of day; use HH:MM, e.g. 09:00");
      await judged(editor);
      assert.equal(await editor.locator(".editor-next").innerText(), "The next starts show once the draft has no issue.");
      await previewWeekdays(editor);
      assert.deepEqual(resourceCalls(server, "automation_preview").at(-1), { draft: MORNING });
      await shot("editor");

      // Save: version 1 of a new automation, under a new request key.
      await press(editor.locator(".editor-save"));
      const detail = page.locator("#automations .automation-detail");
      await detail.waitFor();
      assert.equal(await detail.locator(".automation-said").innerText(), "Saved as version 1.");
      const saves = resourceCalls(server, "automation_save");
      assert.equal(saves.length, 1);
      assert.match(saves[0].request, /^save-[0-9a-f]{32}$/);
      assert.deepEqual(saves[0], { request: saves[0].request, draft: MORNING });
      assert.equal(automations.list.length, 1);
      const [made] = automations.list;
      const id = made.definition.id;
      assert.equal(made.definition.revision, 1);
      assert.deepEqual(await detail.locator(".automation-step").allInnerTexts(), ["Gather", "Review", "Result"]);
      assert.equal(await detail.locator(".grant-state").innerText(), "Off");

      // Its grant, reviewed and turned on.
      await press(detail.locator(".grant-prepare"));
      const grant = detail.locator(".grant-list");
      await grant.waitFor();
      assert.deepEqual(resourceCalls(server, "automation_prepare"), [{ automation: id, expected: 1 }]);
      assert.equal(await grant.locator(".grant-agents dd").innerText(), "The chat agent only");
      assert.deepEqual(await grant.locator(".grant-models li").allInnerTexts(), ["Gather: fake/chat-model"]);
      assert.equal(await grant.locator(".grant-actions dd").innerText(), "No tool actions");
      await shot("grant");
      const prepared = [...automations.activations.values()][0];
      await press(detail.locator(".grant-activate"));
      await detail.locator(".grant-state", { hasText: "On, under the grant of version 1" }).waitFor();
      assert.deepEqual(resourceCalls(server, "automation_activate"), [{ automation: id, activation: prepared.id, digest: prepared.digest }]);
      assert.equal(made.definition.enabled, true);

      // By hand, on a topic: the agent step reads it and the approval shows what it made.
      await detail.locator('.automation-input[name="topic"]').fill("rust");
      await press(detail.locator(".automation-run-now"));
      const view = page.locator("#automations .automation-run-view");
      await view.locator(".run-questions .approval").waitFor();
      assert.deepEqual(resourceCalls(server, "automation_begin_start")[0].inputs, { topic: { kind: "text", value: "rust" } });
      assert.equal(await view.locator(".approval-line").innerText(), "Summarise the news about the topic\n\nrust");
      await press(view.locator(".automations-back"));

      await pauseAndRevoke(detail);
      assert.deepEqual(resourceCalls(server, "automation_pause"), [{ automation: id }]);
      assert.deepEqual(resourceCalls(server, "automation_revoke"), [{ activation: prepared.id, digest: prepared.digest }]);
      await shot("revoked");
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a save whose answer was lost is sent again under its key, Cancel withdraws an unanswered save, and a stale version is refused", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const editor = await newEditor(page);
    await editor.locator(".editor-name").fill("Echo");
    await press(editor.locator(".editor-add-step.add-result"));
    await editor.locator('[data-key="step:result-1:gets"]').selectOption("text");
    await editor.locator('[data-key="step:result-1:literal"]').fill("done");

    // The first answer is lost after the save was written: pressing Save again sends the same
    // key and gets the first receipt, one automation of one version.
    automations.loseNextSaveAnswer = true;
    await press(editor.locator(".editor-save"));
    await editor.locator(".editor-said.tone-error", { hasText: "the runtime stopped before it answered" }).waitFor();
    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();
    let saves = resourceCalls(server, "automation_save");
    assert.equal(saves.length, 2);
    assert.equal(saves[1].request, saves[0].request);
    assert.equal(automations.list.length, 1);
    const [echo] = automations.list;
    assert.equal(echo.revisions.length, 1);

    // A new automation whose save went unanswered, then changed: the unanswered save is
    // withdrawn under its key first, and as it had been written the changed draft becomes its
    // version 2, one automation, not two.
    await press(page.locator("#automations .automations-back"));
    const other = await newEditor(page);
    await other.locator(".editor-name").fill("Other");
    await press(other.locator(".editor-add-step.add-result"));
    automations.loseNextSaveAnswer = true;
    await press(other.locator(".editor-save"));
    await other.locator(".editor-said.tone-error").waitFor();
    await other.locator(".editor-name").fill("Other, renamed");
    await press(other.locator(".editor-save"));
    await detail.locator(".automation-said", { hasText: "Saved as version 2." }).waitFor();
    const [lost, withdrawn, again] = resourceCalls(server, "automation_save").slice(-3);
    assert.equal(lost.automation, undefined);
    assert.deepEqual(withdrawn, { cancel: true, ...lost });
    const renamed = automations.list.find((a) => a.revisions[0].draft.name === "Other");
    assert.deepEqual([again.automation, again.expected, again.draft.name], [renamed.definition.id, 1, "Other, renamed"]);
    assert.notEqual(again.request, lost.request);
    assert.equal(automations.list.length, 2);
    await press(page.locator("#automations .automations-back"));
    await press(page.locator(`#automations .automation[data-automation="${echo.definition.id}"] .automation-open`));
    // The detail opens once the runtime has answered: until then the one shown may be the
    // automation left a moment ago.
    await page.locator(`#automations .automation-detail[data-automation="${echo.definition.id}"]`).waitFor();

    // Edit: the next version names the automation and the version it started from; a changed
    // draft gets a new key.
    await press(detail.locator(".automation-edit"));
    assert.equal(await editor.locator(".editor-name").inputValue(), "Echo");
    await editor.locator(".editor-name").fill("Echo twice");
    await press(editor.locator(".editor-save"));
    await detail.locator(".automation-said", { hasText: "Saved as version 2." }).waitFor();
    saves = resourceCalls(server, "automation_save");
    assert.equal(saves.at(-1).automation, echo.definition.id);
    assert.equal(saves.at(-1).expected, 1);
    assert.notEqual(saves.at(-1).request, saves[0].request);
    assert.equal(saves.at(-1).draft.name, "Echo twice");

    // Cancel after an unanswered save withdraws it under its key; it had been written, so
    // its version opens.
    await press(detail.locator(".automation-edit"));
    await editor.locator(".editor-name").fill("Echo thrice");
    automations.loseNextSaveAnswer = true;
    await press(editor.locator(".editor-save"));
    await editor.locator(".editor-said.tone-error").waitFor();
    await press(editor.locator(".editor-cancel"));
    await detail.locator(".automation-said", { hasText: "Saved as version 3." }).waitFor();
    saves = resourceCalls(server, "automation_save");
    assert.deepEqual(saves.at(-1), { cancel: true, request: saves.at(-2).request, automation: echo.definition.id, expected: 2, draft: saves.at(-2).draft });
    assert.equal(echo.revisions.length, 3);

    // Cancel with nothing sent just closes the editor.
    await press(detail.locator(".automation-edit"));
    await editor.locator(".editor-name").fill("Not saved");
    await press(editor.locator(".editor-cancel"));
    await detail.waitFor();
    assert.equal(resourceCalls(server, "automation_save").length, saves.length);
    assert.equal(await detail.locator(".automation-title").innerText(), "Echo thrice");

    // Another save landed meanwhile: the runtime's refusal is shown and nothing is written.
    await press(detail.locator(".automation-edit"));
    await editor.locator(".editor-name").fill("Echo late");
    automations.save(echo.definition.id, { name: "Echo elsewhere" });
    await press(editor.locator(".editor-save"));
    await editor.locator(".editor-said.tone-error", { hasText: "the automation changed; reload before saving" }).waitFor();
    assert.equal(echo.revisions.length, 4);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("Cancel while a save is in flight withdraws it: the save then finds its key withdrawn and makes nothing", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const editor = await newEditor(page);
    await editor.locator(".editor-name").fill("Held");
    await press(editor.locator(".editor-add-step.add-result"));
    automations.holdNextSave = true;
    await press(editor.locator(".editor-save"));
    await until(() => automations.releaseSave !== null);
    assert.equal(await editor.locator(".editor-save").isDisabled(), true);
    await press(editor.locator(".editor-cancel"));
    // Withdrawn before it was made: the list again, with nothing in it.
    await page.locator("#automations .automation-new").waitFor();
    const [save, withdrawal] = resourceCalls(server, "automation_save");
    assert.deepEqual(withdrawal, { cancel: true, ...save });
    // Let go, the held save finds its key withdrawn and makes nothing.
    automations.releaseSave();
    assert.equal(automations.list.length, 0);
    assert.equal(await page.locator("#automations .automation").count(), 0);
    assert.equal(await page.locator("#automations .automation-editor").count(), 0);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// The runtime's judgement of a draft the person has changed since is of an older draft: it
// arrives while the next change waits to be judged, and neither shows its issue nor ends the
// busy state, which lasts until the judgement of the latest draft is shown.
test("a judgement overtaken by a later change shows nothing and the editor stays busy until the latest draft is judged", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const editor = await newEditor(page);
    await page.keyboard.type("M");
    await noIssue(editor);
    // The name taken away (one key, one judgement): its judgement (the name is missing) is held.
    automations.holdValidations = true;
    await page.keyboard.press("Backspace");
    await until(() => automations.heldValidations.length === 1);
    // The name typed again; its judgement is asked after a short delay, and the older one is
    // answered meanwhile.
    await page.keyboard.type("M");
    automations.releaseValidation();
    await until(() => automations.heldValidations.length === 1);
    assert.equal(await editor.getAttribute("aria-busy"), "true");
    assert.equal(await editor.locator(".editor-issue:not([hidden])").count(), 0);
    automations.holdValidations = false;
    automations.releaseValidation();
    await noIssue(editor);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("an issue of a step goes beside that step's field, and moving a step points its step bindings at the step now before it", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const editor = await newEditor(page);
    await editor.locator(".editor-name").fill("Order");
    await press(editor.locator(".editor-add-step.add-result"));
    await editor.locator('[data-key="step:result-1:gets"]').selectOption("text");
    await editor.locator('[data-key="step:result-1:literal"]').fill("x");
    await press(editor.locator(".editor-add-step.add-approval"));
    await editor.locator('[data-key="step:approval-1:question"]').fill("Go?");
    await press(editor.locator(".editor-add-step.add-approval"));
    await editor.locator('[data-key="step:approval-2:question"]').fill("Sure?");
    await noIssue(editor);

    // Up moves the first approval first: it reads nothing now, and the second approval reads
    // the step now before it. At the top, its Up button is off and Down takes the focus.
    await press(editor.locator('[data-key="step:approval-1:up"]'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), "step:approval-1:down");
    assert.deepEqual(await editor.locator(".editor-step").evaluateAll((els) => els.map((e) => e.dataset.step)), ["approval-1", "result-1", "approval-2"]);
    assert.equal(await editor.locator('[data-key="step:approval-1:gets"]').inputValue(), "none");
    await noIssue(editor);

    // Two steps with one name: the issue stands beside the second step's name.
    await editor.locator('[data-key="step:result-1:name"]').fill("Approval");
    await issueIs(editor, "step:result-1:name", "step identifiers and names must be bounded and unique");
    assert.deepEqual(await editor.locator("[aria-invalid]").evaluateAll((els) => els.map((e) => e.dataset.key)), ["step:result-1:name"]);
    await editor.locator('[data-key="step:result-1:name"]').fill("Result");

    // A bad permission goes beside its action, its name marked.
    await press(editor.locator(".editor-add-action"));
    await issueIs(editor, "action:0", "action limits must be explicit, positive and bounded");
    assert.deepEqual(await editor.locator("[aria-invalid]").evaluateAll((els) => els.map((e) => e.dataset.key)), ["action:0:name"]);
    await page.keyboard.type("notes.write");
    await noIssue(editor);
    await press(editor.locator(".editor-save"));
    await page.locator("#automations .automation-detail").waitFor();
    const [saved] = resourceCalls(server, "automation_save");
    assert.deepEqual(saved.draft.steps.map((s) => [s.id, s.action.inputs]), [
      ["approval-1", []],
      ["result-1", [{ kind: "literal", text: "x" }]],
      ["approval-2", [{ kind: "step", step: "result-1", port: "text" }]],
    ]);
    assert.deepEqual(saved.draft.authority.actions, [{ action: "notes.write", inputs: {}, unattended: false, per_run: 5, quota: { count: 20, window_ms: 3600000 } }]);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("an allowed action's arguments are bounded from its schema or named by hand, a fixed value that is not JSON is shown beside it and blocks the save, and the draft writes the bounds in byte order", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const editor = await newEditor(page);
    await page.keyboard.type("Bounds");
    await press(editor.locator(".editor-add-input"));
    await page.keyboard.type("topic");
    await press(editor.locator(".editor-add-step.add-result"));
    await editor.locator('[data-key="step:result-1:gets"]').selectOption("text");
    await editor.locator('[data-key="step:result-1:literal"]').fill("x");
    await press(editor.locator(".editor-add-action"));
    await page.keyboard.type("files.read");

    // The schema's arguments are listed, none allowed until chosen.
    const args = editor.locator('.editor-args[data-args="0"]');
    await args.locator('.editor-arg[data-arg="sheet"]').waitFor();
    assert.deepEqual(await args.locator(".editor-arg").evaluateAll((els) => els.map((e) => e.dataset.arg)), ["path", "sheet"]);
    assert.equal(await editor.locator('[data-key="action:0:known:path:allows"]').inputValue(), "none");
    assert.deepEqual(await editor.locator('[data-key="action:0:known:path:allows"] option').evaluateAll((els) => els.map((e) => e.textContent)), ["Not allowed", "Any value", "A fixed value", "Input “topic”", "A folder of the workspace"]);

    // A fixed value is JSON: bare text is shown beside the argument and nothing is saved.
    await editor.locator('[data-key="action:0:known:path:allows"]').selectOption("literal");
    await editor.locator('[data-key="action:0:known:path:value"]').fill("notes.md");
    await issueIs(editor, "action:0:arg:0", 'A fixed value is JSON: "notes.md" with its quotes, 3, true or null.');
    assert.deepEqual(await editor.locator("[aria-invalid]").evaluateAll((els) => els.map((e) => e.dataset.key)), ["action:0:known:path:allows"]);
    await press(editor.locator(".editor-save"));
    await editor.locator(".editor-said", { hasText: "An argument of an allowed action needs mending first." }).waitFor();
    assert.equal(resourceCalls(server, "automation_save").length, 0);
    await editor.locator('[data-key="action:0:known:path:value"]').fill('"notes.md"');
    await editor.locator('[data-key="action:0:known:sheet:allows"]').selectOption("input:topic");
    // The runtime's issue of a bound naming an input no longer declared stands beside its action.
    await editor.locator('[data-key="input:0:name"]').fill("subject");
    await issueIs(editor, "action:0", "an authority binding names an unknown input");
    await editor.locator('[data-key="input:0:name"]').fill("topic");
    await noIssue(editor);

    // Arguments named by hand, from the keyboard: a blank name is an issue; "Zeta" sorts first.
    await press(args.locator(".editor-add-arg"));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), "action:0:arg:2:name");
    await issueIs(editor, "action:0:arg:2", "An argument needs a name.");
    await page.keyboard.type("Zeta");
    await editor.locator('[data-key="action:0:arg:2:allows"]').selectOption("workspace_path");
    await editor.locator('[data-key="action:0:arg:2:value"]').fill("notes");
    await press(args.locator(".editor-add-arg"));
    await page.keyboard.type("Zeta");
    await issueIs(editor, "action:0:arg:3", "Another argument is named Zeta.");
    await press(editor.locator('[data-key="action:0:arg:3:remove"]'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), "action:0:arg:add");
    await noIssue(editor);
    for (const theme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      const path = join(artifacts, `automation-editor-bounds-${theme}.png`);
      await editor.locator('[data-section="Permissions"]').screenshot({ path });
      assert.ok(existsSync(path));
    }

    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();
    const [saved] = resourceCalls(server, "automation_save");
    const inputs = saved.draft.authority.actions[0].inputs;
    assert.deepEqual(Object.keys(inputs), ["Zeta", "path", "sheet"]);
    assert.deepEqual(inputs, { Zeta: { kind: "workspace_path", prefix: "notes" }, path: { kind: "literal", value: "notes.md" }, sheet: { kind: "input", name: "topic" } });

    // The next version's editor reads the bounds back.
    await press(detail.locator(".automation-edit"));
    const again = page.locator("#automations .automation-editor");
    await again.locator('[data-key="action:0:known:sheet:allows"]').waitFor();
    assert.equal(await again.locator('[data-key="action:0:known:path:value"]').inputValue(), '"notes.md"');
    assert.equal(await again.locator('[data-key="action:0:known:sheet:allows"]').inputValue(), "input:topic");
    assert.equal(await again.locator('[data-key="action:0:arg:0:name"]').inputValue(), "Zeta");
    assert.equal(await again.locator('[data-key="action:0:arg:0:value"]').inputValue(), "notes");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a run that failed shows its error where the run is shown: its view, its step and its row in the history", { skip: !usesFake }, async () => {
  const server = await startServer();
  const REFUSED = "this execution's call limit was reached";
  const made = server.host.automations.add({ name: "Poster", steps: [{ id: "post", name: "Post", kind: "fail", error: REFUSED }] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openList(page);
    await press(page.locator(`#automations .automation[data-automation="${made.definition.id}"] .automation-open`));
    await press(page.locator("#automations .automation-run-now"));
    const view = page.locator("#automations .automation-run-view.phase-failed");
    await view.waitFor();
    assert.equal(await view.locator(".run-error").innerText(), REFUSED);
    assert.equal(await view.locator('.run-step[data-step="post"] .run-step-error').innerText(), REFUSED);
    await press(view.locator(".automations-back"));
    const row = page.locator("#automations .automation-run");
    await row.waitFor();
    assert.equal(await row.locator(".automation-run-text").innerText(), REFUSED);
    assert.equal(await row.locator(".automation-run-phase").innerText(), "Failed");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Waits until `ready()` holds (the fake's calls are seen from node, not the page).
async function until(ready) {
  for (let i = 0; i < 500 && !ready(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(ready());
}

test("steps move on the canvas from the keyboard, saved against the layout version read, and a canvas moved elsewhere is read again", { skip: !usesFake }, async () => {
  const server = await startServer();
  const automations = server.host.automations;
  const made = automations.add({
    name: "Canvas",
    steps: [
      { id: "draft", name: "Draft", kind: "result", text: "x" },
      { id: "review", name: "Review", kind: "approval", title: "Go?" },
    ],
  });
  const id = made.definition.id;
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openList(page);
    await press(page.locator(`#automations .automation[data-automation="${id}"] .automation-open`));
    const canvas = page.locator("#automations .automation-canvas");
    const box = canvas.locator('.canvas-step[data-step="draft"]');
    await box.focus();
    for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "Shift+ArrowDown"]) await page.keyboard.press(key);
    const layouts = () => resourceCalls(server, "automation_layout");
    await until(() => layouts().length === 1);
    // Never laid out: the steps stand in a column, and the first save expects version 0.
    assert.deepEqual(layouts()[0], { automation: id, expected: 0, layout: { version: 0, positions: { draft: { x: 42, y: 62 }, review: { x: 12, y: 60 } } } });
    await page.locator('#automations .automation-canvas[data-version="1"]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), "canvas:draft");
    assert.deepEqual([await box.getAttribute("data-x"), await box.getAttribute("data-y")], ["42", "62"]);

    // Another window moved the steps: this move is refused, the refusal shown, the canvas read again.
    automations.layouts.set(id, { version: 5, positions: { draft: { x: 100, y: 100 } } });
    await page.keyboard.press("ArrowLeft");
    await page.locator("#automations .canvas-said", { hasText: "the canvas changed; reload before moving its steps" }).waitFor();
    await page.locator('#automations .automation-canvas[data-version="5"]').waitFor();
    assert.equal(await box.getAttribute("data-x"), "100");
    await box.focus();
    await page.keyboard.press("ArrowLeft");
    await until(() => layouts().length === 3);
    assert.equal(layouts()[2].expected, 5);
    assert.deepEqual(layouts()[2].layout.positions.draft, { x: 90, y: 100 });
    await page.locator('#automations .automation-canvas[data-version="6"]').waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// Against the program: the same automation built in the editor, judged, previewed, saved,
// granted and run by hand by the orchestrator (its agent step answered by the scripted model).
const DIGEST = "Three crates were released this week.";

test("against the program, Morning digest is built, judged, previewed, saved as version 1, granted, run on a topic, paused and revoked", { skip: usesFake && "the automations are the program's" }, async () => {
  const server = await startServer({ script: [{ content: DIGEST }], textDelay: 5 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting, .turn").first().waitFor();
    const editor = await newEditor(page);

    // The runtime's first issue, beside its section, as the draft grows.
    await buildMorningDigest(page, editor);

    // Every weekday at 09:00: its next three starts, in time order.
    await editor.locator('[data-key="start"]').selectOption("schedule");
    await editor.locator('[data-key="repeat"]').selectOption("weekdays");
    await previewWeekdays(editor);
    await noIssue(editor);

    // Saved as version 1 of a new automation.
    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.locator(".automation-said", { hasText: "Saved as version 1." }).waitFor();
    assert.deepEqual(await detail.locator(".automation-step").allInnerTexts(), ["Gather", "Review", "Result"]);
    assert.match(await detail.locator(".automation-meta").innerText(), /Version 1/);

    // The frozen grant: the chat agent, the model of the agent step, no tool actions.
    await press(detail.locator(".grant-prepare"));
    const grant = detail.locator(".grant-list");
    await grant.waitFor();
    assert.equal(await grant.locator(".grant-agents dd").innerText(), "The chat agent only");
    const models = await grant.locator(".grant-models li").allInnerTexts();
    assert.equal(models.length, 1);
    assert.match(models[0], /^Gather: \S/);
    assert.equal(await grant.locator(".grant-actions dd").innerText(), "No tool actions");
    await press(detail.locator(".grant-activate"));
    await detail.locator(".grant-state", { hasText: "On, under the grant of version 1" }).waitFor();
    assert.match(await detail.locator(".automation-meta").innerText(), /On/);

    // By hand on a topic: the agent step answers, the approval shows its answer, Allow ends it.
    await detail.locator('.automation-input[name="topic"]').fill("rust");
    await press(detail.locator(".automation-run-now"));
    const view = page.locator("#automations .automation-run-view");
    const card = view.locator(".run-questions .approval");
    await card.waitFor();
    assert.equal(await card.locator(".approval-title").innerText(), "Post the digest?");
    assert.equal(await card.locator(".approval-line").innerText(), DIGEST);
    await card.locator('button[data-decision="allow_once"]').click();
    await page.locator("#automations .automation-run-view.phase-completed").waitFor();
    assert.equal(await view.locator('.run-step[data-step="agent-1"] .run-step-phase').innerText(), "Done");
    await press(view.locator(".automations-back"));

    await pauseAndRevoke(detail);

    // Its canvas: a step moved from the keyboard stays where it was put after a reload.
    const box = detail.locator('.canvas-step[data-step="approval-1"]');
    await box.focus();
    await page.keyboard.press("Shift+ArrowRight");
    await detail.locator('.automation-canvas[data-version="1"]').waitFor();
    await page.reload();
    await page.locator(".greeting, .turn").first().waitFor();
    if (!(await page.locator("#automations").isVisible())) await openView(page, "automations", { keyboard: true });
    await press(page.locator("#automations .automation-open").first());
    await detail.locator('.automation-canvas[data-version="1"]').waitFor();
    assert.deepEqual([await box.getAttribute("data-x"), await box.getAttribute("data-y")], ["62", "60"]);

    // Edited, it is saved as version 2 of the same automation.
    await press(detail.locator(".automation-edit"));
    const again = page.locator("#automations .automation-editor");
    assert.equal(await again.locator(".editor-name").inputValue(), "Morning digest");
    assert.equal(await again.locator(".editor-start-words").innerText(), "Start: every weekday at 09:00");
    await again.locator(".editor-name").fill("Morning digest, weekdays");
    await noIssue(again);
    await press(again.locator(".editor-save"));
    await detail.locator(".automation-said", { hasText: "Saved as version 2." }).waitFor();
    assert.equal(await detail.locator(".automation-title").innerText(), "Morning digest, weekdays");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
