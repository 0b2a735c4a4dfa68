import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { presentedDesign } = await load("js/design-jobs.js");

test("a turn's presentation names a design only as the view design at a design: locator or a bare identity", () => {
  const turn = (event) => ({ kind: "event", session: "s", event, activity: null });
  const present = (directive) => turn({ type: "present", directive });
  const cases = [
    [present({ view: "design", locator: "design:d-1" }), "d-1"],
    [present({ view: "design", locator: "design:d-1", note: "the landing page", pane: "right" }), "d-1"],
    // The id is the editor's to check ("Invalid design").
    [present({ view: "design", locator: "design:not a design" }), "not a design"],
    [present({ view: "design", locator: "design:" }), ""],
    [present({ view: "design", locator: "d-1" }), "d-1"],
    [present({ view: "design", locator: "" }), null],
    [present({ view: "design", locator: "Design:d-1" }), null],
    [present({ view: "design" }), null],
    [present({ view: "design", locator: 7 }), null],
    [present({ view: "file", path: "a.md", locator: "design:d-1" }), null],
    [present(["design", null, null, "design:d-1"]), null],
    [present(null), null],
    [turn({ type: "tool_call", directive: { view: "design", locator: "design:d-1" } }), null],
    [turn(undefined), null],
  ];
  for (const [event, id] of cases) assert.equal(presentedDesign(event), id, JSON.stringify(event));
});
