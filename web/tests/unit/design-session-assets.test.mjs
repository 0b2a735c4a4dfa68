import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { load } from "./page.mjs";

const S = await load("js/design-studio.js");

const location = { runtime: "r-1", project: "p-1", session: "s-1" };
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A host answering the design calls: one design whose saves apply the command's set_asset
// operations, and saved edits kept by id.
function host(seed = {}) {
  const h = {
    calls: [],
    drafts: new Map(),
    files: new Map(),
    doc: { document_id: "d-1", revision: 0, nodes: {}, assets: {}, ...seed },
    async call(method, params) {
      assert.equal(method, "resource");
      const { name, params: p } = params.operation.input;
      h.calls.push({ name, params: structuredClone(p) });
      switch (name) {
        case "reduzuv.design_open":
          return { document: structuredClone(h.doc), editable: true, undo: null, redo: null };
        case "reduzuv.design_command": {
          const assets = { ...h.doc.assets };
          for (const op of p.operations) if (op.kind === "set_asset") assets[op.id] = op.asset;
          h.doc = { ...h.doc, revision: h.doc.revision + 1, assets };
          return { document: structuredClone(h.doc), receipt: { command_id: p.command_id, document_id: "d-1", revision: h.doc.revision }, undo: null, redo: null };
        }
        case "reduzuv.design_draft_save":
          h.drafts.set(p.draft_id, structuredClone(p.draft));
          return { draft_id: p.draft_id };
        case "reduzuv.design_draft_open":
          return { draft: structuredClone(h.drafts.get(p.draft_id)) };
        case "reduzuv.design_draft_remove":
          return { removed: h.drafts.delete(p.draft_id) };
        case "reduzuv.design_draft_asset": {
          const data = h.files.get(`${p.draft_id}/${p.path}`);
          if (data === undefined) throw new Error("Saved asset not found");
          return { data };
        }
      }
      throw new Error(`unexpected ${name}`);
    },
  };
  return h;
}

const asset = (n) => ({ path: `.vokdesign-asset-${String(n).padStart(64, "0")}`, digest: String(n).padStart(64, "0"), byte_count: 10, media_type: "image/png", width: 1, height: 1 });
const setAsset = (id, n) => [{ kind: "set_asset", id, asset: asset(n) }];
const rename = [{ kind: "rename", name: "x" }];

test("a saved edit holding assets is rewritten as a checkpoint once its command is saved; one without goes", async () => {
  const h = host();
  const s = new S.DesignSession((m, p) => h.call(m, p), location, "d-1");
  await s.open();
  await s.submit(rename);
  assert.deepEqual(s.state.assetCheckpoints, []);
  assert.equal(h.drafts.size, 0);

  await s.submit(setAsset("a-1", 1));
  assert.equal(s.state.phase, "saved");
  const saves = () => h.calls.filter((c) => c.name === "reduzuv.design_draft_save").map((c) => c.params);
  const [journal, first] = saves().slice(-2);
  assert.deepEqual(journal.draft.command.operations, setAsset("a-1", 1));
  // The checkpoint holds the saved document and nothing to send; it copies the assets from the
  // saved edit it replaces, which goes.
  assert.deepEqual(s.state.assetCheckpoints, [first.draft_id]);
  assert.equal(first.draft.checkpoint, true);
  assert.equal(first.draft.command, null);
  assert.equal(first.draft.history_command, undefined);
  assert.deepEqual([first.draft.remote, first.draft.alternates], [null, []]);
  assert.deepEqual(first.draft.document, h.doc);
  assert.deepEqual(first.draft.asset_checkpoints, [journal.draft_id]);
  assert.deepEqual([...h.drafts.keys()], [first.draft_id]);
  assert.equal(s.state.journalWarning, "");

  // The next saved edit names the checkpoint and, holding the asset itself, replaces it: the
  // older checkpoint goes from the host too.
  await s.submit(rename);
  const [next, second] = saves().slice(-2);
  assert.deepEqual(next.draft.asset_checkpoints, [first.draft_id]);
  assert.deepEqual(second.draft.asset_checkpoints, [next.draft_id]);
  assert.deepEqual(s.state.assetCheckpoints, [second.draft_id]);
  assert.deepEqual([...h.drafts.keys()], [second.draft_id]);
  assert.ok([...h.drafts.values()].every((d) => d.checkpoint === true && d.command === null), "nothing sent is kept as unsent");

  // Closing with nothing unsaved lets the session's own checkpoints go.
  await s.close("close-1");
  assert.equal(h.drafts.size, 0);
  assert.equal(h.calls.some((c) => c.params.draft_id === "close-1"), false);
});

