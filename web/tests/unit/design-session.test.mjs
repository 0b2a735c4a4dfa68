import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { DesignSession } = await load("js/design-studio.js");

const doc = (revision, name) => ({ document_id: "d1", revision, name, nodes: {} });

// The design host calls the session makes, answered from `answers` (name → function of the
// params); every call is kept in `calls`.
function host(answers) {
  const calls = [];
  const call = async (method, params) => {
    assert.equal(method, "resource");
    const { name, params: p } = params.operation.input;
    calls.push({ name, params: p });
    const answer = answers[name];
    if (!answer) throw new Error(`no answer for ${name}`);
    return answer(p);
  };
  return { call, calls };
}

// A session of the design "d1" over `h`, opened.
async function opened(h) {
  const session = new DesignSession(h.call, { runtime: "r", project: "p", session: "s" }, "d1");
  await session.open();
  return session;
}

// The command most cases send: one no-op operation on revision 0.
const noop = () => ({ command_id: "c1", document_id: "d1", base_revision: 0, operations: [{ kind: "noop" }] });

test("giving up an edit while a newer version waits keeps the conflict for review", async () => {
  let latest = doc(0, "Mine");
  const h = host({
    "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
    "reduzuv.design_abandon_manual": (p) => ({ status: "abandoned", command_id: p.command_id, document_id: p.document_id }),
  });
  const session = await opened(h);
  assert.equal(session.state.phase, "saved");
  const command = noop();
  await session.submitPrepared(command);
  assert.equal(session.state.phase, "error");
  assert.deepEqual(session.state.pending, command);
  assert.ok(session.state.recoveryJournal);

  // Someone else saved: the refresh finds a newer version, a conflict kept as a saved edit.
  latest = doc(1, "Theirs");
  await session.refresh();
  assert.equal(session.state.phase, "conflict");
  const journal = session.state.recoveryJournal;
  assert.ok(journal);
  // A conflict is not discarded unkept.
  assert.throws(() => session.discardPending(), { message: "Resolve the pending save before discarding it" });

  const record = await session.abandonPending();
  assert.equal(session.state.phase, "conflict");
  assert.equal(session.state.error, "Review the newer design");
  assert.equal(session.state.pending, null);
  assert.equal(session.state.editable, false);
  assert.equal(session.state.remote.document.name, "Theirs");
  assert.deepEqual(record.command, command);
  assert.equal(record.remote.document.name, "Theirs");
  // The saved edit that keeps the versions stays, and nothing was read over the conflict.
  assert.equal(session.state.recoveryJournal, journal);
  assert.ok(!h.calls.some((c) => c.name === "reduzuv.design_draft_remove" && c.params.draft_id === journal));
});

test("giving up an edit with no other version reads the design again", async () => {
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
    "reduzuv.design_abandon_manual": (p) => ({ status: "abandoned", command_id: p.command_id, document_id: p.document_id }),
  });
  const session = await opened(h);
  await session.submitPrepared({ command_id: "c2", document_id: "d1", base_revision: 0, operations: [{ kind: "noop" }] });
  const journal = session.state.recoveryJournal;
  const record = await session.abandonPending();
  assert.equal(record.command.command_id, "c2");
  assert.equal(session.state.phase, "saved");
  assert.equal(session.state.recoveryJournal, null);
  assert.ok(h.calls.some((c) => c.name === "reduzuv.design_draft_remove" && c.params.draft_id === journal));
});

test("giving up an edit the host had saved after all waits, opening, for Retry to read the design", async () => {
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
    "reduzuv.design_abandon_manual": (p) => ({ status: "committed", receipt: { command_id: p.command_id, document_id: p.document_id, revision: 1 } }),
  });
  const session = await opened(h);
  await session.submitPrepared(noop());
  const journal = session.state.recoveryJournal;
  const opens = h.calls.filter((c) => c.name === "reduzuv.design_open").length;
  const record = await session.abandonPending();
  assert.equal(record.command.command_id, "c1");
  assert.equal(session.state.phase, "opening");
  assert.equal(session.state.error, "This edit was saved. Retry to load the saved version.");
  assert.equal(session.state.pending, null);
  assert.equal(session.state.editable, false);
  assert.equal(session.state.recoveryJournal, null);
  assert.ok(h.calls.some((c) => c.name === "reduzuv.design_draft_remove" && c.params.draft_id === journal));
  // The saved version is read when the person asks for it, not before.
  assert.equal(h.calls.filter((c) => c.name === "reduzuv.design_open").length, opens);
});

