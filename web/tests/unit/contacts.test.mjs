import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { moveKeptAgents } = await load("js/contacts.js");

// A storage of the page's kind over a map; `refuse` names keys whose writes fail.
function storage(entries, refuse = new Set()) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    get length() {
      return map.size;
    },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => {
      if (refuse.has(k)) throw new Error("QuotaExceededError");
      map.set(k, String(v));
    },
    removeItem: (k) => map.delete(k),
  };
}

test("agents kept per folder move into their runtime's pins once, and the old keys go", () => {
  const cases = [
    {
      name: "a project that already pins a name adds only the others, after the existing pins",
      before: { "vok-desktop-kept:local:Work": '["a","b"]', "vok.pins.local": '[["Work","a"],["Home","x"]]' },
      after: { "vok.pins.local": '[["Work","a"],["Home","x"],["Work","b"]]' },
    },
    {
      name: "runtime and project split at the last colon; each runtime has its own pins, in order",
      before: { "vok-desktop-kept:http://127.0.0.1:8080:Work": '["writer","editor","writer"]', "vok-desktop-kept:local:Home": '["cook"]' },
      after: { "vok.pins.http://127.0.0.1:8080": '[["Work","writer"],["Work","editor"]]', "vok.pins.local": '[["Home","cook"]]' },
    },
    {
      name: "pins that are not pairs are dropped; names that are not texts are skipped",
      before: { "vok-desktop-kept:local:Work": '["a",7,null]', "vok.pins.local": '["loose",["Work"],["Work","z"],{"p":1}]' },
      after: { "vok.pins.local": '[["Work","z"],["Work","a"]]' },
    },
    {
      name: "an unreadable list counts as empty, and its key goes too",
      before: { "vok-desktop-kept:local:Work": "{not json", "vok-desktop-kept:local:Home": '{"a":1}' },
      after: { "vok.pins.local": "[]" },
    },
    {
      name: "other keys are left as they are",
      before: { "vok.layout.main": "{}", "vok-desktop-keptx": '["a"]' },
      after: { "vok.layout.main": "{}", "vok-desktop-keptx": '["a"]' },
    },
  ];
  for (const c of cases) {
    const s = storage(c.before);
    moveKeptAgents(s);
    assert.deepEqual(Object.fromEntries(s.map), c.after, c.name);
    // A second load moves nothing more.
    moveKeptAgents(s);
    assert.deepEqual(Object.fromEntries(s.map), c.after, `${c.name}, again`);
  }
});

test("a kept list whose pins cannot be written stays for a later load", () => {
  const s = storage({ "vok-desktop-kept:full:Work": '["a"]', "vok-desktop-kept:local:Work": '["b"]' }, new Set(["vok.pins.full"]));
  moveKeptAgents(s);
  assert.deepEqual(Object.fromEntries(s.map), { "vok-desktop-kept:full:Work": '["a"]', "vok.pins.local": '[["Work","b"]]' });
});
