import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const O = await load("computer-overlay.js");

test("the address's kind chooses the face: only target is the ring", () => {
  const cases = [
    ["?kind=target", "target"],
    ["?kind=control", "control"],
    ["", "control"],
    ["?kind=TARGET", "control"],
    ["?kind=", "control"],
    ["?other=target", "control"],
  ];
  for (const [search, kind] of cases) assert.equal(O.overlayKind(search), kind, search);
});

test("an event's accent, line and Check again, with the defaults for what it lacks", () => {
  const cases = [
    [{ phase: "acting", line: "Clicking Save", accent: "#ff0000" }, { accent: "#ff0000", line: "Clicking Save", check: false }],
    [{ phase: "hazardous", line: "x", accent: "" }, { accent: "#335eb7", line: "x", check: true }],
    [{ phase: "submitted_unconfirmed" }, { accent: "#335eb7", line: "", check: true }],
    [{ phase: "waiting_person", line: 5, accent: 7 }, { accent: "#335eb7", line: "", check: false }],
    [{ phase: "confirmed", line: "Sent" }, { accent: "#335eb7", line: "Sent", check: false }],
    [null, { accent: "#335eb7", line: "", check: false }],
    ["text", { accent: "#335eb7", line: "", check: false }],
  ];
  for (const [payload, view] of cases) assert.deepEqual(O.overlayView(payload), view, JSON.stringify(payload));
});
