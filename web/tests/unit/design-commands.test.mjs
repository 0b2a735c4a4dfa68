import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const C = await load("js/design-commands.js");

const node = (name, parent, kind, x, y, w, h, extra = {}) => ({
  ...C.makeNode(name, parent, kind, x, y, w, h),
  ...extra,
});

// A design with one page and its screen "s".
function design(nodes = {}, more = {}) {
  const doc = {
    schema_version: 1,
    document_id: "d-1",
    revision: 3,
    name: "Untitled",
    page_ids: ["p"],
    pages: { p: { name: "Page", screen_ids: ["s"] } },
    nodes: { s: node("Screen", null, { kind: "screen" }, 0, 0, 390, 844), ...nodes },
    component_defs: {},
    styles: {},
    assets: {},
    interaction_links: [],
    detachments: [],
    ...more,
  };
  doc.nodes.s.child_ids = Object.keys(nodes).filter((id) => nodes[id].parent_id === "s");
  return doc;
}

const shape = (name, x, w, parent = "s") => node(name, parent, { kind: "shape", shape: { kind: "rectangle" } }, x, 0, w, 20);

test("the focus names the design and its selection, describes the first 8 within 7,000 bytes, and refuses 51 objects", () => {
  const nodes = {};
  for (let i = 0; i < 60; i++) nodes[`n${i}`] = node(`N${i}`, "s", { kind: "text", text: "x".repeat(1000) }, 0, 0, 10, 10);
  nodes.long = node("L".repeat(300), "s", { kind: "text", text: "y".repeat(500) }, 0, 0, 10, 10);
  const doc = design(nodes);
  const focus = C.designFocus(doc, ["long", "n1"]);
  assert.deepEqual(focus.surface, { kind_tag: "design", title: "Studio", locator: "design:d-1" });
  assert.deepEqual([focus.selection.document_id, focus.selection.revision, focus.selection.node_ids], ["d-1", 3, ["long", "n1"]]);
  assert.deepEqual([focus.selection.nodes[0].name.length, focus.selection.nodes[0].text.length], [100, 400]);
  const ids = Object.keys(nodes).slice(0, 50);
  const many = C.designFocus(doc, ids);
  assert.ok(many.selection.nodes.length <= 8);
  assert.ok(JSON.stringify(many).length <= 7000);
  assert.equal(many.selection.node_ids.length, 50);
  assert.throws(() => C.designFocus(doc, Object.keys(nodes).slice(0, 51)), { message: "Invalid design selection" });
  assert.throws(() => C.designFocus(doc, ["missing"]), { message: "Invalid design selection" });
  assert.equal(C.designFocus(doc, []).selection.node_ids, undefined);
  // Counted in bytes of UTF-8: texts of three-byte characters fill the 7,000 bytes sooner.
  const wide = {};
  for (let i = 0; i < 8; i++) wide[`w${i}`] = node(`\u540d${i}`, "s", { kind: "text", text: "\u5b57".repeat(600) }, 0, 0, 10, 10);
  const described = C.designFocus(design(wide), Object.keys(wide));
  const bytes = new TextEncoder().encode(JSON.stringify(described)).byteLength;
  assert.ok(bytes <= 7000, `${bytes} bytes`);
  assert.ok(described.selection.nodes.length >= 1 && described.selection.nodes.length < 8);
  assert.equal(described.selection.nodes[0].text, "\u5b57".repeat(400));
  // A name is cut at a character, never inside one.
  const emoji = C.designFocus(design({ e: node("\u{1F3E0}".repeat(150), "s", { kind: "shape", shape: { kind: "rectangle" } }, 0, 0, 10, 10) }), ["e"]);
  assert.equal(emoji.selection.nodes[0].name, "\u{1F3E0}".repeat(100));
});

