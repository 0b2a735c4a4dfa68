// The schedules view in Chromium at 400 px, in the page's own time zone (Oslo) on a fixed
// Wednesday: a weekday schedule is listed with its next run, the week's calendar shows its
// past runs by their outcome and its planned ones, the week moves with the keys, and each
// control sends its typed command: pause takes the planned runs off the calendar and resume
// puts them back, run now adds a run to its list and to today, and stop (confirmed by a
// second press, from the keyboard) removes it. Screenshots in both themes go under the build
// folder (VOK_PAGE_ARTIFACTS). The schedules are the fake runtime's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
// Wednesday 4 March 2026, 10:30 in Oslo (CET, UTC+1).
const NOW = Date.UTC(2026, 2, 4, 9, 30);
const MONDAY = Date.UTC(2026, 2, 2, 8, 0); // 09:00 in Oslo
const OBJECTIVE = "Summarise what changed in notes/";

let browser;

before(async () => {
  browser = await launch({ timezoneId: "Europe/Oslo", viewport: { width: 400, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

// The calendar as a person reads it: each day's title and its events' time, title and state.
async function calendarDays(page) {
  return page.locator("#calendar .calendar-day").evaluateAll((days) =>
    days.map((d) => ({
      day: d.querySelector(".calendar-day-title").textContent,
      events: [...d.querySelectorAll(".calendar-event")].map((e) => `${e.querySelector(".calendar-time").textContent} ${e.querySelector(".calendar-title").textContent} ${e.querySelector(".calendar-state").textContent}`),
    }))
  );
}

function commandsSent(server) {
  return server.host.calls.filter((c) => c.method === "command").map((c) => c.params.line);
}

function calendarCalls(server) {
  return server.host.calls
    .filter((c) => c.method === "resource" && c.params.operation?.kind === "schedules" && c.params.operation.input?.calendar)
    .map((c) => c.params.operation.input.calendar);
}

for (const theme of ["light", "dark"]) {
  test(`the schedules view lists, draws the week's runs and controls a schedule (${theme})`, { skip: !usesFake }, async () => {
    const server = await startServer();
    const schedules = server.host.schedules;
    schedules.now = () => NOW;
    const s = schedules.add({
      objective: OBJECTIVE,
      says: "every weekday at 09:00",
      zone: "Europe/Oslo",
      tasks: [
        { state: "done", at_ms: MONDAY, result: "Two notes changed." },
        { state: "failed", at_ms: MONDAY + DAY, error: "The model service refused the key." },
        { state: "done", at_ms: MONDAY + 2 * DAY, result: "Nothing changed." },
      ],
    });
    const page = await browser.newPage();
    const shot = async (name) => {
      const path = join(artifacts, `${name}-${theme}.png`);
      await page.screenshot({ path, fullPage: true });
      assert.ok(existsSync(path));
    };
    try {
      await page.clock.setFixedTime(NOW);
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();

      await openView(page, "schedules");
      const card = page.locator(`#schedules .schedule[data-schedule="${s.id}"]`);
      await card.waitFor();
      assert.equal(await card.locator(".schedule-says").innerText(), "every weekday at 09:00");
      assert.equal(await card.locator(".schedule-objective").innerText(), OBJECTIVE);
      assert.equal(await card.locator(".schedule-status").innerText(), "next Thu 09:00");
      await page.locator("#calendar .calendar-event").first().waitFor();

      // The page asked for its own week in its own zone: Monday to Monday, Oslo's midnights.
      const asked = calendarCalls(server).at(-1);
      assert.deepEqual(
        { from: asked.from_ms, to: asked.to_ms, zone: asked.timezone },
        { from: Date.UTC(2026, 2, 1, 23), to: Date.UTC(2026, 2, 8, 23), zone: "Europe/Oslo" }
      );
      assert.equal(await page.locator("#calendar .calendar-week").innerText(), "Mon 2 Mar – Sun 8 Mar");
      const planned = (day) => `${day} ${OBJECTIVE} Planned`;
      assert.deepEqual(await calendarDays(page), [
        { day: "Mon 2 Mar", events: [`09:00 ${OBJECTIVE} Done`] },
        { day: "Tue 3 Mar", events: [`09:00 ${OBJECTIVE} Failed`] },
        { day: "Wed 4 Mar", events: [`09:00 ${OBJECTIVE} Done`] },
        { day: "Thu 5 Mar", events: [planned("09:00")] },
        { day: "Fri 6 Mar", events: [planned("09:00")] },
        { day: "Sat 7 Mar", events: [] },
        { day: "Sun 8 Mar", events: [] },
      ]);
      assert.equal(await page.locator("#calendar .calendar-day.today .calendar-day-title").innerText(), "Wed 4 Mar");
      await shot("schedules-week");

      // The keys move the week: Right to the next, Home back to this one.
      await page.locator("#calendar .calendar-next").focus();
      await page.keyboard.press("ArrowRight");
      await page.locator("#calendar .calendar-week", { hasText: "Mon 9 Mar" }).waitFor();
      assert.equal(calendarCalls(server).at(-1).from_ms, Date.UTC(2026, 2, 8, 23));
      const next = await calendarDays(page);
      assert.deepEqual(next.map((d) => d.events.length), [1, 1, 1, 1, 1, 0, 0]);
      assert.ok(next.slice(0, 5).every((d) => d.events[0] === planned("09:00")));
      await page.keyboard.press("Home");
      await page.locator("#calendar .calendar-week", { hasText: "Mon 2 Mar" }).waitFor();

      // Pause: the typed command's line; no planned run is left, the past ones stay.
      await card.locator(".schedule-pause").click();
      await card.locator(".schedule-resume").waitFor();
      assert.equal(commandsSent(server).at(-1), `/schedules pause ${s.id}`);
      assert.equal(await card.locator(".schedule-status").innerText(), "paused");
      assert.equal(await card.locator(".schedule-said").innerText(), `paused ${s.id}`);
      await page.locator("#calendar .calendar-event.state-planned").first().waitFor({ state: "detached" });
      assert.equal(await page.locator("#calendar .calendar-event").count(), 3);
      await card.locator(".schedule-resume").click();
      await card.locator(".schedule-pause").waitFor();
      assert.equal(commandsSent(server).at(-1), `/schedules resume ${s.id}`);
      await page.locator("#calendar .calendar-event.state-planned").nth(1).waitFor();

      // Run now: its run is listed under it and drawn today.
      await card.locator(".schedule-run").click();
      await card.locator(".schedule-run-row").nth(3).waitFor();
      assert.equal(await card.locator(".schedule-runs-toggle").getAttribute("aria-expanded"), "true");
      assert.equal(commandsSent(server).at(-1), `/schedules run ${s.id}`);
      const newest = card.locator(".schedule-run-row").first();
      assert.equal(await newest.locator(".schedule-run-at").innerText(), "Wed 10:30");
      assert.equal(await newest.locator(".schedule-run-text").innerText(), "Three notes changed.");
      const today = await page.locator("#calendar .calendar-day.today .calendar-time").allInnerTexts();
      assert.deepEqual(today, ["09:00", "10:30"]);
      await shot("schedules-runs");

      // Stop asks first; the second press, from the keyboard, stops it.
      await card.locator(".schedule-stop").click();
      const confirm = card.locator(".schedule-stop.confirm");
      await confirm.waitFor();
      assert.equal(await confirm.innerText(), "Stop this schedule?");
      // Read in one step: a reading of the list drawn meanwhile (the run's events) replaces the
      // button, and the new one takes the focus, so the element found first may be gone.
      const focused = await page.evaluate((id) => document.activeElement?.matches(`#schedules .schedule[data-schedule="${id}"] .schedule-stop.confirm`) ?? false, s.id);
      assert.ok(focused, "the confirmation has the focus");
      assert.notEqual(commandsSent(server).at(-1), `/schedules stop ${s.id}`);
      await page.keyboard.press("Enter");
      await card.waitFor({ state: "detached" });
      assert.equal(commandsSent(server).at(-1), `/schedules stop ${s.id}`);
      assert.match(await page.locator(".schedules-note").innerText(), /^Nothing is scheduled\./);
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a project without schedules says so and draws an empty week in its zone", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "schedules");
    await page.locator(".schedules-note", { hasText: "Nothing is scheduled." }).waitFor();
    await page.locator("#calendar .calendar-day").nth(6).waitFor();
    assert.equal(await page.locator("#calendar .calendar-event").count(), 0);
    assert.equal(await page.locator("#calendar .calendar-empty").count(), 7);
    assert.equal(await page.locator("#calendar .calendar-error").count(), 0, "the calendar was read");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the page tells the runtime its own time zone when it says hello", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const zones = server.host.calls.filter((c) => c.method === "hello").map((c) => c.params.tz);
    assert.deepEqual([...new Set(zones)], ["Europe/Oslo"]);
  } finally {
    await page.close();
    await server.close();
  }
});
