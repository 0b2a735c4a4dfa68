// The design editor's menus and arranging: the Insert menu's screen presets and objects, placed
// where new objects go and selected once saved; several objects selected with Shift grouped,
// aligned and distributed; Duplicate, Hide at a breakpoint and a component's root kept from
// Delete; the Styles menu; components (projection, an instance's texts, Create, Edit and Detach
// component, Review changes); the View menu, Test links and the focus the editor reports.
// 400 px wide, light and dark, against the fake runtime.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime seeds the designs these tests edit" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const node = (name, parent, kind, x, y, w, h, extra = {}) => ({
  name,
  parent_id: parent,
  child_ids: [],
  geometry: { x, y, width: { kind: "fixed", value: w }, height: { kind: "fixed", value: h }, min_width: null, max_width: null, min_height: null, max_height: null },
  layout: { kind: "free" },
  appearance: { fill: { kind: "solid", color: { kind: "literal", value: "#d7dbe2" } }, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
  breakpoints: [],
  visible: true,
  locked: false,
  kind,
  ...extra,
});

// The fake's design "d-1": a page holding the screen "s" with the shape "f" (as `seed` makes
// it), and whatever `more` adds to its nodes.
function seed(design, more = (doc) => doc) {
  const doc = design.seed("d-1");
  doc.page_ids = ["p"];
  doc.pages = { p: { name: "Page", screen_ids: ["s"] } };
  more(doc);
  return doc;
}

const current = (design) => design.current("d-1").versions[design.current("d-1").at];
const commands = (design) => design.calls.filter((k) => k.name === "reduzuv.design_command").map((k) => k.params);

// The centre of a node on the page, through the frame's box. The frame draws after the
// status reads saved, so this waits for the node to be there.
const centreOf = async (page, id) =>
  (
    await page.waitForFunction((n) => {
      const frame = document.querySelector("#design-frame");
      const el = frame?.contentDocument?.querySelector(`[data-node="${n}"]`);
      if (!el) return null;
      const f = frame.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { x: f.left + r.left + r.width / 2, y: f.top + r.top + r.height / 2 };
    }, id)
  ).jsonValue();

async function open(page, server, theme = "light") {
  await page.setViewportSize({ width: 400, height: 800 });
  await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
  await page.goto(server.url);
  await page.locator(".greeting").waitFor();
  await openView(page, "studio");
  await page.locator(".studio-design", { hasText: "Untitled" }).click();
  await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
}

async function pick(page, id, shift = false) {
  // The pane may have scrolled the canvas away to reach a button below it.
  await page.locator("#design-frame").scrollIntoViewIfNeeded();
  const at = await centreOf(page, id);
  if (shift) await page.keyboard.down("Shift");
  await page.mouse.click(at.x, at.y);
  if (shift) await page.keyboard.up("Shift");
}

// Waits for the next revision to be saved.
async function saved(page, revision) {
  await page.locator("#design-status", { hasText: `Saved · revision ${revision}` }).waitFor();
}

async function menuItem(page, menu, item) {
  await page.locator(`#${menu}`).click();
  await page.locator(`#${item}`).click();
}

