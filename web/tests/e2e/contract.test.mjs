// The runtime's side of what the page relies on, read over HTTP as the page reads it, without
// a browser: the same checks hold for the fake runtime and for the real program, so the fake
// the fast page tests use stays true to the runtime. `send` streams the answer through the
// event feed in order; a tool call shows its activity lines; `steer` adds to a running turn
// and `cancel` stops it; refusals come back as {ok: false, error} with the runtime's own
// words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { openFeed, rpc } from "./feed.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { answerFromRecord, declarations, emptyAnswer, emptyKindAnswer, eventMembers, handlerAnswer, handlerDeclaration, kindAnswer, kindRow, methodRow, numbered, optionalMembers, paramsFault, recordMembers } from "./declarations.mjs";
import { handTypedAnswers, wireTypes } from "../../tools/wire.mjs";
import { HAND_TYPED_ANSWERS } from "./hand-typed-answers.mjs";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

// `value` has the members of the declared record `name`: every member that is always there, and
// nothing the record does not hold.
function holdsRecord(value, name) {
  const record = declarations.records.find((r) => r.name === name);
  assert.ok(record, `${name} is a declared record`);
  const names = record.members.map((m) => m.name);
  assert.deepEqual(Object.keys(value).filter((k) => !names.includes(k)), [], `no member ${name} lacks`);
  for (const m of record.members) if (!m.optional) assert.ok(m.name in value, `${name} has "${m.name}"`);
}

test("send streams the answer through the feed, in order, and the turn ends with its record", async () => {
  const server = await startServer({ script: script("plain"), textDelay: 5 });
  const feed = await openFeed(server);
  try {
    assert.deepEqual(await rpc(server, "send", { text: scenarios.plain.message, ask: true }), { ok: true, result: { started: true } });
    const started = await feed.next((e) => e.kind === "turn_started", "turn_started");
    assert.equal(started.input, scenarios.plain.message);
    assert.equal(typeof started.session, "string");
    const finished = await feed.next((e) => e.kind === "turn_finished", "turn_finished");
    await feed.next((e) => e.kind === "working" && e.working.length === 0, "the working list emptied");
    const { events } = feed;
    // Every event carries the next sequence number.
    const seqs = events.map((e) => e.seq);
    assert.deepEqual(seqs, seqs.map((_, i) => seqs[0] + i));
    // The text pieces make up the answer, streamed in more than one piece.
    const pieces = events.filter((e) => e.kind === "text");
    assert.ok(pieces.length > 1);
    assert.ok(pieces.every((e) => e.session === started.session));
    assert.equal(pieces.map((e) => e.text).join(""), scenarios.plain.answer);
    // Turn events carry the event and its activity line (null when it has none).
    for (const e of events.filter((e) => e.kind === "event")) {
      assert.equal(typeof e.event.type, "string");
      assert.ok("activity" in e);
      assert.equal(e.session, started.session);
    }
    const working = events.find((e) => e.kind === "working");
    assert.deepEqual(Object.keys(working.working[0]).sort(), ["input", "project", "session", "title"]);
    assert.equal(finished.session, started.session);
    assert.equal(finished.ok, true);
    assert.equal(finished.cancelled, false);
    assert.equal(finished.error, null);
    assert.equal(finished.answer, scenarios.plain.answer);
    assert.equal(finished.index, 0);
    assert.ok(Array.isArray(finished.footer) && finished.footer.length > 0);
    assert.deepEqual(finished.undelivered, []);
    assert.equal(finished.summary.session.id, started.session);
    assert.equal(finished.summary.execution_mode, "manual");
    // The transcript's turn has the members of the declared record the page's TranscriptTurn is
    // made from.
    if (declarations) {
      const transcript = await rpc(server, "transcript", { limit: 5 });
      assert.equal(transcript.ok, true);
      assert.equal(transcript.result.length, 1);
      holdsRecord(transcript.result[0], "TranscriptTurn");
      assert.equal(transcript.result[0].answer, scenarios.plain.answer);
    }
  } finally {
    await feed.close();
    await server.close();
  }
});

test("a tool call in auto runs at once and shows its activity lines", async () => {
  const server = await startServer({ script: script("approval"), textDelay: 2 });
  const feed = await openFeed(server);
  try {
    // A new chat asks first: the person chooses "auto".
    const summary = (await rpc(server, "summary", {})).result;
    assert.equal(summary.execution_mode, "manual");
    const chosen = await rpc(server, "execution_mode", { mode: "auto", revision: summary.execution_mode_revision });
    assert.equal(chosen.ok, true, JSON.stringify(chosen));
    assert.equal((await rpc(server, "send", { text: scenarios.approval.message })).ok, true);
    const call = await feed.next((e) => e.kind === "event" && e.event.type === "tool_call", "the tool call");
    assert.equal(call.event.action, scenarios.approval.action);
    assert.deepEqual(call.event.input, scenarios.approval.input);
    assert.equal(call.activity.kind, "tool");
    assert.equal(call.activity.action, scenarios.approval.action);
    const result = await feed.next((e) => e.kind === "event" && e.event.type === "tool_result", "the tool result");
    assert.equal(result.event.ok, true);
    assert.equal(result.activity.kind, "result");
    const finished = await feed.next((e) => e.kind === "turn_finished", "turn_finished");
    assert.equal(finished.ok, true);
    assert.ok(!feed.events.some((e) => e.kind === "approval"), "nobody was asked");
  } finally {
    await feed.close();
    await server.close();
  }
});