test("a change inside a component's tree raises its version once, unless the command sets the component itself", () => {
  const doc = design(
    { root: node("Card", null, { kind: "container" }, 0, 0, 100, 50), inner: node("Title", "root", { kind: "text", text: "A" }, 0, 0, 10, 10) },
    { component_defs: { card: { name: "Card", root_id: "root", version: 7 } } }
  );
  doc.nodes.root.child_ids = ["inner"];
  const cases = [
    { ops: [{ kind: "set_text", id: "inner", text: "B" }], raised: 8 },
    { ops: [{ kind: "insert_node", id: "x", node: {}, parent_id: "root", index: 1 }], raised: 8 },
    { ops: [{ kind: "set_text", id: "inner", text: "B" }, { kind: "set_locked", id: "inner", locked: true }], raised: 8 },
    { ops: [{ kind: "set_text", id: "inner", text: "B" }, { kind: "set_component", id: "card", component: { name: "Card", root_id: "root", version: 1 } }], raised: null },
    { ops: [{ kind: "rename", name: "Other" }], raised: null },
  ];
  for (const c of cases) {
    const out = C.withComponentVersions(doc, c.ops);
    const sets = out.filter((o) => o.kind === "set_component" && !c.ops.includes(o));
    assert.deepEqual(sets.map((o) => o.component.version), c.raised === null ? [] : [c.raised], JSON.stringify(c.ops));
  }
  doc.component_defs.card.version = Number.MAX_SAFE_INTEGER;
  assert.throws(() => C.withComponentVersions(doc, cases[0].ops), { message: "Component version limit reached" });
});

test("distributing 0–100, 110–150 and 400–500 makes both gaps equal; overlapping or shared far edges are refused", () => {
  const ok = design({ a: shape("A", 0, 100), b: shape("B", 110, 40), c: shape("C", 400, 100) });
  const [move] = C.distributeObjects(ok, ["c", "a", "b"], "horizontal", 390);
  assert.equal(move.id, "b");
  assert.equal(move.node.geometry.x, 230);
  const cases = [
    { nodes: { a: shape("A", 0, 300), b: shape("B", 100, 100), c: shape("C", 320, 100) }, message: "Separate the objects before distributing" },
    { nodes: { a: shape("A", 0, 500), b: shape("B", 100, 100), c: shape("C", 400, 100) }, message: "Choose objects with distinct outer edges" },
  ];
  for (const c of cases) assert.throws(() => C.distributeObjects(design(c.nodes), ["a", "b", "c"], "horizontal", 390), { message: c.message });
  assert.throws(() => C.distributeObjects(ok, ["a", "b"], "horizontal", 390), { message: "Select at least three objects" });
});

test("grouping needs adjacent objects, aligning does not", () => {
  const doc = design({ a: shape("A", 0, 50), b: shape("B", 60, 50), c: shape("C", 200, 50) });
  assert.throws(() => C.groupObjects(doc, ["a", "c"], "g", 390), { message: "Select adjacent objects to preserve their order" });
  assert.deepEqual(C.alignObjects(doc, ["a", "c"], "right", 390).map((o) => [o.id, o.node.geometry.x]), [["a", 200]]);
  doc.nodes.b.locked = true;
  assert.throws(() => C.groupObjects(doc, ["a", "b"], "g", 390), { message: "Select an editable object" });
});

test("the eleventh screen of a page starts a new row, and an unknown preset or a used id is refused", () => {
  const doc = design();
  doc.pages.p.screen_ids = Array.from({ length: 10 }, (_, i) => `m${i}`);
  const [insert, page] = C.createScreen(doc, "new", "unused", "Tablet");
  assert.deepEqual([insert.node.geometry.x, insert.node.geometry.y, insert.node.name], [0, 980, "Tablet"]);
  assert.equal(page.page.screen_ids.at(-1), "new");
  assert.throws(() => C.createScreen(doc, "new", "p2", "Poster"), { message: "Choose a screen preset" });
  assert.throws(() => C.createScreen(doc, "s", "p2", "Mobile"), { message: "Invalid screen identity" });
});

