// An older task schedule made into an automation from the schedules view, in Chromium at
// 400 px, from the keyboard: Make an automation reads the automation proposed for it and opens
// the editor on that draft; Save sends the schedule and the version the proposal was read
// from, and the new automation opens. A schedule that changed since the proposal was read is
// refused and no automation is made; a proposal refused is said under its schedule.
// The schedules and automations are the fake runtime's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView, chooseMode } from "./browser.mjs";

// Against the program: a task schedule asked for in the chat (the model calls
// agents.schedule), allowed, then made into an automation from the schedules view.
const MESSAGE = "every weekday at 09:00 summarise what changed in notes/";
const steps = [
  {
    when: { words: ["every weekday at 09:00"] },
    content: "I will schedule it.",
    tool_calls: [{ name: "agents.schedule", arguments: { objective: "Summarise what changed in notes/", at: "09:00", days: ["weekdays"] } }],
  },
  { when: { after_tool: true }, content: "It is scheduled for every weekday at 09:00." },
  { content: "Two notes changed." },
];

const OBJECTIVE = "Summarise what changed in notes/";

let browser;

before(async () => {
  browser = await launch({ viewport: { width: 400, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

async function press(locator) {
  await locator.focus();
  await locator.page().keyboard.press("Enter");
}

// The resource operations the page sent of `kind`, by their input.
function sent(server, kind) {
  return server.host.calls.filter((c) => c.method === "resource" && c.params.operation?.kind === kind).map((c) => c.params.operation.input);
}

async function openSchedules(page) {
  await openView(page, "schedules", { keyboard: true });
  await page.locator("#schedules .schedule").first().waitFor();
}

// The editor opened on a schedule's proposal, once its draft was judged.
async function adopt(page, id) {
  await press(page.locator(`#schedules .schedule[data-schedule="${id}"] .schedule-adopt`));
  const editor = page.locator("#automations .automation-editor");
  await editor.waitFor();
  await page.locator("#automations .automation-editor:not([aria-busy])").waitFor();
  return editor;
}

for (const theme of ["light", "dark"]) {
  test(`an older task schedule is made into an automation from the schedules view (${theme})`, { skip: !usesFake }, async () => {
    const server = await startServer();
    const { schedules, automations } = server.host;
    const s = schedules.add({ agent: "writer", objective: OBJECTIVE, says: "every weekday at 09:00" });
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `schedule-adopt-${name}-${theme}.png`);
      await page.screenshot({ path, fullPage: true });
      assert.ok(existsSync(path));
    };
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openSchedules(page);
      const card = page.locator(`#schedules .schedule[data-schedule="${s.id}"]`);
      assert.equal(await card.locator(".schedule-adopt").innerText(), "Make an automation");
      await shot("offered");

      const editor = await adopt(page, s.id);
      assert.deepEqual(sent(server, "automation_get").at(-1), { legacy_schedule: s.id });
      assert.equal(await editor.getAttribute("aria-label"), "Automation from a schedule");
      assert.equal(await editor.locator(".automation-title").innerText(), "Automation from a schedule");
      assert.ok(await editor.locator(".editor-name").evaluate((el) => el === document.activeElement), "the name has the focus");
      // The proposal's draft is the form: its name, its rule and its two steps.
      assert.equal(await editor.locator(".editor-name").inputValue(), OBJECTIVE);
      assert.equal(await editor.locator('[data-key="start"]').inputValue(), "schedule");
      assert.equal(await editor.locator('[data-key="repeat"]').inputValue(), "weekdays");
      assert.equal(await editor.locator('[data-key="at"]').inputValue(), "09:00");
      assert.deepEqual(await editor.locator(".editor-step-name").evaluateAll((els) => els.map((e) => e.value)), ["Work", "Result"]);
      await shot("editor");

      await press(editor.locator(".editor-save"));
      const detail = page.locator("#automations .automation-detail");
      await detail.waitFor();
      const save = sent(server, "automation_save").at(-1);
      assert.deepEqual(save.legacy, { schedule: s.id, expected: 1 });
      assert.equal(save.automation, undefined, "a new automation");
      assert.equal(save.draft.name, OBJECTIVE);
      assert.equal(automations.list.length, 1);
      const made = automations.list[0];
      assert.equal(made.definition.schedule, s.id);
      assert.equal(await detail.locator(".automation-title").innerText(), OBJECTIVE);
      assert.equal(await detail.locator(".automation-said").innerText(), `Made from the schedule ${s.id} as version 1.`);
      await shot("made");
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a schedule changed after its proposal was read is not adopted, and the editor says why", { skip: !usesFake }, async () => {
  const server = await startServer();
  const { schedules, automations } = server.host;
  const s = schedules.add({ objective: OBJECTIVE, says: "every weekday at 09:00" });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openSchedules(page);
    const editor = await adopt(page, s.id);
    s.version += 1; // changed elsewhere while the person reviews the proposal
    await press(editor.locator(".editor-save"));
    await editor.locator(".editor-said.tone-error").waitFor();
    assert.equal(await editor.locator(".editor-said").innerText(), "the schedule changed or already has an automation; reload before saving");
    assert.deepEqual(sent(server, "automation_save").at(-1).legacy, { schedule: s.id, expected: 1 });
    assert.equal(automations.list.length, 0);
    assert.equal(s.target, null);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a proposal that cannot be read is said under its schedule, which stays shown", { skip: !usesFake }, async () => {
  const server = await startServer();
  const { schedules } = server.host;
  const s = schedules.add({ objective: OBJECTIVE, says: "every weekday at 09:00" });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openSchedules(page);
    const card = page.locator(`#schedules .schedule[data-schedule="${s.id}"]`);
    // Taken over elsewhere after the list was read: the runtime refuses the proposal.
    s.target = "a-elsewhere";
    await press(card.locator(".schedule-adopt"));
    await card.locator(".schedule-said.tone-error").waitFor();
    assert.equal(await card.locator(".schedule-said").innerText(), "the schedule is unavailable");
    assert.equal(await page.locator("#automations .automation-editor").count(), 0);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a task schedule made in the chat is made into an automation of the program", { skip: usesFake && "the schedules are the program's" }, async () => {
  const server = await startServer({ script: steps, textDelay: 5 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting, .turn").first().waitFor();
    // The person chooses to be asked first.
    await chooseMode(page, "manual");
    await page.locator("#message").fill(MESSAGE);
    await page.keyboard.press("Enter");
    const approval = page.locator(".chat-tail .approval");
    await approval.waitFor();
    await approval.locator('button[data-decision="allow_once"]').click();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();

    await openSchedules(page);
    const card = page.locator("#schedules .schedule").first();
    const id = await card.getAttribute("data-schedule");
    const editor = await adopt(page, id);
    assert.equal(await editor.locator(".editor-name").inputValue(), OBJECTIVE);
    assert.equal(await editor.locator('[data-key="at"]').inputValue(), "09:00");
    assert.equal(await editor.locator('[data-key="repeat"]').inputValue(), "weekdays");
    assert.deepEqual(await editor.locator(".editor-step-name").evaluateAll((els) => els.map((e) => e.value)), ["Work", "Result"]);

    await press(editor.locator(".editor-save"));
    const detail = page.locator("#automations .automation-detail");
    await detail.waitFor();
    assert.equal(await detail.locator(".automation-title").innerText(), OBJECTIVE);
    assert.equal(await detail.locator(".automation-said").innerText(), `Made from the schedule ${id} as version 1.`);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
