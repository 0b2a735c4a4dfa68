import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { WaitingList, readAttention, itemKey, itemApproval } = await load("js/waiting.js");
const { boardColumns, stepMove, BOARD_EVENTS } = await load("js/board.js");
const { keptCopies, turnWords } = await load("js/file-undo.js");
const { usageLines } = await load("js/work-model.js");
const { graphOf, tasksOf, liveText } = await load("js/agents.js");
const { otherSide } = await load("js/exchange.js");
const { Conversation, FeedGate } = await load("js/conversation.js");

const item = (id, kind = "finished", extra = {}) => ({ id, kind, project: "p", title: id, place: "vok", line: "", at_ms: 1, ...extra });

test("the waiting list counts what arrived since it was last open, and forgets items that left", () => {
  const list = new WaitingList();
  list.set({ items: [item("a"), item("b")], notes: [], away: [] }, false);
  assert.equal(list.unseen, 2);
  list.markSeen();
  assert.equal(list.unseen, 0);
  // A new item arrives while the list is closed; one that was seen leaves.
  list.set({ items: [item("b"), item("c")], notes: [], away: [] }, false);
  assert.equal(list.unseen, 1);
  assert.deepEqual(list.seenKeys(), [itemKey(item("b"))]);
  // An item that comes back after it left counts as new again.
  list.set({ items: [item("a"), item("b"), item("c")], notes: [], away: [] }, false);
  assert.equal(list.unseen, 2);
  // Read while open: everything shown is seen.
  list.set({ items: [item("a"), item("b"), item("c"), item("d")], notes: [], away: [] }, true);
  assert.equal(list.unseen, 0);
  // The seen marks survive a reload of the tab (they are passed back in).
  const again = new WaitingList(list.seenKeys());
  again.set({ items: [item("a"), item("e")], notes: [], away: [] }, false);
  assert.equal(again.unseen, 1);
});

test("the same id on two runtimes is two items; an answered question leaves only on its own runtime", () => {
  const here = item("q-1", "question", { task: "t-1" });
  const there = item("q-1", "question", { runtime: "laptop", task: "t-1" });
  const list = new WaitingList();
  list.set(readAttention({ items: [here, there, { ...here }], notes: ["laptop is not answering"], away: ["laptop"] }), false);
  assert.equal(list.items.length, 2, "a key given twice is listed once");
  assert.equal(list.unseen, 2);
  assert.deepEqual(list.notes, ["laptop is not answering"]);
  assert.equal(list.questionOf("t-1"), list.items[0]);
  assert.equal(list.closeQuestion("q-1"), true);
  assert.deepEqual(list.items, [there]);
  assert.equal(list.questionOf("t-1"), undefined, "a linked runtime's question is not this computer's task's");
  assert.equal(list.closeQuestion("q-1"), false);
});

test("an answer of attention_all that is not a list reads as an empty one; malformed items are left out", () => {
  for (const answer of [null, 3, "x", [], { items: "no" }]) assert.deepEqual(readAttention(answer), { items: [], notes: [], away: [] });
  const read = readAttention({ items: [null, { id: 1, kind: "question" }, { id: "x", kind: "later" }, item("ok")], notes: [1, "n"], away: null });
  assert.deepEqual(read.items.map((i) => i.id), ["ok"]);
  assert.deepEqual(read.notes, ["n"]);
  assert.deepEqual(read.away, []);
});

test("a question item becomes an approval card answered by the question's id", () => {
  const choices = [{ label: "Allow once", decision: "allow_once" }];
  const card = itemApproval(item("q-9", "question", { task: "t-2", agent: "writer", chat: "s-1", title: "writer asks", line: "Write x", choices }));
  assert.equal(card.id, "q-9");
  assert.equal(card.line, "Write x");
  assert.deepEqual(card.choices, choices);
  assert.deepEqual(card.request, { agent: "writer", task: "t-2" });
  assert.equal(card.project.name, "vok");
});

const workItem = (id, state, rank, board = "b-7", extra = {}) => ({ id, board, title: id, state, owner: null, blocked: null, tasks: [], rank, ...extra });

