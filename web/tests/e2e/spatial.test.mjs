// The viewers of models in Chromium: an STL, a GLB and a small real IFC file drawn from the
// plain data their isolated workers made, and hostile files refused with their messages in
// the viewer's place. A static server serves the built page and a test page that calls the
// viewers with an in-memory file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { launch, artifacts } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = process.env.VOK_PAGE_DIR;
if (!pageDir) throw new Error("VOK_PAGE_DIR must name the built page (CTest sets it)");

const TYPES = { js: "text/javascript", mjs: "text/javascript", html: "text/html", wasm: "application/wasm", css: "text/css" };

// The test page: window.open3d(format, kind, base64) draws the file and answers "ok" or the
// failure's message.
const testPage = `<!doctype html><meta charset="utf-8"><title>spatial</title>
<style>#view{width:480px;height:360px}</style><div id="view"></div>
<script type="module">
import { renderSpatialFile } from "/js/file-renderers.js";
let current = null;
window.open3d = async (format, kind, base64) => {
  current?.dispose();
  current = null;
  const view = document.getElementById("view");
  view.replaceChildren();
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const chunk = 262144;
  const file = { kind, format, size: bytes.byteLength, chunk_size: chunk };
  const viewer = {
    signal: new AbortController().signal,
    read: async (offset) => bytes.slice(offset, offset + chunk),
    confirm: async () => undefined,
    asset: (path) => fetch("/" + path),
    setFocus: (v) => (window.focused = v),
    changed: () => (window.changed = (window.changed ?? 0) + 1),
  };
  try {
    current = await renderSpatialFile(view, file, viewer);
    return "ok";
  } catch (e) {
    return e.message;
  }
};
// window.openCancelled(base64) opens a map and cancels the opening once its frame is there.
window.openCancelled = async (base64) => {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const view = document.getElementById("view");
  const abort = new AbortController();
  const framed = new MutationObserver(() => {
    if (view.querySelector("iframe")) abort.abort();
  });
  framed.observe(view, { childList: true, subtree: true });
  const file = { kind: "map", format: "geojson", size: bytes.byteLength, chunk_size: 262144 };
  try {
    await renderSpatialFile(view, file, { signal: abort.signal, read: async (o) => bytes.slice(o, o + 262144) });
    return "ok";
  } catch (e) {
    return e.message;
  } finally {
    framed.disconnect();
  }
};
window.closeView = () => {
  current?.dispose();
  current = null;
};
// window.openArtifact(kind, name, base64, mangle) shows a produced artifact whose slices come
// from memory ("upper" writes one hex digit in upper case) and answers "ok" or the message shown.
import { showProducedPng, showProducedGlb } from "/js/file-renderers.js";
window.openArtifact = async (kind, name, base64, mangle) => {
  current?.dispose();
  current = null;
  const view = document.getElementById("view");
  view.replaceChildren();
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const artifact = { id: "ab".repeat(32), kind, name, size: bytes.byteLength };
  const call = async (method, params) => {
    if (method !== "resource" || params.operation.kind !== "artifact") throw new Error("unexpected call " + method);
    const { offset, length } = params.operation.input;
    const slice = bytes.slice(offset, offset + length);
    let hex = [...slice].map((b) => b.toString(16).padStart(2, "0")).join("");
    if (mangle === "upper") hex = hex.replace(/[a-f]/, (c) => c.toUpperCase()).replace(/^[0-9]/, "A");
    return { artifact, offset, length: slice.byteLength, total: bytes.byteLength, hex };
  };
  const viewer = {
    signal: new AbortController().signal,
    source: { call, ref: { location: { kind: "local" }, kind: "artifact", id: "art:" + artifact.id } },
    setFocus: (v) => (window.focused = v),
  };
  current = await (kind === "glb" ? showProducedGlb : showProducedPng)(view, artifact, viewer);
  const failed = view.querySelector(".artifact-failure p");
  if (failed) return failed.textContent;
  const img = view.querySelector("img");
  if (img) return img.naturalWidth + "x" + img.naturalHeight;
  return "ok";
};
// window.openMany(n, base64) opens n STL views at once and answers each one's outcome and the
// pool's figures; window.closeMany() closes them.
import { graphicsStats } from "/js/ifc-graphics.js";
let many = [];
window.openMany = async (n, base64) => {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const out = [];
  for (let i = 0; i < n; i++) {
    const host = document.createElement("div");
    host.style.cssText = "width:200px;height:150px";
    document.body.append(host);
    const file = { kind: "model", format: "stl", size: bytes.byteLength, chunk_size: 262144 };
    const viewer = { signal: new AbortController().signal, read: async (o) => bytes.slice(o, o + 262144) };
    try {
      many.push(await renderSpatialFile(host, file, viewer));
      out.push("ok");
    } catch (e) {
      out.push(e.message);
      host.remove();
    }
  }
  return { out, stats: graphicsStats() };
};
window.closeMany = () => {
  for (const v of many) v.dispose();
  many = [];
  return graphicsStats();
};
// window.openSized(kind, format, size) opens a file of that size without bytes and answers the
// outcome and how many chunks were read.
window.openSized = async (kind, format, size) => {
  let reads = 0;
  const viewer = { signal: new AbortController().signal, read: async () => (reads++, new Uint8Array(1)) };
  try {
    await renderSpatialFile(document.getElementById("view"), { kind, format, size, chunk_size: 262144 }, viewer);
    return { outcome: "ok", reads };
  } catch (e) {
    return { outcome: e.message, reads };
  }
};
// window.frameProtocol() frames the file page and talks to it as others might: a message of
// another type, one without a port, one with two, one from a sibling window, then the page's
// own, then a second "vok-file"; answers what reached each message's port.
window.frameProtocol = async (base64) => {
  const frame = document.createElement("iframe");
  frame.src = "/ext/file-frame.html";
  frame.style.cssText = "width:400px;height:300px";
  const sibling = document.createElement("iframe");
  sibling.srcdoc = "<script>window.send = (to, message, ports) => to.postMessage(message, '*', ports);<\\/script>";
  const loaded = (f) => new Promise((r) => f.addEventListener("load", r, { once: true }));
  const both = Promise.all([loaded(frame), loaded(sibling)]);
  document.body.append(frame, sibling);
  await both;
  const text = atob(base64);
  const file = () => new TextEncoder().encode(text).buffer;
  const heard = {};
  const channel = (name) => {
    const c = new MessageChannel();
    heard[name] = [];
    c.port1.onmessage = (e) => heard[name].push(e.data.type);
    return c.port2;
  };
  const target = frame.contentWindow;
  const origin = location.origin;
  target.postMessage({ type: "other", format: "geojson", bytes: file() }, origin, [channel("other type")]);
  target.postMessage({ type: "vok-file", format: "geojson", bytes: file() }, origin);
  target.postMessage({ type: "vok-file", format: "geojson", bytes: file() }, origin, [channel("two ports"), new MessageChannel().port1]);
  sibling.contentWindow.send(target, { type: "vok-file", format: "geojson", bytes: file() }, [channel("sibling")]);
  target.postMessage({ type: "vok-file", format: "geojson", bytes: file() }, origin, [channel("parent")]);
  target.postMessage({ type: "vok-file", format: "geojson", bytes: file() }, origin, [channel("second")]);
  for (let i = 0; i < 200 && heard.parent.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 500));
  frame.remove();
  sibling.remove();
  return heard;
};
// window.filesView(base64) shows "site.geojson" in the page's Files view over a stand-in of the
// runtime whose file holds those bytes; window.filesAgain(base64) opens it again with new bytes
// whose chunks wait for window.release(); window.focusCalls lists the focus the view sent.
import { FilesView } from "/js/file-viewer.js";
let filesBytes = null;
let held = null;
window.focusCalls = [];
const filesAt = { runtime: "r", project: "p", session: "s" };
const filesCall = async (method, params) => {
  if (method === "transcript") return [];
  if (method !== "resource") throw new Error("unexpected call " + method);
  const { kind, input } = params.operation;
  const size = filesBytes.byteLength;
  switch (kind) {
    case "files": return { entries: [], more: 0 };
    case "file_read": return { path: "site.geojson", name: "site.geojson", kind: "map", size, version: String(size) };
    case "file_probe": return { change: String(size) };
    case "file_snapshot_open": return { request: "q" };
    case "file_snapshot_status":
      // window.statusPending, when set, answers that many asks as still copying.
      window.statusAsks = (window.statusAsks ?? 0) + 1;
      if ((window.statusPending ?? 0) >= window.statusAsks) return { state: "copying" };
      return { state: "ready", snapshot: "v", kind: "map", format: "geojson", size, chunk_size: 262144 };
    case "file_snapshot_chunk": {
      if (held) await held.promise;
      const slice = filesBytes.slice(input.offset, input.offset + 262144);
      // window.chunkAnswer, when set, changes the answer (a reply for another view or offset).
      const answer = { snapshot: input.snapshot, offset: input.offset, data: btoa(String.fromCharCode(...slice)), eof: input.offset + slice.byteLength >= size };
      return window.chunkAnswer ? { ...answer, ...window.chunkAnswer } : answer;
    }
    case "file_snapshot_close": return {};
    case "focus": window.focusCalls.push({ ref: params.ref, focus: input.focus }); return {};
  }
  throw new Error("unexpected kind " + kind);
};
let files = null;
window.filesView = async (base64) => {
  filesBytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  files = new FilesView(filesCall);
  files.element.style.cssText = "width:420px";
  document.body.prepend(files.element);
  await files.open(filesAt);
  await files.show("site.geojson");
};
window.filesAgain = (base64) => {
  filesBytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  let release;
  held = { promise: new Promise((r) => (release = r)) };
  window.release = () => {
    held = null;
    release();
  };
  window.shownAgain = files.show("site.geojson");
};
window.filesClose = () => {
  files.list("");
  files.element.remove();
};
// window.produced(outputs, artifacts) lists a task's outputs with their viewers over a stand-in
// whose artifacts (by id: {kind, name, base64}) answer the "artifact" slices.
import { producedList } from "/js/artifact-viewers.js";
window.producedFocus = [];
window.produced = (outputs, artifacts) => {
  const call = async (method, params) => {
    const id = params.ref.id.replace(/^art:/, "");
    const a = artifacts[id];
    const bytes = Uint8Array.from(atob(a.base64), (c) => c.charCodeAt(0));
    const { offset, length } = params.operation.input;
    const slice = bytes.slice(offset, offset + length);
    const hex = [...slice].map((b) => b.toString(16).padStart(2, "0")).join("");
    return { artifact: { id, kind: a.kind, name: a.name, size: bytes.byteLength }, offset, length: slice.byteLength, total: bytes.byteLength, hex };
  };
  const list = producedList(outputs, (id) => ({ call, ref: { location: filesAt, kind: "artifact", id: "art:" + id } }), (f) => window.producedFocus.push(f));
  list.element.id = "produced";
  document.getElementById("produced")?.remove();
  document.body.prepend(list.element);
  window.producedClose = list.dispose;
};
// window.freed() shows one triangle with the model view and closes it: what is left of the
// buffers the mesh came in.
import { showMeshes } from "/js/model-view.js";
import { reserveGraphics } from "/js/ifc-graphics.js";
window.freed = () => {
  const host = document.createElement("div");
  host.style.cssText = "width:200px;height:150px";
  document.body.append(host);
  const mesh = { name: "t", positions: new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]), normals: new Float32Array([0, 0, 1, 0, 0, 1, 0, 0, 1]), indices: new Uint32Array([0, 1, 2]), matrix: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], color: 0x888888 };
  const view = showMeshes(host, [mesh], { units: "m", cadPart: false, lease: reserveGraphics() });
  view.dispose();
  host.remove();
  return [mesh.positions.buffer.byteLength, mesh.normals.buffer.byteLength, mesh.indices.buffer.byteLength];
};
// window.ifcWorker(patch, base64, probe) runs one file through the IFC worker whose engine
// \`patch\` (statements over the engine's module, W) changed first, and answers its "complete"
// message; with \`probe\`, also the answer to a "probe" message sent after it (which a listener
// of the patch's answers before the worker closes on a message it does not know).
window.ifcWorker = async (patch, base64, probe = false) => {
  const at = (path) => new URL(path, location.href).href;
  const source = [
    "import * as W from " + JSON.stringify(at("/vendor/ifc/web-ifc-api.js")) + ";",
    patch,
    "await import(" + JSON.stringify(at("/js/ifc-worker.js")) + ");",
    "postMessage({ type: 'loaded' });",
  ].join(String.fromCharCode(10));
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })), { type: "module" });
  const next = () => new Promise((resolve, reject) => {
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => reject(new Error(e.message || "worker error"));
  });
  try {
    await next();
    const wasm = await (await fetch("/vendor/ifc/web-ifc.wasm")).arrayBuffer();
    worker.postMessage({ type: "init", generation: 1, id: 1, wasm }, [wasm]);
    const ready = await next();
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)).buffer;
    worker.postMessage({ type: "parse", generation: 1, id: 2, bytes, wasm: ready.wasm }, [bytes, ready.wasm]);
    const { type, kind, clean, zeroed, error } = await next();
    const answer = { type, kind, clean, zeroed, error: error ?? null };
    if (!probe) return answer;
    worker.postMessage({ type: "probe" });
    return { ...answer, probe: await next() };
  } finally {
    worker.terminate();
  }
};
// window.ifcRoad(script, base64) opens two files at once through an IFC parser of short limits
// whose worker is the stand-in \`script\` (its source), each file with a module of its own, and
// answers each file's outcome, how many workers the parser made and what is left of the modules.
import { createIfcParser } from "/js/ifc-parser.js";
window.ifcRoad = async (script, base64) => {
  const url = URL.createObjectURL(new Blob([script], { type: "text/javascript" }));
  const Real = window.Worker;
  let made = 0;
  window.Worker = class extends Real {
    constructor(...args) {
      super(...args);
      made++;
    }
  };
  const parser = createIfcParser({ waitMs: 4000, runMs: 300, workerUrl: new URL(url) });
  try {
    const modules = [new ArrayBuffer(64), new ArrayBuffer(64)];
    const file = () => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)).buffer;
    const outcomes = await Promise.all(modules.map((wasm) => parser.parse(file(), wasm).then(() => "ok", (e) => e.message)));
    return { outcomes, made, modules: modules.map((m) => m.byteLength) };
  } finally {
    window.Worker = Real;
    parser.dispose();
    URL.revokeObjectURL(url);
  }
};
window.ready3d = true;
</script>`;