test("duplicating inside a row keeps the position, inside a free layout it moves 20, 20 and is named a copy", () => {
  const row = node("Row", "s", { kind: "container" }, 0, 0, 300, 100, { layout: { kind: "row", gap: 12, padding: { top: 0, right: 0, bottom: 0, left: 0 }, align: "start", wrap: false } });
  const doc = design({ row, a: shape("A", 10, 50, "row"), b: shape("B", 30, 50) });
  doc.nodes.row.child_ids = ["a"];
  let n = 0;
  const next = () => `c${++n}`;
  const inRow = C.duplicateObject(doc, "a", next).operations[0];
  assert.deepEqual([inRow.node.geometry.x, inRow.node.geometry.y, inRow.index, inRow.node.name], [10, 0, 1, "A copy"]);
  const free = C.duplicateObject(doc, "b", next).operations[0];
  assert.deepEqual([free.node.geometry.x, free.node.geometry.y], [50, 20]);
  doc.nodes.b.locked = true;
  assert.throws(() => C.duplicateObject(doc, "b", next), { message: "Unlock the objects before duplicating" });
});

test("a pasted fragment from another project is refused, and other text over 1 MiB too", () => {
  const doc = design({ a: shape("A", 0, 50) });
  const here = { runtime: "r", project: "p1" };
  const text = C.copyObjects(doc, "a", here);
  assert.equal(C.pasteObjects(doc, text, "s", () => "fresh", here).operations[0].node.geometry.x, 40);
  assert.throws(() => C.pasteObjects(doc, text, "s", () => "fresh", { runtime: "r", project: "p2" }), { message: "Paste these objects into their original design" });
  assert.throws(() => C.pasteText(doc, "z".repeat(1024 * 1024 + 1), "s", "t"), { message: "Pasted text exceeds its size limit" });
  assert.throws(() => C.copyObjects(doc, "s", here), { message: "Copy an object inside a screen" });
});

test("a copied object is pasted under the name its duplicate takes, inner objects under their own", () => {
  const doc = design({ card: node("Card", "s", { kind: "container" }, 10, 10, 200, 100), label: shape("Label", 4, 50, "card") });
  doc.nodes.card.child_ids = ["label"];
  const here = { runtime: "r", project: "p1" };
  const cases = [
    { name: "Card", pasted: "Card copy" },
    // A copy's name stays within 512 bytes: one that would not keeps the original's.
    { name: "a".repeat(507), pasted: `${"a".repeat(507)} copy` },
    { name: "a".repeat(508), pasted: "a".repeat(508) },
  ];
  for (const c of cases) {
    doc.nodes.card.name = c.name;
    let n = 0;
    const pasted = C.pasteObjects(doc, C.copyObjects(doc, "card", here), "s", () => `p${++n}`, here).operations;
    assert.deepEqual(
      pasted.map((o) => [o.id, o.node.name, o.node.geometry.x, o.node.geometry.y]),
      [
        ["p1", c.pasted, 40, 40],
        ["p2", "Label", 4, 0],
      ],
      c.name
    );
  }
});

test("a screen moves within its page, another object within its parent, never past either end", () => {
  const doc = design({ a: shape("A", 0, 50), b: shape("B", 60, 50) });
  doc.nodes.t = node("Other", null, { kind: "screen" }, 500, 0, 390, 300);
  doc.pages.p.screen_ids = ["s", "t"];
  assert.deepEqual(C.reorderObject(doc, "s", "forward"), [{ kind: "set_page", id: "p", page: { name: "Page", screen_ids: ["t", "s"] } }]);
  assert.deepEqual(C.reorderObject(doc, "a", "forward"), [{ kind: "move_node", id: "a", parent_id: "s", index: 1 }]);
  for (const [id, direction] of [["s", "backward"], ["t", "forward"], ["a", "backward"], ["b", "forward"]])
    assert.throws(() => C.reorderObject(doc, id, direction), { message: "The object is already at the edge" }, `${id} ${direction}`);
});