test("the board's columns come from the snapshot: every column shown, each column's items by rank", () => {
  const snapshot = {
    boards: [
      { id: "b-8", goal: "Board" },
      { id: "b-7", goal: "Launch the shop" },
    ],
    items: [
      workItem("w-1", "done", 0),
      workItem("w-2", "todo", 2, "b-7", { owner: "writer", blocked: "waiting for numbers" }),
      workItem("w-3", "todo", -1),
      workItem("w-4", "doing", 0.5),
      workItem("w-5", "todo", 1),
      // An item of a board the snapshot does not name is not shown.
      workItem("w-6", "todo", 0, "b-gone"),
    ],
    tasks: {},
    agents: [],
  };
  const boards = boardColumns(snapshot);
  assert.deepEqual(boards.map((b) => [b.id, b.goal]), [["b-8", "Board"], ["b-7", "Launch the shop"]]);
  const [empty, launch] = boards;
  assert.deepEqual(empty.columns.map((c) => [c.state, c.label, c.items.length]), [["todo", "To do", 0], ["doing", "In progress", 0], ["done", "Done", 0]]);
  assert.deepEqual(launch.columns.map((c) => [c.state, c.items.map((i) => i.id)]), [
    ["todo", ["w-3", "w-5", "w-2"]],
    ["doing", ["w-4"]],
    ["done", ["w-1"]],
  ]);
  assert.equal(launch.columns[0].items[2].blocked, "waiting for numbers");
  assert.deepEqual(boardColumns(undefined), []);
  assert.deepEqual(boardColumns({ boards: [], items: [], tasks: {}, agents: [] }), []);
  assert.deepEqual([...BOARD_EVENTS].sort(), ["board", "board_removed", "work", "work_removed"]);
});

test("a step of the keyboard moves an item within its column or to the end of the next one", () => {
  const [board] = boardColumns({
    boards: [{ id: "b-7", goal: "Launch" }],
    items: [workItem("a", "todo", 0), workItem("b", "todo", 1), workItem("c", "todo", 2), workItem("d", "doing", 0)],
    tasks: {},
    agents: [],
  });
  const cases = [
    ["a", "ArrowUp", null],
    ["b", "ArrowUp", { state: "todo", before: "a" }],
    // Down past the next item: before the one after it, or to the end.
    ["a", "ArrowDown", { state: "todo", before: "c" }],
    ["b", "ArrowDown", { state: "todo", before: null }],
    ["c", "ArrowDown", null],
    ["a", "ArrowLeft", null],
    ["b", "ArrowRight", { state: "doing", before: null }],
    ["d", "ArrowLeft", { state: "todo", before: null }],
    ["d", "ArrowRight", { state: "done", before: null }],
    ["nobody", "ArrowUp", null],
  ];
  for (const [item, key, move] of cases) assert.deepEqual(stepMove(board, item, key), move, `${item} ${key}`);
});

test("the copies a turn kept before its changes: newest first, of one file when asked, each once", () => {
  const line = (before, kind = "tool") => ({ kind, label: "Saved", tone: "normal", before });
  const turns = [
    { input: "Write the plan", activity: [line([{ path: "plan.md", artifact: "a1" }]), line([{ path: "notes.md", artifact: "a2" }])] },
    { input: "Fix it", activity: [line([{ path: "plan.md", artifact: "a3" }]), line([{ path: "plan.md", artifact: "a3" }], "result"), { kind: "note", label: "x", tone: "normal" }] },
    { input: "Just look", activity: [] },
  ];
  assert.deepEqual(keptCopies(turns, "plan.md"), [
    { path: "plan.md", artifact: "a3", turn: "Fix it" },
    { path: "plan.md", artifact: "a1", turn: "Write the plan" },
  ]);
  assert.deepEqual(keptCopies(turns).map((c) => c.artifact), ["a3", "a2", "a1"]);
  assert.deepEqual(keptCopies(turns, "other.md"), []);
  // A malformed entry is passed over.
  assert.deepEqual(keptCopies([{ input: "x", activity: [line([{ path: 3, artifact: "a" }, null])] }]), []);
  assert.equal(turnWords("\n  Rewrite the whole plan  \nwith care"), "Rewrite the whole plan");
  assert.equal(turnWords("x".repeat(70)), `${"x".repeat(59)}…`);
});

test("a work item's usage: each task's or conversation's tokens and calls, and their sum", () => {
  const entry = (label, prompt, completion, calls, tools, model = "mock:scripted") => ({ id: label, label, model, usage: { prompt_tokens: prompt, completion_tokens: completion, model_calls: calls, tool_calls: tools } });
  assert.deepEqual(usageLines([entry("Proofread", 900, 120, 2, 1)]), [{ label: "Proofread", model: "mock:scripted", tokens: "1.0k", calls: "2 model calls · 1 tool call" }]);
  const both = usageLines([entry("Proofread", 900, 120, 2, 1), entry("Chat", 10_000, 2_000, 1, 0, null)]);
  assert.deepEqual(both.map((l) => [l.label, l.model, l.tokens, l.calls]), [
    ["Proofread", "mock:scripted", "1.0k", "2 model calls · 1 tool call"],
    ["Chat", "", "12k", "1 model call · 0 tool calls"],
    ["In all", "", "13k", "3 model calls · 1 tool call"],
  ]);
  assert.equal(usageLines([entry("Long", 2_000_000, 500_000, 40, 9)])[0].tokens, "2.5M");
  assert.deepEqual(usageLines([]), []);
});

