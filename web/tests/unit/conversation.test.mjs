import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { FeedGate, Conversation, chatTitle, stepTrouble, troubleLine } = await load("js/conversation.js");

const ev = (seq, kind, more = {}) => ({ kind, ...more, seq });

test("events held while the state is read are applied after its position, in order", () => {
  const gate = new FeedGate();
  gate.hold();
  for (const e of [ev(4, "text"), ev(5, "text"), ev(6, "text")]) assert.equal(gate.offer(e), "held");
  const ready = gate.begin(5);
  assert.deepEqual(ready.map((e) => e.seq), [6]);
  assert.equal(gate.offer(ev(7, "text")), "apply");
  assert.equal(gate.offer(ev(7, "text")), "drop", "a repeated event is dropped");
  assert.equal(gate.offer(ev(6, "text")), "drop");
});

test("a gap in the numbers or a resync asks for a reload", () => {
  const gate = new FeedGate();
  gate.hold();
  assert.equal(gate.begin(10).length, 0);
  assert.equal(gate.offer(ev(11, "text")), "apply");
  assert.equal(gate.offer(ev(13, "text")), "reload");
  const again = new FeedGate();
  again.hold();
  again.offer(ev(12, "text"));
  assert.equal(again.begin(10), "reload", "a held event after a gap");
  assert.equal(again.offer({ kind: "resync" }), "reload");
  const fresh = new FeedGate();
  fresh.hold();
  assert.equal(fresh.offer({ kind: "resync" }), "reload", "also while reading");
});

test("a running turn is rebuilt from hello's live events, then follows the feed", () => {
  const c = new Conversation("s1");
  c.addTranscript([{ index: 0, input: "hi", answer: "hello", steered: [], cancelled: false, at: "", footer: ["1.0k tokens"], activity: [], has_trace: true, elapsed_ms: 5 }], false);
  c.restoreLive("do it", [
    ev(3, "turn_started", { input: "do it", session: "s1" }),
    ev(4, "event", { event: { type: "tool_call" }, activity: { kind: "tool", label: "Writing a.md", tone: "normal", call: "c1" }, session: "s1" }),
    ev(5, "approval", { id: 1, session: "s1" }),
    ev(6, "text", { text: "Par", session: "s1" }),
  ]);
  assert.equal(c.live.input, "do it");
  assert.equal(c.live.answer, "Par");
  assert.equal(c.live.activity.length, 1);
  c.apply(ev(7, "text", { text: "tial", session: "s1" }));
  c.apply(ev(8, "event", { event: { type: "text_withdrawn", text: "Partial" }, activity: null, session: "s1" }));
  assert.equal(c.live.answer, "", "withdrawn text is taken back");
  c.apply(ev(9, "text", { text: "Done.", session: "s1" }));
  const change = c.apply(ev(10, "turn_finished", { session: "s1", ok: true, cancelled: false, error: null, answer: "Done!", footer: ["2 tools"], index: 1, undelivered: [] }));
  assert.equal(change.type, "finished");
  assert.equal(c.live, null);
  assert.deepEqual(c.turns.map((t) => [t.index, t.answer, t.running]), [[0, "hello", false], [1, "Done!", false]]);
  assert.equal(change.turn.key, "t1");
});

test("what a model step wrote stays in place as narration, as the stored turn keeps it", () => {
  const c = new Conversation("s1");
  const step = (seq, index) => ev(seq, "event", { event: { type: "step", index }, activity: null, session: "s1" });
  const tool = (seq) => ev(seq, "event", { event: { type: "tool_call" }, activity: { kind: "tool", label: "Reading a.md", tone: "normal", call: "c1" }, session: "s1" });
  c.apply(ev(1, "turn_started", { input: "hi", session: "s1" }));
  c.apply(step(2, 1));
  assert.deepEqual(c.live.activity, [], "nothing written yet: no narration");
  c.apply(ev(3, "text", { text: "First, a look. ", session: "s1" }));
  c.apply(tool(4));
  c.apply(step(5, 2));
  c.apply(ev(6, "text", { text: "Then a note.", session: "s1" }));
  c.apply(step(7, 3));
  c.apply(step(8, 4));
  c.apply(ev(9, "text", { text: "Done.", session: "s1" }));
  assert.equal(c.live.answer, "Done.");
  assert.deepEqual(
    c.live.activity.map((a) => [a.kind, a.label]),
    [["narration", "First, a look."], ["tool", "Reading a.md"], ["narration", "Then a note."]],
    "one narration per step that wrote something, in order with the lines"
  );
  c.apply(ev(10, "turn_finished", { session: "s1", ok: true, cancelled: false, error: null, answer: "Done.", footer: [], index: 0, undelivered: [] }));
  assert.equal(c.turns[0].answer, "Done.");
  assert.equal(c.turns[0].activity.length, 3, "the answer itself is no narration");
});