test("a session with an unsaved edit closes only under a saved edit the caller names", async () => {
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
  });
  const session = await opened(h);
  const command = noop();
  await session.submitPrepared(command);
  assert.deepEqual(session.state.pending, command);
  const saves = h.calls.filter((c) => c.name === "reduzuv.design_draft_save").length;

  await assert.rejects(session.close(""), { message: "Keep or discard the unsaved edit before closing" });
  // Nothing was kept or removed, and the session is still open with its edit.
  assert.equal(h.calls.filter((c) => c.name === "reduzuv.design_draft_save").length, saves);
  assert.ok(!h.calls.some((c) => c.name === "reduzuv.design_draft_remove"));
  assert.deepEqual(session.state.pending, command);
  assert.equal(session.closed, false);
});

// Resolves once the session's state satisfies `ready`.
const until = (session, ready) =>
  new Promise((resolve) => {
    const stop = session.subscribe((s) => {
      if (!ready(s)) return;
      queueMicrotask(() => stop());
      resolve(s);
    });
  });

test("a change heard while a save runs is read once the save ends", async () => {
  let latest = doc(0, "Mine");
  let answer;
  const sent = new Promise((resolve) => (answer = resolve));
  let reply;
  const h = host({
    "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => (answer(), new Promise((resolve) => (reply = resolve))),
  });
  const session = await opened(h);
  const saving = session.submitPrepared(noop());
  await sent;
  // Another window saves after this one, and its change is heard before this save's answer.
  latest = doc(2, "Theirs");
  await session.refresh();
  reply({ document: doc(1, "Mine"), receipt: { command_id: "c1", document_id: "d1", revision: 1 }, undo: null, redo: null });
  await saving;
  const s = await until(session, (s) => s.document?.revision === 2);
  assert.equal(s.document.name, "Theirs");
  assert.equal(s.phase, "saved");
  assert.equal(s.remote, null);
});

test("a saved edit whose removal is not acknowledged is said so", async () => {
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({}),
    "reduzuv.design_command": () => ({ document: doc(1, "Mine"), receipt: { command_id: "c1", document_id: "d1", revision: 1 }, undo: null, redo: null }),
  });
  const session = await opened(h);
  await session.submitPrepared(noop());
  assert.equal(session.state.phase, "saved");
  assert.equal(session.state.journalWarning, "A saved edit was not removed: Saved edit removal could not be verified");
});

test("an edit is not sent once Studio's availability changed while it was being kept", async () => {
  let editable = true;
  let kept;
  const keeping = new Promise((resolve) => (kept = resolve));
  let release;
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => {
      kept();
      return new Promise((resolve) => (release = () => resolve({ draft_id: p.draft_id })));
    },
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => assert.fail("the edit was sent"),
  });
  const session = await opened(h);
  const command = noop();
  const saving = session.submitPrepared(command);
  await keeping;
  // Studio is switched off in another window.
  editable = false;
  await session.availabilityChanged();
  assert.equal(session.state.editable, false);
  release();
  await saving;
  const s = await until(session, (s) => s.phase === "error");
  assert.equal(s.error, "The design is no longer editable");
  assert.deepEqual(s.pending, command);
  assert.ok(s.recoveryJournal);
  assert.ok(!h.calls.some((c) => c.name === "reduzuv.design_command"));
});