const crossOriginPage = `<!doctype html><meta charset="utf-8"><script type="module">
window.tryFrame = async (src, text) => {
  const frame = document.createElement("iframe");
  frame.src = src;
  const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
  document.body.append(frame);
  await loaded;
  const heard = [];
  const c = new MessageChannel();
  c.port1.onmessage = (e) => heard.push(e.data.type);
  frame.contentWindow.postMessage({ type: "vok-file", format: "geojson", bytes: new TextEncoder().encode(text).buffer }, "*", [c.port2]);
  await new Promise((r) => setTimeout(r, 1500));
  return heard;
};
window.ready = true;
</script>`;

// The viewers talk to no runtime: against the real program (VOK_PAGE_SERVER) the same test
// would only run again.
const skip = Boolean(process.env.VOK_PAGE_SERVER);

let server;
let base;
// The model views' style sheet fails to load while this is set, or is held unanswered.
let failSheet = false;
let holdSheet = false;
// The framed page's file worker is held unanswered while this is set.
let holdWorker = false;
const held = [];
let browser;
let page;

before(async () => {
  if (skip) return;
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path === "/favicon.ico") {
      res.writeHead(204);
      return res.end();
    }
    if (path === "/file-frame.css" && failSheet) {
      res.writeHead(404);
      return res.end();
    }
    if (path === "/file-frame.css" && holdSheet) return held.push(res);
    if (path === "/js/file-worker.js" && holdWorker) return held.push(res);
    // A page of another origin (localhost rather than 127.0.0.1) that frames the file page and
    // sends it a file.
    if (path === "/cross-origin.html") {
      res.writeHead(200, { "content-type": "text/html" });
      return res.end(crossOriginPage);
    }
    if (path === "/spatial-test.html") {
      res.writeHead(200, { "content-type": "text/html" });
      return res.end(testPage);
    }
    // The program serves the IFC worker and its two modules from "ext/" too.
    const file = join(pageDir, path.startsWith("/ext/") ? `/js/${path.slice(5)}` : path);
    if (!file.startsWith(pageDir) || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "content-type": TYPES[path.split(".").pop()] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launch();
  page = await browser.newPage();
  await page.goto(`${base}/spatial-test.html`);
  await page.waitForFunction(() => window.ready3d === true);
});