test("cancel stops the running turn and the turn ends as cancelled, with what was steered into it", async () => {
  const server = await startServer({ script: script("slow"), textDelay: 60 });
  const feed = await openFeed(server);
  try {
    assert.equal((await rpc(server, "send", { text: scenarios.slow.message })).ok, true);
    const first = await feed.next((e) => e.kind === "text", "the first piece");
    // A one-step answer has no later step to take a steering message: it comes back.
    assert.deepEqual(await rpc(server, "steer", { text: "Use metres", session: first.session }), { ok: true, result: { queued: true } });
    assert.deepEqual(await rpc(server, "steer", { text: "  " }), { ok: true, result: { queued: true } });
    assert.deepEqual(await rpc(server, "cancel", { session: first.session }), { ok: true, result: {} });
    const finished = await feed.next((e) => e.kind === "turn_finished", "turn_finished");
    assert.equal(finished.cancelled, true);
    assert.deepEqual(finished.undelivered, ["Use metres"]);
    assert.ok(finished.answer.length < scenarios.slow.answer.length);
    // Nothing runs now: cancelling again is no failure.
    assert.deepEqual(await rpc(server, "cancel", { session: first.session }), { ok: true, result: {} });
  } finally {
    await feed.close();
    await server.close();
  }
});

test("refusals come back with the runtime's own words", async () => {
  const server = await startServer({ script: [] });
  try {
    for (const [method, params, error] of [
      ["send", { text: " \n " }, "nothing to send"],
      ["send", { text: "x", execution_mode: "plan", execution_mode_revision: 0 }, "the execution mode changed; review it and send again"],
      ["send", { text: "x", execution_mode: "later" }, "unknown variant `later`, expected one of `plan`, `manual`, `auto`"],
      ["send", { text: "x", ask: false }, "asking can be switched off only in this computer's window"],
      ["approve", { id: 99, decision: "deny" }, "that approval is no longer pending"],
      ["approve", { id: 1, decision: "maybe" }, "unknown variant `maybe`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"],
      ["approve", { id: 1 }, "invalid type: null, expected string or map"],
      ["cancel", { session: "no-such-chat" }, "no turn is running"],
      ["steer", { text: "x" }, "no turn is running"],
      ["steer", { text: "x", session: "no-such-chat" }, "no turn is running"],
      ["Hello", {}, "unknown method `Hello`"],
    ]) {
      assert.deepEqual(await rpc(server, method, params), { ok: false, error }, `${method} ${JSON.stringify(params)}`);
    }
    // Without the token: signed out.
    const response = await fetch(`${server.base}/rpc`, { method: "POST", body: JSON.stringify({ method: "hello" }) });
    assert.equal(response.status, 401);
  } finally {
    await server.close();
  }
});

// The program's declarations are the one list of what the page may rely on: every event the
// feed carries has the members its record declares, in order, and every method the page calls
// is a declared row with a scope.
test("the feed's events and the page's methods are the ones the host declares", { skip: !declarations }, async () => {
  const server = await startServer({ script: script("approval"), textDelay: 2 });
  const feed = await openFeed(server);
  try {
    const summary = (await rpc(server, "summary", {})).result;
    assert.equal((await rpc(server, "execution_mode", { mode: "manual", revision: summary.execution_mode_revision })).ok, true);
    assert.equal((await rpc(server, "send", { text: scenarios.approval.message })).ok, true);
    const approval = await feed.next((e) => e.kind === "approval", "the approval");
    assert.equal((await rpc(server, "approve", { id: approval.id, decision: "allow_once" })).ok, true);
    await feed.next((e) => e.kind === "turn_finished", "turn_finished");
    await feed.next((e) => e.kind === "working" && e.working.length === 0, "the working list emptied");
    const seen = new Set();
    for (const event of feed.events) {
      const members = eventMembers(event.kind);
      assert.ok(members, `the kind "${event.kind}" is declared`);
      // Those written only at times stand where the record has them.
      const written = recordMembers(event.kind).filter((m) => members.includes(m) || (optionalMembers(event.kind).includes(m) && m in event));
      const seq = numbered(event.kind) ? ["seq"] : [];
      assert.deepEqual(Object.keys(event), ["kind", ...written, ...seq], event.kind);
      seen.add(event.kind);
    }
    for (const kind of ["turn_started", "text", "event", "approval", "approval_closed", "turn_finished", "working", "summary"])
      assert.ok(seen.has(kind), `a "${kind}" event was seen`);
  } finally {
    await feed.close();
    await server.close();
  }
  // The page's own calls ("quit" is the window's command, never the host's).
  const sources = join(import.meta.dirname, "..", "..", "src", "js");
  const called = new Set();
  for (const file of readdirSync(sources).filter((f) => f.endsWith(".ts")))
    for (const [, method] of readFileSync(join(sources, file), "utf8").matchAll(/(?:\.call\(|callRow\([\w.]+,\s*)"([a-z_]+)"/g)) called.add(method);
  called.delete("quit");
  assert.ok(called.size > 10, [...called].join(" "));
  for (const method of called) {
    const row = methodRow(method);
    assert.ok(row && !row.prefix, `${method} is a declared row`);
    assert.ok(row.scope === "device" || row.scope === "owner", `${method} declares its scope`);
  }
});

// The page's event types (the generated web/src/js/wire.ts, which conversation.ts re-exports)
// name the members the host declares, in its order: an interface with a `kind` literal is one
// event's record. Members written only when they hold something are optional there too, and an
// event the feed does not number has no "seq".
test("the page's event types are the host's records", { skip: !declarations }, () => {
  const source = readFileSync(join(import.meta.dirname, "..", "..", "src", "js", "wire.ts"), "utf8");
  const typed = new Map();
  for (const [, body] of source.matchAll(/^export interface \w+ \{\n([\s\S]*?)\n\}$/gm)) {
    const kind = /^ {2}kind: "([a-z_]+)";$/m.exec(body);
    if (!kind) continue;
    typed.set(kind[1], [...body.matchAll(/^ {2}(\w+)(\??):/gm)].map((m) => m[1] + m[2]));
  }
  for (const kind of ["turn_finished", "approval", "orch", "orch_text", "post", "orch_lagged", "sessions", "attention"])
    assert.ok(typed.has(kind), `the page types "${kind}"`);
  for (const [kind, members] of typed) {
    const declared = eventMembers(kind);
    assert.ok(declared, `the page's "${kind}" is declared`);
    // The members written only at times stand where the event's record has them.
    const optional = optionalMembers(kind).map((m) => `${m}?`);
    assert.deepEqual(members.filter((m) => !m.endsWith("?")), ["kind", ...declared, ...(numbered(kind) ? ["seq"] : [])], kind);
    assert.deepEqual(members.filter((m) => m.endsWith("?")).sort(), optional.sort(), kind);
  }
  assert.match(readFileSync(join(import.meta.dirname, "..", "..", "src", "js", "conversation.ts"), "utf8"), /^export type \{[^}]*\bTurnFinishedEvent,[^}]*\} from "\.\/wire\.js";$/m);
});