test("a stopped turn keeps what streamed as narration before its stop", () => {
  const c = new Conversation("s1");
  c.apply(ev(1, "turn_started", { input: "count", session: "s1" }));
  c.apply(ev(2, "text", { text: "1, 2, 3,", session: "s1" }));
  c.apply(ev(3, "event", { event: { type: "cancelled" }, activity: { kind: "stopped", label: "Stopped.", tone: "warning" }, session: "s1" }));
  c.apply(ev(4, "turn_finished", { session: "s1", ok: true, cancelled: true, error: null, answer: "", footer: [], index: 0, undelivered: [] }));
  const t = c.turns[0];
  assert.equal(t.answer, "");
  assert.equal(t.cancelled, true);
  assert.deepEqual(t.activity.map((a) => [a.kind, a.label]), [["narration", "1, 2, 3,"], ["stopped", "Stopped."]]);
});

test("a finished turn the transcript already holds is not added twice", () => {
  const c = new Conversation("s1");
  c.restoreLive("q", [ev(2, "turn_started", { input: "q", session: "s1" })]);
  c.addTranscript([{ index: 0, input: "q", answer: "a", steered: [], cancelled: false, at: "", footer: [], activity: [], has_trace: true, elapsed_ms: 1 }], false);
  const change = c.apply(ev(3, "turn_finished", { session: "s1", ok: true, cancelled: false, error: null, answer: "a", footer: [], index: 0, undelivered: [] }));
  assert.equal(change.type, "finished");
  assert.equal(c.turns.length, 1);
  assert.equal(c.live, null);
});

// A work item's transcript is read whenever its work changes, apart from the feed's order: a
// read made after the running turn was stored, before its end reached the page, holds that
// turn, which is then not shown a second time beside the running one; its end puts it in place.
test("a work item's transcript read while a turn runs leaves that turn to its end", () => {
  const row = (i, input) => ({ index: i, input, answer: "a", steered: [], cancelled: false, at: "", footer: [], activity: [], has_trace: true, elapsed_ms: 1 });
  const finished = (seq, index) => ev(seq, "turn_finished", { session: "s1", ok: true, cancelled: false, error: null, answer: "a", footer: [], index, undelivered: [] });
  const c = new Conversation("s1");
  c.addTranscript([row(0, "first")], false);
  c.restoreLive("second", [ev(3, "turn_started", { input: "second", session: "s1" })]);
  assert.deepEqual(c.addTranscript([row(0, "first"), row(1, "second")], false), []);
  assert.deepEqual(c.turns.map((t) => t.index), [0]);
  assert.equal(c.live.input, "second");
  c.apply(finished(4, 1));
  assert.deepEqual(c.turns.map((t) => [t.index, t.input]), [[0, "first"], [1, "second"]]);

  // A turn the feed starts is placed after the turns shown; with none running, a read adds
  // what the page does not have.
  c.apply(ev(5, "turn_started", { input: "third", session: "s1" }));
  assert.deepEqual(c.addTranscript([row(1, "second"), row(2, "third")], false), []);
  c.apply(finished(6, 2));
  const fresh = new Conversation("s1");
  assert.deepEqual(fresh.addTranscript([row(0, "first"), row(1, "second")], false).map((t) => t.index), [0, 1]);
  assert.deepEqual(c.turns.map((t) => t.input), ["first", "second", "third"]);
});

