import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const L = await load("js/agents-layout.js");

const agent = (name, parent = null, delegates_to = []) => ({ name, parent, delegates_to });

test("an agent hangs under its parent only when the parent may hand it work, else under the first that names it, else under You", () => {
  const agents = [agent("lead", null, ["writer"]), agent("writer", "lead"), agent("editor", "writer"), agent("helper", null), agent("critic", "helper")];
  // The editor's parent does not hand it work and nobody names it; the critic's parent neither.
  const under = L.hangs([...agents, agent("boss", null, ["editor"])]);
  assert.equal(under.get("writer"), "lead");
  assert.equal(under.get("editor"), "boss");
  assert.equal(under.get("critic"), "@you");
  assert.equal(under.get("lead"), "@you");
  // Two that hand each other work and name each other as parents: no loop.
  const mutual = L.hangs([agent("a", "b", ["b"]), agent("b", "a", ["a"])]);
  assert.equal(mutual.get("a"), "b");
  assert.equal(mutual.get("b"), "@you");
  // A draft hangs under its parent, or You.
  assert.equal(L.hangs(agents, { parent: "writer" }).get("@draft"), "writer");
  assert.equal(L.hangs(agents, { parent: "gone" }).get("@draft"), "@you");
});

test("the automatic slots: leaves in columns, parents centred over their children, rows below the pill", () => {
  const slots = L.tidy([agent("lead", null, ["writer", "editor"]), agent("writer", "lead"), agent("editor", "lead"), agent("solo")]);
  const col = 232 + 28;
  assert.deepEqual(slots.get("writer"), { x: 0, y: 34 + 60 + 104 + 60 });
  assert.deepEqual(slots.get("editor"), { x: col, y: 34 + 60 + 104 + 60 });
  assert.deepEqual(slots.get("lead"), { x: col / 2, y: 94 });
  assert.deepEqual(slots.get("solo"), { x: 2 * col, y: 94 });
  // You sits over lead and solo, its pill centred in a card-wide slot.
  assert.deepEqual(slots.get("@you"), { x: (col / 2 + 2 * col) / 2 + (232 - 92) / 2, y: 0 });
});

test("once a card is placed, a new card takes the first clear slot to the right of its own and keeps it", () => {
  const automatic = L.tidy([agent("a"), agent("b"), agent("c")]);
  // No card placed: every card takes its automatic slot and nothing is stored.
  const none = L.arrange(["@you", "a", "b"], automatic, new Map());
  assert.deepEqual(none.at.get("b"), automatic.get("b"));
  assert.equal(none.fresh.size, 0);
  // a was dragged onto c's automatic slot, b stays where the person left it.
  const placed = new Map([["@you", automatic.get("@you")], ["a", automatic.get("c")], ["b", automatic.get("b")]]);
  const { at, fresh } = L.arrange(["@you", "a", "b", "c"], automatic, placed);
  assert.deepEqual(at.get("a"), automatic.get("c"));
  assert.deepEqual(at.get("c"), { x: automatic.get("c").x + 260, y: automatic.get("c").y });
  assert.deepEqual([...fresh.keys()], ["c"]);
  // Stored, it stays there on the next drawing.
  const again = L.arrange(["@you", "a", "b", "c"], automatic, new Map([...placed, ...fresh]));
  assert.deepEqual(again.at.get("c"), at.get("c"));
});

test("two agents that hand each other work are drawn as two lines 20 px apart", () => {
  const agents = [agent("a", null, ["b"]), agent("b", null, ["a", "*", "b"])];
  const all = L.lines(agents, new Set(["a", "b"]));
  const pair = all.filter((l) => !l.top);
  assert.deepEqual(pair.map((l) => `${l.from}>${l.to}`), ["a>b", "b>a"]);
  assert.equal(L.pairShift(pair[0], all), -10);
  assert.equal(L.pairShift(pair[1], all), 10);
  // Side by side: the curves leave and arrive on the facing sides, 20 px apart.
  const boxA = { x: 0, y: 0, w: 232, h: 104 };
  const boxB = { x: 400, y: 0, w: 232, h: 104 };
  const ab = L.curve(boxA, boxB, L.pairShift(pair[0], all));
  const ba = L.curve(boxB, boxA, L.pairShift(pair[1], all));
  assert.deepEqual(ab.start, { x: 232, y: 42 });
  assert.deepEqual(ba.tip, { x: 232, y: 62 });
  assert.equal(Math.abs(ab.start.y - ba.tip.y), 20);
  assert.deepEqual(ab.tip, { x: 400, y: 42 });
  assert.deepEqual(ab.end, { x: 392, y: 42 });
  // The handles reach 0.45 of the distance, within 24 … 140.
  assert.deepEqual(ab.c1, { x: 232 + 72, y: 42 });
  // The arrowhead: 8 long, 7 wide.
  assert.deepEqual(ab.head, [{ x: 400, y: 42 }, { x: 392, y: 38.5 }, { x: 392, y: 45.5 }]);
  // You's lines: to each agent under You (b hangs under a, which names it).
  assert.deepEqual(all.filter((l) => l.top).map((l) => l.to), ["a"]);
});

