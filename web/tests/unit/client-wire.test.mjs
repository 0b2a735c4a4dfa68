import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { load } from "./page.mjs";

const { sha256Hex, mutation, nextCounter } = await load("js/client-wire.js");

const sha = (text) => createHash("sha256").update(text, "utf8").digest("hex");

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
