import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { takeToken } = await load("js/transport.js");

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
