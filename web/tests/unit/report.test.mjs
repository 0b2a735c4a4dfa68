import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { commandFor, contextReport, traceReport } = await load("js/report.js");

test("a report's command line runs, or goes into the message box when it ends with a blank", () => {
  assert.deepEqual(commandFor("/resume <id>"), { fill: "/resume " });
  assert.deepEqual(commandFor("/resume 1a2b3c4d"), { run: "/resume 1a2b3c4d" });
  assert.deepEqual(commandFor("/help "), { fill: "/help " });
});

const section = (key, label, tokens) => ({ key, label, tokens, about: "" });

test("the context view reads as the runtime's context report", () => {
  const view = {
    source: "last_request",
    step: 3,
    total: 12345,
    budget: 200000,
    included: [section("instructions", "Instructions", 420), section("workspace", "Workspace", 0)],
    tool_schemas: 1850,
    loaded_actions: 3,
    compressed_rounds: 0,
    excluded: [{ label: "Transcript", detail: "1 turn stored; 220 tokens of it carried as conversation", tokens: 0 }],
    next_turn: 12345,
    report: {},
  };
  const r = contextReport(view);
  assert.equal(r.title, "Context · last request (step 3)");
  assert.deepEqual(r.blocks.map((b) => b.type), ["table", "meter", "fields", "text", "heading", "fields"]);
  const table = r.blocks[0];
  assert.deepEqual(table.columns, [{ title: "", align: "left" }, { title: "", align: "right" }]);
  assert.deepEqual(table.rows[0], { cells: [{ text: "Instructions" }, { text: "420" }] });
  assert.deepEqual(table.rows[1], { cells: [{ text: "Workspace" }, { text: "0" }], tone: "muted" });
  assert.deepEqual(r.blocks[1], { type: "meter", label: "of the budget", used: 12345, total: 200000 });
  assert.deepEqual(r.blocks[2].fields, [{ label: "Tool schemas (extra)", value: "1.9k (3 loaded)", tone: "muted" }]);
  assert.deepEqual(r.blocks[3], { type: "text", text: "next turn starts at about 12k (preview)", tone: "muted" });
  assert.deepEqual(r.blocks[4], { type: "heading", text: "Kept out of the request" });
  assert.deepEqual(r.blocks[5].fields, [{ label: "Transcript", value: "1 turn stored; 220 tokens of it carried as conversation" }]);
  assert.equal(r.data.view, "context");
  const preview = contextReport({ ...view, source: "preview", next_turn: undefined });
  assert.equal(preview.title, "Context · next request (preview)");
  assert.ok(!preview.blocks.some((b) => b.type === "text"));
});

test("a trace reads as totals, its calls and its timeline", () => {
  const r = traceReport({
    input: "do it",
    elapsed_ms: 2000,
    cancelled: false,
    error: null,
    live: false,
    steps: 2,
    model_calls: 2,
    prompt_tokens: 3000,
    completion_tokens: 100,
    cached_tokens: 0,
    measured: false,
    entries: [
      { at_ms: 5, step: 1, kind: "tool_call", text: "Writing a.md", detail: "x", tone: "normal", call: 1 },
      { at_ms: 6, step: 1, kind: "approval_asked", text: "asked to allow files.write", detail: 'files.write(path="a.md")', tone: "warning" },
    ],
    calls: [{ n: 1, id: "c", action: "files.write", input: {}, step: 1, at_ms: 5, status: "denied", seen_by_requests: 0 }],
  });
  assert.equal(r.title, "Trace · do it");
  const fields = r.blocks.find((b) => b.type === "fields").fields;
  assert.deepEqual(fields.find((f) => f.label === "Tokens"), { label: "Tokens", value: "~3.0k in · ~100 out" });
  const calls = r.blocks.find((b) => b.type === "table");
  assert.deepEqual(calls.rows[0].cells[2], { text: "denied", tone: "warning" });
  // The timeline's lines say what happened; the call as the model wrote it is folded under it.
  const timeline = r.blocks.filter((b) => b.type === "table").at(-1);
  assert.deepEqual(
    timeline.rows.map((row) => [row.cells[1].text, row.more]),
    [
      ["Writing a.md", "x"],
      ["asked to allow files.write", 'files.write(path="a.md")'],
    ]
  );
  assert.equal(r.data.view, "trace");
});
