// The design editor's objects outline: the screens in page order with what they hold, the
// canvas's selection marked in it, a click or the keys selecting on the canvas, and the tree
// drawn again for each new revision; the focus the editor reports to the host; the padding
// styles of a row in the inspector. 400 px wide, light and dark, against the fake runtime.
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

const node = (name, parent, kind, x, y, w, h, children = []) => ({
  name,
  parent_id: parent,
  child_ids: children,
  geometry: { x, y, width: { kind: "fixed", value: w }, height: { kind: "fixed", value: h }, min_width: null, max_width: null, min_height: null, max_height: null },
  layout: { kind: "free" },
  appearance: { fill: { kind: "solid", color: { kind: "literal", value: "#d7dbe2" } }, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
  breakpoints: [],
  visible: true,
  locked: false,
  kind,
});

// "d-1": the page lists "Screen 2" before "Screen 1"; "Screen 1" holds the shape "Frame" and
// the container "Card" with the text "Title".
function seed(design) {
  const doc = design.seed("d-1");
  doc.nodes.s.child_ids = ["f", "c"];
  doc.nodes.c = node("Card", "s", { kind: "container" }, 40, 180, 200, 80, ["t"]);
  doc.nodes.t = node("Title", "c", { kind: "text", text: "Title" }, 8, 8, 120, 24);
  doc.nodes.s2 = node("Screen 2", null, { kind: "screen" }, 500, 0, 390, 300);
  doc.page_ids = ["p"];
  doc.pages = { p: { name: "Page", screen_ids: ["s2", "s"] } };
  return doc;
}

const centreOf = (page, id) =>
  page.evaluate((n) => {
    const frame = document.querySelector("#design-frame");
    const el = frame.contentDocument.querySelector(`[data-node="${n}"]`);
    const f = frame.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { x: f.left + r.left + r.width / 2, y: f.top + r.top + r.height / 2 };
  }, id);

// The outline's rows: name, level, selected.
const rows = (page) =>
  page.locator("#design-outline-tree [role=treeitem]").evaluateAll((items) =>
    items.map((i) => [i.querySelector(".design-outline-name").textContent, Number(i.getAttribute("aria-level")), i.getAttribute("aria-selected") === "true"])
  );

const selectedIn = async (page) => (await rows(page)).filter((r) => r[2]).map((r) => r[0]);
const focusedRow = (page) => page.evaluate(() => document.activeElement?.querySelector?.(".design-outline-name")?.textContent ?? null);

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

for (const theme of ["light", "dark"]) {
  test(`the objects outline lists the screens and what they hold, follows the canvas and selects on it, by click and by keys (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seed(design);
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.setViewportSize({ width: 400, height: 800 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "studio");
      await page.locator(".studio-design", { hasText: "Untitled" }).click();
      await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();

      // The page's order, each screen followed by its children in theirs.
      assert.deepEqual(await rows(page), [
        ["Screen 2", 1, false],
        ["Screen 1", 1, false],
        ["Frame", 2, false],
        ["Card", 2, false],
        ["Title", 3, false],
      ]);
      assert.equal(await page.locator("#design-outline [data-node=t]").getAttribute("aria-label"), "Title, Text");

      // A click on the canvas marks the object in the outline.
      const at = await centreOf(page, "f");
      await page.mouse.click(at.x, at.y);
      await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
      assert.deepEqual(await selectedIn(page), ["Frame"]);

      // A click in the outline selects on the canvas; Shift and a click adds and takes out.
      await page.locator("#design-outline [data-node=t]").click();
      await page.locator("#design-selected", { hasText: "Title" }).waitFor();
      // The editor tells the host what the person looks at.
      await until(async () => design.focuses?.at(-1)?.selection?.node_ids?.[0] === "t", "the focus of Title");
      const focus = design.focuses.at(-1);
      assert.deepEqual(focus.surface, { kind_tag: "design", title: "Studio", locator: "design:d-1" });
      assert.deepEqual([focus.selection.document_id, focus.selection.revision, focus.selection.node_ids], ["d-1", 0, ["t"]]);
      assert.deepEqual([focus.selection.nodes[0].name, focus.selection.nodes[0].kind, focus.selection.nodes[0].parent_id], ["Title", "text", "c"]);
      const marked = () => page.frameLocator("#design-frame").locator(".sel").evaluateAll((e) => e.map((i) => i.dataset.node));
      assert.deepEqual(await marked(), ["t"]);
      await page.locator("#design-outline [data-node=f]").click({ modifiers: ["Shift"] });
      await until(async () => (await selectedIn(page)).length === 2, "two selected");
      assert.deepEqual(await selectedIn(page), ["Frame", "Title"]);
      assert.deepEqual((await marked()).sort(), ["f", "t"]);
      await until(async () => design.focuses.at(-1).selection.node_ids?.length === 2, "the focus of both");
      assert.deepEqual(design.focuses.at(-1).selection.node_ids, ["t", "f"]);
      await page.locator("#design-outline [data-node=f]").click({ modifiers: ["Shift"] });
      await until(async () => (await selectedIn(page)).length === 1, "one selected");
      assert.deepEqual(await selectedIn(page), ["Title"]);

      // The keys walk the tree, each step selecting on the canvas; the focus follows.
      const steps = [
        ["ArrowLeft", "Card"],
        ["ArrowUp", "Frame"],
        ["ArrowLeft", "Screen 1"],
        ["ArrowRight", "Frame"],
        ["End", "Title"],
        ["Home", "Screen 2"],
        ["ArrowUp", "Screen 2"],
        ["ArrowRight", "Screen 2"],
        ["ArrowDown", "Screen 1"],
        ["ArrowDown", "Frame"],
      ];
      for (const [key, name] of steps) {
        await page.keyboard.press(key);
        await page.locator("#design-selected", { hasText: name }).waitFor();
        assert.deepEqual(await selectedIn(page), [name], key);
        assert.equal(await focusedRow(page), name, key);
      }
      // Only the selected row is a tab stop.
      assert.deepEqual(await page.locator("#design-outline-tree [tabindex='0']").evaluateAll((e) => e.map((i) => i.dataset.node)), ["f"]);
      await page.screenshot({ path: join(artifacts, `design-outline-${theme}.png`) });

      // The editor's keys still work from the outline: Delete removes the object, and the
      // tree is drawn again for the new revision with the focus kept in it.
      await page.keyboard.press("Delete");
      await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
      await until(async () => (await rows(page)).length === 4, "the row removed");
      assert.deepEqual((await rows(page)).map((r) => r[0]), ["Screen 2", "Screen 1", "Card", "Title"]);
      assert.equal(design.current("d-1").versions[design.current("d-1").at].nodes.f, undefined);
      await page.locator("#design-outline [data-node=c]").click();
      await page.keyboard.press("ArrowDown");
      await page.locator("#design-selected", { hasText: "Title" }).waitFor();
      assert.equal(await focusedRow(page), "Title");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// An object picked in the outline is brought into view with a margin of 16 pixels, the camera
// moving by the least that does it: one far to the right and below ends 16 pixels inside the
// frame's right and bottom edges, one back to the left and above 16 pixels inside its left and
// top edges; one already in view leaves the camera where it is.
test("an object picked in the outline is brought into view with a margin of 16 pixels", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const doc = seed(design);
  doc.nodes.s.child_ids.push("far");
  doc.nodes.far = node("Far", "s", { kind: "shape", shape: { kind: "rectangle" } }, 3000, 1500, 80, 40);
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "studio");
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    // The object's box in the frame, and the frame's size.
    const boxOf = (id) =>
      page.evaluate((n) => {
        const frame = document.querySelector("#design-frame");
        const r = frame.contentDocument.querySelector(`[data-node="${n}"]`).getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: frame.clientWidth, height: frame.clientHeight };
      }, id);
    const far = await boxOf("far");
    assert.ok(far.left > far.width, "the object starts out of view");
    await page.locator("#design-outline [data-node=far]").click();
    await page.locator("#design-selected", { hasText: "Far" }).waitFor();
    const shown = await boxOf("far");
    assert.ok(Math.abs(shown.right - (shown.width - 16)) < 0.5 && Math.abs(shown.bottom - (shown.height - 16)) < 0.5, JSON.stringify(shown));
    await page.locator("#design-outline [data-node=f]").click();
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    const back = await boxOf("f");
    assert.ok(Math.abs(back.left - 16) < 0.5 && Math.abs(back.top - 16) < 0.5, JSON.stringify(back));
    await page.locator("#design-outline [data-node=t]").click();
    await page.locator("#design-selected", { hasText: "Title" }).waitFor();
    assert.deepEqual(await boxOf("f"), back, "the camera stays where the object is in view");
  } finally {
    await page.close();
    await server.close();
  }
});

test("an empty design's outline says so, and a new screen is listed there selected", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const doc = design.current("d-1").versions[0];
  delete doc.nodes.s;
  delete doc.nodes.f;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "studio");
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    await page.locator("#design-outline", { hasText: "No objects yet" }).waitFor();
    await page.locator("#design-new-screen").click();
    await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
    await until(async () => (await rows(page)).length === 1, "the new screen listed");
    const [[name, level, selected]] = await rows(page);
    assert.equal(level, 1);
    assert.equal(selected, true);
    assert.equal(await page.locator("#design-selected").textContent(), name);
  } finally {
    await page.close();
    await server.close();
  }
});

for (const theme of ["light", "dark"]) {
  test(`a row's paddings take a named spacing style each, and None takes it away (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    const doc = design.seed("d-1");
    doc.styles = { pad: { kind: "spacing", value: 20 }, wide: { kind: "reference", style_id: "pad" }, corner: { kind: "radius", value: 14 } };
    doc.nodes.s.layout = { kind: "row", gap: 12, padding: { top: 12, right: 12, bottom: 12, left: 12 }, align: "start", wrap: false };
    doc.page_ids = ["p"];
    doc.pages = { p: { name: "Page", screen_ids: ["s"] } };
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.setViewportSize({ width: 400, height: 800 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "studio");
      await page.locator(".studio-design", { hasText: "Untitled" }).click();
      await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
      await page.locator("#design-outline [data-node=s]").click();
      await page.locator("#design-selected", { hasText: "Screen 1" }).waitFor();
      const s = () => design.current("d-1").versions[design.current("d-1").at].nodes.s;
      // Only spacing styles are offered (the radius style is not).
      const offered = await page.locator("#design-field-padding-top-style option").evaluateAll((o) => o.map((i) => i.value));
      assert.deepEqual(offered.sort(), ["", "pad", "wide"]);
      const cases = [
        { side: "top", value: "pad", check: (n) => n.layout.padding.top === 20 && n.scalar_styles?.padding_top === "pad" },
        { side: "left", value: "wide", check: (n) => n.layout.padding.left === 20 && n.layout.padding.right === 12 && JSON.stringify(n.scalar_styles) === JSON.stringify({ padding_top: "pad", padding_left: "wide" }) },
        { side: "top", value: "", check: (n) => JSON.stringify(n.scalar_styles) === JSON.stringify({ padding_left: "wide" }) },
        { side: "left", value: "", check: (n) => n.scalar_styles === undefined },
      ];
      let revision = 0;
      for (const c of cases) {
        await page.locator(`#design-field-padding-${c.side}-style`).selectOption(c.value);
        await page.locator("#design-status", { hasText: `Saved · revision ${++revision}` }).waitFor();
        assert.ok(c.check(s()), `${c.side} ${c.value}`);
      }
      await page.locator("#design-inspector").screenshot({ path: join(artifacts, `design-padding-styles-${theme}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