test("a geometry change moves only in a free layout, keeps sizes within their limits and writes them into the breakpoint that sets them", () => {
  const row = node("Row", "s", { kind: "container" }, 0, 0, 300, 100, { layout: { kind: "row", gap: 12, padding: { top: 0, right: 0, bottom: 0, left: 0 }, align: "start", wrap: false } });
  const a = shape("A", 0, 50, "row");
  a.geometry.max_width = 80;
  a.breakpoints = [{ min_width: 768, width: { kind: "fixed", value: 60 }, height: null, layout: null, visible: null }];
  const doc = design({ row, a });
  doc.nodes.row.child_ids = ["a"];
  assert.throws(() => C.changeGeometry(doc, "a", { x: 5 }, 390), { message: "Arrange this object in its layout" });
  assert.equal(C.changeGeometry(doc, "a", { width: 500 }, 390)[0].node.geometry.width.value, 80);
  const wide = C.changeGeometry(doc, "a", { width: 70 }, 1440)[0].node;
  assert.deepEqual([wide.breakpoints[0].width.value, wide.geometry.width.value], [70, 50]);
  assert.throws(() => C.changeGeometry(doc, "a", { width: 70 }), { message: "Choose a viewport before resizing this object" });
  for (const change of [{ width: 0 }, { x: Infinity }, { depth: 1 }]) assert.throws(() => C.changeGeometry(doc, "row", change, 390), { message: "Invalid object dimensions" }, JSON.stringify(change));
});

test("a drag's position and size are the start plus the travel, unrounded, within range, limits and 0.01", () => {
  const limited = shape("A", 0, 50);
  Object.assign(limited.geometry, { min_width: 20, max_width: 80 });
  const free = shape("B", 0, 50);
  const cases = [
    [free, "width", 50, 0.5, 50.5],
    [free, "height", 20, 0.25, 20.25],
    [free, "width", 50, -60, 0.01],
    [free, "width", 50, 2_000_000, 1_000_000],
    [limited, "width", 50, 40.5, 80],
    [limited, "width", 50, -45, 20],
    [limited, "height", 20, -30, 0.01],
  ];
  for (const [n, axis, start, travel, size] of cases) assert.equal(C.draggedSize(n, axis, start, travel), size, `${n.name} ${axis} ${start} ${travel}`);
  for (const [at, kept] of [[41.5, 41.5], [-0.25, -0.25], [1_000_000.5, 1_000_000], [-2_000_000, -1_000_000]]) assert.equal(C.draggedPosition(at), kept, String(at));
});

test("a scalar style binds a radius or a spacing, followed through references, and only to row or stack layouts for spacing", () => {
  const styles = { corner: { kind: "radius", value: 9 }, alias: { kind: "reference", style_id: "corner" }, gap: { kind: "spacing", value: 6 }, loop: { kind: "reference", style_id: "loop" } };
  const doc = design({ a: shape("A", 0, 50) }, { styles });
  const bound = C.bindScalarStyle(doc, "a", "radius", "alias", 390)[0].node;
  assert.deepEqual([bound.appearance.radius, bound.scalar_styles], [9, { radius: "alias" }]);
  assert.throws(() => C.bindScalarStyle(doc, "s", "gap", "gap", 390), { message: "Spacing styles require row or stack layout" });
  assert.throws(() => C.bindScalarStyle(doc, "a", "radius", "loop", 390), { message: "Invalid scalar style reference" });
  assert.throws(() => C.bindScalarStyle(doc, "a", "radius", "gap", 390), { message: "Invalid scalar style" });
  doc.nodes.s.layout = { kind: "stack", gap: 1, padding: { top: 0, right: 0, bottom: 0, left: 0 }, align: "start" };
  assert.equal(C.bindScalarStyle(doc, "s", "gap", "gap", 390)[0].node.layout.gap, 6);
  doc.nodes.a.scalar_styles = { radius: "corner" };
  assert.equal(C.bindScalarStyle(doc, "a", "radius", "", 390)[0].node.scalar_styles, undefined);
});

