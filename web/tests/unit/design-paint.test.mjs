// The colour editor's colours: what the value field takes, how a colour is written, the
// picker's hue, saturation and brightness, the design's named colours and a paint's preview.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const P = await load("js/design-paint.js");

test("the value field takes hex of 3, 4, 6 or 8 digits, rgb() and rgba(), and nothing else", () => {
  const cases = [
    ["#3af", { r: 51, g: 170, b: 255, a: 1, alpha: false }],
    ["#3af8", { r: 51, g: 170, b: 255, a: 0x88 / 255, alpha: true }],
    ["  #335EB7 ", { r: 51, g: 94, b: 183, a: 1, alpha: false }],
    ["#335eb780", { r: 51, g: 94, b: 183, a: 0x80 / 255, alpha: true }],
    ["rgb(51, 94, 183)", { r: 51, g: 94, b: 183, a: 1, alpha: false }],
    ["rgba(51,94,183,0.5)", { r: 51, g: 94, b: 183, a: 0.5, alpha: true }],
    ["rgba(0, 0, 0, .25)", { r: 0, g: 0, b: 0, a: 0.25, alpha: true }],
  ];
  for (const [text, color] of cases) assert.deepEqual(P.parseColor(text), color, text);
  for (const text of ["blue", "#12345", "#1234567", "rgb(256, 0, 0)", "rgb(1, 2, 3, 0.5)", "rgba(1, 2, 3)", "rgba(1, 2, 3, 1.5)", "hsl(0 100% 50%)", ""])
    assert.equal(P.parseColor(text), null, text);
});

test("a colour is written as six lower-case hex digits, two more for an alpha below 1", () => {
  assert.equal(P.colorHex("rgb(51, 94, 183)"), "#335eb7");
  assert.equal(P.colorHex("#ABC"), "#aabbcc");
  assert.equal(P.colorHex("#aabbccff"), "#aabbcc");
  assert.equal(P.colorHex("rgba(51, 94, 183, 0.5)"), "#335eb780");
  assert.equal(P.colorHex("nope"), null);
  const c = { r: 51, g: 94, b: 183, a: 0.5 };
  assert.equal(P.colorText(c, "hex"), "#335eb780");
  assert.equal(P.colorText(c, "rgb"), "rgb(51, 94, 183)", "RGB leaves the opacity to its slider");
  assert.equal(P.colorText(c, "rgba"), "rgba(51, 94, 183, 0.5)");
});

test("the picker's hue, saturation and brightness give back the colour they came from", () => {
  for (const hex of ["#000000", "#ffffff", "#ff0000", "#00ff00", "#0000ff", "#335eb7", "#cf5260", "#d7dbe2", "#808080"]) {
    const c = P.parseColor(hex);
    assert.equal(P.hexOf(P.fromHsv(P.toHsv(c), 1)), hex, hex);
  }
  assert.deepEqual(P.toHsv(P.parseColor("#ff0000")), { h: 0, s: 1, v: 1 });
  assert.equal(P.hexOf(P.fromHsv({ h: 120, s: 1, v: 0.5 }, 1)), "#008000");
  assert.equal(P.hexOf(P.fromHsv({ h: 240, s: 0.5, v: 1 }, 0.4)), "#8080ff66");
});

test("the design's named colours are offered by name, and a paint's preview resolves them", () => {
  const styles = {
    sky: { kind: "color", light: "#87CEEB", dark: "#112233" },
    accent: { kind: "color", light: "#335eb7" },
    gap: { kind: "spacing", value: 8 },
    brand: { kind: "reference", style_id: "accent" },
  };
  assert.deepEqual(P.namedColors(styles), [
    { name: "accent", value: "#335eb7" },
    { name: "sky", value: "#87ceeb" },
  ]);
  assert.equal(P.valueHex({ kind: "style", value: "brand" }, styles), "#335eb7");
  assert.equal(P.valueHex({ kind: "style", value: "gap" }, styles), null);
  assert.equal(P.paintPreview({ kind: "solid", color: { kind: "style", value: "sky" } }, styles), "#87ceeb");
  assert.equal(
    P.paintPreview({ kind: "linear_gradient", angle: 90, stops: [{ position: 0, color: { kind: "literal", value: "#335eb7" } }, { position: 1, color: { kind: "style", value: "sky" } }] }, styles),
    "linear-gradient(90deg, #335eb7 0%, #87ceeb 100%)"
  );
  assert.equal(P.paintPreview(null, styles), "transparent");
});
