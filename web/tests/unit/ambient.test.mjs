import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { ambientStatus, ambientComputer, contextLine } = await load("js/ambient-state.js");

test("the status says who works and what each does, or why it cannot", () => {
  const agent = (name, state, doing = null) => ({ name, state, doing });
  const cases = [
    [{ graph: null, error: "Connection lost. Reconnecting…" }, "Reconnecting", []],
    [{ graph: null, error: "Disconnected from the runtime." }, "Disconnected", []],
    [{ graph: null, error: "resource operations are not available" }, "Agent status unavailable", []],
    [{ graph: null, error: null }, "Loading", []],
    [{ graph: { agents: [agent("writer", "idle")], tasks: [] }, error: null }, "Ready", []],
    [
      {
        graph: {
          agents: [agent("writer", "running", "Drafting the intro"), agent("editor", "waiting"), agent("critic", "running"), agent("idle-one", "idle")],
          tasks: [{ owner: "editor", state: "waiting", question: { id: "q1" } }, { owner: "critic", state: "done", question: { id: "q2" } }],
        },
        error: null,
      },
      "3 agents working",
      [
        { name: "writer", doing: "Drafting the intro" },
        { name: "editor", doing: "needs you" },
        { name: "critic", doing: "working" },
      ],
    ],
    [{ graph: { agents: [agent("solo", "waiting")], tasks: [] }, error: null }, "1 agent working", [{ name: "solo", doing: "waiting" }]],
  ];
  for (const [source, label, agents] of cases) assert.deepEqual(ambientStatus(source), { label, agents }, label);
});

test("the computer row says its state, its switch and what went wrong", () => {
  const ctx = (more) => ({ on: true, permission: "allowed", sample_failed: false, ...more });
  const row = (state) => {
    const r = ambientComputer({ context: null, readFailed: false, turning: null, error: "", ...state });
    return [r.label, r.button, r.action, r.on, r.busy, r.help];
  };
  const cases = [
    [{}, ["Computer status unavailable", "Retry", "retry", false, false, "Computer status unavailable"]],
    [{ context: ctx({ on: false }) }, ["Computer off", "Turn on", "turn", true, false, "Computer off"]],
    [{ context: ctx({ app: "gedit" }) }, ["Computer · gedit", "Turn off", "turn", false, false, "Computer · gedit"]],
    [{ context: ctx({}) }, ["Computer on", "Turn off", "turn", false, false, "Computer on"]],
    [{ context: ctx({ sample_failed: true, app: "gedit" }) }, ["Computer · app unavailable", "Turn off", "turn", false, false, "Computer · app unavailable"]],
    [{ context: ctx({ permission: "not_yet", permission_help: "Start it from a desktop" }) }, ["Computer needs permission", "Turn off", "turn", false, false, "Start it from a desktop"]],
    [{ context: ctx({ on: false }), turning: true }, ["Computer off", "Turning on…", "turn", true, true, "Computer off"]],
    [{ context: ctx({}), turning: false }, ["Computer on", "Turning off…", "turn", false, true, "Computer on"]],
    [{ context: ctx({ on: false }), error: "status unavailable" }, ["Computer off · status unavailable", "Turn on", "turn", true, false, "Computer off · status unavailable"]],
    [{ context: ctx({ on: false }), error: "could not turn on" }, ["Computer off · could not turn on", "Turn on", "turn", true, false, "Computer off · could not turn on"]],
  ];
  for (const [state, want] of cases) assert.deepEqual(row(state), want, JSON.stringify(state));
});

test("the context line names the project, where it runs and its branch or folder", () => {
  assert.equal(contextLine("Site", "Local", "main", "/home/ada/site"), "Site · Local · main");
  assert.equal(contextLine("Site", "Local", null, "/home/ada/site/"), "Site · Local · site");
  assert.equal(contextLine("Site", "studio", null, null), "Site · studio");
  // The folder's last name whatever it is, the project's id too.
  assert.equal(contextLine("Personal", "Local", null, "/store/workspaces/419e65f8"), "Personal · Local · 419e65f8");
  assert.equal(contextLine("", "Remote", null, null), "Remote");
});