test("an undo that drops an asset keeps its checkpoint on the document it was made on", async () => {
  const h = host({ assets: { "a-1": asset(1) } });
  const s = new S.DesignSession(
    (m, p) => {
      const { name, params: q } = p.operation.input;
      if (name !== "reduzuv.design_history") return h.call(m, p);
      h.calls.push({ name, params: structuredClone(q) });
      h.doc = { ...h.doc, revision: h.doc.revision + 1, assets: {} };
      return Promise.resolve({ document: structuredClone(h.doc), receipt: { command_id: q.command_id, document_id: "d-1", revision: h.doc.revision }, undo: null, redo: "t-2" });
    },
    location,
    "d-1"
  );
  await s.open();
  s.state.undo = "t-1";
  const before = structuredClone(h.doc);
  await s.history("undo");
  assert.equal(s.state.phase, "saved");
  const [checkpoint] = s.state.assetCheckpoints;
  const kept = h.drafts.get(checkpoint);
  assert.deepEqual(kept.document, before);
  assert.equal(kept.checkpoint, true);
  assert.equal(kept.history_command, undefined);
  assert.equal(h.drafts.size, 1, "the undo's own saved edit went");
});

test("when the checkpoint cannot be kept, the saved edit itself stays as the source", async () => {
  const h = host();
  const s = new S.DesignSession(
    (m, p) => {
      const { name, params: q } = p.operation.input;
      if (name === "reduzuv.design_draft_save" && q.draft.checkpoint === true) return Promise.reject(new Error("Saved edit storage is full"));
      return h.call(m, p);
    },
    location,
    "d-1"
  );
  await s.open();
  await s.submit(setAsset("a-1", 1));
  assert.equal(s.state.phase, "saved");
  assert.equal(s.state.journalWarning, "The asset checkpoint was not kept: Saved edit storage is full");
  const [journal] = s.state.assetCheckpoints;
  assert.deepEqual(h.drafts.get(journal).command.operations, setAsset("a-1", 1));
  // Replaced by a newer saved edit that covers it, it goes as a checkpoint would.
  await s.submit(rename);
  assert.equal(h.drafts.has(journal), false);
});

test("a checkpoint joins the sources; an eighth that covers none of them is refused", async () => {
  const h = host();
  const s = new S.DesignSession((m, p) => h.call(m, p), location, "d-1");
  await s.open();
  await s.captureAssetCheckpoint("cp-empty");
  assert.equal(h.drafts.get("cp-empty").checkpoint, true);
  assert.deepEqual(s.state.assetCheckpoints, [], "a checkpoint holding no assets is no source");

  // Seven sources, each holding only its own asset (the design forgets the earlier ones).
  for (let i = 1; i <= 7; i++) {
    h.doc = { ...h.doc, assets: { [`a-${i}`]: asset(i) } };
    await s.open();
    await s.captureAssetCheckpoint(`cp-${i}`);
  }
  assert.deepEqual(s.state.assetCheckpoints, ["cp-1", "cp-2", "cp-3", "cp-4", "cp-5", "cp-6", "cp-7"]);
  assert.deepEqual(h.drafts.get("cp-7").asset_checkpoints, ["cp-1", "cp-2", "cp-3", "cp-4", "cp-5", "cp-6"]);
  h.doc = { ...h.doc, assets: { "a-8": asset(8) } };
  await s.open();
  await assert.rejects(s.captureAssetCheckpoint("cp-8"), { message: "Too many asset sources; retain the saved edit" });
  assert.equal(h.drafts.has("cp-8"), false);

  // One that covers them all replaces every source.
  h.doc = { ...h.doc, assets: Object.fromEntries([1, 2, 3, 4, 5, 6, 7, 8].map((i) => [`a-${i}`, asset(i)])) };
  await s.open();
  await s.captureAssetCheckpoint("cp-all");
  assert.deepEqual(s.state.assetCheckpoints, ["cp-all"]);
  s.forgetAssetSource("cp-all");
  assert.deepEqual(s.state.assetCheckpoints, []);
});

test("closing waits for an asset checkpoint", async () => {
  const h = host({ assets: { "a-1": asset(1) } });
  let release;
  const held = new Promise((r) => (release = r));
  const s = new S.DesignSession(
    async (m, p) => {
      if (p.operation.input.name === "reduzuv.design_draft_save") await held;
      return h.call(m, p);
    },
    location,
    "d-1"
  );
  await s.open();
  const running = s.captureAssetCheckpoint("cp-1");
  await assert.rejects(s.close("close-1"), { message: "Wait for the asset checkpoint to finish" });
  await assert.rejects(s.captureAssetCheckpoint("cp-2"), { message: "Wait for the asset checkpoint to finish" });
  release();
  await running;
  await s.close("close-1");
});