test("a line arriving at a card's bottom stays beside its dot; lines down arrive on top", () => {
  const upper = { x: 0, y: 0, w: 232, h: 104 };
  const lower = { x: 0, y: 300, w: 232, h: 104 };
  const up = L.curve(lower, upper);
  assert.deepEqual(up.start, { x: 116, y: 300 });
  assert.deepEqual(up.tip, { x: 116 + 26, y: 104 });
  const down = L.curve(upper, lower);
  assert.deepEqual(down.tip, { x: 116, y: 300 });
  const short = L.curve(upper, { x: 0, y: 130, w: 232, h: 104 });
  assert.deepEqual(short.c1, { x: 116, y: 104 + 24 });
  const far = L.curve(upper, { x: 0, y: 2000, w: 232, h: 104 });
  assert.deepEqual(far.c1, { x: 116, y: 104 + 140 });
});

test("work in flight marks the line from the owner of the task that handed it on, or from You", () => {
  const live = L.liveLines([
    { task: "t1", owner: "lead", parent: null, state: "running" },
    { task: "t2", owner: "writer", parent: "t1", state: "queued" },
    { task: "t3", owner: "editor", parent: "t1", state: "done" },
    { task: "t4", owner: "editor", parent: "gone", state: "waiting" },
  ]);
  assert.deepEqual([...live].sort(), ["@you>editor", "@you>lead", "lead>writer"]);
});

test("fitting and zooming", () => {
  const t = L.fit({ x: 0, y: 0, w: 1000, h: 300 }, 400, 800);
  assert.equal(t.k, 0.336);
  assert.equal(t.x, (400 - 336) / 2);
  assert.equal(t.y, Math.max(32, (800 - 300 * 0.336) / 2.4));
  assert.equal(L.fit({ x: 0, y: 0, w: 10000, h: 100 }, 400, 800).k, 0.3);
  assert.equal(L.fit({ x: 0, y: 0, w: 100, h: 100 }, 1400, 900).k, 1);
  const z = L.zoom({ x: 0, y: 0, k: 1 }, -1000, { x: 100, y: 100 });
  assert.equal(z.k, 2);
  assert.deepEqual({ x: z.x, y: z.y }, { x: -100, y: -100 });
  assert.equal(L.zoom({ x: 0, y: 0, k: 1 }, 1000, { x: 0, y: 0 }).k, 0.25);
  assert.ok(Math.abs(L.zoom({ x: 0, y: 0, k: 1 }, 10, { x: 0, y: 0 }).k - Math.exp(-0.1)) < 1e-12);
  assert.equal(L.easeOut(0.5), 0.875);
});

test("placed cards are kept per project as rounded pairs; anything else is ignored", async () => {
  const { readPlaces, writePlaces, LAYOUT_PREFIX } = await load("js/agents-canvas.js");
  assert.equal(LAYOUT_PREFIX, "vok-reduzuv.layout.");
  const read = readPlaces(JSON.stringify({ a: [1, 2], b: [1], c: ["1", 2], d: [null, 3], e: { x: 1 }, "@you": [10.4, -3] }));
  assert.deepEqual([...read], [["a", { x: 1, y: 2 }], ["@you", { x: 10.4, y: -3 }]]);
  assert.equal(writePlaces(read), JSON.stringify({ a: [1, 2], "@you": [10, -3] }));
  assert.equal(writePlaces(new Map()), null);
  for (const bad of [null, "", "not json", "[1,2]", "null", "7"]) assert.equal(readPlaces(bad).size, 0, String(bad));
});