// The page's wire types (web/src/js/wire.ts) are the rows' records as the program declares them;
// web/tools/wire.mjs writes them again after a row's records change.
test("the page's wire types are the rows' records", { skip: !declarations }, () => {
  const kept = readFileSync(join(import.meta.dirname, "..", "..", "src", "js", "wire.ts"), "utf8");
  assert.equal(kept, wireTypes(declarations), "web/src/js/wire.ts is stale: node web/tools/wire.mjs <vok_host_declarations> > web/src/js/wire.ts");
  assert.ok(methodRow("api_key_save").params.some((m) => m.name === "provider"), "a row declares its params");
  assert.ok(methodRow("api_keys").returns.some((m) => m.name === "saved"), "a row declares its answer");
  // A handler that reads its params through a table itself declares that table too; the host's
  // private members ("_by", "_origin") are not the caller's.
  const declared = [
    ["push_add", ["subscription", "name", "renew"]],
    ["push_remove", ["id", "endpoint"]],
    ["push_here", ["endpoint", "visible"]],
    ["device_sign_out", ["name"]],
  ];
  for (const [method, members] of declared) assert.deepEqual(methodRow(method).params?.map((m) => m.name), members, method);
});

// Every row declares the params it reads, the members its handler reads by hand and those the
// held route reads before it ("session", "place") included, and a row that reads none declares
// a record without members: `Methods` types every call's params, and the fake refuses a member
// the row does not take.
test("every row declares its params record", { skip: !declarations }, () => {
  const undeclared = declarations.methods.filter((r) => !r.prefix && r.params === null).map((r) => r.name);
  assert.deepEqual(undeclared, [], "these rows read params no record declares: declare them (params::reads, params::declares, params::none)");
  assert.deepEqual(methodRow("projects").params, [], "a row that reads no params declares a record without members");
  const declared = [
    ["dictation_chunk", ["id", "index", "data", "place", "runtime"]],
    ["worker_setup", ["spec", "action", "cols", "rows"]],
    ["chat_worker_setup", ["session", "spec", "action", "cols", "rows"]],
    ["place_bring", ["session", "choices", "big"]],
    ["resource", ["ref", "operation"]],
  ];
  for (const [method, members] of declared) assert.deepEqual(methodRow(method).params?.map((m) => m.name), members, method);
  assert.match(readFileSync(join(import.meta.dirname, "..", "..", "src", "js", "wire.ts"), "utf8"), /^export type ProjectsParams = Record<string, never>;$/m);
});

// The catalog's back ends, the model accounts and the subscriptions' usage are written by their
// own codecs; the host declares them from the tables those codecs write with, and the answers
// hold those records.
test("the catalog's back ends, the model accounts and the usage are the host's records", { skip: !declarations }, async () => {
  const server = await startServer({ script: [] });
  try {
    const models = await rpc(server, "models", {});
    assert.equal(models.ok, true, JSON.stringify(models));
    assert.ok(models.result.length > 0, "the catalog lists back ends");
    for (const backend of models.result) {
      holdsRecord(backend, "Backend");
      for (const option of backend.model_options ?? []) holdsRecord(option, "ModelOption");
    }
    const usage = await rpc(server, "subscription_usage", {});
    assert.equal(usage.ok, true, JSON.stringify(usage));
    for (const u of usage.result) {
      holdsRecord(u, "SubscriptionUsage");
      for (const w of u.windows) holdsRecord(w, "UsageWindow");
    }
    assert.equal(declarations.records.find((r) => r.name === "SubscriptionUsage").members.find((m) => m.name === "windows").type, "UsageWindow[]");
    const offers = await rpc(server, "worker_offers", {});
    assert.equal(offers.ok, true, JSON.stringify(offers));
    for (const offer of offers.result) holdsRecord(offer, "WorkerOffer");
    const accounts = await rpc(server, "model_accounts", {});
    if (accounts.ok) for (const account of accounts.result) holdsRecord(account, "ModelAccount");
    else assert.equal(typeof accounts.error, "string");
    for (const [method, type] of [
      ["models", "Backend[]"],
      ["model_account_add", "ModelAccount"],
      ["groups", "GroupRow[]"],
      ["worker_offers", "WorkerOffer[]"],
      ["project_terminal_open", "TerminalOpened"],
    ])
      assert.equal(methodRow(method).answer_type, type, method);
    assert.equal(kindRow("terminal_read").answer_type, "TerminalReadBack");
    // What a kind that may start work answers: each member left out when it started nothing of
    // its kind.
    assert.equal(kindRow("submit_task").answer_type, "TaskStarted");
    // A dictation's beginning and its text are answer records of their own.
    assert.deepEqual(methodRow("dictation_begin").returns.map((m) => m.name), ["id", "runtime", "max_bytes", "chunk_bytes"]);
    for (const method of ["dictation_preview", "dictation_finish"]) assert.deepEqual(methodRow(method).returns.map((m) => m.name), ["text"], method);
    assert.ok(declarations.records.find((r) => r.name === "TaskStarted").members.every((m) => m.optional));
    assert.deepEqual(declarations.records.find((r) => r.name === "TerminalOpened").members.at(-1), { name: "ref", type: "ResourceRef", optional: false });
  } finally {
    await server.close();
  }
});