after(async () => {
  await browser?.close();
  if (server) await new Promise((r) => server.close(r));
});

// A binary STL of a unit cube (12 triangles), with the CAD tool's unit header.
function cubeStl() {
  const v = [[0,0,0],[1,0,0],[1,1,0],[0,1,0],[0,0,1],[1,0,1],[1,1,1],[0,1,1]];
  const faces = [[0,2,1],[0,3,2],[4,5,6],[4,6,7],[0,1,5],[0,5,4],[1,2,6],[1,6,5],[2,3,7],[2,7,6],[3,0,4],[3,4,7]];
  const buf = Buffer.alloc(84 + 50 * faces.length);
  buf.write("VOK_CAD_V1 UNITS=mm", 0, "ascii");
  buf.writeUInt32LE(faces.length, 80);
  faces.forEach((f, i) => {
    const at = 84 + 50 * i + 12;
    f.forEach((k, j) => v[k].forEach((c, n) => buf.writeFloatLE(c, at + 12 * j + 4 * n)));
  });
  return buf;
}

// A GLB of one triangle, with `count` as its position count (3 for a valid file), its document
// changed by `change`.
function triangleGlb(count = 3, change = () => undefined) {
  const positions = Buffer.alloc(36);
  [0, 0, 0, 1, 0, 0, 0, 1, 0].forEach((c, i) => positions.writeFloatLE(c, 4 * i));
  const doc = {
    asset: { version: "2.0" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0, name: "Tri" }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count, type: "VEC3", min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteLength: 36 }],
    buffers: [{ byteLength: 36 }],
  };
  change(doc);
  let json = Buffer.from(JSON.stringify(doc));
  json = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
  const total = 12 + 8 + json.length + 8 + positions.length;
  const head = Buffer.alloc(12);
  head.writeUInt32LE(0x46546c67, 0);
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(total, 8);
  const jh = Buffer.alloc(8);
  jh.writeUInt32LE(json.length, 0);
  jh.writeUInt32LE(0x4e4f534a, 4);
  const bh = Buffer.alloc(8);
  bh.writeUInt32LE(positions.length, 0);
  bh.writeUInt32LE(0x004e4942, 4);
  return Buffer.concat([head, jh, json, bh, positions]);
}

const open3d = (format, kind, bytes) => page.evaluate(([f, k, b]) => window.open3d(f, k, b), [format, kind, Buffer.from(bytes).toString("base64")]);

// What `read` (a function of the pixel data and the canvas, run in the page) finds in the
// model's canvas as its pixels read back.
const canvasPixels = (read) =>
  page.evaluate((source) => {
    const canvas = document.querySelector("#view .model-region")?.shadowRoot?.querySelector("canvas");
    if (!canvas) return null;
    const probe = document.createElement("canvas");
    probe.width = canvas.width;
    probe.height = canvas.height;
    const ctx = probe.getContext("2d");
    ctx.drawImage(canvas, 0, 0);
    return new Function(`return ${source}`)()(ctx.getImageData(0, 0, probe.width, probe.height).data, canvas);
  }, read.toString());
// A digest of what the canvas shows.
const picture = () =>
  canvasPixels((data) => {
    let h = 2166136261;
    for (let i = 0; i < data.length; i++) h = Math.imul(h ^ data[i], 16777619);
    return h >>> 0;
  });

// Whether the canvas shows anything but the clear colour (a model is drawn inside the shadow
// root of its region).
const drawn = async () =>
  (await canvasPixels((data) => {
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  })) === true;

test("an STL from the CAD tool is drawn in millimetres", { skip }, async () => {
  assert.equal(await open3d("stl", "model", cubeStl()), "ok");
  assert.equal(await page.locator("#view .model-units").textContent(), "mm");
  assert.ok(await drawn(), "the cube is on the canvas");
  await page.screenshot({ path: join(artifacts, "spatial-stl.png") });
});

// A text STL is drawn from the vertices its check read: three.js's STL loader would take the
// first for a binary STL (five blanks before "solid") and drop the facets of the second (no
// "endfacet"), though the check takes both.
test("a text STL is drawn from the vertices its check read", { skip }, async () => {
  const facet = "facet normal 0 0 1\n outer loop\n vertex 0 0 0\n vertex 1 0 0\n vertex 0 1 0\n endloop\n";
  const cases = [
    ["blanks before solid", `     solid a\n${facet}endfacet\nendsolid a\n`],
    ["facets without endfacet", `solid a\n${facet.repeat(2)}endsolid a\n`],
  ];
  for (const [name, text] of cases) {
    assert.equal(await open3d("stl", "model", Buffer.from(text)), "ok", name);
    assert.ok(await drawn(), `${name}: the triangle is on the canvas`);
  }
});

// Perspective and Orthographic trade places: the other camera takes the view where it is, so
// an orbited view stays orbited rather than going back to its fitted place.
test("Perspective and Orthographic keep the view where the person put it", { skip }, async () => {
  assert.equal(await open3d("stl", "model", cubeStl()), "ok");
  const projection = page.locator("#view .model-tools button", { hasText: /^(Orthographic|Perspective)$/ });
  await projection.click();
  assert.equal(await projection.textContent(), "Perspective");
  const fitted = await picture();
  await projection.click();
  const canvas = page.locator("#view .model-region canvas");
  await canvas.focus();
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowLeft");
  await projection.click();
  assert.notEqual(await picture(), fitted, "the orbited view stays orbited");
  await page.locator("#view .model-tools button", { hasText: "Fit" }).click();
  assert.equal(await picture(), fitted, "Fit puts it back");
});