test("a save answered after Studio's availability changed is not editable", async () => {
  let editable = true;
  let sent;
  const sending = new Promise((resolve) => (sent = resolve));
  let reply;
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(editable ? 0 : 1, "Mine"), editable, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => (sent(), new Promise((resolve) => (reply = resolve))),
  });
  const session = await opened(h);
  const saving = session.submitPrepared(noop());
  await sending;
  editable = false;
  await session.availabilityChanged();
  reply({ document: doc(1, "Mine"), receipt: { command_id: "c1", document_id: "d1", revision: 1 }, undo: null, redo: null });
  await saving;
  assert.equal(session.state.document.revision, 1);
  assert.equal(session.state.editable, false);
  assert.equal(session.state.phase, "read-only");
});

test("a saved edit is not restored over an edit being saved or kept unsaved", async () => {
  let sent;
  const sending = new Promise((resolve) => (sent = resolve));
  let reply;
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => (sent(), new Promise((resolve) => (reply = resolve))),
  });
  const session = await opened(h);
  const other = {
    location: { runtime: "r", project: "p", session: "s" },
    document: doc(0, "Mine"),
    command: { command_id: "c9", document_id: "d1", base_revision: 0, operations: [{ kind: "noop" }] },
    remote: null,
    alternates: [],
  };
  const command = noop();
  const saving = session.submitPrepared(command);
  await sending;
  assert.throws(() => session.restoreDraft("e9", other), { message: "Wait for the current save to finish" });
  // One command in flight: a retry while it runs is refused too.
  await assert.rejects(session.retry(), { message: "Wait for the current save to finish" });
  assert.equal(h.calls.filter((c) => c.name === "reduzuv.design_command").length, 1);
  assert.deepEqual(session.state.pending, command);
  reply({ document: doc(1, "Mine"), receipt: { command_id: "c1", document_id: "d2", revision: 1 }, undo: null, redo: null });
  await saving;
  // Unverified: the edit stays pending, and a saved edit is not restored over it.
  assert.equal(session.state.phase, "error");
  assert.throws(() => session.restoreDraft("e9", other), { message: "Resolve the pending edit or conflict before reloading" });
  assert.deepEqual(session.state.pending, command);
});

