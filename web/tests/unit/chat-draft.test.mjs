import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const D = await load("js/chat-draft.js");

// A project's resource operations, answered from `answers` in turn (a function answers the
// input; an Error rejects), every call kept.
function runtime(...answers) {
  const calls = [];
  const op = async (kind, input) => {
    calls.push({ kind, input: structuredClone(input) });
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return typeof next === "function" ? next(input) : next;
  };
  return { op, calls };
}

const receipt = { id: "r-1", conversation: "s-1", work: "w-1", project: "p", origin: "manual" };

test("the first message is admitted under the draft's id, then its receipt is executed", async () => {
  const r = runtime(receipt, receipt);
  const draft = new D.ChatDraft(r.op, "mock:scripted");
  assert.match(draft.id, /^[0-9a-f]{32}$/);
  assert.equal(draft.phase, "draft");
  const got = await draft.send("Plan the week");
  assert.deepEqual(got, { id: "r-1", conversation: "s-1", work: "w-1" });
  assert.equal(draft.phase, "sent");
  assert.deepEqual(r.calls, [
    { kind: "work_admit", input: { request_id: draft.id, target: { kind: "general", model: "mock:scripted" }, task: { objective: "Plan the week" } } },
    { kind: "work_execute", input: { receipt: "r-1" } },
  ]);
  // A sent draft answers its receipt again and sends nothing.
  assert.deepEqual(await draft.send("Something else"), got);
  assert.equal(r.calls.length, 2);
});

test("a send while one runs is that send", async () => {
  let admit;
  const r = runtime(() => new Promise((resolve) => (admit = resolve)), receipt);
  const draft = new D.ChatDraft(r.op);
  const first = draft.send("Plan the week");
  const second = draft.send("Plan the week");
  assert.equal(draft.phase, "admitting");
  admit(receipt);
  assert.deepEqual(await first, await second);
  assert.equal(r.calls.filter((c) => c.kind === "work_admit").length, 1);
});

test("a failure keeps the attempt: a retry admits under the same key or executes the same receipt", async () => {
  // Admission's answer is lost: the retry asks again under the same request id, with the
  // first attempt's words.
  const lost = runtime(new Error("That computer did not answer"), receipt, receipt);
  const draft = new D.ChatDraft(lost.op);
  await assert.rejects(draft.send("Plan the week"), /That computer did not answer/);
  assert.equal(draft.phase, "uncertain_admit");
  assert.equal(draft.error, "That computer did not answer");
  await draft.send("Plan the month");
  assert.deepEqual(lost.calls.map((c) => c.kind), ["work_admit", "work_admit", "work_execute"]);
  assert.equal(lost.calls[1].input.request_id, draft.id);
  assert.equal(lost.calls[1].input.task.objective, "Plan the week");

  // The start fails after admission: the retry executes the same receipt, admitting nothing.
  const stalled = runtime(receipt, new Error("the model is busy"), receipt);
  const again = new D.ChatDraft(stalled.op);
  await assert.rejects(again.send("Plan the week"), /the model is busy/);
  assert.equal(again.phase, "uncertain_execute");
  await again.send("Plan the week");
  assert.deepEqual(stalled.calls.map((c) => c.kind), ["work_admit", "work_execute", "work_execute"]);
  assert.deepEqual(stalled.calls[2].input, { receipt: "r-1" });
  assert.equal(again.phase, "sent");
});

test("what the chat must be before its first turn is set between admission and the start", async () => {
  // A first try whose setting fails starts nothing; the retry sets it again and starts the same
  // receipt, admitting nothing more.
  const r = runtime(receipt, receipt);
  const draft = new D.ChatDraft(r.op);
  const seen = [];
  let fail = true;
  draft.beforeStart = async (got) => {
    seen.push(got.conversation);
    r.calls.push({ kind: "before", input: got.conversation });
    if (fail) throw new Error("the execution mode changed in another window");
  };
  await assert.rejects(draft.send("Plan the week"), /execution mode changed/);
  assert.equal(draft.phase, "uncertain_execute");
  fail = false;
  await draft.send("Plan the week");
  assert.deepEqual(r.calls.map((c) => c.kind), ["work_admit", "before", "before", "work_execute"]);
  assert.deepEqual(seen, ["s-1", "s-1"]);
  assert.equal(draft.phase, "sent");
});

test("refusals before anything is sent, and an answer that is no receipt", async () => {
  const r = runtime({ id: "r-1", work: "w-1" });
  const draft = new D.ChatDraft(r.op);
  await assert.rejects(draft.send(" \n "), { message: "Write a message first" });
  await assert.rejects(draft.send("Plan", { uploading: true }), { message: "Wait for the files to finish uploading" });
  // The selected work's limit counts bytes of UTF-8: 4,096 two-byte letters fit, one more not.
  await assert.rejects(draft.send("Plan", { context: "é".repeat(4097) }), { message: "The selected work exceeds the context limit" });
  assert.equal(r.calls.length, 0);
  await assert.rejects(draft.send("Plan", { context: "é".repeat(4096), item: "w-7", images: ["a.png"] }), {
    message: "The message did not return a receipt. Retry to check it.",
  });
  assert.deepEqual(r.calls[0].input.task, { objective: "Plan", images: ["a.png"], context: "é".repeat(4096), item: "w-7" });
  assert.equal(draft.phase, "uncertain_admit");
});

test("the chat's title is its first line and its description the whole text, clipped at a blank", () => {
  assert.equal(D.draftTitle("\n  \nPlan the week\nthen the month"), "Plan the week");
  const long = "word ".repeat(20).trim();
  const title = D.draftTitle(long);
  assert.equal(title, "word word word word word word word word word word word word…");
  assert.ok([...title].length <= 60);
  // No blank beyond half the limit: cut at the limit.
  const solid = "x".repeat(80);
  assert.equal(D.draftTitle(solid), "x".repeat(59) + "…");
  assert.equal(D.draftDescription("Plan\n\tthe   week"), "Plan the week");
  const description = D.draftDescription("a ".repeat(200));
  assert.ok([...description].length <= 240);
  assert.ok(description.endsWith("a…"));
  assert.equal(D.clipText("short", 60), "short");
});
