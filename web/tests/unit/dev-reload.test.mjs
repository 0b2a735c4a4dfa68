import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { watchRevision } = await load("js/dev-reload.js");

test("the page reloads when the change stamp changes, polling faster while visible", async () => {
  const answers = ["a", new Error("restarting"), "a", "b"];
  const waits = [];
  let visible = true;
  await new Promise((resolve) => {
    watchRevision(
      async () => {
        const next = answers.shift();
        if (next instanceof Error) throw next;
        return next;
      },
      () => visible,
      resolve,
      async (ms) => {
        waits.push(ms);
        visible = !visible;
      }
    );
  });
  assert.deepEqual(waits, [300, 1000, 300]);
  assert.equal(answers.length, 0);
});