test("a reading older than a version the session holds is refused", async () => {
  let latest = doc(3, "Theirs");
  const h = host({ "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }) });
  const session = new DesignSession(h.call, { runtime: "r", project: "p", session: "s" }, "d1");
  // The session holds the version it read and an older document of its own.
  session.state = { ...session.state, document: doc(1, "Mine"), remote: { document: doc(3, "Theirs"), editable: true, undo: null, redo: null }, phase: "error" };
  latest = doc(2, "Older");
  await session.open();
  assert.equal(session.state.error, "Invalid design response");
  assert.equal(session.state.document.revision, 1);
});

test("a prepared command reaching a component's definition raises the component's version", async () => {
  const designed = {
    ...doc(0, "Mine"),
    nodes: { root: { name: "Card", parent_id: null, child_ids: [], kind: { kind: "container" } } },
    component_defs: { card: { name: "Card", root_id: "root", version: 7 } },
  };
  const h = host({
    "reduzuv.design_open": () => ({ document: designed, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
  });
  const session = await opened(h);
  const insert = { kind: "insert_node", id: "n1", node: {}, parent_id: "root", index: 0 };
  await session.submitPrepared({ command_id: "c1", document_id: "d1", base_revision: 0, operations: [insert] });
  const sent = h.calls.find((c) => c.name === "reduzuv.design_command").params;
  assert.deepEqual(sent.operations, [insert, { kind: "set_component", id: "card", component: { name: "Card", root_id: "root", version: 8 } }]);
  // What the saved edit keeps for a retry is what was sent.
  assert.deepEqual(session.state.pending, sent);
});

test("a busy project is not asked again once Studio's availability changed", async () => {
  let session;
  let tries = 0;
  const h = host({
    "reduzuv.design_open": () => ({ document: doc(0, "Mine"), editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => ({ draft_id: p.draft_id }),
    "reduzuv.design_command": async () => {
      tries++;
      if (tries === 1) await session.availabilityChanged();
      throw new Error("Project is busy");
    },
  });
  session = new DesignSession(h.call, { runtime: "r", project: "p", session: "s" }, "d1");
  await session.open();
  const command = noop();
  await session.submitPrepared(command);
  assert.equal(tries, 1);
  assert.equal(session.state.error, "Project is busy");
  assert.deepEqual(session.state.pending, command);
});

test("a retry waits for the conflict being kept", async () => {
  let latest = doc(0, "Mine");
  let failing = true;
  let kept = false;
  let early = false;
  let keep;
  const h = host({
    "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => {
      if (!p.draft.remote) return { draft_id: p.draft_id };
      // The conflict's saved edit is answered only when the test says so.
      return new Promise((resolve) => (keep = () => ((kept = true), resolve({ draft_id: p.draft_id }))));
    },
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": (p) => {
      if (failing) throw new Error("the connection closed");
      if (!kept) early = true;
      return { document: doc(1, "Theirs"), receipt: { command_id: p.command_id, document_id: "d1", revision: 1 }, undo: null, redo: null };
    },
  });
  const session = await opened(h);
  await session.submitPrepared(noop());
  assert.equal(session.state.phase, "error");
  latest = doc(1, "Theirs");
  failing = false;
  const refreshing = session.refresh();
  await until(session, (s) => s.remote !== null);
  const retrying = session.retry();
  keep();
  await Promise.all([refreshing, retrying]);
  assert.ok(h.calls.some((c) => c.name === "reduzuv.design_command" && c.params.command_id === "c1"));
  assert.equal(early, false, "the command went before the conflict was kept");
});

test("a change heard while a saved edit keeps a save's conflict waits for it", async () => {
  let latest = doc(0, "Mine");
  let keeping;
  const kept = new Promise((resolve) => (keeping = resolve));
  let keep;
  const h = host({
    "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => {
      if (!p.draft.remote) return { draft_id: p.draft_id };
      keeping();
      return new Promise((resolve) => (keep = () => resolve({ draft_id: p.draft_id })));
    },
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    // Someone else saved after this command: the answer is two revisions on.
    "reduzuv.design_command": (p) => ({ document: doc(2, "Both"), receipt: { command_id: p.command_id, document_id: "d1", revision: 1 }, undo: null, redo: null }),
  });
  const session = await opened(h);
  const saving = session.submitPrepared(noop());
  await kept;
  latest = doc(2, "Both");
  const opens = h.calls.filter((c) => c.name === "reduzuv.design_open").length;
  await session.refresh();
  // Not read over the conflict being entered.
  assert.equal(h.calls.filter((c) => c.name === "reduzuv.design_open").length, opens);
  keep();
  await saving;
  assert.equal(session.state.phase, "conflict");
  assert.equal(session.state.document.revision, 0);
  assert.equal(session.state.remote.document.name, "Both");
});

test("giving up an edit waits for the conflict being kept", async () => {
  let latest = doc(0, "Mine");
  let keep;
  let kept = false;
  let early = false;
  const h = host({
    "reduzuv.design_open": () => ({ document: latest, editable: true, undo: null, redo: null }),
    "reduzuv.design_draft_save": (p) => {
      if (!p.draft.remote) return { draft_id: p.draft_id };
      return new Promise((resolve) => (keep = () => ((kept = true), resolve({ draft_id: p.draft_id }))));
    },
    "reduzuv.design_draft_remove": () => ({ removed: true }),
    "reduzuv.design_command": () => {
      throw new Error("the connection closed");
    },
    "reduzuv.design_abandon_manual": (p) => {
      if (!kept) early = true;
      return { status: "abandoned", command_id: p.command_id, document_id: p.document_id };
    },
  });
  const session = await opened(h);
  await session.submitPrepared(noop());
  latest = doc(1, "Theirs");
  const refreshing = session.refresh();
  await until(session, (s) => s.remote !== null);
  const abandoning = session.abandonPending();
  keep();
  const [, record] = await Promise.all([refreshing, abandoning]);
  assert.equal(early, false, "the command was given up before the conflict was kept");
  assert.equal(record.command.command_id, "c1");
  assert.equal(session.state.phase, "conflict");
  assert.equal(session.state.pending, null);
});
