import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { EventStreamReader, takeToken } = await load("js/transport.js");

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

test("the token is taken from the address once and kept for the tab", () => {
  const replaced = [];
  const history = { replaceState: (_d, _u, url) => replaced.push(url) };
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const token = takeToken({ href: "http://127.0.0.1:8421/_vok/0.55.0/index.html?a=1&token=s%2Bcret&b=2#x" }, history, storage);
  assert.equal(token, "s+cret");
  assert.deepEqual(replaced, ["/_vok/0.55.0/index.html?a=1&b=2#x"]);
  // A reload of the tab finds it again without it in the address.
  assert.equal(takeToken({ href: "http://127.0.0.1:8421/" }, history, storage), "s+cret");
  assert.equal(replaced.length, 1);
  assert.equal(takeToken({ href: "http://127.0.0.1:8421/" }, history, null), null);
});