test("a closed model view lets go of its meshes' buffers at once", { skip }, async () => {
  assert.deepEqual(await page.evaluate(() => window.freed()), [0, 0, 0]);
});

test("Measure drops two points and measures between them, keyboard only", { skip }, async () => {
  assert.equal(await open3d("stl", "model", cubeStl()), "ok");
  await page.locator("#view .model-tools button", { hasText: "Measure" }).click();
  assert.equal(await page.locator("#view .model-tools button[aria-pressed=true]").textContent(), "Measure");
  const canvas = page.locator("#view canvas");
  await canvas.focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#view .model-selection").textContent(), "Choose the second point");
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Enter");
  const focus = await page.evaluate(() => window.focused);
  const [ax, ay, az, bx, by, bz] = focus.points;
  const distance = Math.hypot(bx - ax, by - ay, bz - az);
  assert.ok(distance > 0, "two different points");
  assert.ok(Math.abs(focus.distance - distance) < 1e-9);
  assert.equal(focus.label, `${distance.toPrecision(6)} mm (mesh)`);
  assert.equal(focus.measured_from, "mesh");
  assert.equal(await page.locator("#view .model-selection").textContent(), focus.label);
  // Escape leaves Measure for Orbit and clears the selection.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#view .model-tools button[aria-pressed=true]").textContent(), "Orbit");
  assert.equal(await page.locator("#view .model-selection").textContent(), "");
});

test("four model views share the graphics pool; a fifth is refused, closed ones are reused", { skip }, async () => {
  // The view the tests before left open is closed (an empty file opens nothing).
  await page.evaluate(() => window.open3d("stl", "model", ""));
  const cube = cubeStl().toString("base64");
  const first = await page.evaluate((b) => window.openMany(5, b), cube);
  assert.deepEqual(first.out, ["ok", "ok", "ok", "ok", "Close another model before opening this one"]);
  assert.equal(first.stats.slots, 4);
  // Closed views leave at most two idle slots, scrubbed, which the next views take again.
  assert.deepEqual(await page.evaluate(() => window.closeMany()), { slots: 2, idle: 2 });
  const again = await page.evaluate((b) => window.openMany(2, b), cube);
  assert.deepEqual(again.out, ["ok", "ok"]);
  assert.deepEqual(again.stats, { slots: 2, idle: 0 });
  assert.deepEqual(await page.evaluate(() => window.closeMany()), { slots: 2, idle: 2 });
  // A view whose graphics context is lost says so and gives up its slot at once.
  const lost = await page.evaluate(async (b) => {
    await window.openMany(1, b);
    const view = [...document.querySelectorAll("body > div .model-region")].pop().shadowRoot;
    const canvas = view.querySelector("canvas");
    canvas.getContext("webgl2").getExtension("WEBGL_lose_context").loseContext();
    await new Promise((r) => setTimeout(r, 100));
    const text = view.querySelector(".model-selection").textContent;
    return { text, stats: window.closeMany() };
  }, cube);
  assert.deepEqual(lost, { text: "The model display was interrupted", stats: { slots: 1, idle: 1 } });
});

test("below 440 pixels wide a model's controls grow to 40 pixels high", { skip }, async () => {
  await page.evaluate(() => (document.getElementById("view").style.width = "400px"));
  try {
    assert.equal(await open3d("stl", "model", cubeStl()), "ok");
    const heights = await page.locator("#view .model-tools button").evaluateAll((all) => all.map((b) => b.getBoundingClientRect().height));
    assert.ok(heights.length > 0 && heights.every((h) => h >= 40), heights.join(", "));
  } finally {
    await page.evaluate(() => (document.getElementById("view").style.width = ""));
  }
  assert.equal(await open3d("stl", "model", cubeStl()), "ok");
  const wide = await page.locator("#view .model-tools button").first().evaluate((b) => b.getBoundingClientRect().height);
  assert.ok(wide < 40, `${wide}`);
});

test("a GLB is drawn in metres", { skip }, async () => {
  assert.equal(await open3d("glb", "model", triangleGlb()), "ok");
  assert.equal(await page.locator("#view .model-units").textContent(), "m");
  assert.ok(await drawn());
});

// Wires are drawn in the muted grey whatever the mesh's colour, and the faces take their own
// colour back: a red triangle's wires show green and blue as strong as its red.
test("Wireframe draws in grey and gives the faces their own colour back", { skip }, async () => {
  const red = (doc) => {
    doc.materials = [{ pbrMetallicRoughness: { baseColorFactor: [1, 0, 0, 1] } }];
    doc.meshes[0].primitives[0].material = 0;
  };
  assert.equal(await open3d("glb", "model", triangleGlb(3, red)), "ok");
  // The drawn pixels' largest green and blue beside their red, each from 0 to 255.
  const tint = () =>
    canvasPixels((data) => {
      let r = 0;
      let gb = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] === 0) continue;
        r = Math.max(r, data[i]);
        gb = Math.max(gb, data[i + 1], data[i + 2]);
      }
      return { r, gb };
    });
  const wireframe = page.locator("#view .model-tools button", { hasText: "Wireframe" });
  const faces = await tint();
  assert.ok(faces.r > 100 && faces.gb < faces.r / 3, `the faces are red: ${JSON.stringify(faces)}`);
  await wireframe.click();
  const wires = await tint();
  assert.ok(wires.gb > 40 && wires.gb >= wires.r * 0.8, `the wires are grey: ${JSON.stringify(wires)}`);
  await wireframe.click();
  const back = await tint();
  assert.ok(back.r > 100 && back.gb < back.r / 3, `the faces are red again: ${JSON.stringify(back)}`);
});

test("a GLB whose mesh is placed twice, or whose meshes share one buffer view, is drawn", { skip }, async () => {
  const cases = [
    ["one mesh placed twice", (d) => ((d.nodes = [{ mesh: 0, name: "Left" }, { mesh: 0, name: "Right", translation: [2, 0, 0] }]), (d.scenes = [{ nodes: [0, 1] }]))],
    [
      "two meshes over one buffer view",
      (d) => {
        d.accessors.push({ ...d.accessors[0] });
        d.meshes.push({ primitives: [{ attributes: { POSITION: 1 } }] });
        d.nodes = [{ mesh: 0, name: "Left" }, { mesh: 1, name: "Right", translation: [2, 0, 0] }];
        d.scenes = [{ nodes: [0, 1] }];
      },
    ],
  ];
  for (const [name, change] of cases) {
    assert.equal(await open3d("glb", "model", triangleGlb(3, change)), "ok", name);
    assert.ok(await drawn(), name);
  }
});

