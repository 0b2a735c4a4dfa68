import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { previewOf, changedFiles, broughtWords } = await load("js/place-changes.js");

test("a preview missing its parts, or with parts of the wrong kind, reads as nothing changed", () => {
  const none = { count: 0, changes: { changed: [], added: [], deleted: [], modes: [], bytes: 0 }, both: [], too_big: false };
  for (const answer of [null, {}, { count: "3", changes: [], both: "a.md", too_big: "yes" }, { changes: { changed: null, bytes: "9" } }])
    assert.deepEqual(previewOf(answer), none, JSON.stringify(answer));
  // Only texts are paths.
  assert.deepEqual(previewOf({ count: 2, changes: { changed: ["a.md", 7, null], bytes: 12 }, both: [["b"], "a.md"], too_big: true }), {
    count: 2,
    changes: { changed: ["a.md"], added: [], deleted: [], modes: [], bytes: 12 },
    both: ["a.md"],
    too_big: true,
  });
});

test("each changed file is listed once, in path order, with what happened to it there", () => {
  const files = changedFiles({ changed: ["b.md", "a.sh"], added: ["c/new.txt"], deleted: ["Z.txt"], modes: ["a.sh", "run.sh"], bytes: 0 });
  assert.deepEqual(files, [
    { path: "Z.txt", kind: "removed" },
    { path: "a.sh", kind: "changed" },
    { path: "b.md", kind: "changed" },
    { path: "c/new.txt", kind: "added" },
    { path: "run.sh", kind: "mode changed" },
  ]);
});

test("what a bring did reads as words", () => {
  const cases = [
    [{ written: [], deleted: [], refused: [], kept_mine: [], waiting: [] }, ["Nothing came back."]],
    [{ written: ["a"], deleted: [], refused: [], kept_mine: [], waiting: ["w"] }, ["Brought back 1 file.", "1 file changed on both computers waits for your choice."]],
    [
      { written: ["a", "b"], deleted: ["c"], refused: [], kept_mine: ["m", "n"], waiting: ["w", "x"] },
      ["Brought back 2 files, removed 1 file.", "Kept this computer's version of 2 files.", "2 files changed on both computers wait for your choice."],
    ],
    [{ written: [], deleted: ["c"], refused: [], kept_mine: [], waiting: [] }, ["Removed 1 file."]],
  ];
  for (const [brought, words] of cases) assert.deepEqual(broughtWords(brought), words, JSON.stringify(brought));
});