test("an agent's tasks: the running ones first, then the other open ones, then its newest finished few", () => {
  const t = (task, state, owner = "writer") => ({ task, owner, objective: task, state });
  const graph = graphOf({
    report: {
      blocks: [],
      data: { view: "orchestration", value: { project: "p", tasks: [t("t1", "done"), t("t2", "queued"), t("t3", "running"), t("t4", "failed"), t("t5", "done"), t("t6", "done"), t("t7", "running", "editor")] } },
    },
  });
  const writer = { project: "p", name: "writer", running: ["t3"] };
  assert.deepEqual(tasksOf(graph, writer).map((x) => x.task), ["t3", "t2", "t6", "t5", "t4"]);
  // The list, read a moment before the snapshot, still runs a task the snapshot has finished:
  // it is shown once, among the finished.
  assert.deepEqual(tasksOf(graph, { ...writer, running: ["t6", "t3"] }).map((x) => x.task), ["t3", "t2", "t6", "t5", "t4"]);
  // Another project's agent has none of this project's tasks.
  assert.deepEqual(tasksOf(graph, { ...writer, project: "q" }), []);
  assert.deepEqual(tasksOf(null, writer), []);
  // A reply without the snapshot (a single-agent app, a refusal) has none.
  assert.equal(graphOf({ report: { blocks: [] } }), null);
  assert.equal(graphOf({ report: { blocks: [], data: { view: "context", value: {} } } }), null);
  assert.equal(graphOf(null), null);
});

test("what an agent streams is kept on one line and to its last characters", () => {
  assert.equal(liveText("", "Drafting\n the"), "Drafting the");
  assert.equal(liveText("Drafting the", " note"), "Drafting the note");
  const long = liveText("", "x".repeat(1000));
  assert.equal(long.length, 240);
  assert.ok(long.startsWith("…"));
});

test("the other side of an exchange line", () => {
  const who = (agent) => ({ agent, name: agent });
  assert.equal(otherSide({ with: [who("editor")] }, "writer"), "editor");
  assert.equal(otherSide({ with: [who("writer"), who("editor")] }, "writer"), "editor");
  assert.equal(otherSide({ with: [who("writer")] }, "writer"), "writer");
  assert.equal(otherSide({ with: [] }, "writer"), "");
});

test("a post goes after the turn it names, once, and streamed agent text is not a numbered event", () => {
  const turn = (index) => ({ index, input: `q${index}`, answer: "a", steered: [], cancelled: false, at: "", footer: [], activity: [], has_trace: false, elapsed_ms: 0 });
  const c = new Conversation("s");
  // A conversation without turns shows the post on its own.
  assert.deepEqual(c.addPost({ from: "w", title: "t", text: "x", ok: true, at: "1", after: null }), { turn: null, added: true });
  c.addTranscript([turn(0), turn(1)], false);
  const post = { from: "writer", title: "Note", text: "done", ok: true, at: "2026-12-19T23:00:00Z", after: 0, work: "t-1" };
  const first = c.addPost(post);
  assert.equal(first.turn.index, 0);
  assert.equal(first.added, true);
  assert.deepEqual(c.addPost({ ...post }), { turn: first.turn, added: false });
  assert.equal(c.turns[0].posts.length, 1);
  // A post after a turn not shown (or none) goes after the newest shown.
  assert.equal(c.addPost({ ...post, text: "other", after: 9 }).turn.index, 1);
  assert.equal(c.addPost({ ...post, text: "third", after: null }).turn.index, 1);
  // Posts read with the transcript stay with their turn.
  const d = new Conversation("s");
  d.addTranscript([{ ...turn(0), posts: [post] }], false);
  assert.deepEqual(d.turns[0].posts, [post]);
  // The gate drops what has no number, so the page takes "tool_output" before it.
  const gate = new FeedGate();
  gate.begin(5);
  assert.equal(gate.offer({ kind: "tool_output", text: "x" }), "drop");
});