// An answer is a record the host declares (its table's shape), or a primitive; the answers that
// still name a page module's own interface are listed, and the list only shrinks.
test("no answer names a new hand-written page type", { skip: !declarations }, () => {
  const named = handTypedAnswers(declarations);
  assert.deepEqual(
    named.filter((a) => !HAND_TYPED_ANSWERS.includes(a)),
    [],
    "these answers name a type the page writes by hand: declare their records (answers::shape) instead"
  );
  assert.deepEqual(
    HAND_TYPED_ANSWERS.filter((a) => !named.includes(a)),
    [],
    "these answers no longer name a hand-written type: remove them from tests/e2e/hand-typed-answers.mjs"
  );
});

// A kind reads its input through a declared record, as a row reads its params: the page's
// `resource` is typed by it, and the fake holds every call of a kind to it.
test("the kinds declare the records of their inputs, and calls carry only those members", { skip: !declarations }, () => {
  assert.deepEqual(kindRow("board_rename").params.map((m) => m.name), ["board", "goal"]);
  assert.deepEqual(kindRow("graph").params, [], "a kind that reads no input declares a record without members");
  for (const kind of declarations.kinds.filter((k) => k.built)) assert.notEqual(kind.params, null, `the kind "${kind.kind}" declares its input record`);
  const call = (kind, input) => ({ ref: { location: { runtime: "r", project: "p", session: "s" }, kind: "project", id: "p" }, operation: { kind, input } });
  assert.equal(paramsFault("resource", call("board_rename", { board: "b", goal: "g" })), null);
  assert.match(paramsFault("resource", call("board_rename", { board: "b", title: "t" })) ?? "", /does not read: \[title\]/);
  assert.match(paramsFault("resource", call("board_add", { title: "t", anything: 1 })) ?? "", /does not read: \[anything\]/, "a change of the board carries only the members its record reads");
});

