// The schedules view's week: Monday to Monday at local midnight, counted in calendar days so
// a week with a clock change is an hour short or long, and each event on the local day it
// starts on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

process.env.TZ = "Europe/Oslo";
const { weekOf, eventsByDay } = await load("js/calendar.js");

const event = (id, start) => ({ id, title: id, start, end: start, all_day: false, end_known: false, state: "planned", delivery: "agent_run", source_record: null, source_revision: "", next_action: "" });

test("a week runs from Monday to Monday in local days, across the spring clock change", () => {
  // Wednesday 25 March 2026; the clocks go forward on Sunday the 29th.
  const { from, to } = weekOf(new Date(2026, 2, 25, 12), 0);
  assert.equal(from.toISOString(), "2026-03-22T23:00:00.000Z");
  assert.equal(to.toISOString(), "2026-03-29T22:00:00.000Z");
  // From a Monday itself, and a week back or on.
  assert.equal(weekOf(new Date(2026, 2, 23, 0, 0), 0).from.toISOString(), "2026-03-22T23:00:00.000Z");
  assert.equal(weekOf(new Date(2026, 2, 29, 23, 59), -1).from.toISOString(), "2026-03-15T23:00:00.000Z");
  assert.equal(weekOf(new Date(2026, 2, 25), 1).to.toISOString(), "2026-04-05T22:00:00.000Z");

  const days = eventsByDay(
    {
      type: "vok.calendar",
      version: 1,
      title: "Scheduled work",
      timezone: "Europe/Oslo",
      generated_at: "2026-03-25T11:00:00Z",
      events: [
        event("sunday-late", "2026-03-29T21:30:00Z"), // 23:30 on Sunday (summer time)
        event("next-monday", "2026-03-29T22:30:00Z"), // 00:30 on the next Monday
        event("monday", "2026-03-22T23:00:00Z"), // 00:00 on Monday
      ],
    },
    from
  );
  assert.equal(days.length, 7);
  assert.deepEqual(days.map((d) => d.events.map((e) => e.id)), [["monday"], [], [], [], [], [], ["sunday-late"]]);
});
