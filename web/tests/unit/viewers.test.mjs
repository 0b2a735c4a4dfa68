import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const V = await load("js/viewers.js");
const C = await load("js/file-view-checks.js");
const refused = (f, message) => assert.throws(f, (e) => e.message === message, message);
const render = () => ({ dispose() {} });

test("a file viewer needs a new id, map or model kinds and a render function", () => {
  V.registerFileViewer({ id: "maps-a", kinds: ["map"], render });
  assert.equal(V.fileViewerFor("map")?.id, "maps-a");
  assert.equal(V.fileViewerFor("model"), undefined);
  for (const spec of [
    { id: "maps-a", kinds: ["model"], render },
    { id: "b", kinds: [], render },
    { id: "b", kinds: ["map", "sheet"], render },
    { id: "b", kinds: "map", render },
    { id: "b", kinds: ["model"], render: "draw" },
    { id: "", kinds: ["model"], render },
    null,
  ])
    refused(() => V.registerFileViewer(spec), "Invalid or duplicate file viewer");
  V.registerFileViewer({ id: "models-b", kinds: ["model", "map"], render });
  assert.equal(V.fileViewerFor("map")?.id, "maps-a", "the first registered for a kind is used");
  assert.equal(V.fileViewerFor("model")?.id, "models-b");
});

test("artifact viewers are offered in their order to what their match takes", () => {
  const png = { kind: "image", name: "a.png" };
  V.registerArtifactViewer({ id: "pic", label: "Picture", match: (a) => a.kind === "image", render });
  V.registerArtifactViewer({ id: "wide-pic", label: "Wide", wide: true, match: (a) => a.name.endsWith(".png"), render });
  V.registerArtifactViewer({ id: "throws", label: "Never", match: () => { throw new Error("no"); }, render });
  assert.deepEqual(V.artifactViewersFor(png).map((v) => v.id), ["pic", "wide-pic"]);
  assert.deepEqual(V.artifactViewersFor({ kind: "glb", name: "m.glb" }), []);
  for (const spec of [
    { id: "pic", label: "Again", match: () => true, render },
    { id: "c", match: () => true, render },
    { id: "c", label: "C", match: true, render },
    { id: "c", label: "C", match: () => true, render, wide: "yes" },
    { id: "c", label: "C", match: () => true, render, presents: [1] },
  ])
    refused(() => V.registerArtifactViewer(spec), "Invalid or duplicate artifact viewer");
});

test("a viewer asks one confirmation at a time, with a label of 1 to 80 characters", async () => {
  let answer;
  const confirm = C.checkedConfirm(() => new Promise((resolve) => (answer = resolve)));
  for (const label of ["", "x".repeat(81), 5]) await assert.rejects(confirm(label), { message: "Invalid file view confirmation" });
  const first = confirm("Open IFC model");
  await assert.rejects(confirm("Open it"), { message: "Invalid file view confirmation" });
  answer();
  await first;
  const second = confirm("é".repeat(80));
  answer();
  await second;
});

test("a viewer reads at most two chunks at once", async () => {
  const waiting = [];
  const read = C.checkedRead((offset) => new Promise((resolve) => waiting.push(() => resolve(new Uint8Array([offset])))));
  const a = read(0);
  const b = read(1);
  await assert.rejects(read(2), { message: "Only two file chunks may be read at once" });
  waiting.shift()();
  assert.deepEqual([...(await a)], [0]);
  const c = read(3);
  for (const go of waiting.splice(0)) go();
  assert.deepEqual([...(await b)], [1]);
  assert.deepEqual([...(await c)], [3]);
});
