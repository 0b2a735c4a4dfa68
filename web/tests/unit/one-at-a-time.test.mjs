import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { oneAtATime } = await load("js/one-at-a-time.js");

// A run that waits until the test lets it end, and reports the state it read at its start.
function gated() {
  const gates = [];
  let state = "starting";
  const seen = [];
  const run = async () => {
    const read = state;
    await new Promise((resolve) => gates.push(resolve));
    seen.push(read);
  };
  return { run, seen, set: (s) => (state = s), open: () => gates.shift()?.(), pending: () => gates.length };
}

test("an ask while a read runs reads once more after it, so a change made meanwhile is seen", async () => {
  const g = gated();
  const read = oneAtATime(g.run);
  const first = read();
  g.set("ok");
  const second = read();
  const third = read();
  assert.equal(g.pending(), 1, "one read at a time");
  g.open();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(g.pending(), 1, "the asks made meanwhile make one more read");
  g.open();
  await Promise.all([first, second, third]);
  assert.deepEqual(g.seen, ["starting", "ok"]);
});

test("an ask after a read ended reads again; a failed read lets the next ask run", async () => {
  let runs = 0;
  const read = oneAtATime(async () => {
    runs += 1;
    if (runs === 1) throw new Error("down");
  });
  await assert.rejects(read(), /down/);
  await read();
  await read();
  assert.equal(runs, 3);
});
