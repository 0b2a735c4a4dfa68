// A schedule asked for in words, from the chat to the calendar, against the program: the
// person asks for "every weekday at 09:00 summarise what changed in notes/", the model calls
// agents.schedule, the approval card says when it runs, the person allows it, /schedules lists
// it with its next run, Run now posts its result into the chat, a paused schedule stays paused
// after the program starts again on the same store, and once resumed the week's calendar shows
// its past run and its planned ones. The program runs on the real clock, so every assertion
// holds on any day: the next run is a weekday at 09:00, whatever today is.
//
// Against the program only: the schedule, its tick and its run are the orchestrator's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, shownText, openView, chooseMode } from "./browser.mjs";

const MESSAGE = "every weekday at 09:00 summarise what changed in notes/";
const OBJECTIVE = "Summarise what changed in notes/";
const RESULT = "Two notes changed: plans.md and todo.md.";
const ANSWER = "It is scheduled for every weekday at 09:00.";
const NEXT = /^next (Mon|Tue|Wed|Thu|Fri) 09:00$/;

// The chat's message is answered by its words and the chat's reply after the tool by rule;
// a run of the schedule (a task of its own, which sees neither) takes the plain step.
const steps = [
  {
    when: { words: ["every weekday at 09:00"] },
    content: "I will schedule it.",
    tool_calls: [{ name: "agents.schedule", arguments: { objective: OBJECTIVE, at: "09:00", days: ["weekdays"] } }],
  },
  { when: { after_tool: true }, content: ANSWER },
  { content: RESULT },
];

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

async function open(page, server) {
  await page.goto(server.url);
  await page.locator(".greeting, .turn").first().waitFor();
}

test("a schedule asked for in the chat is allowed, run now, paused across a restart and resumed", { skip: usesFake && "the schedules are the program's" }, async () => {
  const server = await startServer({ script: steps, textDelay: 5 });
  const page = await browser.newPage();
  try {
    await open(page, server);
    // The person chooses to be asked first.
    await chooseMode(page, "manual");
    await send(page, MESSAGE);

    // The card says when it runs; allowed, the chat's answer follows.
    const card = page.locator(".chat-tail .approval");
    await card.waitFor();
    assert.match(await card.locator(".approval-line").innerText(), /every weekday at 09:00/);
    await card.locator('button[data-decision="allow_once"]').click();
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    // The answer is drawn into the last turn as its text arrives, after its footer may show.
    await page.waitForFunction((answer) => [...document.querySelectorAll(".turn")].at(-1)?.innerText.includes(answer), ANSWER);

    // /schedules lists it with its next run.
    await send(page, "/schedules");
    const note = page.locator(".note", { hasText: "every weekday at 09:00" });
    await note.waitFor();
    const row = note.locator("tr", { hasText: "every weekday at 09:00" });
    const cells = await row.locator("td").allInnerTexts();
    // The schedule's id is its short label there, copied whole.
    const id = await row.locator("td").first().locator(".copy-id").getAttribute("data-copy");
    assert.match(id, /^s-[0-9a-f]{8}$/);
    assert.equal(cells[0], id.slice(2, 8));
    assert.equal(cells[1], "every weekday at 09:00");
    assert.match(cells[2], NEXT);
    assert.deepEqual(cells.slice(3), ["0", OBJECTIVE]);

    // The Schedules view: Run now, and the run's result is posted into the chat.
    await openView(page, "schedules");
    const schedule = page.locator(`#schedules .schedule[data-schedule="${id}"]`);
    await schedule.waitFor();
    assert.equal(await schedule.locator(".schedule-says").innerText(), "every weekday at 09:00");
    assert.match(await schedule.locator(".schedule-status").innerText(), NEXT);
    await schedule.locator(".schedule-run").click();
    const post = page.locator(".turn .post");
    await post.waitFor();
    assert.equal(await shownText(post.locator(".post-text")), RESULT);
    await schedule.locator(".schedule-run-row.task-done").waitFor();

    // Paused, it stays paused when the program starts again on the same store.
    await schedule.locator(".schedule-pause").click();
    await schedule.locator(".schedule-status", { hasText: "paused" }).waitFor();
    // The page leaves first: the stopped program refuses its event stream until it is back.
    await page.goto("about:blank");
    await server.restart();
    await open(page, server);
    await openView(page, "schedules");
    const again = page.locator(`#schedules .schedule[data-schedule="${id}"]`);
    await again.locator(".schedule-resume").waitFor();
    assert.equal(await again.locator(".schedule-status").innerText(), "paused");
    assert.equal(await page.locator("#calendar .calendar-event.state-planned").count(), 0);

    // Resumed: the week shows the run that was made today and the runs planned. After the
    // week's last weekday morning the planned ones are in the next week.
    await again.locator(".schedule-resume").click();
    await again.locator(".schedule-pause").waitFor();
    await again.locator(".schedule-status", { hasText: NEXT }).waitFor();
    const today = page.locator("#calendar .calendar-day.today");
    const ran = today.locator(".calendar-event.state-completed");
    await ran.waitFor();
    assert.equal(await ran.locator(".calendar-title").innerText(), OBJECTIVE);
    assert.equal(await ran.locator(".calendar-state").innerText(), "Done");
    const left = await page.evaluate(() => {
      const now = new Date();
      let count = 0;
      for (let d = new Date(now); d.getDay() !== 1 || d.getDate() === now.getDate(); d.setDate(d.getDate() + 1)) {
        const run = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9, 0);
        if (run.getDay() >= 1 && run.getDay() <= 5 && run > now) count += 1;
      }
      return count;
    });
    if (left === 0) await page.locator("#calendar .calendar-next").click();
    const planned = page.locator("#calendar .calendar-event.state-planned");
    await planned.nth((left || 5) - 1).waitFor();
    const times = await planned.locator(".calendar-time").allInnerTexts();
    assert.equal(times.length, left || 5, `weekday runs: ${times}`);
    assert.ok(times.every((t) => t === "09:00"), `planned at 09:00: ${times}`);
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
