import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { load } from "./page.mjs";

const { sha256Hex, mutation, nextCounter, EventReader } = await load("js/client-wire.js");

const sha = (text) => createHash("sha256").update(text, "utf8").digest("hex");

test("the event reader gives each event's data whatever the chunking", () => {
  const stream = ': ready\n\nid: event-1\ndata: {"a":1}\n\n: ping\n\ndata:' + "x".repeat(5000) + '\ndata: y\n\n\n\ndata: z\n\n';
  for (const size of [1, 2, 3, 7, 1000, stream.length]) {
    const data = [];
    const comments = [];
    const reader = new EventReader((d) => data.push(d), (c) => comments.push(c));
    for (let i = 0; i < stream.length; i += size) reader.push(stream.slice(i, i + size));
    assert.deepEqual(data, ['{"a":1}', "x".repeat(5000) + "\ny", "z"], `chunks of ${size}`);
    assert.deepEqual(comments, ["ready", "ping"]);
  }
});

test("the digest is SHA-256 of the text's UTF-8 bytes, across block boundaries", () => {
  // Lengths around the one-block padding limit (55/56 bytes) and the block size.
  for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]) assert.equal(sha256Hex("a".repeat(n)), sha("a".repeat(n)), `${n} bytes`);
  for (const text of ["héllo wörld", "日本語のテキスト", "emoji 😀 and \u0000 nul", "\n\t\"quoted\""]) assert.equal(sha256Hex(text), sha(text), text);
});

test("a change carries the digest of its input as compact JSON, members in the order written", () => {
  const input = { body: "Say hi — ünïcode\nand a line", extra: [1, 2, { a: null }] };
  const request = mutation("epoch-1", "7", "chat.send", "chat-9", input);
  assert.deepEqual(Object.keys(request), ["epoch", "counter", "operation", "target", "inputDigest", "input"]);
  assert.equal(request.inputDigest, sha('{"body":"Say hi — ünïcode\\nand a line","extra":[1,2,{"a":null}]}'));
  assert.notEqual(mutation("e", "1", "x", "t", { b: 1, a: 2 }).inputDigest, mutation("e", "1", "x", "t", { a: 2, b: 1 }).inputDigest);
});

test("the counter counts past what a double holds exactly", () => {
  assert.equal(nextCounter("1"), "2");
  assert.equal(nextCounter("9007199254740993"), "9007199254740994");
  assert.equal(nextCounter("18446744073709551614"), "18446744073709551615");
});

test("the event stream's blocks are read across chunks, comments apart", () => {
  const data = [];
  const comments = [];
  const reader = new EventReader((d) => data.push(d), (c) => comments.push(c));
  reader.push(": ready\n\nid: event-1\ndata: {\"a\"");
  assert.deepEqual(data, []);
  reader.push(":1}\n\n: ping\n\nid: event-2\ndata:{\"b\":2}\n\n");
  assert.deepEqual(data, ['{"a":1}', '{"b":2}']);
  assert.deepEqual(comments, ["ready", "ping"]);
});