test("an instance's part is hidden or shown by one visibility override, and shown again as its component shows it, by none", () => {
  const doc = design(
    {
      croot: node("Card", null, { kind: "container" }, 0, 0, 120, 60),
      ct: node("Title", "croot", { kind: "text", text: "Title" }, 0, 0, 100, 20),
      i1: node("Card", "s", { kind: "instance", component_id: "card", overrides: [{ instance_chain: [], definition_node_id: "ct", value: { kind: "text", value: "Hi" } }] }, 0, 0, 120, 60),
      f: shape("Frame", 0, 10),
      locked: node("Card", "s", { kind: "instance", component_id: "card", overrides: [] }, 0, 0, 120, 60, { locked: true }),
    },
    { component_defs: { card: { name: "Card", root_id: "croot", version: 1 } } }
  );
  doc.nodes.croot.child_ids = ["ct"];
  const text = { instance_chain: [], definition_node_id: "ct", value: { kind: "text", value: "Hi" } };
  const overridesOf = (ops) => {
    assert.deepEqual(ops.map((o) => [o.kind, o.id]), [["replace_node", "i1"]]);
    return ops[0].node.kind.overrides;
  };
  const direct = { instance_chain: [], definition_node_id: "ct" };
  const hidden = overridesOf(C.changeInstanceVisibility(doc, "i1", direct, false));
  assert.deepEqual(hidden, [text, { ...direct, value: { kind: "visible", value: false } }]);
  // Hidden again, or shown through a deeper instance, it replaces the one before.
  const again = { ...doc, nodes: { ...doc.nodes, i1: { ...doc.nodes.i1, kind: { ...doc.nodes.i1.kind, overrides: hidden } } } };
  assert.deepEqual(overridesOf(C.changeInstanceVisibility(again, "i1", direct, false)), hidden);
  assert.deepEqual(overridesOf(C.changeInstanceVisibility(again, "i1", direct, true)), [text], "shown as its component shows it: no override");
  const deep = { instance_chain: ["inner"], definition_node_id: "it" };
  assert.deepEqual(overridesOf(C.changeInstanceVisibility(again, "i1", deep, true)), [...hidden, { ...deep, value: { kind: "visible", value: true } }]);
  assert.deepEqual(doc.nodes.i1.kind.overrides, [text], "the document given is left as it was");
  const refused = [
    ["f", direct, false, "Select a component instance"],
    ["locked", direct, false, "Select an editable object"],
    ["missing", direct, false, "Select an object"],
    ["i1", { instance_chain: [], definition_node_id: "bad id" }, false, "Select a part of the component"],
    ["i1", { instance_chain: Array(65).fill("x"), definition_node_id: "ct" }, false, "Select a part of the component"],
    ["i1", direct, "no", "Select a part of the component"],
  ];
  for (const [id, address, visible, message] of refused) assert.throws(() => C.changeInstanceVisibility(doc, id, address, visible), { message }, `${id} ${JSON.stringify(address)}`);
});

test("a gradient's end colours and angle are set only on a gradient fill, within their ranges", () => {
  const doc = design({ r: shape("R", 0, 50) });
  const fillOf = (ops) => ops.find((o) => o.node?.appearance)?.node.appearance.fill;
  assert.throws(() => C.changeAppearance(doc, "r", "gradient_start", "#ff0000"), { message: "Choose a gradient fill" });
  assert.throws(() => C.changeAppearance(doc, "r", "gradient_angle", 45), { message: "Choose a gradient fill" });
  const gradient = fillOf(C.changeAppearance(doc, "r", "fill_kind", "linear_gradient"));
  assert.equal(gradient.kind, "linear_gradient");
  doc.nodes.r.appearance.fill = gradient;
  assert.deepEqual(fillOf(C.changeAppearance(doc, "r", "gradient_end", "#00ff00")).stops[1].color, { kind: "literal", value: "#00ff00" });
  assert.deepEqual(fillOf(C.changeAppearance(doc, "r", "gradient_start", "#0000ff")).stops[0].color, { kind: "literal", value: "#0000ff" });
  assert.equal(fillOf(C.changeAppearance(doc, "r", "gradient_angle", -360)).angle, -360);
  for (const angle of [361, -361, Number.NaN, "45"])
    assert.throws(() => C.changeAppearance(doc, "r", "gradient_angle", angle), { message: "Enter a gradient angle from -360 to 360" }, String(angle));
  assert.throws(() => C.changeAppearance(doc, "r", "gradient_end", "green"), { message: "Enter a hex color" });
  // The document given is never changed.
  assert.equal(doc.nodes.r.appearance.fill.stops[1].color.value, "#d7dbe2");
});