test("a small real IFC file is drawn, its engine checked and its memory scrubbed", { skip }, async () => {
  const ifc = readFileSync(join(here, "..", "fixtures", "wall.ifc"));
  assert.equal(await open3d("ifc", "model", ifc), "ok");
  assert.ok(await drawn(), "the wall is on the canvas");
  // The element list names the wall under its storey; choosing it shows its properties.
  await page.locator("#view .model-tools button", { hasText: "Elements" }).click();
  // The search finds elements by label, number or type; a miss says so.
  const find = page.locator("#view input[aria-label='Find element']");
  await find.fill("no such thing");
  assert.equal(await page.locator("#view .ifc-element:visible").count(), 0);
  assert.ok(await page.locator("#view .ifc-none").isVisible(), "No matching elements is shown");
  for (const needle of ["south", "48", "IFCWALL"]) {
    await find.fill(needle);
    assert.equal(await page.locator("#view .ifc-element:visible").count(), 1, needle);
    assert.ok(await page.locator("#view .ifc-storey:visible", { hasText: "Ground floor" }).isVisible(), needle);
    assert.ok(!(await page.locator("#view .ifc-none").isVisible()), needle);
  }
  // Chosen in the list, the wall glows as a pick of it on the canvas does.
  const plain = await picture();
  await canvasPixels((data) => void (window.plainPixels = data));
  await page.locator("#view .ifc-element", { hasText: "South wall" }).click();
  const listed = await picture();
  assert.notEqual(listed, plain, "the chosen wall glows");
  const properties = await page.locator("#view .ifc-properties").innerText();
  assert.match(properties, /South wall · #48/);
  assert.equal(await page.locator("#view .ifc-element[aria-current]").textContent(), "South wall · #48");
  assert.match(properties, /Pset_WallCommon\.IsExternal/);
  assert.equal((await page.evaluate(() => window.focused)).id, "ifc-48");
  // Where the wall glows, in the page's coordinates: the lit pixel nearest the middle of them.
  const lit = await canvasPixels((data, canvas) => {
    const points = [];
    for (let i = 0; i < data.length; i += 4) {
      if ([0, 1, 2].some((c) => data[i + c] !== window.plainPixels[i + c])) points.push([(i / 4) % canvas.width, Math.floor(i / 4 / canvas.width)]);
    }
    const mid = points.reduce(([x, y], [px, py]) => [x + px / points.length, y + py / points.length], [0, 0]);
    const away = ([x, y]) => Math.hypot(x - mid[0], y - mid[1]);
    const [x, y] = points.reduce((best, p) => (away(p) < away(best) ? p : best));
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left + ((x + 0.5) * rect.width) / canvas.width, y: rect.top + ((y + 0.5) * rect.height) / canvas.height };
  });
  const canvas = page.locator("#view .model-region canvas");
  await canvas.focus();
  await page.keyboard.press("Escape");
  assert.equal(await picture(), plain, "Escape clears the selection");
  await page.evaluate(() => (window.focused = null));
  await page.mouse.click(lit.x, lit.y);
  assert.equal((await page.evaluate(() => window.focused))?.id, "ifc-48", "the click picks the wall");
  assert.equal(await picture(), listed, "a pick on the canvas glows the same");
  // Filtering by the wall's storey keeps it drawn.
  await page.locator("#view select[aria-label=Storey]").selectOption({ label: "Ground floor" });
  assert.ok(await drawn(), "the wall stands on the ground floor");
  // Reset puts both filters back to every element.
  await page.locator("#view select[aria-label=Category]").selectOption({ index: 1 });
  await page.locator("#view .model-tools button", { hasText: "Reset" }).click();
  assert.equal(await page.locator("#view select[aria-label=Storey]").inputValue(), "*");
  assert.equal(await page.locator("#view select[aria-label=Category]").inputValue(), "*");
  await page.screenshot({ path: join(artifacts, "spatial-ifc.png") });
  // A second file reuses the loaded engine.
  assert.equal(await open3d("ifc", "model", ifc), "ok");
});

// While the engine loads, the file that leads the queue is the one a reset fails: an engine that
// never loads, a worker that fails and an answer that is not "ready" each fail it with their own
// message, the next file gets a worker of its own (one worker a file, never a loop of them), and
// each file's module went to its own load, transferred (the page keeps no copy of it).
test("a failed IFC engine load fails the file that waited on it, and the next one loads anew", { skip }, async () => {
  const wall = readFileSync(join(here, "..", "fixtures", "wall.ifc")).toString("base64");
  const errors = [];
  const heard = (e) => errors.push(e.message);
  page.on("pageerror", heard);
  try {
    const roads = [
      ["", "IFC support took too long to load"],
      ["throw new Error('the stand-in engine failed');", "This file could not be read"],
      ["onmessage = (e) => postMessage({ type: 'ready', generation: e.data.generation, id: e.data.id, hash: 'no', wasm: e.data.wasm }, [e.data.wasm]);", "IFC support could not be loaded safely"],
    ];
    for (const [script, message] of roads) {
      const got = await page.evaluate(([s, b]) => window.ifcRoad(s, b), [script, wall]);
      assert.deepEqual(got, { outcomes: [message, message], made: 2, modules: [0, 0] }, script);
    }
    assert.deepEqual(errors, []);
  } finally {
    page.off("pageerror", heard);
  }
});

// The worker proves its clean-up: a model the engine does not report closed, or an engine that
// keeps its module after it was disposed, fails the file rather than answering it.
test("the IFC worker fails a file whose model stays open or whose engine keeps its module", { skip }, async () => {
  const wall = readFileSync(join(here, "..", "fixtures", "wall.ifc")).toString("base64");
  const run = (patch) => page.evaluate(([p, b]) => window.ifcWorker(p, b), [patch, wall]);
  assert.deepEqual(await run(""), { type: "complete", kind: "ok", clean: true, zeroed: true, error: null });
  const unclean = { type: "complete", kind: "failed", clean: false, zeroed: true, error: "IFC support could not clear the model" };
  assert.deepEqual(await run("W.IfcAPI.prototype.CloseModel = function () {};"), unclean, "the model stays open");
  assert.deepEqual(
    await run("W.IfcAPI.prototype.Dispose = function () { this.wasmModule.CloseAllModels(); };"),
    unclean,
    "the engine keeps its module"
  );
});

// The engine is instantiated only from the file's own module bytes: an engine given other bytes
// (here a copy of the same module) fails the file before anything runs. The timers it starts,
// by setTimeout and by setInterval, are all cleared once the file is read, and both functions
// are the worker's own again.
test("the IFC worker instantiates the engine from the job's own module only and clears every timer it starts", { skip }, async () => {
  const wall = readFileSync(join(here, "..", "fixtures", "wall.ifc")).toString("base64");
  const run = (patch, probe = false) => page.evaluate(([p, b, q]) => window.ifcWorker(p, b, q), [patch, wall, probe]);
  // (The engine's own complaint on the console stays in the worker: the answer says it.)
  const copied = [
    "console.error = () => {};",
    "let given;",
    "Object.defineProperty(globalThis, '__vokIfcWasm', { configurable: true, get: () => given && given.slice(0), set: (v) => { given = v; } });",
  ].join(String.fromCharCode(10));
  const { error, ...foreign } = await run(copied);
  assert.deepEqual(foreign, { type: "complete", kind: "failed", clean: true, zeroed: true });
  assert.match(error, /IFC support initialization changed/);

  const timers = [
    "const realTimeout = setTimeout, realInterval = setInterval, realClearTimeout = clearTimeout, realClearInterval = clearInterval;",
    "const cleared = new Set();",
    "globalThis.clearTimeout = (id) => { cleared.add(id); realClearTimeout(id); };",
    "globalThis.clearInterval = (id) => { cleared.add(id); realClearInterval(id); };",
    "const started = [];",
    "const init = W.IfcAPI.prototype.Init;",
    "W.IfcAPI.prototype.Init = async function (...args) { const done = await init.apply(this, args); started.push(setTimeout(() => {}, 600000), setInterval(() => {}, 600000)); return done; };",
    "addEventListener('message', (e) => { if (e.data?.type === 'probe') postMessage({ started: started.length, cleared: started.filter((id) => cleared.has(id)).length, restored: setTimeout === realTimeout && setInterval === realInterval }); });",
  ].join(String.fromCharCode(10));
  assert.deepEqual(await run(timers, true), {
    type: "complete", kind: "ok", clean: true, zeroed: true, error: null,
    probe: { started: 2, cleared: 2, restored: true },
  });
});

