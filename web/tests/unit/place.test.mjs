// The place switch's words: sizes, the counts of a copy under way, each phase's line and what
// the line says while the cloud opens.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const P = await load("js/place.js");
const MiB = 1024 * 1024;

test("sizes step by 1,024 with one decimal below 10", () => {
  const cases = [
    [0, "0 bytes"],
    [1023, "1023 bytes"],
    [1024, "1.0 KB"],
    [9.96 * 1024, "10.0 KB"],
    [10 * 1024, "10 KB"],
    [10.5 * 1024, "11 KB"],
    [1023 * 1024, "1023 KB"],
    [MiB, "1.0 MB"],
    [41 * MiB, "41 MB"],
    [292 * MiB, "292 MB"],
    [1.5 * 1024 * MiB, "1.5 GB"],
    [3000 * 1024 * MiB, "3000 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(P.copySize(bytes), text, `${bytes}`);
});

test("a copy's counts: one file alone, else files of the total, then the sizes when known", () => {
  const cases = [
    [{ phase: "copying", files: 0, total_files: 1, bytes: 10, total_bytes: 2048 }, "1 file · 10 bytes of 2.0 KB"],
    [{ phase: "copying", files: 1, total_files: 4, bytes: 41 * MiB, total_bytes: 292 * MiB }, "1 of 4 files · 41 MB of 292 MB"],
    [{ phase: "copying", files: 3, total_files: 12 }, "3 of 12 files"],
    [{ phase: "copying", total_files: 0, total_bytes: 0 }, "0 of 0 files · 0 bytes of 0 bytes"],
  ];
  for (const [copy, text] of cases) assert.equal(P.copyCounts(copy), text);
});

test("each phase has its line", () => {
  const cases = [
    [{ phase: "starting", name: "Notes" }, "none", "Setting up your cloud to copy “Notes”. The first time takes a minute."],
    [{ phase: "starting", name: "Notes" }, "started", "Getting ready to copy “Notes”…"],
    [{ phase: "copying", name: "Notes", files: 1, total_files: 2 }, "started", "Copying “Notes” to the cloud · 1 of 2 files"],
    [{ phase: "done", name: "Notes", cloud: { id: "c", name: "Notes 2" } }, "started", "“Notes 2” is in your cloud. Its chats stay on this computer."],
    [{ phase: "done", name: "Notes", cloud: null }, "started", "“Notes” is in your cloud. Its chats stay on this computer."],
    [{ phase: "stopped", name: "Notes" }, "started", "Copy stopped. Nothing was added to your cloud."],
    [{ phase: "failed", name: "Notes", error: "A copy to the cloud is already running." }, "started", "A copy to the cloud is already running."],
    [{ phase: "failed", name: "Notes" }, "started", "The copy stopped."],
  ];
  for (const [copy, state, text] of cases) assert.equal(P.copyLine(copy, state), text, JSON.stringify(copy));
  assert.equal(P.openingLine("none"), "Setting up your cloud. The first time takes a minute.");
  assert.equal(P.openingLine("stopped"), "Starting your cloud…");
  assert.equal(P.openingLine("started"), "Opening your cloud…");
  assert.equal(P.openingLine(null), "Opening your cloud…");
});
