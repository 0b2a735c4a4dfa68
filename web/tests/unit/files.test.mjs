import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { columnName, cellAt } = await load("js/sheet.js");
const { sizeText } = await load("js/format.js");

test("columns are named by their letters, past Z and to the last column of a sheet", () => {
  const cases = [[0, "A"], [1, "B"], [25, "Z"], [26, "AA"], [51, "AZ"], [52, "BA"], [701, "ZZ"], [702, "AAA"], [16383, "XFD"]];
  for (const [index, name] of cases) assert.equal(columnName(index), name, String(index));
});

test("a cell is found on the page by its reference, and only a reference finds one", () => {
  const sheet = { name: "Budget", cols: 2, more_rows: 0, more_cols: 0, rows: [[{ t: "Item" }, { t: "Cost" }], [{ t: "rent" }, { t: "110", n: 1 }]] };
  assert.deepEqual(cellAt(sheet, "B2"), { t: "110", n: 1 });
  assert.deepEqual(cellAt(sheet, "a1"), { t: "Item" });
  for (const missing of ["C1", "B3", "B0", "2B", "", "A01"]) assert.equal(cellAt(sheet, missing), null, missing);
});

test("file sizes read in bytes, kilobytes and megabytes", () => {
  assert.deepEqual([0, 999, 1000, 12345, 999_999, 1_000_000, 26_214_400].map(sizeText), ["0 B", "999 B", "1.0 KB", "12.3 KB", "1000.0 KB", "1.0 MB", "26.2 MB"]);
});

test("a design's file is named by the digest of its project's and its own identity", async () => {
  const { designFileName } = await load("js/design-file.js");
  assert.equal(await designFileName("proj-1", "doc_7"), "0a1d12a1aa29d4f8b9583faf3a25356c82a41a31bc166d0f113803b972501f1a.vokdesign.json");
  assert.notEqual(await designFileName("doc_7", "proj-1"), await designFileName("proj-1", "doc_7"));
});