test("a failed or crashed turn keeps what streamed and shows its error", () => {
  const c = new Conversation("s1");
  c.apply(ev(1, "turn_started", { input: "q", session: "s1" }));
  c.apply(ev(2, "text", { text: "partial", session: "s1" }));
  c.apply(ev(3, "turn_finished", { session: "s1", ok: false, cancelled: false, error: "The turn stopped unexpectedly: boom", answer: "", steps: 0, undelivered: ["more"], summary: null }));
  const t = c.turns[0];
  assert.equal(t.answer, "partial");
  assert.equal(t.error, "The turn stopped unexpectedly: boom");
  assert.deepEqual(t.undelivered, ["more"]);
  assert.equal(t.index, null);
});

test("a stored turn that failed shows its error as the live turn did", () => {
  const c = new Conversation("s1");
  const row = (i, more) => ({ index: i, input: "q", answer: "", steered: [], cancelled: false, at: "", footer: [], activity: [], has_trace: true, elapsed_ms: 1, ...more });
  c.addTranscript([
    row(0, { unfinished: "Did not finish: http: Couldn't connect to server" }),
    row(1, { unfinished: "Interrupted before it finished.", interrupted: true }),
    row(2, { unfinished: "Did not finish." }),
  ], false);
  assert.deepEqual(c.turns.map((t) => [t.error, t.unfinished]), [
    ["http: Couldn't connect to server", null],
    [null, "Interrupted before it finished."],
    [null, "Did not finish."],
  ]);
});

test("older pages go before the turns shown, and whether more exist is known", () => {
  const turn = (i) => ({ index: i, input: `q${i}`, answer: "", steered: [], cancelled: false, at: "", footer: [], activity: [], has_trace: false, elapsed_ms: 0 });
  const c = new Conversation("s");
  c.addTranscript([3, 4, 5].map(turn), false);
  assert.equal(c.hasOlder, true);
  assert.equal(c.oldestIndex, 3);
  const added = c.addTranscript([0, 1, 2, 3].map(turn), true);
  assert.deepEqual(added.map((t) => t.index), [0, 1, 2]);
  assert.deepEqual(c.turns.map((t) => t.index), [0, 1, 2, 3, 4, 5]);
  assert.equal(c.hasOlder, false);
  assert.equal(chatTitle("  "), "New chat");
});

// A turn's steps that failed or were refused, by call, and the line the chat shows for them.
test("failed and denied steps are told apart, and the line says how many of each", () => {
  const tool = (call) => ({ kind: "tool", label: `Step ${call}`, tone: "normal", call });
  const result = (call, tone) => ({ kind: "result", label: tone === "error" ? "No such file" : "done", tone, call });
  const denied = { kind: "approval", label: "denied", tone: "warning" };
  const allowed = { kind: "approval", label: "allowed once", tone: "muted" };
  const notRun = { kind: "warning", label: "files.write needs approval; not run", tone: "warning" };
  const cases = [
    { name: "all went well", lines: [tool("a"), result("a", "muted")], calls: {}, line: "" },
    { name: "an error result", lines: [tool("a"), result("a", "error"), tool("b"), result("b", "muted")], calls: { a: "failed" }, line: "A step failed." },
    { name: "denied, no result", lines: [tool("a"), denied], calls: { a: "denied" }, line: "A step was denied." },
    { name: "denied, then its error result", lines: [tool("a"), denied, result("a", "error")], calls: { a: "denied" }, line: "A step was denied." },
    { name: "allowed is no trouble", lines: [tool("a"), allowed, result("a", "muted")], calls: {}, line: "" },
    { name: "not run for want of approval", lines: [tool("a"), notRun], calls: { a: "denied" }, line: "A step was denied." },
    {
      name: "the latest open call is the one refused",
      lines: [tool("a"), tool("b"), result("a", "error"), denied, tool("c"), result("c", "error")],
      calls: { a: "failed", b: "denied", c: "failed" },
      line: "2 steps failed and a step was denied.",
    },
    { name: "a refusal without a call line", lines: [denied, denied], calls: {}, line: "2 steps were denied." },
  ];
  for (const c of cases) {
    const t = stepTrouble(c.lines);
    assert.deepEqual(Object.fromEntries(t.calls), c.calls, c.name);
    assert.equal(troubleLine(t), c.line, c.name);
  }
});
