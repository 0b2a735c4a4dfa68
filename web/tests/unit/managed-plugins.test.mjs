// The managed plugins' answers as the view reads them: the offers of the catalog and the
// connections, anything not of their shape left out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const M = await load("js/managed-plugins.js");

test("the catalog's offers keep what the view shows and drop what has no id", () => {
  const cases = [
    [null, []],
    [{ offers: "x" }, []],
    [{ offers: [null, 3, { name: "no id" }] }, []],
    [
      { offers: [{ id: "gmail", name: "Gmail", summary: "Mail.", categories: ["Mail", 4], operations: [{}, {}], disclosure: "Shares mail." }] },
      [{ id: "gmail", name: "Gmail", summary: "Mail.", categories: ["Mail"], operations: 2, disclosure: "Shares mail." }],
    ],
    [{ offers: [{ id: "cal" }] }, [{ id: "cal", name: "cal", summary: "", categories: [], operations: 0, disclosure: "" }]],
  ];
  for (const [answer, offers] of cases) assert.deepEqual(M.offersOf(answer), offers, JSON.stringify(answer));
});

test("the connections keep their id, offer and state", () => {
  assert.deepEqual(M.connectionsOf({ connections: [{ id: "c1", offer: "gmail", state: "connected", extra: 1 }, { offer: "x" }] }), [
    { id: "c1", offer: "gmail", state: "connected" },
  ]);
  assert.deepEqual(M.connectionsOf({}), []);
  assert.equal(M.WATCH_EVERY_MS, 2000);
  assert.equal(M.WATCH_FOR_MS, 300000);
});