test("a restored edit names at most 7 distinct valid asset sources", async () => {
  const h = host();
  const s = new S.DesignSession((m, p) => h.call(m, p), location, "d-1");
  await s.open();
  const draft = (sources) => ({ location, document: structuredClone(h.doc), command: { command_id: "c-1", document_id: "d-1", base_revision: 0, operations: rename }, remote: null, alternates: [], asset_checkpoints: sources });
  for (const bad of [["a", "a"], ["1", "2", "3", "4", "5", "6", "7", "8"], ["bad id"], [7], "cp-1"])
    assert.throws(() => s.restoreDraft("r-1", draft(bad)), { message: "Invalid saved edit" }, JSON.stringify(bad));
  // Sources are taken only from a saved edit opened from this project's store under that id.
  assert.throws(() => s.restoreDraft("r-1", draft(["cp-1"])), { message: "Invalid saved asset source" });
  h.drafts.set("r-1", draft(["cp-1", "cp-2"]));
  const opened = await S.openDraft((m, p) => h.call(m, p), location, "r-1");
  assert.ok(Object.isFrozen(opened) && Object.isFrozen(opened.document.nodes) && Object.isFrozen(opened.asset_checkpoints), "opened frozen deeply");
  assert.throws(() => s.restoreDraft("r-2", opened), { message: "Invalid saved asset source" });
  h.drafts.set("r-3", { ...draft([]), location: { ...location, project: "p-2" } });
  await assert.rejects(S.openDraft((m, p) => h.call(m, p), location, "r-3"), { message: "Saved edit belongs to another project" });
  s.restoreDraft("r-1", opened);
  assert.deepEqual(s.state.assetCheckpoints, ["cp-1", "cp-2"]);
  // Sent again, its saved edit still names the sources the restored one named.
  await s.retry();
  assert.equal(s.state.phase, "saved");
  assert.deepEqual(s.state.assetCheckpoints, ["cp-1", "cp-2"]);
});

test("a saved asset is read only when its path, digest and size are valid and match", async () => {
  const h = host();
  const bytes = Buffer.from("a font file");
  const digest = sha(bytes);
  h.drafts.set("k-1", {});
  h.files.set("k-1/fonts/a.woff2", bytes.toString("base64"));
  h.files.set("k-1/big", Buffer.alloc(40).toString("base64"));
  const read = (over) => S.draftAsset((m, p) => h.call(m, p), location, "k-1", { path: "fonts/a.woff2", digest, byteCount: bytes.length, ...over });
  assert.deepEqual(Buffer.from(await read({})), bytes);
  assert.equal(h.calls.at(-1).name, "reduzuv.design_draft_asset");
  assert.deepEqual(h.calls.at(-1).params, { draft_id: "k-1", path: "fonts/a.woff2", digest });
  const cases = [
    [{ path: "" }, "Invalid saved asset"],
    [{ path: "/abs" }, "Invalid saved asset"],
    [{ path: "a/../b" }, "Invalid saved asset"],
    [{ path: "a/./b" }, "Invalid saved asset"],
    [{ path: "a//b" }, "Invalid saved asset"],
    [{ path: "a\\b" }, "Invalid saved asset"],
    [{ path: "c:b" }, "Invalid saved asset"],
    [{ path: "a\u0000" }, "Invalid saved asset"],
    [{ path: "x".repeat(241) }, "Invalid saved asset"],
    [{ digest: digest.toUpperCase() }, "Invalid saved asset"],
    [{ byteCount: 20 * 1024 * 1024 + 1 }, "Invalid saved asset"],
    [{ byteCount: -1 }, "Invalid saved asset"],
    [{ byteCount: bytes.length + 1 }, "Saved asset size changed"],
    [{ digest: "0".repeat(64) }, "Saved asset digest changed"],
    [{ path: "big", byteCount: 10 }, "Saved asset is invalid"],
  ];
  for (const [over, message] of cases) await assert.rejects(read(over), { message }, JSON.stringify(over));
  await assert.rejects(S.draftAsset((m, p) => h.call(m, p), location, "bad id", { path: "a", digest, byteCount: 1 }), { message: "Invalid saved edit identity" });
  assert.equal(S.validAssetPath("x".repeat(240)), true);
});

test("closing over a pending edit keeps it in the named saved edit and removes the older one unless it holds assets", async () => {
  for (const [ops, kept] of [
    [rename, false],
    [setAsset("a-1", 1), true],
  ]) {
    const h = host();
    const s = new S.DesignSession(
      (m, p) => (p.operation.input.name === "reduzuv.design_command" ? Promise.reject(new Error("The runtime did not answer")) : h.call(m, p)),
      location,
      "d-1"
    );
    await s.open();
    await s.submit(ops);
    assert.equal(s.state.phase, "error");
    const journal = s.state.recoveryJournal;
    await s.close("close-1");
    assert.deepEqual(h.drafts.get("close-1").command.operations, ops);
    assert.equal(h.drafts.has(journal), kept, JSON.stringify(ops));
  }
});

test("a restored saved edit goes once its command is saved, unless it changed since it was opened", async () => {
  for (const changed of [false, true]) {
    const h = host();
    const s = new S.DesignSession((m, p) => h.call(m, p), location, "d-1");
    await s.open();
    h.drafts.set("r-1", { location, document: structuredClone(h.doc), command: { command_id: "c-1", document_id: "d-1", base_revision: 0, operations: rename }, remote: null, alternates: [] });
    s.restoreDraft("r-1", await S.openDraft((m, p) => h.call(m, p), location, "r-1"));
    assert.equal(s.state.error, "This edit is not saved");
    if (changed) h.drafts.get("r-1").session_note = "kept again elsewhere";
    await s.retry();
    assert.equal(s.state.phase, "saved");
    assert.equal(h.drafts.has("r-1"), changed, `changed: ${changed}`);
    assert.equal(s.state.journalWarning, changed ? "Saved edit changed" : "");
  }
});
