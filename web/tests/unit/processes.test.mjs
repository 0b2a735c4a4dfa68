import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { plainOutput, stateText, isLive } = await load("js/processes.js");

test("a process's output is shown without terminal control sequences", () => {
  const cases = [
    ["plain\nlines\n", "plain\nlines\n"],
    ["\x1b[32mgreen\x1b[0m ok", "green ok"],
    ["\x1b[2K\x1b[1Gcleared", "cleared"],
    ["\x1b]0;title\x07after", "after"],
    // A line redrawn with carriage returns shows what was drawn last.
    ["50%\r75%\r100%\ndone", "100%\ndone"],
    ["windows line\r\nnext", "windows line\nnext"],
    ["bell\x07 and nul\x00 gone", "bell and nul gone"],
    ["tabs\tstay", "tabs\tstay"],
  ];
  for (const [raw, shown] of cases) assert.equal(plainOutput(raw), shown, JSON.stringify(raw));
});

test("each state has its wording, and only running and ready processes can be stopped", () => {
  const p = (state, code = null) => ({ id: "p1", command: "x", project: "/p", folder: "", state, url: null, code, pid: 1, started: "" });
  assert.equal(stateText(p("running")), "running");
  assert.equal(stateText(p("ready")), "ready");
  assert.equal(stateText(p("exited", 3)), "ended, exit 3");
  assert.equal(stateText(p("exited")), "ended, exit -1");
  assert.equal(stateText(p("stopped")), "stopped");
  assert.deepEqual(["running", "ready", "exited", "stopped"].map((s) => isLive(p(s))), [true, true, false, false]);
});