test("hostile files end with their messages, never drawing code", { skip }, async () => {
  const cases = [
    ["stl", Buffer.from("solid x\nendsolid x\n"), "STL is empty or exceeds the 1,000,000 vertex limit"],
    ["stl", Buffer.from("not an stl at all"), "STL is incomplete or invalid"],
    ["glb", triangleGlb(3_000_000), "GLB geometry range is invalid"],
    ["glb", Buffer.from("glTF is not here"), "GLB header is invalid"],
    ["ifc", Buffer.from("ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4X3'));\nENDSEC;\nDATA;\n#1=IFCPERSON($);\nENDSEC;\nEND-ISO-10303-21;\n"),
     "Only IFC2X3 and IFC4 STEP schemas are supported"],
    ["ifc", Buffer.alloc(3 * 1048576, 0x20), "File exceeds the 2 MiB view limit"],
  ];
  for (const [format, bytes, message] of cases) assert.equal(await open3d(format, "model", bytes), message, message);
  // After refusals the viewers still work.
  assert.equal(await open3d("stl", "model", cubeStl()), "ok");
  assert.deepEqual(browser.errors.filter((e) => !/WebGL|GPU|Automatic fallback/i.test(e)), []);
});

// A PNG of `width` by `height` grey pixels (8-bit greyscale).
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  const rows = Buffer.alloc((width + 1) * height, 0x80);
  for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
                        chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

const openArtifact = (kind, name, bytes, mangle = "none") =>
  page.evaluate(([k, n, b, m]) => window.openArtifact(k, n, b, m), [kind, name, Buffer.from(bytes).toString("base64"), mangle]);

test("produced PNG and GLB artifacts are read whole, checked and shown", { skip }, async () => {
  // A picture spread over two slices is shown at its size.
  assert.equal(await openArtifact("image", "render.png", png(400, 300)), "400x300");
  const cases = [
    ["image", "wide.png", png(1921, 100), "none", "This image exceeds its preview limits"],
    ["image", "tall.png", png(10, 1081), "none", "This image exceeds its preview limits"],
    ["image", "short.png", png(4, 4).subarray(0, 32), "none", "This image exceeds its preview limits"],
    ["image", "broken.png", Buffer.concat([png(4, 4).subarray(0, 33), Buffer.alloc(40)]), "none", "This image could not be shown"],
    ["image", "render.png", png(4, 4), "upper", "Artifact data is incomplete or changed"],
    ["glb", "model.glb", Buffer.from("glTF is not here"), "none", "GLB header is invalid"],
  ];
  for (const [kind, name, bytes, mangle, message] of cases)
    assert.equal(await openArtifact(kind, name, bytes, mangle), message, `${name} ${mangle}`);
  // A refused model offers Retry; a good one is drawn in metres.
  assert.equal(await page.locator("#view .artifact-failure button", { hasText: "Retry" }).count(), 1);
  assert.equal(await openArtifact("glb", "model.glb", triangleGlb()), "ok");
  assert.equal(await page.locator("#view .model-units").textContent(), "m");
  assert.ok(await drawn());
});

// A small map: a well in the middle, a road through it, a field beside it.
const siteMap = {
  type: "FeatureCollection",
  features: [
    { type: "Feature", id: "well", properties: { name: "Well", depth: 12, "marker-color": "#aa0000" }, geometry: { type: "Point", coordinates: [10, 50] } },
    { type: "Feature", properties: { name: "Road", stroke: "#008800", "stroke-width": 3 }, geometry: { type: "LineString", coordinates: [[9.9, 49.9], [10.1, 50.1]] } },
    { type: "Feature", properties: { title: "Field", fill: "#886600" }, geometry: { type: "Polygon", coordinates: [[[9.91, 49.99], [9.96, 49.99], [9.96, 50.05], [9.91, 50.05], [9.91, 49.99]]] } },
    // Sixteen long properties: more than a selection may carry.
    { type: "Feature", id: "survey", properties: Object.fromEntries(Array.from({ length: 16 }, (_, i) => [`p${i}`, "x".repeat(200)])), geometry: { type: "Point", coordinates: [9.92, 50.08] } },
  ],
};