for (const theme of ["light", "dark"]) {
  test(`the Insert menu adds each screen preset and object where new objects go, selected once saved (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design);
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      await pick(page, "f");
      await page.locator("#design-selected", { hasText: "Frame" }).waitFor();

      // With a shape selected, a text goes into its parent; a row too; with the row selected,
      // a shape goes into the row, and with that shape selected a stack into its parent row.
      const objects = [
        { item: "design-menu-insert-text", name: "Text", parent: "s", kind: "text", size: [240, 48] },
        { item: "design-menu-insert-row", name: "Row", parent: "s", kind: "container", size: [320, 240], layout: "row" },
        { item: "design-menu-insert-shape", name: "Shape", parentIs: "Row", kind: "shape", size: [160, 120] },
        { item: "design-menu-insert-stack", name: "Stack", parentIs: "Row", kind: "container", size: [320, 240], layout: "stack" },
      ];
      let revision = 0;
      const made = {};
      for (const o of objects) {
        await menuItem(page, "design-insert", o.item);
        await saved(page, ++revision);
        const op = commands(design).at(-1).operations[0];
        assert.equal(op.kind, "insert_node", o.item);
        const parent = o.parentIs ? made[o.parentIs] : o.parent;
        assert.equal(op.parent_id, parent, o.item);
        assert.equal(op.index, current(design).nodes[parent].child_ids.length - 1);
        assert.deepEqual([op.node.name, op.node.kind.kind, op.node.geometry.x, op.node.geometry.y], [o.name, o.kind, 40, 40]);
        assert.deepEqual([op.node.geometry.width.value, op.node.geometry.height.value], o.size);
        if (o.layout) assert.deepEqual(op.node.layout, o.layout === "row" ? { kind: "row", gap: 12, padding: { top: 12, right: 12, bottom: 12, left: 12 }, align: "start", wrap: false } : { kind: "stack", gap: 12, padding: { top: 12, right: 12, bottom: 12, left: 12 }, align: "start" });
        await page.locator("#design-selected", { hasText: o.name }).waitFor();
        made[o.name] = op.id;
      }
      await page.screenshot({ path: join(artifacts, `design-insert-${theme}.png`) });

      // The screen presets, each labelled with its size, into the first page on a grid.
      await page.locator("#design-insert").click();
      const labels = await page.locator("#design-insert-list [id^=design-insert-screen-]").allTextContents();
      assert.deepEqual(labels, ["Screen 1440 × 900", "Mobile 390 × 844", "Tablet 834 × 1194", "Banner 1200 × 628", "Square 1080 × 1080", "Story 1080 × 1920"]);
      await page.keyboard.press("Escape");
      const presets = [
        ["reduzuv", "Screen", 1440, 900],
        ["mobile", "Mobile", 390, 844],
        ["story", "Story", 1080, 1920],
      ];
      for (const [key, name, w, h] of presets) {
        const count = current(design).pages.p.screen_ids.length;
        await menuItem(page, "design-insert", `design-insert-screen-${key}`);
        await saved(page, ++revision);
        const [insert, setPage] = commands(design).at(-1).operations;
        assert.deepEqual([insert.kind, insert.parent_id, insert.index, insert.node.name, insert.node.geometry.x, insert.node.geometry.y], ["insert_node", null, 0, name, (count % 10) * 1520, 0]);
        assert.deepEqual([insert.node.geometry.width.value, insert.node.geometry.height.value], [w, h]);
        assert.deepEqual(insert.node.appearance.fill, { kind: "solid", color: { kind: "literal", value: "#ffffff" } });
        assert.deepEqual(setPage, { kind: "set_page", id: "p", page: { name: "Page", screen_ids: [...current(design).pages.p.screen_ids.slice(0, -1), insert.id] } });
        await page.locator("#design-selected", { hasText: name }).waitFor();
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a design without a page makes one for its first screen, and the eleventh screen starts a new row", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const doc = current(design);
  delete doc.nodes.s;
  delete doc.nodes.f;
  const page = await browser.newPage();
  try {
    await open(page, server);
    await menuItem(page, "design-insert", "design-insert-screen-mobile");
    await saved(page, 1);
    const [insert, setPage] = commands(design).at(-1).operations;
    assert.equal(setPage.kind, "set_page");
    assert.deepEqual(setPage.page, { name: "Page", screen_ids: [insert.id] });
    assert.deepEqual(current(design).page_ids, [setPage.id]);
    // Ten screens fill the first row; the eleventh goes to x 0, y 980.
    const d = design.current("d-1");
    const ten = d.versions[d.at];
    for (let i = 1; i < 10; i++) {
      ten.nodes[`m${i}`] = node(`M${i}`, null, { kind: "screen" }, i * 1520, 0, 390, 844);
      ten.pages[setPage.id].screen_ids.push(`m${i}`);
    }
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: ten.revision } });
    await page.waitForTimeout(50);
    await page.locator("#design-new-screen").click();
    await saved(page, 2);
    const eleventh = commands(design).at(-1).operations[0];
    assert.deepEqual([eleventh.node.geometry.x, eleventh.node.geometry.y], [0, 980]);
  } finally {
    await page.close();
    await server.close();
  }
});

// The feed tells every project's design changes: an editor reads its design again only for a
// change of its own project, and only its own project's Studio turned off makes it read only.
test("an open design follows the change events of its own project only", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design);
  const page = await browser.newPage();
  try {
    await open(page, server);
    const reads = () => design.calls.filter((k) => k.name === "reduzuv.design_open").length;
    const before = reads();
    const d = design.current("d-1");
    d.versions.push({ ...structuredClone(d.versions[d.at]), revision: 1 });
    d.at += 1;
    const other = "p-another";
    server.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: other, enabled: false, unavailable: null } });
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: other, document_id: "d-1", revision: 1 } });
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { document_id: "d-1", revision: 1 } });
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: 1 } });
    await saved(page, 1);
    assert.equal(reads(), before + 1, "only the own project's change was read");
    assert.equal(await page.locator("#design-new-screen").isDisabled(), false, "the design stays editable");
  } finally {
    await page.close();
    await server.close();
  }
});

for (const theme of ["light", "dark"]) {
  test(`objects selected with Shift are distributed, aligned and grouped (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    // Three shapes 0–50, 55–75 and 200–250 wide, and a fourth apart from them.
    seed(design, (doc) => {
      doc.nodes.f.geometry = { ...doc.nodes.f.geometry, x: 0, y: 10, width: { kind: "fixed", value: 50 }, height: { kind: "fixed", value: 40 } };
      doc.nodes.g = node("Second", "s", { kind: "shape", shape: { kind: "rectangle" } }, 55, 90, 20, 30);
      doc.nodes.k = node("Third", "s", { kind: "shape", shape: { kind: "rectangle" } }, 200, 150, 50, 60);
      doc.nodes.s.child_ids = ["f", "g", "k"];
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      await pick(page, "f");
      await pick(page, "g", true);
      await page.locator("#design-selected", { hasText: "2 objects selected" }).waitFor();
      assert.equal(await page.locator("#design-distribute-horizontal").count(), 0, "two objects are not distributed");
      await pick(page, "k", true);
      await page.locator("#design-selected", { hasText: "3 objects selected" }).waitFor();
      await page.screenshot({ path: join(artifacts, `design-arrange-${theme}.png`) });

      // Both gaps equal: (250 − 120) / 2 = 65, so the middle one starts at 115.
      await page.locator("#design-distribute-horizontal").click();
      await saved(page, 1);
      assert.deepEqual(["f", "g", "k"].map((id) => current(design).nodes[id].geometry.x), [0, 115, 200]);
      const alignments = [
        ["top", "y", [10, 10, 10]],
        ["bottom", "y", [30, 40, 10]],
        ["middle", "y", [20, 25, 10]],
        ["left", "x", [0, 0, 0]],
        ["right", "x", [0, 30, 0]],
        ["center", "x", [0, 15, 0]],
      ];
      let revision = 1;
      for (const [a, axis, want] of alignments) {
        await page.locator(`#design-align-${a}`).click();
        await saved(page, ++revision);
        assert.deepEqual(["f", "g", "k"].map((id) => current(design).nodes[id].geometry[axis]), want, a);
      }
      // Shift and a click again takes one out.
      await pick(page, "k", true);
      await page.locator("#design-selected", { hasText: "2 objects selected" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("grouping keeps the objects where they stood, and refuses objects not next to each other", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.f.geometry = { ...doc.nodes.f.geometry, x: 20, y: 10, width: { kind: "fixed", value: 50 }, height: { kind: "fixed", value: 40 } };
    doc.nodes.g = node("Second", "s", { kind: "shape", shape: { kind: "rectangle" } }, 100, 30, 20, 30);
    doc.nodes.k = node("Third", "s", { kind: "shape", shape: { kind: "rectangle" } }, 200, 150, 50, 60);
    doc.nodes.s.child_ids = ["f", "g", "k"];
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    // f and k have g between them: grouping refuses, aligning works.
    await pick(page, "f");
    await pick(page, "k", true);
    await page.locator("#design-group").click();
    await page.locator("#design-status", { hasText: "Select adjacent objects to preserve their order" }).waitFor();
    assert.equal(commands(design).length, 0);
    await page.locator("#design-align-left").click();
    await saved(page, 1);
    assert.equal(current(design).nodes.k.geometry.x, 20);

    await pick(page, "f");
    await pick(page, "g", true);
    await page.locator("#design-group").click();
    await saved(page, 2);
    const doc = current(design);
    const groupId = doc.nodes.s.child_ids[0];
    const group = doc.nodes[groupId];
    assert.deepEqual([group.name, group.kind.kind, group.geometry.x, group.geometry.y, group.geometry.width.value, group.geometry.height.value], ["Group", "container", 20, 10, 100, 50]);
    assert.deepEqual(group.child_ids, ["f", "g"]);
    assert.deepEqual(doc.nodes.s.child_ids, [groupId, "k"]);
    assert.deepEqual([doc.nodes.f.geometry.x, doc.nodes.f.geometry.y, doc.nodes.g.geometry.x, doc.nodes.g.geometry.y], [0, 0, 80, 20]);
    assert.deepEqual(commands(design).at(-1).operations.map((o) => o.kind), ["insert_node", "move_node", "replace_node", "move_node", "replace_node"]);
    await page.locator("#design-selected", { hasText: "Group" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

test("Duplicate copies with its links, Hide toggles the breakpoint that sets visibility, and a component's root stays", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.t = node("Other", null, { kind: "screen" }, 500, 0, 390, 300);
    doc.pages.p.screen_ids.push("t");
    doc.interaction_links = [{ source_id: "f", destination_screen_id: "t" }];
    doc.nodes.f.breakpoints = [
      { min_width: 0, width: null, height: null, layout: null, visible: true },
      { min_width: 768, width: null, height: null, layout: null, visible: false },
    ];
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "f");
    // At the screen's 390 pixels the first breakpoint sets visibility: Hide changes it.
    await page.locator("#design-action-hide").click();
    await saved(page, 1);
    assert.deepEqual(current(design).nodes.f.breakpoints.map((b) => b.visible), [false, false]);
    assert.equal(current(design).nodes.f.visible, true);
    await page.locator("#design-action-hide", { hasText: "Show" }).waitFor();
    await page.locator("#design-action-hide").click();
    await saved(page, 2);
    assert.deepEqual(current(design).nodes.f.breakpoints.map((b) => b.visible), [true, false]);

    await page.locator("#design-action-duplicate").click();
    await saved(page, 3);
    const doc = current(design);
    const copy = doc.nodes.s.child_ids[1];
    assert.deepEqual([doc.nodes[copy].name, doc.nodes[copy].geometry.x, doc.nodes[copy].geometry.y], ["Frame copy", 60, 60]);
    assert.deepEqual(doc.interaction_links, [
      { source_id: "f", destination_screen_id: "t" },
      { source_id: copy, destination_screen_id: "t" },
    ]);
    await page.locator("#design-selected", { hasText: "Frame copy" }).waitFor();

    // A component's root: no Delete, no Duplicate, and the key is refused.
    const d = design.current("d-1");
    const withComponent = structuredClone(d.versions[d.at]);
    withComponent.revision += 1;
    withComponent.nodes.root = node("Card", null, { kind: "container" }, 0, 0, 100, 60);
    withComponent.component_defs = { card: { name: "Card", root_id: "root", version: 1 } };
    d.versions.push(withComponent);
    d.at += 1;
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: withComponent.revision } });
    await saved(page, 4);
    await menuItem(page, "design-insert", "design-edit-component-card");
    await page.locator("#design-selected", { hasText: "Card" }).waitFor();
    assert.equal(await page.locator("#design-action-delete").isDisabled(), true);
    assert.equal(await page.locator("#design-action-duplicate").isDisabled(), true);
    await page.locator("#design-overlay").focus();
    await page.keyboard.press("Delete");
    await page.locator("#design-status", { hasText: "A component's root cannot be deleted" }).waitFor();
    assert.ok(current(design).nodes.root);
  } finally {
    await page.close();
    await server.close();
  }
});

// A clipboard event on the canvas: copy and cut answer what they put on the clipboard, paste
// takes the given data.
const clip = (page, type, data = {}) =>
  page.evaluate(
    ([t, d]) => {
      const transfer = new DataTransfer();
      for (const [k, v] of Object.entries(d)) transfer.setData(k, v);
      const overlay = document.querySelector("#design-overlay");
      overlay.focus();
      overlay.dispatchEvent(new ClipboardEvent(t, { clipboardData: transfer, bubbles: true, cancelable: true }));
      return { objects: transfer.getData("application/x-vok-design-objects"), text: transfer.getData("text/plain") };
    },
    [type, data]
  );

test("copy, cut and paste carry an object with its links within its design, and other text becomes a text object", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.t = node("Other", null, { kind: "screen" }, 500, 0, 390, 300);
    doc.pages.p.screen_ids.push("t");
    doc.nodes.f.kind = { kind: "container" };
    doc.nodes.f.child_ids = ["in"];
    doc.nodes.in = node("Inner", "f", { kind: "text", text: "Hi" }, 4, 4, 60, 20);
    doc.interaction_links = [{ source_id: "in", destination_screen_id: "t" }];
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "in");
    await page.keyboard.press("Escape");
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    const copied = await clip(page, "copy");
    assert.equal(copied.objects, copied.text);
    const fragment = JSON.parse(copied.objects);
    assert.deepEqual([fragment.kind, fragment.version, fragment.document_id, fragment.root_id, fragment.project], ["vok-design-objects", 1, "d-1", "clipboard-1", server.host.project.id]);
    assert.deepEqual(fragment.nodes.map((o) => [o.id, o.parent_id]), [["clipboard-1", "s"], ["clipboard-2", "clipboard-1"]]);
    assert.deepEqual(fragment.links, [{ source_id: "clipboard-2", destination_screen_id: "t" }]);
    assert.equal(commands(design).length, 0, "copy sends nothing");

    // Pasted into its own design: new ids, the root named as its duplicate at 40, 40 at the end
    // of the selected group, the link kept for the new source.
    await clip(page, "paste", { "application/x-vok-design-objects": copied.objects, "text/plain": copied.text });
    await saved(page, 1);
    let doc = current(design);
    const root = doc.nodes.f.child_ids[1];
    const inner = doc.nodes[root].child_ids[0];
    assert.deepEqual([doc.nodes[root].name, doc.nodes[root].geometry.x, doc.nodes[root].geometry.y, doc.nodes[inner].kind.text], ["Frame copy", 40, 40, "Hi"]);
    assert.ok(!root.startsWith("clipboard-") && !inner.startsWith("clipboard-"));
    assert.deepEqual(doc.interaction_links.at(-1), { source_id: inner, destination_screen_id: "t" });
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();

    // Cut removes the object; other text is a text object where new objects go.
    const cut = await clip(page, "cut");
    await saved(page, 2);
    assert.equal(current(design).nodes[root], undefined);
    assert.equal(JSON.parse(cut.objects).nodes.length, 2);
    await clip(page, "paste", { "text/plain": "Plain words" });
    await saved(page, 3);
    doc = current(design);
    const text = doc.nodes[doc.nodes.s.child_ids.at(-1)];
    assert.deepEqual([text.kind.kind, text.kind.text, text.name], ["text", "Plain words", "Text"]);

    // Refusals, each said in the status line with nothing sent.
    const other = JSON.stringify({ ...fragment, project: "another-project" });
    const badTree = JSON.stringify({ ...fragment, nodes: [fragment.nodes[1], fragment.nodes[0]] });
    const cases = [
      { data: { "application/x-vok-design-objects": other }, message: "Paste these objects into their original design" },
      { data: { "application/x-vok-design-objects": JSON.stringify({ ...fragment, document_id: "d-2" }) }, message: "Paste these objects into their original design" },
      { data: { "application/x-vok-design-objects": badTree }, message: "Invalid clipboard hierarchy" },
      { data: { "text/plain": "x".repeat(1024 * 1024 + 1) }, message: "Pasted text exceeds its size limit" },
    ];
    for (const c of cases) {
      const before = commands(design).length;
      await clip(page, "paste", c.data);
      await page.locator("#design-status", { hasText: c.message }).waitFor();
      assert.equal(commands(design).length, before, c.message);
      await page.evaluate(() => (document.querySelector("#design-status").textContent = ""));
    }
    await pick(page, "f");
    await page.keyboard.press("Escape");
    await page.locator("#design-selected", { hasText: "Screen 1" }).waitFor();
    await clip(page, "copy");
    await page.locator("#design-status", { hasText: "Copy an object inside a screen" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// The fill the framed canvas draws for a node.
const drawnFill = (page, id) =>
  page.evaluate((n) => {
    const el = document.querySelector("#design-frame")?.contentDocument?.querySelector(`[data-node="${n}"]`);
    return el ? getComputedStyle(el).backgroundColor : null;
  }, id);

for (const theme of ["light", "dark"]) {
  test(`the Styles menu makes spacing, radius, colour and text styles within their limits, and edits a named one (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design, (doc) => {
      doc.styles = { brand: { kind: "color", light: "#112233", dark: "#445566" }, "type-f": { kind: "spacing", value: 3 } };
      doc.nodes.f.appearance.fill = { kind: "solid", color: { kind: "style", value: "brand" } };
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      // A named colour is drawn with its light value, and its dark one in the dark theme (the
      // canvas starts in the page's theme).
      const [first, second] = theme === "light" ? ["rgb(17, 34, 51)", "rgb(68, 85, 102)"] : ["rgb(68, 85, 102)", "rgb(17, 34, 51)"];
      // The canvas draws once its frame has loaded, which may come after the editor shows.
      await page.waitForFunction((want) => {
        const el = document.querySelector("#design-frame")?.contentDocument?.querySelector('[data-node="f"]');
        return el !== null && el !== undefined && getComputedStyle(el).backgroundColor === want;
      }, first);
      assert.equal(await drawnFill(page, "f"), first);
      await menuItem(page, "design-view", "design-view-theme");
      await page.waitForFunction((want) => getComputedStyle(document.querySelector("#design-frame").contentDocument.querySelector('[data-node="f"]')).backgroundColor === want, second);
      await menuItem(page, "design-view", "design-view-theme");

      await page.locator("#design-styles").click();
      const offered = await page.locator("#design-styles-list button").allTextContents();
      assert.deepEqual(offered, ["New spacing", "New radius", "New text style", "New color", "Edit brand"], "a text's own style is not offered");
      await page.keyboard.press("Escape");

      const sets = () => commands(design).map((c) => c.operations).filter((ops) => ops.some((o) => o.kind === "set_style"));
      const cases = [
        { open: "design-style-new-spacing", defaults: { "design-style-value": "16" }, fill: { "design-style-name": "" }, message: "Choose an unused style name with letters, numbers, hyphens or underscores" },
        { open: "design-style-new-spacing", fill: { "design-style-name": "gap 1" }, close: true, message: "Choose an unused style name with letters, numbers, hyphens or underscores" },
        { open: "design-style-new-spacing", fill: { "design-style-name": "gap-1", "design-style-value": "1000001" }, message: "Enter a value from 0 to 1000000" },
        { open: "design-style-new-spacing", fill: { "design-style-name": "gap-1" }, ops: [{ kind: "set_style", id: "gap-1", style: { kind: "spacing", value: 16 } }] },
        { open: "design-style-new-radius", defaults: { "design-style-value": "12" }, fill: { "design-style-name": "gap-1" }, message: "Choose an unused style name with letters, numbers, hyphens or underscores" },
        { open: "design-style-new-radius", fill: { "design-style-name": "corner" }, ops: [{ kind: "set_style", id: "corner", style: { kind: "radius", value: 12 } }] },
        { open: "design-style-new-color", defaults: { "design-style-light": "#335eb7", "design-style-dark": "" }, fill: { "design-style-name": "brand" }, message: "That color name is already used" },
        { open: "design-style-new-color", fill: { "design-style-name": "accent", "design-style-dark": "dark" }, message: "Enter a hex color" },
        { open: "design-style-new-color", fill: { "design-style-name": "accent", "design-style-dark": "#ABCDEF" }, ops: [{ kind: "set_style", id: "accent", style: { kind: "color", light: "#335eb7", dark: "#abcdef" } }] },
        { open: "design-style-new-text", defaults: { "design-style-size": "24", "design-style-weight": "600", "design-style-line": "1.4" }, fill: { "design-style-name": "title", "design-style-weight": "450.5" }, message: "Enter a valid text size, weight and line height" },
        { open: "design-style-new-text", select: "Manrope", fill: { "design-style-name": "title", "design-style-weight": "900" }, message: "Manrope supports weights from 200 to 800" },
        { open: "design-style-new-text", select: "Manrope", fill: { "design-style-name": "title" }, font: true },
        { open: "design-style-edit-brand", defaults: { "design-style-name": "brand", "design-style-light": "#112233", "design-style-dark": "#445566" }, fill: { "design-style-light": "#000000" }, ops: [{ kind: "set_style", id: "brand", style: { kind: "color", light: "#000000", dark: "#445566" } }] },
      ];
      let revision = 0;
      for (const c of cases) {
        await menuItem(page, "design-styles", c.open);
        const dialog = page.locator("#design-style[role=dialog]");
        await dialog.waitFor();
        for (const [id, value] of Object.entries(c.defaults ?? {})) assert.equal(await page.locator(`#${id}`).inputValue(), value, `${c.open} ${id}`);
        if (c.select) await page.locator("#design-style-family").selectOption(c.select);
        for (const [id, value] of Object.entries(c.fill)) await page.locator(`#${id}`).fill(value);
        const before = commands(design).length;
        await page.locator("#design-style-save").click();
        if (c.message) {
          await page.locator("#design-style-message", { hasText: c.message }).waitFor();
          assert.equal(commands(design).length, before, c.message);
          if (c.close) {
            // Closing the editor waits for a style with changes.
            await page.locator("#design-back").click();
            await page.locator("#design-status", { hasText: "Save or cancel the style before closing" }).waitFor();
          }
          await page.locator("#design-style-cancel").click();
          await dialog.waitFor({ state: "detached" });
          continue;
        }
        await dialog.waitFor({ state: "detached" });
        await saved(page, ++revision);
        if (c.ops) assert.deepEqual(sets().at(-1), c.ops, c.open);
        if (c.font) {
          // The font is fetched and added once; the style names it.
          const font = design.calls.filter((k) => k.name === "reduzuv.design_font").at(-1).params;
          assert.deepEqual(font, { family: "Manrope" });
          const [asset, style] = sets().at(-1);
          assert.equal(asset.kind, "set_asset");
          assert.match(asset.id, /^font-[0-9a-f]{64}$/);
          assert.deepEqual(style, { kind: "set_style", id: "title", style: { kind: "text", font_asset_id: asset.id, size: 24, weight: 600, line_height: 1.4 } });
        }
      }
      // A second text style on a font the design holds adds no asset again.
      await menuItem(page, "design-styles", "design-style-new-text");
      await page.locator("#design-style-name").fill("body");
      await page.locator("#design-style-size").fill("16");
      await page.locator("#design-style-save").click();
      await saved(page, ++revision);
      assert.deepEqual(sets().at(-1).map((o) => o.kind), ["set_style"]);
      await page.screenshot({ path: join(artifacts, `design-styles-${theme}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The text the framed canvas draws inside a node.
const drawnText = (page, id) =>
  page.evaluate((n) => document.querySelector("#design-frame")?.contentDocument?.querySelector(`[data-node="${n}"]`)?.textContent ?? null, id);

for (const theme of ["light", "dark"]) {
  test(`components are drawn from their projection, an instance's text is overridden, and Review changes repairs what no longer fits (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design, (doc) => {
      doc.nodes.croot = node("Card", null, { kind: "container" }, 0, 0, 120, 60);
      doc.nodes.croot.child_ids = ["ct"];
      doc.nodes.ct = node("Title", "croot", { kind: "text", text: "Title" }, 8, 8, 100, 20);
      doc.component_defs = { card: { name: "Card", root_id: "croot", version: 1 } };
      doc.nodes.i1 = node("Card", "s", { kind: "instance", component_id: "card", overrides: [{ instance_chain: [], definition_node_id: "gone", value: { kind: "text", value: "Old" } }] }, 200, 40, 120, 60);
      doc.nodes.s.child_ids = ["f", "i1"];
      doc.nodes.det = node("Detached part", null, { kind: "container" }, 0, 0, 40, 40);
      doc.detachments = [{ owner_instance_id: "i1", instance_chain: [], definition_node_id: "inner-x", root_id: "det" }];
    });
    design.projectionBusy = 2;
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="i1"]')?.textContent === "Title");
      const projections = () => design.calls.filter((k) => k.name === "reduzuv.design_projection").map((k) => k.params);
      assert.equal(projections().length, 3, "asked again while the project was busy");
      assert.deepEqual(projections()[0], { document_id: "d-1", revision: 0 });

      // The instance's inner text, kept as an override; the canvas draws it once saved.
      await pick(page, "i1");
      await page.locator("#design-selected", { hasText: "Card" }).waitFor();
      assert.equal(await page.locator("#design-override-0").inputValue(), "Title");
      await page.locator("#design-override-0").fill("Hello");
      await page.keyboard.press("Enter");
      await saved(page, 1);
      assert.deepEqual(current(design).nodes.i1.kind.overrides.at(-1), { instance_chain: [], definition_node_id: "ct", value: { kind: "text", value: "Hello" } });
      await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="i1"]')?.textContent === "Hello");
      await page.screenshot({ path: join(artifacts, `design-components-${theme}.png`) });

      // Review changes: the override whose target is gone, and the detached part whose place is.
      await page.locator("#design-review-changes").click();
      assert.deepEqual(await page.locator("#design-review-changes-list button").allTextContents(), ["Recover Detached part", "Remove unused override gone"]);
      await page.locator("#design-review-changes-list button", { hasText: "Remove unused override gone" }).click();
      await saved(page, 2);
      assert.deepEqual(current(design).nodes.i1.kind.overrides.map((o) => o.definition_node_id), ["ct"]);
      await page.waitForFunction(() => document.querySelector("#design-review-changes"));
      await page.locator("#design-review-changes").click();
      await page.locator("#design-review-changes-list button", { hasText: "Recover Detached part" }).click();
      await saved(page, 3);
      assert.deepEqual(commands(design).at(-1).operations, [
        { kind: "recover_detachment", owner_instance_id: "i1", instance_chain: [], definition_node_id: "inner-x", parent_id: "s", index: 2 },
      ]);
      await page.waitForFunction(() => !document.querySelector("#design-review-changes"));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const theme of ["light", "dark"]) {
  test(`an instance's inner part is hidden and shown again through its visibility override, and the canvas draws it so (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design, (doc) => {
      doc.nodes.croot = node("Card", null, { kind: "container" }, 0, 0, 120, 60);
      doc.nodes.croot.child_ids = ["ct", "cb"];
      doc.nodes.ct = node("Title", "croot", { kind: "text", text: "Title" }, 8, 8, 100, 20);
      doc.nodes.cb = node("Badge", "croot", { kind: "text", text: "New" }, 8, 32, 40, 20);
      doc.component_defs = { card: { name: "Card", root_id: "croot", version: 1 } };
      doc.nodes.i1 = node("Card", "s", { kind: "instance", component_id: "card", overrides: [] }, 200, 40, 120, 60);
      doc.nodes.s.child_ids = ["f", "i1"];
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // How the canvas draws the instance's part holding this text.
    const partShown = (text) =>
      page.evaluate((t) => {
        const frame = document.querySelector("#design-frame").contentDocument;
        const part = [...frame.querySelectorAll('[data-node="i1"] [data-node="i1"]')].find((e) => e.textContent === t);
        return part ? frame.defaultView.getComputedStyle(part).visibility === "visible" : null;
      }, text);
    try {
      await open(page, server, theme);
      await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="i1"]')?.textContent === "TitleNew");
      await pick(page, "i1");
      await page.locator("#design-selected", { hasText: "Card" }).waitFor();
      const parts = page.locator(".design-parts[aria-label='Component parts'] button");
      assert.deepEqual(await parts.evaluateAll((b) => b.map((e) => e.getAttribute("aria-label"))), ["Hide Title", "Hide Badge"]);
      assert.equal(await partShown("New"), true);

      await page.locator("button[aria-label='Hide Badge']").click();
      await saved(page, 1);
      assert.deepEqual(current(design).nodes.i1.kind.overrides, [{ instance_chain: [], definition_node_id: "cb", value: { kind: "visible", value: false } }]);
      await page.waitForFunction(() => {
        const frame = document.querySelector("#design-frame").contentDocument;
        const part = [...frame.querySelectorAll('[data-node="i1"] [data-node="i1"]')].find((e) => e.textContent === "New");
        return part && frame.defaultView.getComputedStyle(part).visibility === "hidden";
      });
      assert.equal(await partShown("Title"), true);
      assert.equal(current(design).nodes.cb.visible, true, "the component itself is unchanged");
      await page.locator("button[aria-label='Show Badge']").waitFor();
      await page.screenshot({ path: join(artifacts, `design-instance-parts-${theme}.png`) });

      // Shown again, as the component shows it: the override goes.
      await page.locator("button[aria-label='Show Badge']").focus();
      await page.keyboard.press("Enter");
      await saved(page, 2);
      assert.deepEqual(current(design).nodes.i1.kind.overrides, []);
      await page.waitForFunction(() => {
        const frame = document.querySelector("#design-frame").contentDocument;
        const part = [...frame.querySelectorAll('[data-node="i1"] [data-node="i1"]')].find((e) => e.textContent === "New");
        return part && frame.defaultView.getComputedStyle(part).visibility === "visible";
      });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("Create component, Edit component with its version raised, and Detach component through the host's plan", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.f.kind = { kind: "container" };
    doc.nodes.f.child_ids = ["label"];
    doc.nodes.label = node("Label", "f", { kind: "text", text: "Buy" }, 4, 4, 60, 20);
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "label");
    await page.keyboard.press("Escape");
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    await page.locator("#design-action-create-component").click();
    await saved(page, 1);
    const [move, replace, setComponent, insert] = commands(design).at(-1).operations;
    assert.deepEqual(move, { kind: "move_node", id: "f", parent_id: null, index: 0 });
    assert.deepEqual([replace.kind, replace.node.geometry.x, replace.node.geometry.y, replace.node.parent_id], ["replace_node", 0, 0, null]);
    assert.deepEqual(setComponent.component, { name: "Frame", root_id: "f", version: 1 });
    assert.deepEqual([insert.parent_id, insert.index, insert.node.kind, insert.node.geometry.x], ["s", 0, { kind: "instance", component_id: setComponent.id, overrides: [] }, 40]);
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node]:not([data-node="s"])')?.textContent === "Buy");

    // Editing the component: its root alone, and a change inside raises its version.
    await page.locator("#design-action-edit-component").click();
    await page.locator("#design-component-done").waitFor();
    const asked = design.calls.filter((k) => k.name === "reduzuv.design_projection").at(-1).params;
    assert.equal(asked.component_id, setComponent.id);
    assert.equal(await page.evaluate(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="s"]')), null, "the screens are not drawn");
    await pick(page, "label");
    await page.locator("#design-field-text").fill("Buy now");
    await page.locator("#design-field-name").focus();
    await saved(page, 2);
    const ops = commands(design).at(-1).operations;
    assert.deepEqual(ops.map((o) => o.kind), ["set_text", "set_component"]);
    assert.equal(ops[1].component.version, 2);
    await page.locator("#design-component-done").click();
    await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="s"]'));

    // Detach: the host's plan, sent as the person's command.
    await pick(page, insert.id);
    await page.locator("#design-action-detach").click();
    await saved(page, 3);
    const plan = design.calls.filter((k) => k.name === "reduzuv.design_prepare_detach").at(-1).params;
    assert.deepEqual(plan, { document_id: "d-1", revision: 2, screen_id: "s", instance_id: insert.id });
    assert.equal(current(design).nodes[insert.id], undefined);
    assert.equal(commands(design).at(-1).operations[0].kind, "remove_node");
  } finally {
    await page.close();
    await server.close();
  }
});

// Another window renames the design: a new version on the host, and the change event.
function renameElsewhere(server, name) {
  const design = server.host.design;
  const d = design.current("d-1");
  d.versions.push(design.apply(d.versions[d.at], [{ kind: "rename", name }]));
  d.at += 1;
  server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: d.versions[d.at].revision } });
}

const saves = (design) => design.calls.filter((k) => k.name === "reduzuv.design_draft_save").map((k) => k.params);

// Waits until the fake runtime's state says so.
async function until(check, what) {
  for (let i = 0; i < 250; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// The conflict kept on the host: the last saved edit holds the remote version, and the page
// went on past that save to the saved edit it replaces. Other calls may come between (the
// sidebar's designs read again on the same change event), so only the saved-edit calls count.
const draftCalls = (design) => design.calls.filter((k) => k.name === "reduzuv.design_draft_save" || k.name === "reduzuv.design_draft_remove");
const conflictKept = (design, name) => until(() => saves(design).at(-1)?.draft.remote?.document.name === name && draftCalls(design).at(-1).name !== "reduzuv.design_draft_save", `the conflict with ${name} kept`);

for (const theme of ["light", "dark"]) {
  test(`a conflict keeps every version in a saved edit, Keep versions keeps them under one id per conflict, and Use latest waits for that (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design);
    const page = await browser.newPage();
    try {
      await open(page, server, theme);
      await pick(page, "f");
      design.race = "Renamed A";
      await page.keyboard.press("Delete");
      await page.locator("#design-status", { hasText: "The design changed in another window" }).waitFor();
      await conflictKept(design, "Renamed A");
      assert.equal(design.drafts.size, 1, "the conflict is kept in place of the edit's saved edit");
      const [kept] = [...design.drafts.values()];
      assert.deepEqual([kept.command, kept.remote.document.name, kept.alternates.length], [null, "Renamed A", 0]);
      assert.equal(await page.locator("#design-keep-versions").count(), 0, "nothing else to keep yet");

      // A second change elsewhere: the newer one is the remote version, the first an alternate.
      const before = saves(design).length;
      renameElsewhere(server, "Renamed B");
      await page.locator("#design-keep-versions").waitFor();
      await conflictKept(design, "Renamed B");
      assert.equal(saves(design).length, before + 1);
      const record = saves(design).at(-1).draft;
      assert.deepEqual([record.remote.document.name, record.alternates.map((a) => a.document.name)], ["Renamed B", ["Renamed A"]]);
      assert.equal(design.drafts.size, 1, "the older conflict's saved edit went");
      await page.screenshot({ path: join(artifacts, `design-conflict-${theme}.png`) });

      await page.locator("#design-use-latest").click();
      await page.locator("#design-status", { hasText: "Check and keep the other versions first." }).waitFor();

      // Keep versions fails once, and is kept under the same id when pressed again.
      design.failing.add("reduzuv.design_draft_save");
      await page.locator("#design-keep-versions").click();
      await page.locator("#design-status", { hasText: "The conflicting versions were not retained" }).waitFor();
      const failed = saves(design).at(-1).draft_id;
      await page.locator("#design-keep-versions").click();
      await page.locator("#design-status", { hasText: "The other versions are kept as a saved edit" }).waitFor();
      assert.equal(saves(design).at(-1).draft_id, failed, "one id per conflict");
      assert.ok(design.drafts.has(failed));
      assert.equal(await page.locator("#design-keep-versions").count(), 0);

      // Use latest takes the newest version; the kept versions stay on the host.
      await page.locator("#design-use-latest").click();
      await page.locator("#design-name", { hasText: "Renamed B" }).waitFor();
      await saved(page, current(design).revision);
      assert.ok(design.drafts.has(failed));
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a conflict holds at most four other versions before it asks for them to be kept", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design);
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "f");
    design.race = "V0";
    await page.keyboard.press("Delete");
    await page.locator("#design-status", { hasText: "The design changed in another window" }).waitFor();
    await conflictKept(design, "V0");
    for (let i = 1; i <= 4; i++) {
      renameElsewhere(server, `V${i}`);
      await conflictKept(design, `V${i}`);
      assert.equal(saves(design).at(-1).draft.alternates.length, i, `after V${i}`);
    }
    const before = saves(design).length;
    renameElsewhere(server, "V5");
    await page.locator("#design-status", { hasText: "Save the conflicting versions before checking for more changes" }).waitFor();
    assert.equal(saves(design).length, before);
    await page.locator("#design-keep-versions").click();
    await page.locator("#design-status", { hasText: "The other versions are kept as a saved edit" }).waitFor();
    assert.equal(saves(design).at(-1).draft.alternates.length, 4);
  } finally {
    await page.close();
    await server.close();
  }
});

test("closing sends the field being typed first, stays open when it cannot, and keeps an unsent edit under one id for the close", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design);
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "f");
    // Typed, then Back: the field goes first, then the editor closes.
    await page.locator("#design-field-name").fill("Hero");
    await page.locator("#design-back").click();
    await page.locator("#studio-designs .studio-design", { hasText: "Untitled" }).waitFor();
    assert.equal(current(design).nodes.f.name, "Hero");

    // A field the design changed under stays, and so does the editor.
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await saved(page, 1);
    await pick(page, "f");
    await page.locator("#design-field-name").fill("Typed");
    renameElsewhere(server, "Elsewhere");
    await page.locator("#design-name", { hasText: "Elsewhere" }).waitFor();
    await page.locator("#design-back").click();
    await page.locator("#design-status", { hasText: "Finish or copy the current field before closing" }).waitFor();
    assert.equal(await page.locator("#design-field-name").inputValue(), "Typed");

    // An edit whose answer never came: closing keeps it under the close's id (the edit's own
    // saved edit goes), and the next open offers it.
    // (The field given back its value, nothing is left to send.)
    await page.locator("#design-field-name").fill("Hero");
    await pick(page, "f");
    design.lose = 1;
    await page.locator("#design-overlay").focus();
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "The runtime did not answer" }).waitFor();
    const first = [...design.drafts.keys()];
    assert.equal(first.length, 1);
    await page.locator("#design-back").click();
    await page.locator("#studio-designs .studio-design").first().waitFor();
    const kept = [...design.drafts.keys()];
    assert.equal(kept.length, 1);
    assert.notEqual(kept[0], first[0], "kept under the close's id");
    assert.equal(design.drafts.get(kept[0]).command.operations[0].kind, "insert_node");
    await page.locator(".studio-design").first().click();
    await page.locator(".design-draft", { hasText: "Open edit 1" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});

// The width a node is drawn at, in design pixels.
const drawnWidth = (page, id) =>
  page.evaluate((n) => {
    const el = document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${n}"]`);
    return el ? parseFloat(el.style.width) : null;
  }, id);
const drawn = (page, id) => page.evaluate((n) => !!document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${n}"]`), id);

for (const theme of ["light", "dark"]) {
  test(`the View menu zooms in steps, fits, picks a screen's viewport and switches the theme; Test links follows a link and Edit comes back (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design, (doc) => {
      doc.nodes.s.name = "Screen";
      doc.nodes.t = node("Screen", null, { kind: "screen" }, 500, 0, 390, 300, { appearance: { ...doc.nodes.s.appearance } });
      doc.pages.p.screen_ids.push("t");
      doc.interaction_links = [{ source_id: "f", destination_screen_id: "t" }];
      doc.nodes.f.breakpoints = [{ min_width: 1000, width: { kind: "fixed", value: 300 }, height: null, layout: null, visible: null }];
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      await pick(page, "f");
      await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
      // The screen's viewport: its own 390 pixels, then Reduzuv's 1440 where the breakpoint
      // gives the frame 300 pixels, then Mobile again.
      assert.equal(await drawnWidth(page, "f"), 160);
      await menuItem(page, "design-view", "design-viewport-reduzuv");
      await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="f"]').style.width === "300px");
      await menuItem(page, "design-view", "design-viewport-mobile");
      await page.waitForFunction(() => document.querySelector("#design-frame").contentDocument.querySelector('[data-node="f"]').style.width === "160px");

      const steps = [
        ["design-zoom-in", "125%"],
        ["design-zoom-out", "100%"],
        ["design-zoom-out", "75%"],
        ["design-zoom-out", "50%"],
        ["design-zoom-out", "25%"],
        ["design-zoom-reset", "100%"],
      ];
      for (const [item, label] of steps) {
        await menuItem(page, "design-view", item);
        await page.locator("#design-zoom", { hasText: label }).waitFor();
      }
      await menuItem(page, "design-view", "design-zoom-out");
      await menuItem(page, "design-view", "design-zoom-out");
      await menuItem(page, "design-view", "design-zoom-out");
      await page.locator("#design-view").click();
      assert.equal(await page.locator("#design-zoom-out").isDisabled(), true, "no zoom below 25%");
      await page.keyboard.press("Escape");
      await menuItem(page, "design-view", "design-view-fit");
      await page.waitForFunction(() => document.querySelector("#design-zoom").textContent !== "25%");
      await page.locator("#design-view").click();
      const other = theme === "light" ? "dark" : "light";
      assert.equal(await page.locator("#design-view-theme").textContent(), `Theme: ${theme}`);
      await page.locator("#design-view-theme").click();
      await page.locator("#design-view").click();
      assert.equal(await page.locator("#design-view-theme").textContent(), `Theme: ${other}`);
      await page.keyboard.press("Escape");
      await menuItem(page, "design-view", "design-zoom-reset");
      await page.locator("#design-zoom", { hasText: "100%" }).waitFor();

      // Test links: the frame's screen alone; its link listed; a click goes to the destination.
      await page.locator("#design-test-links").click();
      await page.locator("#design-links li", { hasText: "Frame → Screen 2" }).waitFor();
      await page.locator("#design-selected", { hasText: "Testing Screen 1" }).waitFor();
      assert.deepEqual([await drawn(page, "s"), await drawn(page, "t")], [true, false]);
      await page.screenshot({ path: join(artifacts, `design-test-links-${theme}.png`) });
      await pick(page, "f");
      await page.waitForFunction(() => !!document.querySelector("#design-frame").contentDocument.querySelector('[data-node="t"]'));
      assert.equal(await drawn(page, "s"), false);
      await page.locator("#design-selected", { hasText: "Testing Screen 2" }).waitFor();
      assert.equal(commands(design).length, 0, "testing links changes nothing");
      await page.locator("#design-test-edit").click();
      await page.waitForFunction(() => !!document.querySelector("#design-frame").contentDocument.querySelector('[data-node="s"]'));
      assert.equal(await drawn(page, "t"), true);
      await page.locator("#design-zoom", { hasText: "100%" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an object's link to a screen is set and taken away from the inspector", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.t = node("Details", null, { kind: "screen" }, 500, 0, 390, 300);
    doc.pages.p.screen_ids.push("t");
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    await pick(page, "f");
    await page.locator("#design-link").selectOption("t");
    await saved(page, 1);
    assert.deepEqual(current(design).interaction_links, [{ source_id: "f", destination_screen_id: "t" }]);
    await page.locator("#design-link").selectOption("");
    await saved(page, 2);
    assert.deepEqual(current(design).interaction_links, []);
  } finally {
    await page.close();
    await server.close();
  }
});

for (const theme of ["light", "dark"]) {
  test(`appearance, sizing, layout and typography fields each send one command within their limits (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design, (doc) => {
      doc.styles = { brand: { kind: "color", light: "#112233", dark: null }, corner: { kind: "radius", value: 14 } };
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await open(page, server, theme);
      await pick(page, "f");
      await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
      const f = () => current(design).nodes.f;
      const s = () => current(design).nodes.s;
      const cases = [
        { field: "radius", value: "8", check: () => f().appearance.radius === 8 },
        { field: "radius", value: "-1", message: "Enter a corner radius from 0 to 1000000" },
        { field: "opacity", value: "50", check: () => f().appearance.opacity === 0.5 },
        { field: "opacity", value: "101", message: "Enter an opacity from 0 to 100" },
        { field: "stroke-width", value: "2", check: () => JSON.stringify(f().appearance.stroke) === JSON.stringify({ color: { kind: "literal", value: "#000000" }, width: 2 }) },
        { field: "stroke-color", value: "#FF0000", check: () => f().appearance.stroke.color.value === "#ff0000" && f().appearance.stroke.width === 2 },
        { field: "stroke-color", value: "red", message: "Enter a hex color" },
        { box: "clip", check: () => f().appearance.clip === true },
        { box: "shadow", check: () => JSON.stringify(f().appearance.shadows) === JSON.stringify([{ color: { kind: "literal", value: "#00000026" }, x: 0, y: 8, blur: 24, spread: 0 }]) },
        { field: "shadow-blur", value: "10", check: () => f().appearance.shadows[0].blur === 10 },
        { field: "shadow-blur", value: "-1", message: "Enter a valid shadow dimension" },
        { select: "width-kind", value: "fill", check: () => f().geometry.width.kind === "fill" },
        { select: "fill-style", value: "brand", check: () => JSON.stringify(f().appearance.fill) === JSON.stringify({ kind: "solid", color: { kind: "style", value: "brand" } }) },
        { select: "radius-style", value: "corner", check: () => f().appearance.radius === 14 && f().scalar_styles?.radius === "corner" },
        { field: "radius", value: "3", check: () => f().appearance.radius === 3 && f().scalar_styles === undefined },
      ];
      let revision = 0;
      const run = async (c) => {
        const before = commands(design).length;
        if (c.field) {
          await page.locator(`#design-field-${c.field}`).fill(c.value);
          await page.locator(`#design-field-${c.field}`).press("Enter");
        } else if (c.box) await page.locator(`#design-field-${c.box}`).check();
        else await page.locator(`#design-field-${c.select}`).selectOption(c.value);
        if (c.message) {
          await page.locator("#design-status", { hasText: c.message }).waitFor();
          assert.equal(commands(design).length, before, c.message);
          return;
        }
        await saved(page, ++revision);
        assert.equal(commands(design).length, before + 1);
        assert.ok(c.check(), `${c.field ?? c.box ?? c.select} ${c.value ?? ""}`);
      };
      for (const c of cases) await run(c);
      assert.equal(await drawnFill(page, "f"), "rgb(17, 34, 51)");
      await page.locator("#design-fill", { hasText: "Fill #112233" }).waitFor();
      await page.locator("#design-inspector").screenshot({ path: join(artifacts, `design-fields-${theme}.png`) });

      // The screen's layout and sizing.
      await page.locator("#design-overlay").focus();
      await page.keyboard.press("Escape");
      await page.locator("#design-selected", { hasText: "Screen 1" }).waitFor();
      const screen = [
        { select: "height-kind", value: "hug", message: "Screens need a fixed size" },
        { select: "layout", value: "row", check: () => JSON.stringify(s().layout) === JSON.stringify({ kind: "row", gap: 12, padding: { top: 12, right: 12, bottom: 12, left: 12 }, align: "start", wrap: false }) },
        { field: "gap", value: "20", check: () => s().layout.gap === 20 },
        { field: "padding-left", value: "4", check: () => s().layout.padding.left === 4 && s().layout.padding.top === 12 },
        { field: "gap", value: "2000000", message: "Enter a spacing from 0 to 1000000" },
        { select: "align", value: "center", check: () => s().layout.align === "center" },
        { box: "wrap", check: () => s().layout.wrap === true },
        { select: "layout", value: "free", check: () => JSON.stringify(s().layout) === JSON.stringify({ kind: "free" }) },
      ];
      for (const c of screen) await run(c);
      await page.locator("#design-action-responsive").click();
      await saved(page, ++revision);
      assert.deepEqual(s().breakpoints.map((b) => [b.min_width, b.width]), [[0, { kind: "fixed", value: 390 }], [768, { kind: "fixed", value: 390 }]]);

      // A text without a font takes Inter first, in its own style.
      await menuItem(page, "design-insert", "design-menu-insert-text");
      await saved(page, ++revision);
      const textId = commands(design).at(-1).operations[0].id;
      await page.locator("#design-field-font-size").fill("32");
      await page.locator("#design-field-font-size").press("Enter");
      await saved(page, ++revision);
      assert.deepEqual(design.calls.filter((k) => k.name === "reduzuv.design_font").map((k) => k.params), [{ family: "Inter" }]);
      const [asset, style, replaced] = commands(design).at(-1).operations;
      assert.equal(asset.kind, "set_asset");
      assert.deepEqual(style, { kind: "set_style", id: `type-${textId}`, style: { kind: "text", font_asset_id: asset.id, size: 32, weight: 400, line_height: 1.5 } });
      assert.equal(replaced.node.appearance.text_style, `type-${textId}`);
      await page.waitForFunction((id) => getComputedStyle(document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${id}"]`)).fontSize === "32px", textId);
      await page.locator("#design-field-font-weight").fill("700");
      await page.locator("#design-field-font-weight").press("Enter");
      await saved(page, ++revision);
      assert.deepEqual(commands(design).at(-1).operations.map((o) => o.kind), ["set_style", "replace_node"]);
      assert.equal(design.calls.filter((k) => k.name === "reduzuv.design_font").length, 1, "the font is fetched once");
      await page.locator("#design-field-line-height").fill("20");
      await page.locator("#design-field-line-height").press("Enter");
      await page.locator("#design-status", { hasText: "Enter a valid text size, weight and line height" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a saved edit that kept other versions reopens as a conflict; one newer than the design or with five versions is refused", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const base = structuredClone(seed(design));
  const page = await browser.newPage();
  try {
    await open(page, server);
    const location = await page.evaluate(() => window.vok.summary.location);
    renameElsewhere(server, "Elsewhere");
    await page.locator("#design-name", { hasText: "Elsewhere" }).waitFor();
    const other = { document: { ...structuredClone(base), name: "Other", revision: 1 }, editable: true, undo: null, redo: null };
    const newer = { ...structuredClone(base), revision: 9 };
    const cases = [
      { id: "kept-versions", draft: { location, document: base, command: null, remote: other, alternates: [] }, status: "The design changed since this edit", keep: true },
      { id: "too-new", draft: { location, document: newer, command: null, remote: null, alternates: [] }, status: "Saved edit is newer than the opened design" },
      { id: "five", draft: { location, document: base, command: null, remote: null, alternates: Array(5).fill(other) }, status: "Invalid saved edit" },
    ];
    for (const c of cases) {
      design.drafts.clear();
      design.drafts.set(c.id, c.draft);
      await page.locator("#design-back").click();
      await page.locator(".studio-design").first().click();
      await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
      await page.locator("#design-status", { hasText: c.status }).waitFor();
      if (c.keep) {
        await page.locator("#design-keep-versions").waitFor();
        await page.locator("#design-use-latest").click();
        await page.locator("#design-status", { hasText: "Check and keep the other versions first." }).waitFor();
        await page.locator("#design-keep-versions").click();
        await page.locator("#design-status", { hasText: "The other versions are kept as a saved edit" }).waitFor();
        const kept = saves(design).at(-1).draft;
        assert.deepEqual([kept.document.name, kept.remote.document.name, kept.alternates.map((a) => a.document.name)], ["Untitled", "Elsewhere", ["Other"]]);
        await until(() => !design.drafts.has("kept-versions"), "the reopened saved edit covered by the new one");
        await page.locator("#design-use-latest").click();
        await page.locator("#design-name", { hasText: "Elsewhere" }).waitFor();
      }
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// The camera's translation of the framed design, in pixels.
const cameraAt = (page) =>
  page.evaluate(() => {
    const m = /translate\((-?[\d.]+)px, (-?[\d.]+)px\)/.exec(document.querySelector("#design-frame").contentDocument.querySelector("#design-root").style.transform);
    return m ? [-Number(m[1]), -Number(m[2])] : null;
  });

test("the Hand tool, Space and the middle button drag the camera, Escape puts it back, and Enter or a double click edits the selection", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.f.kind = { kind: "container" };
    doc.nodes.f.child_ids = ["word"];
    doc.nodes.word = node("Word", "f", { kind: "text", text: "Hi" }, 4, 4, 60, 20);
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    const at = await centreOf(page, "f");
    const drags = [
      { how: "hand", camera: [-30, -20] },
      { how: "space", camera: [-60, -40] },
      { how: "middle", camera: [-90, -60] },
    ];
    for (const d of drags) {
      if (d.how === "hand") await page.locator("#design-tool-hand").click();
      await page.locator("#design-overlay").focus();
      if (d.how === "space") await page.keyboard.down(" ");
      await page.mouse.move(at.x, at.y);
      await page.mouse.down({ button: d.how === "middle" ? "middle" : "left" });
      await page.mouse.move(at.x + 15, at.y + 10);
      await page.mouse.move(at.x + 30, at.y + 20);
      await page.mouse.up({ button: d.how === "middle" ? "middle" : "left" });
      if (d.how === "space") await page.keyboard.up(" ");
      if (d.how === "hand") {
        await page.locator("#design-tool-select").click();
        assert.equal(await page.locator("#design-tool-select").getAttribute("aria-pressed"), "true");
      }
      assert.deepEqual(await cameraAt(page), d.camera, d.how);
    }
    assert.equal(commands(design).length, 0, "panning moves no object and pastes nothing");
    // Escape during a drag puts the camera back.
    await page.mouse.move(at.x, at.y);
    await page.mouse.down({ button: "middle" });
    await page.mouse.move(at.x + 50, at.y + 50);
    await page.keyboard.press("Escape");
    await page.mouse.up({ button: "middle" });
    assert.deepEqual(await cameraAt(page), [-90, -60]);

    // A double click on the group goes to its first child; Enter on a text edits its text.
    const group = await centreOf(page, "f");
    await page.mouse.click(group.x + 40, group.y + 30);
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    await page.mouse.dblclick(group.x + 40, group.y + 30);
    await page.locator("#design-selected", { hasText: "Word" }).waitFor();
    await page.locator("#design-overlay").focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "design-field-text");
  } finally {
    await page.close();
    await server.close();
  }
});

test("an object a row places says so when dragged, and its size field goes into its breakpoint at the screen's viewport", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design, (doc) => {
    doc.nodes.f.kind = { kind: "container" };
    doc.nodes.f.layout = { kind: "row", gap: 4, padding: { top: 4, right: 4, bottom: 4, left: 4 }, align: "start", wrap: false };
    doc.nodes.f.child_ids = ["cell"];
    doc.nodes.cell = node("Cell", "f", { kind: "shape", shape: { kind: "rectangle" } }, 0, 0, 40, 40);
    doc.nodes.cell.breakpoints = [{ min_width: 0, width: { kind: "fixed", value: 50 }, height: null, layout: null, visible: null }];
  });
  const page = await browser.newPage();
  try {
    await open(page, server);
    const at = await centreOf(page, "cell");
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 30, at.y + 30);
    await page.mouse.up();
    await page.locator("#design-status", { hasText: "Arrange this object in its layout" }).waitFor();
    assert.equal(commands(design).length, 0);
    await page.locator("#design-field-width").fill("70");
    await page.locator("#design-field-width").press("Enter");
    await saved(page, 1);
    assert.deepEqual([current(design).nodes.cell.breakpoints[0].width.value, current(design).nodes.cell.geometry.width.value], [70, 40]);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the saved edits of a design are offered in the editor's Saved edits, a page at a time, with More saved edits", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const base = seed(design);
  design.draftPage = 2;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const location = await page.evaluate(() => window.vok.summary.location);
    for (const id of ["e1", "e2", "e3"]) design.drafts.set(id, { location, document: structuredClone(base), command: null, remote: null, alternates: [] });
    await openView(page, "studio");
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    // The editor's group "Saved edits", named by its visible label.
    const saved = page.getByRole("group", { name: "Saved edits" });
    await saved.getByRole("button", { name: "Open edit 2" }).waitFor();
    assert.equal(await saved.locator("#design-drafts-label").innerText(), "Saved edits");
    assert.equal(await saved.getByRole("button", { name: "Open edit 3" }).count(), 0);
    await saved.getByRole("button", { name: "More saved edits" }).click();
    await saved.getByRole("button", { name: "Open edit 3" }).waitFor();
    assert.equal(await page.locator("#design-more-drafts").count(), 0);
    const lists = design.calls.filter((k) => k.name === "reduzuv.design_draft_list").map((k) => k.params);
    assert.equal(lists.length, 2);
    assert.match(lists[1].after, /^[0-9a-f]{64}$/);
  } finally {
    await page.close();
    await server.close();
  }
});
