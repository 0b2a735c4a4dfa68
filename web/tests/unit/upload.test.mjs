import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { planCalls, sendFiles, pickedFolder, uploadId } = await load("js/upload.js");

test("an upload's calls keep within their bytes and pieces and send every file, empty ones too", () => {
  const spans = (calls) => calls.map((c) => c.map((s) => [s.file, s.start, s.end]));
  // A file larger than a call continues at its offset in the next one.
  assert.deepEqual(spans(planCalls([5, 0, 7], 4, 10)), [
    [[0, 0, 4]],
    [[0, 4, 5], [1, 0, 0], [2, 0, 3]],
    [[2, 3, 7]],
  ]);
  assert.deepEqual(spans(planCalls([1, 1, 1], 100, 2)), [[[0, 0, 1], [1, 0, 1]], [[2, 0, 1]]]);
  assert.deepEqual(planCalls([]), []);
  for (const call of planCalls(Array.from({ length: 500 }, (_, i) => i * 997)))
    assert.ok(call.length <= 200 && call.reduce((n, s) => n + s.end - s.start, 0) <= 2 * 1024 * 1024);
});

test("the pieces sent put each file back together at its offsets", async () => {
  const text = "é".repeat(3000) + "end";
  const files = [{ path: "a/b.txt", blob: new Blob([text]) }, { path: "empty", blob: new Blob([]) }];
  const sent = [];
  await sendFiles(files, async (pieces) => void sent.push(pieces));
  assert.deepEqual(sent[0], []);
  const rebuilt = new Map();
  for (const call of sent.slice(1))
    for (const p of call) {
      const bytes = Buffer.from(p.data, "base64");
      const have = rebuilt.get(p.path) ?? Buffer.alloc(0);
      assert.equal(p.offset, have.length);
      rebuilt.set(p.path, Buffer.concat([have, bytes]));
    }
  assert.equal(rebuilt.get("a/b.txt").toString("utf8"), text);
  assert.equal(rebuilt.get("empty").length, 0);
});

test("a picked folder gives its name and the paths inside it; ids are the drop form", () => {
  const picked = pickedFolder([
    { name: "index.html", webkitRelativePath: "site/index.html", size: 1 },
    { name: "a.css", webkitRelativePath: "site/css/a.css", size: 1 },
  ]);
  assert.equal(picked.name, "site");
  assert.deepEqual(picked.files.map((f) => f.path), ["index.html", "css/a.css"]);
  assert.match(uploadId(), /^drop-[0-9a-f]{24}$/);
});
