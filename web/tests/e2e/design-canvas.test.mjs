// The design canvas drawing what it cannot show as a message instead of a wrong picture: a
// design with breakpoints drawn without a viewport, a vector path without fixed dimensions (a
// path with them is drawn as a vector path), and an instance whose loaded projection has no
// resolution for it (one still loading is a placeholder). The page's own module in Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the page's drawing alone: the fake serves the same page" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const fixed = (value) => ({ kind: "fixed", value });
const node = (kind, over = {}) => ({
  name: "n",
  parent_id: null,
  child_ids: [],
  geometry: { x: 0, y: 0, width: fixed(100), height: fixed(50), min_width: null, max_width: null, min_height: null, max_height: null },
  layout: { kind: "free" },
  appearance: { fill: { kind: "solid", color: { kind: "literal", value: "#336699" } }, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
  breakpoints: [],
  visible: true,
  locked: false,
  kind,
  ...over,
});
// A screen "s" holding `child` as "c".
const design = (child, screen = {}) => ({
  document_id: "d",
  revision: 1,
  name: "D",
  styles: [],
  nodes: { s: node({ kind: "screen" }, { child_ids: ["c"], ...screen }), c: { ...child, parent_id: "s" } },
});
const path = (over = {}) => node({ kind: "shape", shape: { kind: "path", data: "M0 0 L100 0 L50 50 Z" } }, over);

test("the canvas says what it cannot draw", fakeOnly, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const draw = (doc, options = {}) =>
      page.evaluate(
        async ({ doc, options }) => {
          const m = await import(new URL("js/design-canvas.js", location.href).href);
          const fdoc = document.implementation.createHTMLDocument("");
          const root = fdoc.createElement("div");
          root.id = "design-root";
          fdoc.body.append(root);
          try {
            m.drawDesign(fdoc, doc, { theme: "light", zoom: 1, selection: null, preview: null, ...options, viewportOf: options.viewport === undefined ? undefined : () => options.viewport });
          } catch (e) {
            return { error: String(e.message) };
          }
          const p = root.querySelector("svg path");
          return { path: p ? { d: p.getAttribute("d"), fill: p.getAttribute("fill") } : null, pending: root.querySelectorAll(".pending").length };
        },
        { doc, options }
      );
    const breakpoint = [{ min_width: 600, width: fixed(300), height: null, layout: null, visible: null }];
    const instance = node({ kind: "instance", component_id: "k" });
    const cases = [
      ["breakpoints without a viewport", design(node({ kind: "container" }, { breakpoints: breakpoint })), {}, { error: "Choose a viewport to display this design" }],
      ["breakpoints at a viewport", design(node({ kind: "container" }, { breakpoints: breakpoint })), { viewport: 800 }, { path: null, pending: 0 }],
      ["a path that hugs its content", design(path({ geometry: { ...path().geometry, width: { kind: "hug" } } })), {}, { error: "Vector paths need fixed dimensions" }],
      ["a path of more than 256 KiB", design(node({ kind: "shape", shape: { kind: "path", data: "M0 0 " + "L1 1 ".repeat(60_000) } })), {}, { error: "Vector paths need fixed dimensions" }],
      ["a path with fixed dimensions", design(path()), {}, { path: { d: "M0 0 L100 0 L50 50 Z", fill: "rgb(51, 102, 153)" }, pending: 0 }],
      ["an instance the loaded projection lacks", design(instance), { projection: [] }, { error: "The component projection is unavailable" }],
      ["an instance whose projection is loading", design(instance), { projection: null }, { path: null, pending: 1 }],
    ];
    for (const [name, doc, options, expected] of cases) assert.deepEqual(await draw(doc, options), expected, name);
  } finally {
    await page.close();
    await server.close();
  }
});