// Params are checked as events are: a member the row does not take is refused by the check the
// fake runtime makes of every call, and an answer is written from its record, or refused when
// it differs. The program answers with the members its records declare.
test("calls carry the params their rows take, and answers the members of their records", { skip: !declarations }, async () => {
  assert.equal(paramsFault("api_key_save", { provider: "openai", key: "k" }), null);
  assert.equal(paramsFault("api_key_save", { provider: "openai", _owner: true }), null, "the host's private members are not the caller's");
  assert.match(paramsFault("api_key_save", { provider: "openai", secret: "k" }) ?? "", /does not take: \[secret\]/);
  assert.deepEqual(answerFromRecord("api_key_save", { verified: false, saved: ["a"] }), { saved: ["a"], verified: false });
  assert.throws(() => answerFromRecord("api_keys", { saved: [] }), /missing \[can_save\]/);
  assert.throws(() => answerFromRecord("api_keys", { can_save: true, saved: [], more: 1 }), /extra \[more\]/);
  // What the fake answers for a declared row it has no behaviour for.
  assert.deepEqual(emptyAnswer("api_key_forget"), { saved: [] });
  assert.equal(emptyAnswer("resource"), undefined, "a row whose answer is written by hand has no record");
  assert.deepEqual(emptyAnswer("plugins"), [], "a list of the page's type is empty");
  // A view the host declares a record of is that record's empty form; one of the page's own
  // type (a listed row's) has none.
  const context = emptyAnswer("context");
  assert.deepEqual({ ...context, report: null }, { source: "", step: 0, total: 0, budget: 0, included: [], tool_schemas: 0, loaded_actions: 0, compressed_rounds: 0, excluded: [], report: null });
  // A member a declared record types is that record's empty form.
  assert.deepEqual([context.report.role, context.report.total, context.report.budget], ["", 0, 0]);
  const ownView = HAND_TYPED_ANSWERS.map((e) => /^row (\w+)$/.exec(e)?.[1]).find((m) => m && !/\[\]|null/.test(methodRow(m)?.answer_type ?? "[]"));
  if (ownView) assert.equal(emptyAnswer(ownView), undefined, `a view of the page's type has no empty form (${ownView})`);
  assert.deepEqual(emptyAnswer("project_terminals"), { terminals: [] }, "a list of a page record is empty");
  // And for a resource operation it answers with an effect only, from the kind's row.
  for (const [kind, empty] of [["subscribe", {}], ["upload_cancel", {}], ["terminal_resize", null], ["terminal_close", null]])
    assert.deepEqual(emptyKindAnswer(kind), empty, kind);
  assert.equal(emptyKindAnswer("terminal_open"), undefined, "a kind whose answer is written by hand has no empty form");
  // An answer of a page record is written from it, a list element by element and a member a
  // page record types in turn: a member more or less is a fault of the writer.
  assert.throws(() => answerFromRecord("agents", [{ name: "writer" }]), /"agents\[0\]" differs from its record: extra \[\], missing \[project,/);
  const terminal = { terminal: "t", generation: "g", devices: [{ id: "phone", name: "Phone" }], here: false };
  assert.deepEqual(answerFromRecord("project_terminals", { terminals: [terminal] }), { terminals: [terminal] });
  assert.throws(() => answerFromRecord("project_terminals", { terminals: [{ ...terminal, devices: [{ id: "phone" }] }] }), /devices\[0\]" differs from its record: extra \[\], missing \[name\]/);
  const server = await startServer({ script: [] });
  try {
    const listed = await rpc(server, "api_keys", {});
    assert.equal(listed.ok, true);
    assert.deepEqual(Object.keys(listed.result), methodRow("api_keys").returns.map((m) => m.name));
    assert.ok(Array.isArray(listed.result.saved));
    // An answer whose JSON members the page reads as its own types: every member, in order.
    const hello = await rpc(server, "hello", {});
    assert.equal(hello.ok, true);
    assert.deepEqual(Object.keys(hello.result), methodRow("hello").returns.map((m) => m.name));
    assert.equal(methodRow("hello").returns.find((m) => m.name === "summary")?.type, "Summary");
    // Answers of the page's own types: a list, a page of the listing, a view or null.
    const transcript = await rpc(server, "transcript", { limit: 5 });
    assert.equal(transcript.ok, true);
    assert.ok(Array.isArray(transcript.result), "a transcript is a list of turns");
    assert.equal(methodRow("transcript").answer_type, "TranscriptTurn[]");
    const page = await rpc(server, "sessions", { limit: 5 });
    assert.equal(page.ok, true);
    assert.deepEqual(Object.keys(page.result), methodRow("sessions").returns.map((m) => m.name));
    assert.ok(Array.isArray(page.result.sessions));
    const whole = await rpc(server, "sessions", {});
    assert.equal(whole.ok, true);
    assert.ok(Array.isArray(whole.result), "the whole listing is a list of rows");
    // Each row has the members of the declared record the page's SessionRow is made from: every
    // member that is always there, and nothing the record does not hold.
    const sessionRow = declarations.records.find((r) => r.name === "SessionRow");
    assert.ok(sessionRow, "the conversations list's row is a declared record");
    for (const row of whole.result) {
      const names = sessionRow.members.map((m) => m.name);
      assert.deepEqual(Object.keys(row).filter((k) => !names.includes(k)), [], "no member the record lacks");
      for (const m of sessionRow.members) if (!m.optional) assert.ok(m.name in row, `a row has "${m.name}"`);
    }
    assert.ok(declarations.records.some((r) => r.name === "WorkingRow"), "a working row is a declared record");
    const trace = await rpc(server, "trace", {});
    assert.equal(trace.ok, true);
    assert.ok(trace.result === null || (typeof trace.result === "object" && !Array.isArray(trace.result)));
    assert.throws(() => answerFromRecord("transcript", { turns: [] }), /not its declared TranscriptTurn\[\]/);
    const summary = await rpc(server, "summary", {});
    assert.equal(summary.ok, true);
    assert.equal(methodRow("summary").answer_type, "Summary");
    assert.ok(summary.result !== null && typeof summary.result === "object" && !Array.isArray(summary.result));
    assert.equal(typeof summary.result.model, "string");
    // The window's summary has the members of the declared record the page's Summary is made
    // from, and its project and session those of theirs: every member that is always there,
    // and nothing the record does not hold.
    holdsRecord(summary.result, "Summary");
    holdsRecord(summary.result.project, "ProjectSummary");
    holdsRecord(summary.result.session, "SessionSummary");
    holdsRecord(summary.result.location, "ResourceLocation");
    // An empty line runs nothing, and its reply is a report that says so.
    const reply = await rpc(server, "command", { line: "" });
    assert.equal(reply.ok, true);
    assert.equal(methodRow("command").answer_type, "Reply");
    assert.ok(reply.result !== null && typeof reply.result === "object" && !Array.isArray(reply.result));
    assert.ok(Array.isArray(reply.result.report?.blocks));
    holdsRecord(reply.result, "Reply");
    assert.equal(methodRow("model").answer_type, "Summary");
    // A chat read beside the window's is a record the host declares, member by member.
    assert.deepEqual(methodRow("chat_read").returns.map((m) => m.name), ["summary", "transcript", "running", "live", "seq", "approvals"]);
    const read = await rpc(server, "chat_read", { session: summary.result.session.id });
    assert.equal(read.ok, true);
    assert.deepEqual(Object.keys(read.result), methodRow("chat_read").returns.map((m) => m.name));
    assert.throws(() => answerFromRecord("trace", []), /not its declared Trace \| null/);
    assert.throws(() => answerFromRecord("summary", []), /not its declared Summary/);
    assert.throws(() => answerFromRecord("command", null), /not its declared Reply/);
    assert.throws(() => answerFromRecord("chat_read", { summary: null }), /differs from its record: extra \[\], missing \[transcript,/);
    // The views and the feature rows the page reads as its own types.
    const named = {
      context: "ContextView",
      exchange_talk: "Talk",
      plugins: "PluginStatus[] | null",
      plugin_add: "PluginStatus[]",
      marketplace_plugins: "MarketplaceChoice[] | null",
      project_terminal_open: "TerminalOpened",
      upload_project_finish: "UploadedProject",
      attention_open: "OpenedItem",
      attention_clear: "OpenedItem | Record<string, never>",
      execution_mode: "Summary",
    };
    for (const [method, type] of Object.entries(named)) assert.equal(methodRow(method).answer_type, type, method);
    for (const method of ["plugins", "marketplace_plugins"]) {
      const listed = await rpc(server, method, {});
      assert.equal(listed.ok, true, method);
      assert.ok(listed.result === null || Array.isArray(listed.result), `${method} answers a list or null`);
    }
    const context = await rpc(server, "context", {});
    if (context.ok) holdsRecord(context.result, "ContextView");
    else assert.equal(typeof context.error, "string");
    assert.throws(() => answerFromRecord("context", []), /not its declared ContextView/);
    assert.throws(() => answerFromRecord("plugin_add", null), /not its declared PluginStatus\[\]/);
    assert.throws(() => answerFromRecord("plugins", {}), /not its declared PluginStatus\[\] \| null/);
    assert.throws(() => answerFromRecord("project_terminal_open", []), /not its declared TerminalOpened/);
    assert.throws(() => answerFromRecord("upload_project_finish", null), /not its declared UploadedProject/);
    assert.throws(() => answerFromRecord("exchange_talk", []), /not its declared Talk/);
    // The resource operation kinds name the page's types of their answers as rows do.
    assert.equal(kindRow("file_read")?.answer_type, "FilePage");
    assert.equal(kindRow("files")?.answer_type, "FileListing");
    assert.equal(kindRow("upload_add")?.answer_type, "UploadAdded");
    assert.equal(kindRow("upload_cancel")?.answer_type, null);
    assert.throws(() => kindAnswer("file_read", []), /not its declared FilePage/);
    assert.deepEqual(kindAnswer("file_probe", { change: "c", size: 1 }), { size: 1, change: "c" });
    assert.throws(() => kindAnswer("file_probe", { change: "c" }), /missing \[size\]/);
    // Of several records, an answer is written from the one whose members it holds.
    const refused = { request: "r", state: "refused", why: "too large" };
    assert.deepEqual(kindAnswer("file_snapshot_status", refused), refused);
    assert.throws(() => kindAnswer("file_snapshot_status", { request: "r", state: "ready" }), /differs from its record/);
    assert.equal(kindAnswer("processes", [1]).length, 1, "an element that is no object stays as written");
    // A kind's answer record of its own, and a list of a page record, are written from them.
    assert.deepEqual(emptyKindAnswer("resume_agent"), {});
    assert.throws(() => kindAnswer("suspend_agent", { stopped: true }), /extra \[stopped\]/);
    assert.throws(() => kindAnswer("agent_folder", { folder: "/p" }), /missing \[own_folder\]/);
    assert.throws(() => kindAnswer("profiles", [{ name: "reviewer" }]), /missing \[summary\]/);
    assert.deepEqual(kindAnswer("profiles", [{ name: "reviewer", summary: "Reads changes" }]), [{ name: "reviewer", summary: "Reads changes" }]);
    assert.equal(kindRow("graph")?.answer_type, "Graph");
    // "agents" answers one project's agents as the orchestrator keeps them, or with "all" the
    // rows of every project: a list of either is written from its record, and a list that is
    // neither is a fault.
    const agentRow = declarations.records.find((r) => r.name === "AgentRow").members;
    const row = Object.fromEntries([...agentRow].reverse().map((m) => [m.name, m.type === "boolean" ? false : null]));
    assert.deepEqual(Object.keys(kindAnswer("agents", [row])[0]), agentRow.map((m) => m.name), "a row is written in its record's order");
    const agentRecord = declarations.records.find((r) => r.name === "AgentRecord").members;
    const record = Object.fromEntries([...agentRecord].reverse().filter((m) => !m.optional).map((m) => [m.name, null]));
    assert.deepEqual(Object.keys(kindAnswer("agents", [record])[0]), agentRecord.filter((m) => !m.optional).map((m) => m.name), "an agent's record is written in its order");
    assert.throws(() => kindAnswer("agents", [{ name: "writer", state: "idle", spec: { name: "writer" }, inbox: [] }]), /differs from its record: extra \[\], missing \[project/);
    assert.throws(() => kindAnswer("agents", {}), /not its declared AgentRecord\[\] \| AgentRow\[\]/);
    // Of two records a kind may answer, an object is written from the one it holds: a save's
    // receipt or its withdrawal, a keyed schedule run's receipt beside a started control's.
    assert.deepEqual(kindAnswer("automation_save", { saved: null }), { saved: null });
    assert.deepEqual(kindAnswer("automation_save", { digest: "d", revision: 2, automation: "a" }), { automation: "a", revision: 2, digest: "d" });
    assert.throws(() => kindAnswer("automation_save", { saved: null, revision: 2 }), /differs from its record/);
    const receipt = { schedule: "s", request: "r", execution: "t", kind: "task", created_ms: 1 };
    assert.deepEqual(kindAnswer("schedule_run", { task: "t", receipt }), { task: "t", receipt });
    assert.deepEqual(kindAnswer("schedule_run", { task: "t" }), { task: "t" });
    assert.throws(() => kindAnswer("schedule_run", { task: "t", receipt: { ...receipt, kind: undefined, more: 1 } }), /differs from its record/);
    // A control that reports nothing answers the empty record beside the record it names.
    for (const kind of ["spawn_agent", "board_add", "board_change", "board_rename", "board_delete"]) {
      assert.deepEqual(kindAnswer(kind, {}), {}, kind);
      assert.throws(() => kindAnswer(kind, []), /Record<string, never>/, kind);
    }
    // The computer service's picture of an app: a PNG in Base64 with its size.
    assert.deepEqual(kindAnswer("computer_picture", { media_type: "image/png", data: "iVBORw0KGgo", width: 2, height: 1 }), { media_type: "image/png", data: "iVBORw0KGgo", width: 2, height: 1 });
    assert.throws(() => kindAnswer("computer_picture", { media_type: "image/png", data: "" }), /missing \[width,height\]/);
  } finally {
    await server.close();
  }
});

// The kinds that read answer as the page's types they name say, member by member: the working
// state, the work list, the agents (a project's records, every project's rows), the skills and
// skill packages, the lasting grants and the artifacts of a fresh store.
test("the reading kinds answer the members of the page's types they name", { skip: usesFake || !declarations }, async () => {
  const server = await startServer({ script: [] });
  try {
    const hello = await rpc(server, "hello", {});
    assert.equal(hello.ok, true);
    const location = { runtime: hello.result.runtime, project: hello.result.summary.project.id, session: hello.result.summary.session.id };
    const kind = async (name, input = {}, ref = { location, kind: "project", id: location.project }) => {
      const answer = await rpc(server, "resource", { ref, operation: { kind: name, input } });
      assert.equal(answer.ok, true, `${name}: ${answer.error}`);
      return answer.result;
    };
    const state = await kind("state", null);
    assert.deepEqual(kindRow("state").returns.map((m) => m.name), Object.keys(state), "the working state is its declared record");
    assert.deepEqual(Object.keys(state), ["state", "digest", "digest_tokens", "per_section", "not_sent", "frontier", "artifacts"]);
    const research = ["goal", "hypotheses", "findings", "rejected", "interesting", "questions", "next_actions", "graph", "updated_at"];
    assert.deepEqual(Object.keys(state.state).filter((k) => !research.includes(k)), [], "the research state holds the members the page names");
    assert.equal(typeof state.digest, "string");
    assert.ok(Array.isArray(state.not_sent) && Array.isArray(state.frontier) && Array.isArray(state.artifacts));
    const work = await kind("work_list");
    assert.deepEqual(Object.keys(work), ["items", "next"]);
    assert.ok(Array.isArray(work.items));
    // An agent made answers its record (or {} when the control made none), as the list does.
    const made = await kind("spawn_agent", { spec: { name: "writer", role: "Writes the notes" } });
    assert.equal(kindRow("spawn_agent").answer_type, "AgentRecord | Record<string, never>");
    assert.ok(Object.keys(made).length === 0 || (made.name === "writer" && typeof made.state === "string" && made.spec?.name === "writer"));
    const agents = await kind("agents");
    assert.ok(Array.isArray(agents) && agents.some((a) => a.name === "writer"));
    for (const a of agents) for (const m of ["name", "state", "spec"]) assert.ok(m in a, `an agent record has "${m}"`);
    const rows = await kind("agents", { all: true });
    assert.ok(Array.isArray(rows) && rows.some((r) => r.name === "writer"));
    for (const row of rows) holdsRecord(row, "AgentRow");
    // The event log's window is rows of the feed, the agent just made among them.
    const feed = await kind("orch_events", {});
    assert.ok(Array.isArray(feed) && feed.some((row) => row.event?.type === "agent_spawned"), "the agent made is in the log");
    for (const row of feed) holdsRecord(row, "FeedRow");
    // A board item added answers the item with the members of the page's WorkItem.
    const item = await kind("board_add", { title: "Draft the notes" });
    const workItem = ["id", "project", "board", "title", "note", "state", "owner", "blocked", "tasks", "conversation", "archived_by", "run", "rank", "log", "by", "created_ms", "updated_ms", "done_ms"];
    assert.ok(Object.keys(item).length > 0, "adding answers the item");
    assert.deepEqual(Object.keys(item).filter((k) => !workItem.includes(k)), [], "no member the page's WorkItem lacks");
    assert.equal(item.title, "Draft the notes");
    holdsRecord(item, "WorkItem");
    // The board's snapshot holds that item and its board as the declared records.
    const board = await kind("board", null);
    assert.ok(board.items.some((i) => i.id === item.id));
    for (const i of board.items) holdsRecord(i, "WorkItem");
    for (const b of board.boards) holdsRecord(b, "BoardRecord");
    for (const a of board.agents) holdsRecord(a, "BoardAgent");
    for (const w of work.items) holdsRecord(w, "ItemView");
    const skills = await kind("skills", null);
    assert.ok(Array.isArray(skills));
    for (const s of skills) assert.deepEqual(Object.keys(s).filter((k) => !["name", "description", "scope", "chat", "package"].includes(k)), [], s.name);
    const packages = await kind("skill_packages");
    assert.ok(Array.isArray(packages), "with no source and no id: the list");
    const view = ["id", "name", "summary", "publisher", "version", "digest", "skills", "installed", "installed_version", "update_available", "available", "error"];
    for (const p of packages) assert.deepEqual(Object.keys(p), view, p.id);
    for (const s of skills) holdsRecord(s, "SkillView");
    for (const p of packages) holdsRecord(p, "SkillPackage");
    assert.ok(Array.isArray(await kind("grants", null)));
    assert.ok(Array.isArray(await kind("artifacts", {}, { location, kind: "artifact", id: "" })));
    // A folder's listing, a file's probe and a view of a map are the records their kinds name.
    const file = (id) => ({ location, kind: "file", id });
    const map = '{"type":"FeatureCollection","features":[]}';
    await kind("file_write", { text: map }, file("site.geojson"));
    const listing = await kind("files", {}, file(""));
    holdsRecord(listing, "FileListing");
    assert.ok(listing.entries.some((e) => e.name === "site.geojson"));
    for (const e of listing.entries) holdsRecord(e, "FileEntry");
    holdsRecord(await kind("file_probe", {}, file("site.geojson")), "FileProbe");
    const opened = await kind("file_snapshot_open", {}, file("site.geojson"));
    holdsRecord(opened, "SnapshotRequest");
    let status = null;
    for (let i = 0; i < 200 && status?.state !== "ready"; i++) {
      status = await kind("file_snapshot_status", { request: opened.request }, file("site.geojson"));
      if (status.state !== "ready") await new Promise((r) => setTimeout(r, 25));
    }
    holdsRecord(status, "SnapshotReady");
    const chunk = await kind("file_snapshot_chunk", { snapshot: status.snapshot, offset: 0 }, file("site.geojson"));
    holdsRecord(chunk, "SnapshotChunk");
    assert.equal(Buffer.from(chunk.data, "base64").toString(), map);
    await kind("file_snapshot_close", { snapshot: status.snapshot }, file("site.geojson"));
  } finally {
    await server.close();
  }
});

// The program's own feature handlers declare their answers as rows do: the page's wire types
// type their calls, the fake writes their answers from the declared records, and the program
// answers with the members its records declare.
test("the feature handlers' answers are their declared records", { skip: !declarations?.handlers?.length }, async () => {
  for (const name of ["reduzuv.state", "reduzuv.run", "reduzuv.git_state", "reduzuv.git_diff", "reduzuv.git_commit"]) assert.ok(handlerDeclaration(name, "project"), name);
  for (const name of ["reduzuv.use_model", "reduzuv.login"]) assert.ok(handlerDeclaration(name, "window"), name);
  assert.equal(handlerDeclaration("reduzuv.state", "window"), undefined, "a project handler is no window handler");
  assert.deepEqual(handlerDeclaration("reduzuv.git_state", "project").returns.map((m) => m.name), ["available", "root", "branch", "detached", "upstream", "ahead", "behind", "clean", "conflicted", "files", "commits", "forge"]);
  assert.deepEqual(handlerDeclaration("reduzuv.login", "window").returns.map((m) => m.name), ["supported", "on"]);
  assert.deepEqual(handlerAnswer("reduzuv.git_diff", "project", { text: "t", staged: false, path: "a" }), { path: "a", staged: false, text: "t" });
  assert.throws(() => handlerAnswer("reduzuv.state", "project", { model: "a", more: 1 }), /extra \[more\]/);
  assert.throws(() => handlerAnswer("reduzuv.login", "window", { on: true }), /missing \[supported\]/);
  assert.throws(() => handlerAnswer("reduzuv.cloud_copy", "window", null), /not its declared UploadedProject/);
  // A window handler that only acts (opens the browser, stops a copy) answers the empty record.
  for (const name of ["reduzuv.manage_account", "reduzuv.plugins_disconnect", "reduzuv.cloud_open", "reduzuv.cloud_copy_stop", "reduzuv.cloud_copy_clear", "reduzuv.add_credit"]) {
    assert.deepEqual(handlerDeclaration(name, "window")?.returns, [], name);
    assert.deepEqual(handlerAnswer(name, "window", {}), {}, name);
    assert.throws(() => handlerAnswer(name, "window", { url: "https://example.invalid" }), /extra \[url\]/, name);
  }
  const server = await startServer({ script: [] });
  try {
    const hello = await rpc(server, "hello", {});
    assert.equal(hello.ok, true);
    const location = { runtime: hello.result.runtime, project: hello.result.summary.project.id, session: hello.result.summary.session.id };
    const state = await rpc(server, "resource", {
      ref: { location, kind: "extension", id: "reduzuv.state" },
      operation: { kind: "extension", input: { name: "reduzuv.state", params: null } },
    });
    assert.equal(state.ok, true, state.error);
    assert.deepEqual(Object.keys(state.result), handlerDeclaration("reduzuv.state", "project").returns.map((m) => m.name));
    assert.ok(state.result.model === null || typeof state.result.model === "string");
  } finally {
    await server.close();
  }
});

// The large tools' window handlers declare no records: their answers and refusals are held
// here, the same for the fake and the program, as the page's Create cards and storage read them.
test("the large tools' window handlers answer as the page reads them", async () => {
  const server = await startServer({ script: [] });
  const ext = (name, params) => rpc(server, "ext", { name, params });
  try {
    const cases = [
      ["reduzuv.games_state", {}, { ok: true, result: { supported: true, ready: false, connected: false } }],
      ["reduzuv.blender_state", {}, { ok: true, result: { supported: true, ready: false } }],
      ["reduzuv.cad_state", {}, { ok: true, result: { supported: true, ready: false, busy: false, phase: "", bytes: 0, present: false } }],
      ["reduzuv.meshy_connect", { key: "" }, { ok: true, result: { connected: false } }],
      ["reduzuv.meshy_connect", { key: "short" }, { ok: false, error: "Enter a Meshy API key" }],
      ["reduzuv.games_remove", {}, { ok: false, error: "Choose Remove Godot in Settings" }],
      ["reduzuv.blender_remove", { approved: "true" }, { ok: false, error: "Choose Remove Blender in Plugins" }],
      ["reduzuv.cad_remove", { approved: false }, { ok: false, error: "Choose Remove in Storage to remove CAD setup" }],
      ["reduzuv.blender_remove", { approved: true }, { ok: true, result: { removed: true } }],
    ];
    for (const [name, params, answer] of cases) {
      const got = await ext(name, params);
      if (got.ok && answer.ok) assert.deepEqual(Object.keys(got.result).sort(), Object.keys(answer.result).sort(), name);
      assert.deepEqual(got, answer, `${name} ${JSON.stringify(params)}`);
    }
  } finally {
    await server.close();
  }
});