test("a GeoJSON map is drawn offline in its frame; picks, search and layers become the focus", { skip }, async () => {
  // The map asks for nothing but the page's own files: no tiles, glyphs, sprites or styles.
  const asked = [];
  const listen = (r) => asked.push(new URL(r.url()).pathname);
  const context = await browser.context();
  context.on("request", listen);
  assert.equal(await open3d("geojson", "map", Buffer.from(JSON.stringify(siteMap))), "ok");
  context.off("request", listen);
  const own = (path) => /^\/(js|vendor|ext)\//.test(path) || path === "/file-frame.css";
  assert.deepEqual(asked.filter((path) => !own(path)), []);
  assert.ok(asked.includes("/js/map-worker.js") && asked.includes("/ext/file-frame.html"), asked.join(" "));
  const frame = page.frameLocator("#view iframe[title=Map]");
  assert.equal(await frame.locator(".file-tools").getAttribute("aria-label"), "File controls");
  const canvas = frame.locator(".map-stage canvas");
  assert.equal(await canvas.getAttribute("aria-label"), "Map. Arrow keys move; plus and minus zoom. Features selects an item.");
  await page.screenshot({ path: join(artifacts, "spatial-map.png") });
  // A click in the middle picks the topmost feature there: the well over the road.
  const box = await canvas.boundingBox();
  const middle = async () => {
    await page.evaluate(() => (window.focused = null));
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => window.focused !== null);
    return page.evaluate(() => window.focused);
  };
  assert.deepEqual(await middle(), {
    id: "well", label: "Well", properties: { name: "Well", depth: 12, "marker-color": "#aa0000" },
    geometry_type: "Point", count: 1, bounds: [10, 50, 10, 50],
  });
  assert.equal(await frame.locator(".file-selection").textContent(), "Well");
  // The arrow keys move the map off the well and the road; Fit brings it back; Reset clears
  // the selection.
  await canvas.focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  // The keys move the map in an animation: click once the drawing has stopped changing.
  for (let last = await canvas.screenshot(); ; ) {
    await page.waitForTimeout(100);
    const next = await canvas.screenshot();
    if (next.equals(last)) break;
    last = next;
  }
  await page.evaluate(() => (window.focused = null));
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.focused), null, "nothing under the middle once moved");
  await frame.locator(".file-tools button", { hasText: "Fit" }).click();
  assert.equal((await middle()).id, "well");
  await frame.locator(".file-tools button", { hasText: "Reset" }).click();
  assert.equal(await frame.locator(".file-selection").textContent(), "");
  // Without the points layer the same click picks the road.
  await frame.locator(".file-tools button", { hasText: "Layers" }).click();
  await frame.locator(".map-layers label", { hasText: "Points" }).locator("input").uncheck();
  assert.equal((await middle()).label, "Road");
  // Features finds by name or id, and says when nothing matches; Escape closes the menu.
  await frame.locator(".file-tools button", { hasText: "Features" }).click();
  assert.ok(!(await frame.locator(".map-layers").isVisible()), "one menu open at a time");
  const find = frame.locator("input[aria-label='Find feature']");
  await find.fill("nothing like this");
  assert.equal(await frame.locator(".map-none").textContent(), "No matching features");
  await find.fill("fie");
  assert.deepEqual(await frame.locator(".map-feature").allTextContents(), ["Field · 3"]);
  await find.fill("WELL");
  await page.evaluate(() => (window.focused = null));
  await frame.locator(".map-feature").click();
  await page.waitForFunction(() => window.focused !== null);
  assert.equal((await page.evaluate(() => window.focused)).id, "well");
  // A pick closes the menu. A selection keeps its first properties, in order, within 1,900
  // bytes of JSON.
  assert.ok(!(await frame.locator(".map-features").isVisible()));
  await frame.locator(".file-tools button", { hasText: "Features" }).click();
  await find.fill("survey");
  await page.evaluate(() => (window.focused = null));
  await frame.locator(".map-feature").click();
  await page.waitForFunction(() => window.focused !== null);
  const survey = await page.evaluate(() => window.focused);
  const kept = Object.keys(survey.properties);
  assert.ok(kept.length > 0 && kept.length < 16, `${kept.length} properties kept`);
  assert.deepEqual(kept, Array.from({ length: kept.length }, (_, i) => `p${i}`));
  assert.ok(Buffer.byteLength(JSON.stringify(survey)) <= 1900);
  assert.equal(survey.label, "Feature survey");
  await frame.locator(".file-tools button", { hasText: "Features" }).click();
  await find.press("Escape");
  assert.ok(!(await frame.locator(".map-features").isVisible()), "Escape closes the menu");
  // The page's theme reaches the frame.
  await page.evaluate(() => document.documentElement.style.setProperty("--bg", "#123456"));
  await frame.locator(".file-body[style*='#123456']").waitFor();
  await page.evaluate(() => document.documentElement.style.removeProperty("--bg"));
  // So does the system's wish for reduced motion.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await frame.locator(".file-body[data-reduced]").waitFor();
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await frame.locator(".file-body:not([data-reduced])").waitFor();
  // Closing tells the frame first: its map is gone before the frame is.
  const cleaned = await page.evaluate(() => {
    const inner = document.querySelector("#view iframe").contentWindow;
    window.closeView();
    return { stage: inner.document.querySelector(".map-stage"), frames: document.querySelectorAll("#view iframe").length };
  });
  assert.deepEqual(cleaned, { stage: null, frames: 0 });
});

test("a map whose display is lost offers Retry, which opens the file again; a cancelled opening leaves no frame", { skip }, async () => {
  assert.equal(await open3d("geojson", "map", Buffer.from(JSON.stringify(siteMap))), "ok");
  const frame = page.frameLocator("#view iframe[title=Map]");
  await page.evaluate(() => {
    const inner = document.querySelector("#view iframe").contentWindow;
    inner.document.querySelector(".map-stage canvas").getContext("webgl2").getExtension("WEBGL_lose_context").loseContext();
  });
  await frame.locator(".file-failure p", { hasText: "The map display was interrupted" }).waitFor();
  const before = await page.evaluate(() => window.changed ?? 0);
  await frame.locator(".file-failure button", { hasText: "Retry" }).click();
  await page.waitForFunction((n) => (window.changed ?? 0) === n + 1, before);
  await page.evaluate(() => window.closeView());
  assert.equal(await page.evaluate((b) => window.openCancelled(b), Buffer.from(JSON.stringify(siteMap)).toString("base64")), "Opening cancelled");
  assert.equal(await page.locator("#view iframe").count(), 0);
});

test("a hostile or oversized map ends with its message", { skip }, async () => {
  const bad = { type: "FeatureCollection", features: [{ type: "Feature", geometry: { type: "Point", coordinates: [200, 10] } }] };
  assert.equal(await open3d("geojson", "map", Buffer.from(JSON.stringify(bad))), "Feature 1 has invalid coordinates");
  assert.equal(await open3d("geojson", "map", Buffer.from("{not json")), "This map is not valid JSON");
  assert.equal(await page.locator("#view iframe").count(), 0, "a failed frame is removed");
  // Too large: refused before any chunk is read.
  assert.deepEqual(await page.evaluate(() => window.openSized("map", "geojson", 26 * 1048576)), { outcome: "File exceeds the 25 MiB view limit", reads: 0 });
});

test("a map whose worker never answers ends after 15 s with the frame's message, and no frame is left", { skip }, async () => {
  holdWorker = true;
  try {
    assert.equal(await open3d("geojson", "map", Buffer.from(JSON.stringify(siteMap))), "This file took too long to read");
  } finally {
    holdWorker = false;
    for (const res of held.splice(0)) res.writeHead(404).end();
  }
  assert.equal(await page.locator("#view iframe").count(), 0);
});

test("the file frame takes only its parent's first vok-file message of its own origin with one port", { skip }, async () => {
  const heard = await page.evaluate((b) => window.frameProtocol(b), Buffer.from(JSON.stringify(siteMap)).toString("base64"));
  assert.deepEqual(heard, { "other type": [], "two ports": [], sibling: [], parent: ["ready"], second: [] });
  // From a page of another origin the frame answers nothing.
  const other = await browser.newPage();
  await other.goto(`http://localhost:${server.address().port}/cross-origin.html`);
  await other.waitForFunction(() => window.ready === true);
  assert.deepEqual(await other.evaluate(([src, text]) => window.tryFrame(src, text), [`${base}/ext/file-frame.html`, JSON.stringify(siteMap)]), []);
  await other.close();
});

test("a model's shadow root needs its style sheet; the IFC menus exclude each other inside the view", { skip }, async () => {
  failSheet = true;
  try {
    assert.equal(await open3d("stl", "model", cubeStl()), "The model display could not be loaded");
  } finally {
    failSheet = false;
  }
  assert.equal(await page.locator("#view .model-region").count(), 0);
  // A sheet that never comes ends the opening after 15 s, and its graphics slot is free again.
  holdSheet = true;
  try {
    const outcome = await open3d("stl", "model", cubeStl());
    assert.equal(outcome, "The model display took too long to load");
  } finally {
    holdSheet = false;
    for (const res of held.splice(0)) res.writeHead(404).end();
  }
  const ifc = readFileSync(join(here, "..", "fixtures", "wall.ifc"));
  assert.equal(await open3d("ifc", "model", ifc), "ok");
  const elements = page.locator("#view .model-tools button", { hasText: "Elements" });
  const properties = page.locator("#view .model-tools button", { hasText: "Properties" });
  await elements.click();
  assert.ok(await page.locator("#view .ifc-elements").isVisible());
  await properties.click();
  assert.ok(!(await page.locator("#view .ifc-elements").isVisible()), "opening Properties closes Elements");
  assert.ok(await page.locator("#view .ifc-properties").isVisible());
  // The panel lies inside the view: min(320, width − 24) wide, 8 px from its edges, below its button.
  const view = await page.locator("#view .model-region").boundingBox();
  const panel = await page.locator("#view .ifc-properties").boundingBox();
  const button = await properties.boundingBox();
  assert.equal(Math.round(panel.width), Math.min(320, Math.round(view.width) - 24));
  assert.ok(panel.x >= view.x + 8 - 0.5 && panel.x + panel.width <= view.x + view.width - 8 + 0.5, "inside the view's sides");
  assert.ok(panel.y >= button.y + button.height, "below its button");
  assert.ok(panel.y + panel.height <= view.y + view.height - 8 + 0.5, "no taller than the room beneath");
  await page.keyboard.press("Escape");
  assert.ok(!(await page.locator("#view .ifc-properties").isVisible()) && !(await page.locator("#view .ifc-elements").isVisible()), "Escape closes both");
  // The shadow root follows the page's colours.
  await page.evaluate(() => document.documentElement.style.setProperty("--bg", "#203040"));
  await page.locator("#view .model-region .file-body[style*='#203040']").waitFor();
  await page.evaluate(() => document.documentElement.style.removeProperty("--bg"));
});

