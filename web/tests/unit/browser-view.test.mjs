import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { pagePoint } = await load("js/browser-view.js");

test("a point of the shown picture is the page's point at the picture's own scale", () => {
  assert.deepEqual(pagePoint({ width: 400, height: 300 }, { width: 800, height: 600 }, 100, 150), { x: 200, y: 300 });
  assert.deepEqual(pagePoint({ width: 800, height: 600 }, { width: 800, height: 600 }, 10.4, 10.6), { x: 10, y: 11 });
  // A picture not laid out yet counts as drawn at its own size.
  assert.deepEqual(pagePoint({ width: 0, height: 0 }, { width: 800, height: 600 }, 5, 5), { x: 5, y: 5 });
});

const { typedAddress, clipRect } = await load("js/browser-window.js");

test("an address typed without a scheme is http on this computer and https elsewhere", () => {
  const cases = [
    ["localhost:5173", "http://localhost:5173"],
    ["app.localhost/x", "http://app.localhost/x"],
    ["127.0.0.1:8080/a?b", "http://127.0.0.1:8080/a?b"],
    ["[::1]:3000", "http://[::1]:3000"],
    ["example.com", "https://example.com"],
    ["localhostile.example", "https://localhostile.example"],
    ["  https://example.com/x  ", "https://example.com/x"],
    ["file:///etc/hosts", "file:///etc/hosts"],
    ["about:blank", "about:blank"],
    ["   ", ""],
  ];
  for (const [typed, url] of cases) assert.equal(typedAddress(typed), url, typed);
});

test("the view's rectangle is the part of the frame inside what clips it", () => {
  const clip = { x: 0, y: 100, width: 400, height: 300 };
  assert.deepEqual(clipRect({ x: 10, y: 50, width: 100, height: 100 }, clip), { x: 10, y: 100, width: 100, height: 50 });
  assert.deepEqual(clipRect({ x: 350, y: 380, width: 100, height: 100 }, clip), { x: 350, y: 380, width: 50, height: 20 });
  assert.equal(clipRect({ x: 10, y: 0, width: 100, height: 100 }, clip), null, "scrolled out of sight");
  assert.equal(clipRect({ x: 10, y: 99.5, width: 100, height: 1 }, clip), null, "less than a point left");
});
