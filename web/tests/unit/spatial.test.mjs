import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { load } from "./page.mjs";

const P = await load("js/file-preflight.js");
const I = await load("js/ifc-checks.js");
const M = await load("js/ifc-memory.js");

const refused = (f, message) => assert.throws(f, (e) => e.message === message, message);

test("binary STL: an empty binary of 84 bytes passes, a count past the vertex limit and a NaN fail", () => {
  const empty = new Uint8Array(84);
  assert.deepEqual(P.preflight("stl", empty), { triangles: 0, binary: true });
  const big = new Uint8Array(84 + 50 * 333_334);
  new DataView(big.buffer).setUint32(80, 333_334, true);
  refused(() => P.preflight("stl", big), "Model exceeds the 1,000,000 vertex limit");
  const nan = new Uint8Array(84 + 50);
  const view = new DataView(nan.buffer);
  view.setUint32(80, 1, true);
  view.setFloat32(84 + 16, NaN, true);
  refused(() => P.preflight("stl", nan), "Model contains invalid coordinates");
});

test("text STL: facets and vertices counted, malformed text refused", () => {
  const facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  assert.deepEqual(P.preflight("stl", new TextEncoder().encode(`solid a\n${facet}endsolid a\n`)), { triangles: 1, binary: false });
  refused(() => P.preflight("stl", new TextEncoder().encode("solid a\nendsolid a\n")), "STL is empty or exceeds the 1,000,000 vertex limit");
  refused(() => P.preflight("stl", new TextEncoder().encode("solid a\n" + facet.replace("vertex 0 1 0\n", "") + "endsolid\n")), "STL has invalid triangles");
  refused(() => P.preflight("stl", new TextEncoder().encode("solid a\n" + facet.replace("vertex 1 0 0", "vertex 1 x 0") + "endsolid\n")), "STL has invalid triangles");
  refused(() => P.preflight("stl", new TextEncoder().encode("hello")), "STL is incomplete or invalid");
});

function glb(doc, bin = new Uint8Array(0)) {
  let json = new TextEncoder().encode(JSON.stringify(doc));
  const pad = (4 - (json.length % 4)) % 4;
  json = Uint8Array.from([...json, ...new Array(pad).fill(0x20)]);
  const binPad = (4 - (bin.length % 4)) % 4;
  const binChunk = bin.length ? Uint8Array.from([...bin, ...new Array(binPad).fill(0)]) : null;
  const total = 12 + 8 + json.length + (binChunk ? 8 + binChunk.length : 0);
  const out = new Uint8Array(total);
  const v = new DataView(out.buffer);
  v.setUint32(0, 0x46546c67, true);
  v.setUint32(4, 2, true);
  v.setUint32(8, total, true);
  v.setUint32(12, json.length, true);
  v.setUint32(16, 0x4e4f534a, true);
  out.set(json, 20);
  if (binChunk) {
    v.setUint32(20 + json.length, binChunk.length, true);
    v.setUint32(24 + json.length, 0x004e4942, true);
    out.set(binChunk, 28 + json.length);
  }
  return out;
}

const triangle = () => ({
  asset: { version: "2.0" },
  scenes: [{ nodes: [0] }],
  nodes: [{ mesh: 0 }],
  meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
  accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: "VEC3" }],
  bufferViews: [{ buffer: 0, byteLength: 36 }],
  buffers: [{ byteLength: 36 }],
});

test("GLB: the rules in their order", () => {
  const bin = new Uint8Array(36);
  assert.deepEqual(P.preflight("glb", glb(triangle(), bin)), { vertices: 3, triangles: 1, nodes: 1 });
  const cases = [
    [(d) => (d.images = [{ uri: "x.png" }]), "GLB must not use external resources or extensions"],
    [(d) => (d.textures = [{}]), "Textured models are not supported yet"],
    [(d) => (d.animations = [{}]), "Animated models are not supported yet"],
    [(d) => (d.accessors[0].count = 3_000_001), "GLB geometry range is invalid"],
    [(d) => (d.accessors[0].count = 300), "GLB geometry range is invalid"],
    // An empty accessor still starts within its view.
    [(d) => d.accessors.push({ bufferView: 0, byteOffset: 40, componentType: 5126, count: 0, type: "VEC3" }),
      "GLB geometry range is invalid"],
    [(d) => (d.nodes = [{ mesh: 0, children: [1] }, { mesh: 0 }], d.scenes = [{ nodes: [0, 1] }]), "GLB reuses scene nodes"],
    [(d) => (d.nodes[0].translation = [0, 0]), "GLB transform is invalid"],
    [(d) => (d.extensionsUsed = ["KHR_draco_mesh_compression"]), "This GLB needs an unsupported decoder or extension"],
    [(d) => (d.meshes[0].primitives[0].mode = 1), "Only static triangle meshes are supported"],
    [(d) => (d.scenes.push({ nodes: [] })), "GLB needs one valid scene"],
  ];
  for (const [change, message] of cases) {
    const d = triangle();
    change(d);
    refused(() => P.preflight("glb", glb(d, bin)), message);
  }
  refused(() => P.preflight("glb", new Uint8Array(19)), "GLB header is invalid");
  refused(() => P.preflight("obj", new Uint8Array(1)), "This file format cannot be shown");
});

