import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const I = await load("js/design-images.js");

const digest = "ab".repeat(32);
const asset = (over = {}) => ({
  path: `.vokdesign-asset-${digest}`,
  digest,
  byte_count: 1000,
  media_type: "image/png",
  width: 640,
  height: 480,
  source: null,
  attribution: null,
  license: null,
  embedding_allowed: null,
  ...over,
});
// What the editability check reads of a node.
const plain = { breakpoints: [], visible: true, locked: false, geometry: { width: { kind: "fixed", value: 390 }, height: { kind: "fixed", value: 844 } } };
const doc = {
  document_id: "d-1",
  revision: 3,
  assets: { used: asset() },
  nodes: {
    s: { kind: { kind: "screen" }, parent_id: null, child_ids: ["f"], ...plain },
    f: { kind: { kind: "shape" }, parent_id: "s", child_ids: [], ...plain },
  },
};
const intent = { command_id: "c-1", asset_id: "a-1", node_id: "n-1", parent_id: "s", x: 40, y: 40 };

test("an image object is the picture scaled to fit 320 pixels, never enlarged, at least 1", () => {
  for (const [w, h, want] of [
    [640, 480, [320, 240]],
    [100, 50, [100, 50]],
    [320, 320, [320, 320]],
    [4096, 1, [320, 1]],
    [1, 4096, [1, 320]],
    [480, 640, [240, 320]],
  ])
    assert.deepEqual(Object.values(I.imageSize(w, h)), want, `${w} × ${h}`);
});

test("the insertion sets the asset, then inserts the image at the end of its parent, on the design's revision", () => {
  const c = I.imageCommand(doc, intent, asset());
  assert.deepEqual([c.command_id, c.document_id, c.base_revision], ["c-1", "d-1", 3]);
  assert.deepEqual(c.operations[0], { kind: "set_asset", id: "a-1", asset: asset() });
  const insert = c.operations[1];
  assert.deepEqual([insert.kind, insert.id, insert.parent_id, insert.index], ["insert_node", "n-1", "s", 1]);
  assert.deepEqual(insert.node.kind, { kind: "image", asset_id: "a-1" });
  assert.deepEqual([insert.node.name, insert.node.geometry.x, insert.node.geometry.y, insert.node.appearance.fill], ["Image", 40, 40, null]);
});

test("an asset out of bounds, or an id or parent that cannot take it, is refused", () => {
  const cases = [
    [asset({ path: ".vokdesign-asset-other" }), intent, "Invalid image asset"],
    [asset({ media_type: "image/gif" }), intent, "Invalid image asset"],
    [asset({ byte_count: 0 }), intent, "Invalid image asset"],
    [asset({ byte_count: 20 * 1024 * 1024 + 1 }), intent, "Invalid image asset"],
    [asset({ width: 4097 }), intent, "Invalid image asset"],
    [asset({ width: 4096, height: 4097 }), intent, "Invalid image asset"],
    [asset({ width: 1.5 }), intent, "Invalid image asset"],
    [asset(), { ...intent, asset_id: "used" }, "Invalid image asset"],
    [asset(), { ...intent, parent_id: "f" }, "Select an editable screen or group"],
    [asset(), { ...intent, parent_id: "gone" }, "Select an editable screen or group"],
  ];
  for (const [a, i, message] of cases) assert.throws(() => I.imageCommand(doc, i, a), { message });
  // A parent locked or hidden, itself or above it, takes no image; one hidden below some width
  // needs the viewport to tell.
  const group = (over = {}) => ({ kind: { kind: "container" }, parent_id: "s", child_ids: [], ...plain, ...over });
  const within = (s, g) => ({ ...doc, nodes: { ...doc.nodes, s: { ...doc.nodes.s, child_ids: ["f", "g"], ...s }, g: group(g) } });
  const narrow = [{ min_width: 0, visible: false }, { min_width: 768, visible: true }];
  const into = { ...intent, parent_id: "g" };
  for (const [d, viewport, message] of [
    [within({}, { locked: true }), undefined, "Select an editable screen or group"],
    [within({ locked: true }, {}), undefined, "Select an editable screen or group"],
    [within({}, { visible: false }), undefined, "Select an editable screen or group"],
    [within({ visible: false }, {}), undefined, "Select an editable screen or group"],
    [within({}, { breakpoints: narrow }), 390, "Select an editable screen or group"],
    [within({}, { breakpoints: narrow }), undefined, "Choose a viewport before editing this object"],
  ])
    assert.throws(() => I.imageCommand(d, into, asset(), viewport), { message }, `${message} at ${viewport}`);
  assert.equal(I.imageCommand(within({}, { breakpoints: narrow }), into, asset(), 1440).operations[1].parent_id, "g");
  // The largest picture the bounds allow: 4,096 × 4,096 pixels.
  assert.equal(I.imageCommand(doc, intent, asset({ width: 4096, height: 4096 })).operations.length, 2);
});
