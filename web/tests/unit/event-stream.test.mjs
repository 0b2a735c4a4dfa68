import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { EventStreamReader } = await load("js/event-stream.js");

test("the event stream reader gives each event's data whatever the chunking", () => {
  const stream = ': ready\n\ndata: {"kind":"text","seq":1}\n\n: ping\n\ndata: {"seq":2}\r\n\r\ndata: a\ndata: b\n\ndata: ' + "x".repeat(5000) + '\r\rdata: c\r\n\n';
  for (const size of [1, 2, 3, 7, 1000, stream.length]) {
    const data = [];
    const comments = [];
    const reader = new EventStreamReader((d) => data.push(d), (c) => comments.push(c));
    for (let i = 0; i < stream.length; i += size) reader.push(stream.slice(i, i + size));
    assert.deepEqual(data, ['{"kind":"text","seq":1}', '{"seq":2}', "a\nb", "x".repeat(5000), "c"], `chunks of ${size}`);
    assert.deepEqual(comments, ["ready", "ping"]);
  }
});

test("a large event and a run of blank lines read alike in pieces of every size", () => {
  const stream = ': ready\n\nid: event-1\ndata: {"a":1}\n\n: ping\n\ndata:' + "x".repeat(5000) + '\ndata: y\n\n\n\ndata: z\n\n';
  for (const size of [1, 2, 3, 7, 1000, stream.length]) {
    const data = [];
    const comments = [];
    const reader = new EventStreamReader((d) => data.push(d), (c) => comments.push(c));
    for (let i = 0; i < stream.length; i += size) reader.push(stream.slice(i, i + size));
    assert.deepEqual(data, ['{"a":1}', "x".repeat(5000) + "\ny", "z"], `chunks of ${size}`);
    assert.deepEqual(comments, ["ready", "ping"]);
  }
});

test("the event stream's blocks are read across chunks, comments apart", () => {
  const data = [];
  const comments = [];
  const reader = new EventStreamReader((d) => data.push(d), (c) => comments.push(c));
  reader.push(": ready\n\nid: event-1\ndata: {\"a\"");
  assert.deepEqual(data, []);
  reader.push(":1}\n\n: ping\n\nid: event-2\ndata:{\"b\":2}\n\n");
  assert.deepEqual(data, ['{"a":1}', '{"b":2}']);
  assert.deepEqual(comments, ["ready", "ping"]);
});

test("a line end cut between pieces, empty pieces among them, reads as one line end", () => {
  const cases = [
    // CR LF cut between two pieces, with an empty piece between.
    [["data: a\r", "", "\n\r", "\ndata: b\r\n", "\r", "\n"], ["a", "b"]],
    // A lone CR ends a line whatever comes next, an LF after it then ends the next.
    [["data: a\r", "\r", "data: b\n", "\n"], ["a", "b"]],
    [["data: a\r", "data: b\r\r"], ["a\nb"]],
    // A line of many pieces, its end in a piece of its own.
    [["da", "ta", ": ", "x".repeat(3000), "y", "\n", "\n"], ["x".repeat(3000) + "y"]],
    // Nothing dispatched before the blank line comes.
    [["data: a\n", "data: b\n"], []],
  ];
  for (const [pieces, want] of cases) {
    const data = [];
    const reader = new EventStreamReader((d) => data.push(d));
    for (const p of pieces) reader.push(p);
    assert.deepEqual(data, want, JSON.stringify(pieces).slice(0, 80));
  }
});

test("one event of four megabytes in 1,400-character pieces reads whole", () => {
  const stream = "data: " + "x".repeat(4 * 1048576) + "\r\n\r\n: after\n\n";
  const data = [];
  const comments = [];
  const reader = new EventStreamReader((d) => data.push(d.length), (c) => comments.push(c));
  for (let i = 0; i < stream.length; i += 1400) reader.push(stream.slice(i, i + 1400));
  assert.deepEqual(data, [4 * 1048576]);
  assert.deepEqual(comments, ["after"]);
});
