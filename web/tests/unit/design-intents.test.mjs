import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { designIntents } = await load("js/design-jobs.js");

// A Storage over a Map, with hooks to make it lose or change what it is given.
class MemoryStorage {
  constructor() {
    this.map = new Map();
    this.dropWrites = false;
    this.keepRemoved = false;
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    if (!this.dropWrites) this.map.set(k, String(v));
  }
  removeItem(k) {
    if (!this.keepRemoved) this.map.delete(k);
  }
}

const place = { runtime: "r1", project: "p1" };
const prefix = (kind) => `vok.design.intent:${JSON.stringify([place.runtime, place.project, kind])}:`;
const create = (id) => ({ document_id: id, name: "Untitled" });
const inspection = { document_id: "d", revision: 3, document_digest: "a".repeat(64), theme: "dark", warnings: ["w"] };

test("intents are listed sorted by id, only those of their kind and place", () => {
  const s = new MemoryStorage();
  const intents = designIntents(place, "create", s);
  for (const id of ["c", "a", "b"]) intents.retain(id, create(id));
  designIntents({ runtime: "r1", project: "p2" }, "create", s).retain("z", create("z"));
  designIntents(place, "export", s).retain("e", { export_id: "e", inspection });
  assert.deepEqual(
    intents.list().map((i) => i.id),
    ["a", "b", "c"]
  );
  assert.deepEqual(intents.list()[0].value, create("a"));
});

test("a damaged or foreign entry is said, not skipped", () => {
  for (const [kind, id, text] of [
    ["create", "a", "{"],
    ["create", "a", JSON.stringify(create("b"))],
    ["create", "a", JSON.stringify({ document_id: "a", name: "Other" })],
    ["create", "a", JSON.stringify({ ...create("a"), extra: 1 })],
    ["enablement", "x", JSON.stringify({ action_id: "x", enabled: "yes", expected_owner: null, expected_generation: 1 })],
    ["export", "e", JSON.stringify({ export_id: "e", inspection: { ...inspection, document_digest: "A".repeat(64) } })],
    ["export", "e", JSON.stringify({ export_id: "e", inspection: { ...inspection, theme: "blue" } })],
    ["export", "e", JSON.stringify({ export_id: "e", inspection: { ...inspection, warnings: Array(101).fill("w") } })],
  ]) {
    const s = new MemoryStorage();
    s.setItem(prefix(kind) + id, text);
    assert.throws(() => designIntents(place, kind, s).list(), { message: "Invalid design recovery action" }, text);
  }
});

test("a 33rd intent is refused, and so is an id reused for another value", () => {
  const s = new MemoryStorage();
  const intents = designIntents(place, "create", s);
  for (let i = 0; i < 32; i++) intents.retain(`id-${String(i).padStart(2, "0")}`, create(`id-${String(i).padStart(2, "0")}`));
  assert.throws(() => intents.retain("id-99", create("id-99")), { message: "Too many unresolved design actions" });
  // The same value again is kept already.
  intents.retain("id-00", create("id-00"));
  const exports = designIntents(place, "export", s);
  exports.retain("e", { export_id: "e", inspection });
  assert.throws(() => exports.retain("e", { export_id: "e", inspection: { ...inspection, revision: 4 } }), {
    message: "Design action identity was already used",
  });
  assert.equal(exports.list()[0].value.inspection.revision, 3);
  // More than 32 kept by another page are said when read.
  s.setItem(prefix("create") + "id-98", JSON.stringify(create("id-98")));
  assert.throws(() => intents.list(), { message: "Too many unresolved design actions" });
});

test("a keep that is not read back and a removal that does not take are said", () => {
  const s = new MemoryStorage();
  const intents = designIntents(place, "create", s);
  s.dropWrites = true;
  assert.throws(() => intents.retain("a", create("a")), { message: "Design action could not be retained" });
  s.dropWrites = false;
  intents.retain("a", create("a"));
  s.keepRemoved = true;
  assert.throws(() => intents.remove("a", create("a")), { message: "Design action could not be cleared" });
  s.keepRemoved = false;
  // Changed since it was read: not cleared.
  s.setItem(prefix("create") + "a", JSON.stringify({ document_id: "a", name: "Untitled", x: 1 }));
  assert.throws(() => intents.remove("a", create("a")), { message: "Design action identity changed" });
  s.setItem(prefix("create") + "a", JSON.stringify(create("a")));
  intents.remove("a", create("a"));
  assert.deepEqual(intents.list(), []);
  // Clearing what is not there is nothing to do.
  intents.remove("a", create("a"));
});

test("storage that cannot be used, or holds too much, is said", () => {
  assert.throws(() => designIntents(place, "create", {}).list(), { message: "Design recovery storage is unavailable" });
  const s = new MemoryStorage();
  Object.defineProperty(s, "length", { get: () => 100_001 });
  assert.throws(() => designIntents(place, "create", s).list(), { message: "Design recovery storage exceeds its limit" });
});