test("GeoJSON: a bare geometry is one feature, duplicate ids and bad positions refused", () => {
  const enc = (v) => new TextEncoder().encode(JSON.stringify(v));
  const point = P.preflight("geojson", enc({ type: "Point", coordinates: [1, 2] }));
  assert.equal(point.count, 1);
  assert.equal(point.data.features[0].id, "1");
  refused(() => P.preflight("geojson", enc({ type: "FeatureCollection", features: [
    { type: "Feature", id: 7, geometry: null }, { type: "Feature", id: "7", geometry: null }] })), "Feature 7 has a duplicate id");
  refused(() => P.preflight("geojson", enc({ type: "Point", coordinates: [200, 10] })), "Feature 1 has invalid coordinates");
  refused(() => P.preflight("geojson", enc({ type: "Point", coordinates: [1, 2, 3, 4] })), "Feature 1 has invalid coordinates");
  const props = P.scalarProperties({ a: 1, b: "x".repeat(300), c: {}, ["__proto__"]: 1 });
  assert.equal(Object.getPrototypeOf(props), null);
  assert.equal(props.b.length, 256);
  assert.equal("c" in props, false);
});

test("IFC checks: schema, entities and limits", () => {
  const ifc = (schema, body = "#1=IFCPERSON($);\n") =>
    new TextEncoder().encode(`ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('${schema}'));\nENDSEC;\nDATA;\n${body}ENDSEC;\nEND-ISO-10303-21;\n`);
  assert.equal(I.checkIfc(ifc("IFC4")), "IFC4");
  assert.equal(I.checkIfc(ifc("ifc2x3".toUpperCase())), "IFC2X3");
  refused(() => I.checkIfc(ifc("IFC4X3")), "Only IFC2X3 and IFC4 STEP schemas are supported");
  refused(() => I.checkIfc(ifc("IFC4", "")), "IFC contains no entities");
  refused(() => I.checkIfc(new TextEncoder().encode("ISO-10303-21;\n")), "IFC STEP file is incomplete or invalid");
  refused(() => I.checkIfc(new Uint8Array(2 * 1048576 + 1)), "IFC exceeds the 2 MiB source limit");
  const many = Array.from({ length: 50_001 }, (_, i) => `#${i + 1}=IFCPERSON($);\n`).join("");
  refused(() => I.checkIfc(ifc("IFC4", many)), "IFC exceeds the 50,000 entity limit");
  const budget = I.geometryBudget();
  budget(3, 3);
  refused(() => budget(0, 3), "IFC has invalid triangle geometry");
  refused(() => I.geometryBudget()(1_000_001, 3), "IFC exceeds the 1,000,000 vertex limit");
});

test("the shipped engine module's digest is the one written in ifc-checks.js", () => {
  const wasm = readFileSync(join(process.env.VOK_PAGE_DIR, "vendor/ifc/web-ifc.wasm"));
  assert.equal(createHash("sha256").update(wasm).digest("hex"), I.IFC_WASM_HASH);
});

test("the engine module is rewritten to import its memory from the page", async () => {
  const wasm = readFileSync(join(process.env.VOK_PAGE_DIR, "vendor/ifc/web-ifc.wasm"));
  const { bytes, initial, maximum } = M.importedIfcMemory(wasm);
  assert.equal(maximum, 8192);
  assert.ok(initial >= 1 && initial <= 8192);
  const compiled = await WebAssembly.compile(bytes);
  const memories = WebAssembly.Module.imports(compiled).filter((i) => i.kind === "memory");
  assert.deepEqual(memories, [{ module: "vok", name: "memory", kind: "memory" }]);
  const prepared = await M.prepareIfcMemory(wasm);
  new Uint8Array(prepared.memory.buffer)[5] = 9;
  assert.equal(M.scrubIfcMemory(prepared.memory), initial * 65536);
  assert.equal(new Uint8Array(prepared.memory.buffer)[5], 0);
  refused(() => M.importedIfcMemory(new Uint8Array([0, 0x61, 0x73, 0x6d, 2, 0, 0, 0])), "Invalid IFC support header");
  const corrupt = Uint8Array.from(wasm);
  corrupt[9] = 0xff;
  corrupt[10] = 0xff;
  corrupt[11] = 0xff;
  corrupt[12] = 0xff;
  corrupt[13] = 0x7f;
  assert.throws(() => M.importedIfcMemory(corrupt));
  refused(() => M.scrubIfcMemory({}), "Invalid IFC parser memory");
});

// A picked IFC element's focus is bounded in bytes of UTF-8, as the host bounds a selection
// (2 KiB): its properties, in order, stop before the one that would pass 1,800 bytes, and a
// text is cut at a character, never inside one.
test("an IFC element's focus stops its properties at 1,800 bytes of JSON, counting UTF-8", () => {
  const wide = "\u{1F3E0}".repeat(200); // a character of four bytes, two UTF-16 units
  const properties = {};
  for (let i = 0; i < 20; i++) properties[`Pset.\u5efa\u7bc9${i}`] = "\u5efa".repeat(200);
  const element = { id: 42, type: "IFCWALL", label: wide, globalId: "2O2Fr$t4X7Zf8NOew3FLOH", storey: "", properties, properties_truncated: false, bounds: [0, 0, 0, 1, 1, 1] };
  const focus = I.ifcFocus(element, [0, 0, 0, 1, 1, 1]);
  const bytes = new TextEncoder().encode(JSON.stringify(focus)).byteLength;
  assert.ok(bytes <= 1800, `${bytes} bytes`);
  assert.equal(focus.label, "\u{1F3E0}".repeat(120));
  const names = Object.keys(focus.properties);
  assert.deepEqual(names.slice(0, 2), ["IFCId", "GlobalId"]);
  assert.ok(names.length > 2 && names.length < 16, names.join(" "));
  // The next property would have passed the limit: it and those after it are left out.
  assert.equal(names[2], "Pset.\u5efa\u7bc90");
  assert.equal(focus.properties[names[2]], "\u5efa".repeat(120));
});