test("the Files view shows a map, sends its picks as the chat's focus, and replaces it only once the new one is ready", { skip }, async () => {
  await page.evaluate((b) => window.filesView(b), Buffer.from(JSON.stringify(siteMap)).toString("base64"));
  const frames = page.locator(".files iframe[title=Map]");
  await frames.first().waitFor();
  const frame = page.frameLocator(".files iframe[title=Map]").first();
  const canvas = frame.locator(".map-stage canvas");
  await page.evaluate(() => window.scrollTo(0, 0));
  const box = await canvas.boundingBox();
  await page.screenshot({ path: join(artifacts, "spatial-files-map.png") });
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => window.focusCalls.length === 1);
  const [sent] = await page.evaluate(() => window.focusCalls);
  assert.deepEqual(sent.ref, { location: { runtime: "r", project: "p", session: "s" }, kind: "project", id: "p" });
  assert.deepEqual(sent.focus.surface, { kind_tag: "map", title: "site.geojson", path: "site.geojson" });
  assert.equal(sent.focus.selection.label, "Well");
  // The file changed: the new view is made hidden beside the old one, which stays until it is ready.
  const changed = { ...siteMap, features: [{ type: "Feature", id: "pump", properties: { name: "Pump" }, geometry: { type: "Point", coordinates: [10, 50] } }] };
  await page.evaluate((b) => window.filesAgain(b), Buffer.from(JSON.stringify(changed)).toString("base64"));
  await page.locator(".files .file-model-next").waitFor({ state: "attached" });
  assert.equal(await frames.count(), 1, "the new frame waits for the file's bytes");
  assert.ok(await frames.first().isVisible(), "the old map is still shown");
  await page.evaluate(() => window.release());
  await page.evaluate(() => window.shownAgain);
  assert.equal(await frames.count(), 1);
  assert.equal(await page.locator(".files .file-model-next").count(), 0);
  assert.ok(await frames.first().isVisible());
  await page.screenshot({ path: join(artifacts, "spatial-files-map-again.png") });
  const again = await canvas.boundingBox();
  await page.mouse.click(again.x + again.width / 2, again.y + again.height / 2);
  await page.waitForFunction(() => window.focusCalls.length === 2);
  assert.equal((await page.evaluate(() => window.focusCalls))[1].focus.selection.label, "Pump");
  await page.evaluate(() => window.filesClose());
});

test("the Files view asks a file view's status every 100 ms until it is ready", { skip }, async () => {
  const timed = await browser.newPage();
  try {
    await timed.clock.install();
    await timed.goto(`${base}/spatial-test.html`);
    await timed.evaluate(() => (window.statusPending = 1000));
    void timed.evaluate((b) => window.filesView(b), Buffer.from(JSON.stringify(siteMap)).toString("base64")).catch(() => {});
    await timed.waitForFunction(() => window.statusAsks === 1);
    await timed.clock.runFor(1000);
    const asks = await timed.evaluate(() => window.statusAsks);
    assert.ok(asks >= 9 && asks <= 11, `${asks} asks in a second`);
  } finally {
    await timed.close();
  }
});

test("the Files view refuses a chunk of another view or offset", { skip }, async () => {
  const map = Buffer.from(JSON.stringify(siteMap)).toString("base64");
  for (const wrong of [{ offset: 1 }, { snapshot: "w" }]) {
    await page.evaluate((w) => (window.chunkAnswer = w), wrong);
    try {
      await page.evaluate((b) => window.filesView(b), map);
      const error = page.locator(".files .file-model-error");
      await error.waitFor();
      assert.equal(await error.textContent(), "File view changed while opening", JSON.stringify(wrong));
      assert.equal(await page.locator(".files iframe[title=Map]").count(), 0, "nothing of the file is drawn");
    } finally {
      await page.evaluate(() => {
        window.chunkAnswer = null;
        window.filesClose();
      });
    }
  }
});

test("what a task produced offers Preview for a PNG and a wide 3D view for a GLB", { skip }, async () => {
  const pic = "a".repeat(64);
  const model = "b".repeat(64);
  const outputs = [
    { id: pic, name: "Render.PNG", kind: "image" },
    { id: model, name: "part.glb", kind: "glb" },
    { id: "c".repeat(64), name: "notes.md", kind: "text" },
  ];
  const artifacts = {
    [pic]: { kind: "image", name: "Render.PNG", base64: png(40, 30).toString("base64") },
    [model]: { kind: "glb", name: "part.glb", base64: triangleGlb().toString("base64") },
  };
  await page.evaluate(([o, a]) => window.produced(o, a), [outputs, artifacts]);
  const buttons = page.locator("#produced .artifact-open");
  assert.deepEqual(await buttons.allTextContents(), ["Preview", "3D"]);
  assert.equal(await buttons.first().getAttribute("aria-label"), "Preview Render.PNG");
  await buttons.first().click();
  const img = page.locator("#produced .artifact-slot img.artifact-png");
  await img.waitFor();
  assert.equal(await img.evaluate((i) => `${i.naturalWidth}x${i.naturalHeight}`), "40x30");
  assert.ok(!(await page.locator("#produced .artifact-slot").evaluate((e) => e.classList.contains("wide"))));
  // The 3D view takes the slot, wide; a pick is the artifact viewer's focus.
  await buttons.nth(1).click();
  await page.locator("#produced .artifact-slot .model-region").waitFor();
  assert.equal(await img.count(), 0);
  assert.ok(await page.locator("#produced .artifact-slot").evaluate((e) => e.classList.contains("wide")));
  assert.equal(await page.locator("#produced .model-units").textContent(), "m");
  const canvas = page.locator("#produced .model-canvas");
  await canvas.focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.producedFocus.length === 1);
  const [focus] = await page.evaluate(() => window.producedFocus);
  assert.deepEqual(focus.surface, { kind_tag: "artifact_viewer", title: "part.glb", artifact: model });
  assert.equal(focus.selection.label, "Tri");
  // Close empties the slot and gives back the graphics slot.
  await page.locator("#produced .artifact-close").click();
  assert.ok(await page.locator("#produced .artifact-slot").isHidden());
  await page.evaluate(() => document.getElementById("produced").remove());
});