test("a new agent's name comes from what was typed, unique among the agents", async () => {
  const { newAgentName } = await load("js/agents.js");
  const cases = [
    ["Déjà Vu!", [], "deja-vu"],
    ["Déjà Vu!", ["deja-vu"], "deja-vu-2"],
    ["Déjà Vu!", ["deja-vu", "deja-vu-2"], "deja-vu-3"],
    ["  Sheep Counter ", [], "sheep-counter"],
    ["--.hello._", [], "hello"],
    ["!!!", [], "agent"],
    ["x".repeat(50), [], "x".repeat(36)],
  ];
  for (const [typed, taken, name] of cases) assert.equal(newAgentName(typed, taken), name, typed);
});

test("a command's reply reads as its text lines and the first one's tone", async () => {
  const { replyText } = await load("js/agents.js");
  assert.deepEqual(
    replyText({ report: { blocks: [{ type: "text", text: "started task t-1", tone: "success" }, { type: "heading", text: "x" }, { type: "text", text: "Follow it", tone: "muted" }] } }),
    { text: "started task t-1\nFollow it", tone: "success" }
  );
  assert.deepEqual(replyText(null), { text: "", tone: "normal" });
});

test("a group message being sent shows until the runtime holds the person's message with its text, from 5 s before", async () => {
  const { stillSending } = await load("js/groups.js");
  const mine = (text, at_ms) => ({ id: text + at_ms, group: "g", from: null, text, at_ms });
  const sending = [{ text: "hi", sent_ms: 10_000 }, { text: "hi", sent_ms: 10_500 }, { text: "later", sent_ms: 10_000 }];
  // An agent's message with the same words is not the person's.
  const agent = { ...mine("later", 10_100), from: { project: "p", agent: "w" } };
  assert.deepEqual(stillSending(sending, [mine("hi", 4_999), agent]), sending);
  assert.deepEqual(stillSending(sending, [mine("hi", 5_000)]), [sending[1], sending[2]]);
  // One held message stands for one message being sent.
  assert.deepEqual(stillSending(sending, [mine("hi", 5_000 + 1), agent]), [sending[1], sending[2]]);
  assert.deepEqual(stillSending(sending, [mine("hi", 10_001), mine("hi", 10_600), mine("later", 10_000)]), []);
});

test("a task's step of a call whose result carries a card holds that card, in plain words and technical", async () => {
  const { steps } = await load("js/task-steps.js");
  let seq = 0;
  const agent = (inner, activity = null) => ({ kind: "orch", event: { seq: ++seq, at_ms: seq, type: "agent", task: "t-1", agent: "writer", event: inner }, line: null, tone: null, activity });
  const card = (work, output) => ({ work, output });
  const call = (id, action) => agent({ type: "tool_call", id, action, input: {} }, { kind: "tool", label: "Calling", tone: "normal", call: id, action });
  const result = (id, action, withCard) => agent({ type: "tool_result", id, action, ok: true }, { kind: "result", label: `finished ${id}`, tone: "muted", call: id, action, ...(withCard ? { card: withCard } : {}) });
  const answer = (feed) => ({ task: { id: "t-1", owner: "writer", objective: "o", state: "done" }, timeline: [], feed });
  const shown = (list) => list.map((s) => [s.words, s.card ? `${s.card.tool} ${s.card.call} ${s.card.work} ${JSON.stringify(s.card.output)}` : null]);
  const feed = [
    call("c1", "design.propose"),
    result("c1", "design.propose", card("t-1", { proposal_id: "p-1" })),
    // The same call id again (the task ran again): its card goes under its own call.
    call("c1", "design.propose"),
    result("c1", "design.propose", card("t-1", { proposal_id: "p-2" })),
    // A call without a card, and a card whose call is not among the lines (the feed kept only
    // its latest entries): under its result, in the result's words.
    call("c2", "files.read"),
    result("c2", "files.read", null),
    result("c3", "design.create", card("t-1", { document_id: "d-1" })),
  ];
  assert.deepEqual(shown(steps(answer(feed), false)), [
    ["Used design", 'design.propose c1 t-1 {"proposal_id":"p-1"}'],
    ["Used design", 'design.propose c1 t-1 {"proposal_id":"p-2"}'],
    ["Read a file", null],
    ["finished c3", 'design.create c3 t-1 {"document_id":"d-1"}'],
  ]);
  // With technical details every row shows as its line; the card stays under its call.
  const technical = shown(steps(answer(feed), true));
  assert.deepEqual(technical.map(([, c]) => c), ['design.propose c1 t-1 {"proposal_id":"p-1"}', null, 'design.propose c1 t-1 {"proposal_id":"p-2"}', null, null, null, 'design.create c3 t-1 {"document_id":"d-1"}']);
});