test("text already in Manrope keeps to its weights 200 to 800; another font, or Manrope chosen now, to its own", () => {
  const woff2 = (digest) => ({ path: `.vokdesign-asset-${digest}`, digest, byte_count: 10, media_type: "font/woff2", embedding_allowed: true });
  const manrope = "a30ddcd349703aff7464c34bef3fffdff405ee50c113440d7c8693c02d210972";
  const inter = "3100e775e8616cd2611beecfa23a4263d7037586789b43f035236a2e6fbd4c62";
  const text = (style) => node("T", "s", { kind: "text", text: "Hi" }, 0, 0, 100, 20, { appearance: { ...C.makeNode("T", "s", { kind: "text", text: "" }, 0, 0, 1, 1).appearance, text_style: style } });
  const doc = design(
    { m: text("type-m"), i: text("type-i") },
    {
      assets: { "font-m": woff2(manrope), "font-i": woff2(inter) },
      styles: {
        "type-m": { kind: "text", font_asset_id: "font-m", size: 16, weight: 400, line_height: 1.5 },
        "type-i": { kind: "text", font_asset_id: "font-i", size: 16, weight: 400, line_height: 1.5 },
      },
    }
  );
  const weightOf = (ops) => ops.find((o) => o.kind === "set_style").style.weight;
  for (const weight of [100, 900]) assert.throws(() => C.changeTypography(doc, "m", { weight }, null, 390), { message: "Manrope supports weights from 200 to 800" }, String(weight));
  for (const weight of [200, 800]) assert.equal(weightOf(C.changeTypography(doc, "m", { weight }, null, 390)), weight);
  assert.equal(weightOf(C.changeTypography(doc, "i", { weight: 900 }, null, 390)), 900);
  // A font chosen with the change decides: Inter for the Manrope text, Manrope for the Inter one.
  assert.equal(weightOf(C.changeTypography(doc, "m", { weight: 900 }, { asset_id: "font-i", asset: woff2(inter), family: "Inter" }, 390)), 900);
  assert.throws(() => C.changeTypography(doc, "i", { weight: 100 }, { asset_id: "font-m", asset: woff2(manrope), family: "Manrope" }, 390), { message: "Manrope supports weights from 200 to 800" });
});

test("a text's words change only on editable text, up to 1 MiB of UTF-8", () => {
  const words = (over = {}, parent = "s") => node("T", parent, { kind: "text", text: "Hi" }, 0, 0, 100, 20, over);
  const group = node("G", "s", { kind: "container" }, 0, 0, 200, 200, { locked: true, child_ids: ["inner"] });
  const doc = design({ t: words(), locked: words({ locked: true }), hidden: words({ visible: false }), g: group, inner: words({}, "g"), r: shape("R", 0, 50) });
  assert.deepEqual(C.changeText(doc, "t", "Hello", 390), [{ kind: "set_text", id: "t", text: "Hello" }]);
  for (const id of ["locked", "hidden", "inner", "r"]) assert.throws(() => C.changeText(doc, id, "x", 390), { message: "Select editable text" }, id);
  assert.throws(() => C.changeText(doc, "gone", "x", 390), { message: "Select an object" });
  // 1 MiB counts bytes: 524,288 two-byte letters fill it, one more is over.
  assert.equal(C.changeText(doc, "t", "é".repeat(524_288), 390).length, 1);
  assert.throws(() => C.changeText(doc, "t", "é".repeat(524_289), 390), { message: "Text exceeds its size limit" });
});
