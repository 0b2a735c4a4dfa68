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
