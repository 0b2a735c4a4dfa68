// The checks that a spatial file's bytes pass in a disposable worker before any drawing code
// sees them: GeoJSON maps, STL (binary and text) and glTF binary (GLB) models. Every check
// fails with a message the person reads in the viewer; limits are checked while walking, so a
// file fails at the first limit it passes. Pure: no DOM, no network.
export const LIMITS = Object.freeze({
  source: 67_108_864,
  json: 26_214_400,
  features: 50_000,
  coordinates: 1_000_000,
  vertices: 1_000_000,
  triangles: 1_000_000,
  nodes: 2_048,
  meshes: 256,
  depth: 32,
});

export type StlChecks = { triangles: number; binary: boolean };
export type GlbChecks = { vertices: number; triangles: number; nodes: number };
export type Bounds = [number, number, number, number];
export type MapChecks = { data: unknown; count: number; coordinates: number; bounds: Bounds | null };

const strict = new TextDecoder("utf-8", { fatal: true });

function fail(message: string): never {
  throw new Error(message);
}

function isPlain(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// The first 16 scalar members of a plain object: names up to 64 characters other than
// "__proto__", "prototype" and "constructor"; null, booleans and finite numbers kept, texts cut
// to 256 characters, other values dropped. No prototype.
export function scalarProperties(value: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = Object.create(null);
  if (!isPlain(value)) return out;
  let kept = 0;
  for (const [name, v] of Object.entries(value)) {
    if (kept >= 16) break;
    if (name.length > 64 || name === "__proto__" || name === "prototype" || name === "constructor") continue;
    if (v === null || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v))) out[name] = v;
    else if (typeof v === "string") out[name] = v.slice(0, 256);
    else continue;
    kept++;
  }
  return out;
}

function text(bytes: Uint8Array): string {
  try {
    return strict.decode(bytes);
  } catch {
    return fail("This file is not valid UTF-8 text");
  }
}

function json(bytes: Uint8Array, kind: "map" | "model"): unknown {
  const source = text(bytes);
  try {
    return JSON.parse(source);
  } catch {
    return fail(`This ${kind} is not valid JSON`);
  }
}

// ---- STL ----

function stl(bytes: Uint8Array, sink?: (positions: Float32Array) => void): StlChecks {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteLength >= 84) {
    const count = view.getUint32(80, true);
    if (84 + 50 * count === bytes.byteLength) {
      if (count > LIMITS.vertices || 3 * count > LIMITS.vertices) fail("Model exceeds the 1,000,000 vertex limit");
      for (let i = 0; i < count; i++) {
        const at = 84 + 50 * i;
        for (let k = 0; k < 12; k++)
          if (!Number.isFinite(view.getFloat32(at + 4 * k, true))) fail("Model contains invalid coordinates");
      }
      return { triangles: count, binary: true };
    }
  }
  const source = text(bytes);
  if (!/^\s*solid(\s|$)/.test(source) || !source.includes("endsolid")) fail("STL is incomplete or invalid");
  let facets = 0;
  const facet = /facet\s+normal/g;
  while (facet.exec(source) !== null) {
    facets++;
    if (3 * facets > LIMITS.vertices) fail("STL exceeds the 1,000,000 vertex limit");
  }
  if (facets === 0) fail("STL is empty or exceeds the 1,000,000 vertex limit");
  // The vertices' values are kept, so the worker makes the mesh from this one reading.
  const positions = new Float32Array(9 * facets);
  let vertices = 0;
  const vertex = /vertex\s+(\S+)\s+(\S+)\s+(\S+)/g;
  for (let m = vertex.exec(source); m !== null; m = vertex.exec(source)) {
    if (vertices >= 3 * facets) fail("STL has invalid triangles");
    for (let k = 1; k <= 3; k++) {
      const value = Number(m[k]);
      if (!Number.isFinite(value)) fail("STL has invalid triangles");
      positions[3 * vertices + k - 1] = value;
    }
    vertices++;
  }
  if (vertices !== 3 * facets) fail("STL has invalid triangles");
  sink?.(positions);
  return { triangles: facets, binary: false };
}

// ---- GLB ----

const SIZES: Record<number, number> = { 5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4 };
const COUNTS: Record<string, number> = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT2: 4, MAT3: 9, MAT4: 16 };

const whole = (n: unknown, max = Number.MAX_SAFE_INTEGER): n is number =>
  typeof n === "number" && Number.isInteger(n) && n >= 0 && n <= max;
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const finiteList = (v: unknown, n: number) =>
  Array.isArray(v) && v.length === n && v.every((x) => typeof x === "number" && Number.isFinite(x));

function walkMetadata(root: unknown): void {
  let values = 0;
  const stack: [unknown, number][] = [[root, 1]];
  while (stack.length) {
    const [value, depth] = stack.pop()!;
    values++;
    if (depth > LIMITS.depth || values > 100_000) fail("GLB metadata exceeds its complexity limit");
    if (Array.isArray(value)) {
      for (const v of value) stack.push([v, depth + 1]);
    } else if (value !== null && typeof value === "object") {
      for (const [key, v] of Object.entries(value)) {
        if (key === "uri") fail("GLB must not use external resources or extensions");
        if (key === "extensions" && v !== null && typeof v === "object" && Object.keys(v).length > 0)
          fail("GLB must not use external resources or extensions");
        stack.push([v, depth + 1]);
      }
    }
  }
}

function glb(bytes: Uint8Array): GlbChecks {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteLength < 20 || view.getUint32(0, true) !== 0x46546c67 || view.getUint32(4, true) !== 2 ||
      view.getUint32(8, true) !== bytes.byteLength)
    fail("GLB header is invalid");
  let doc: any = null;
  let bin: { offset: number; length: number } | null = null;
  for (let at = 12; at < bytes.byteLength; ) {
    if (at + 8 > bytes.byteLength) fail("GLB chunk is incomplete");
    const length = view.getUint32(at, true);
    const type = view.getUint32(at + 4, true);
    if (length % 4 !== 0 || at + 8 + length > bytes.byteLength) fail("GLB chunk is invalid");
    if (type === 0x4e4f534a && at === 12 && length <= 4 * 1048576) {
      doc = json(bytes.subarray(at + 8, at + 8 + length), "model");
    } else if (type === 0x004e4942 && bin === null) {
      bin = { offset: at + 8, length };
    } else {
      fail("GLB contains an unsupported chunk");
    }
    at += 8 + length;
  }
  if (!doc || typeof doc !== "object" || doc.asset?.version !== "2.0") fail("GLB metadata is invalid");
  walkMetadata(doc);
  if (list(doc.extensionsUsed).length || list(doc.extensionsRequired).length)
    fail("This GLB needs an unsupported decoder or extension");
  if (list(doc.images).length || list(doc.textures).length) fail("Textured models are not supported yet");
  if (list(doc.animations).length || list(doc.skins).length) fail("Animated models are not supported yet");
  const buffers = list(doc.buffers);
  const binLength = bin?.length ?? -1;
  const first: any = buffers[0];
  if (buffers.length !== 1 || !bin || !whole(first?.byteLength, binLength) || binLength - first.byteLength > 3)
    fail("GLB must contain its own buffer");
  const views = list(doc.bufferViews);
  const accessors = list(doc.accessors);
  const meshes = list(doc.meshes);
  const nodes = list(doc.nodes);
  if (views.length > 4096 || accessors.length > 4096 || meshes.length > LIMITS.meshes || nodes.length > LIMITS.nodes)
    fail("Model exceeds its object limit");
  for (const v of views as any[]) {
    const offset = v.byteOffset ?? 0;
    if ((v.buffer ?? 0) !== 0 || !whole(offset) || !whole(v.byteLength) || offset + v.byteLength > binLength ||
        (v.byteStride !== undefined && (!whole(v.byteStride) || v.byteStride < 4 || v.byteStride > 252)))
      fail("GLB buffer range is invalid");
  }
  let decoded = 0;
  for (const a of accessors as any[]) {
    const v: any = views[a.bufferView];
    const element = (SIZES[a.componentType] ?? 0) * (COUNTS[a.type] ?? 0);
    const offset = a.byteOffset ?? 0;
    const stride = v?.byteStride ?? element;
    if (!v || !element || a.sparse || !whole(a.count, 3_000_000) || !whole(offset, v.byteLength) || stride < element ||
        (a.count > 0 && offset + (a.count - 1) * stride + element > v.byteLength))
      fail("GLB geometry range is invalid");
    decoded += a.count * element;
    if (decoded > 128 * 1048576) fail("Model exceeds the 128 MiB decoded geometry limit");
  }
  let vertices = 0;
  let triangles = 0;
  let primitives = 0;
  for (const mesh of meshes as any[]) {
    const prims = mesh?.primitives;
    if (!Array.isArray(prims) || prims.length > 64) fail("GLB mesh is invalid");
    for (const p of prims) {
      if (++primitives > 256) fail("Model exceeds the 256 mesh primitive limit");
      if ((p.mode ?? 4) !== 4 || p.targets || p.extensions) fail("Only static triangle meshes are supported");
      const position: any = accessors[p.attributes?.POSITION];
      if (!position || position.type !== "VEC3" || position.componentType !== 5126)
        fail("GLB has no valid vertex positions");
      let count = position.count;
      if (p.indices !== undefined) {
        const index: any = accessors[p.indices];
        if (!index || index.type !== "SCALAR" || ![5121, 5123, 5125].includes(index.componentType))
          fail("GLB index accessor is invalid");
        count = index.count;
      }
      if (!whole(count, 3_000_000) || count % 3 !== 0) fail("GLB triangle indices are invalid");
      vertices += position.count;
      triangles += count / 3;
    }
  }
  if (vertices === 0 || vertices > LIMITS.vertices || triangles > LIMITS.triangles) fail("Model exceeds the geometry limit");
  const scenes = list(doc.scenes);
  const chosen: any = scenes[doc.scene ?? 0];
  if (scenes.length !== 1 || !chosen || list(chosen.nodes).length > LIMITS.nodes) fail("GLB needs one valid scene");
  const reached = new Set<number>();
  const visit = (index: unknown, chain: number[]): void => {
    if (!whole(index) || index >= nodes.length || chain.includes(index) || chain.length >= 32)
      fail("GLB scene graph is invalid");
    if (reached.has(index)) fail("GLB reuses scene nodes");
    reached.add(index);
    const node: any = nodes[index];
    if (node.mesh !== undefined && !(whole(node.mesh) && node.mesh < meshes.length)) fail("GLB mesh reference is invalid");
    if ((node.matrix !== undefined && !finiteList(node.matrix, 16)) ||
        (node.rotation !== undefined && !finiteList(node.rotation, 4)) ||
        (node.translation !== undefined && !finiteList(node.translation, 3)) ||
        (node.scale !== undefined && !finiteList(node.scale, 3)))
      fail("GLB transform is invalid");
    if (node.children !== undefined && (!Array.isArray(node.children) || node.children.length > LIMITS.nodes))
      fail("GLB child list is invalid");
    for (const child of list(node.children)) visit(child, [...chain, index]);
  };
  for (const root of list(chosen.nodes)) visit(root, []);
  if (reached.size * vertices > 4_000_000) fail("Model exceeds the scene instance limit");
  return { vertices, triangles, nodes: reached.size };
}

// ---- GeoJSON ----

const DEPTH: Record<string, number> = {
  Point: 0, MultiPoint: 1, LineString: 1, MultiLineString: 2, Polygon: 2, MultiPolygon: 3,
};

function geojson(bytes: Uint8Array): MapChecks {
  if (bytes.byteLength > LIMITS.json) fail("Map exceeds the 25 MiB view limit");
  const doc: any = json(bytes, "map");
  let features: unknown[] | null = null;
  if (doc?.type === "FeatureCollection") features = Array.isArray(doc.features) ? doc.features : null;
  else if (doc?.type === "Feature") features = [doc];
  else if (doc && typeof doc === "object" && "type" in doc) features = [{ type: "Feature", geometry: doc }];
  if (!features || features.length > LIMITS.features) fail("Map exceeds the 50,000 feature limit or has no feature list");
  let geometries = 0;
  let coordinates = 0;
  const all: number[] = [Infinity, Infinity, -Infinity, -Infinity];
  const seen = new Set<string>();
  const out: unknown[] = [];
  features.forEach((f: any, i) => {
    if (!f || f.type !== "Feature") fail(`Feature ${i + 1} is invalid`);
    const id = typeof f.id === "string" || typeof f.id === "number" ? String(f.id).slice(0, 120) : String(i + 1);
    if (seen.has(id)) fail(`Feature ${id} has a duplicate id`);
    seen.add(id);
    const own: number[] = [Infinity, Infinity, -Infinity, -Infinity];
    let count = 0;
    const position = (p: unknown) => {
      if (!Array.isArray(p) || p.length < 2 || p.length > 3 || !p.every((x) => typeof x === "number" && Number.isFinite(x)) ||
          Math.abs(p[0]) > 180 || Math.abs(p[1]) > 90)
        fail(`Feature ${id} has invalid coordinates`);
      if (++coordinates > LIMITS.coordinates) fail("Map exceeds the 1,000,000 coordinate limit");
      count++;
      for (const b of [own, all]) {
        b[0] = Math.min(b[0], p[0]); b[1] = Math.min(b[1], p[1]);
        b[2] = Math.max(b[2], p[0]); b[3] = Math.max(b[3], p[1]);
      }
    };
    const levels = (v: unknown, depth: number) => {
      if (depth === 0) return position(v);
      if (!Array.isArray(v) || v.length > LIMITS.coordinates) fail(`Feature ${id} has invalid coordinates`);
      for (const item of v) levels(item, depth - 1);
    };
    const geometry = (g: any, nesting: number): unknown => {
      if (g === null) return null;
      if (!g || typeof g !== "object" || Array.isArray(g) || nesting > 8) fail(`Feature ${id} has invalid geometry`);
      if (++geometries > LIMITS.features) fail("Map exceeds the 50,000 geometry limit");
      if (g.type === "GeometryCollection") {
        if (!Array.isArray(g.geometries) || g.geometries.length > LIMITS.features) fail(`Feature ${id} has invalid geometry`);
        return { type: g.type, geometries: g.geometries.map((x: unknown) => geometry(x, nesting + 1)) };
      }
      const depth = DEPTH[g.type];
      if (depth === undefined) fail(`Feature ${id} has unsupported geometry`);
      levels(g.coordinates, depth);
      return { type: g.type, coordinates: structuredClone(g.coordinates) };
    };
    const copied = geometry(f.geometry ?? null, 1);
    out.push({ type: "Feature", id, properties: scalarProperties(f.properties), geometry: copied,
               summary: { count, bounds: count ? own : [] } });
  });
  return {
    data: { type: "FeatureCollection", features: out },
    count: out.length,
    coordinates,
    bounds: coordinates ? (all as Bounds) : null,
  };
}

// Checks the whole file's bytes as `format` ("geojson", "stl" or "glb"). A text STL's vertex
// positions, read by the check anyway, go to `positions` when it is given.
export function preflight(format: string, bytes: unknown, positions?: (p: Float32Array) => void): MapChecks | StlChecks | GlbChecks {
  if (!(bytes instanceof ArrayBuffer) && !ArrayBuffer.isView(bytes)) fail("File exceeds the 64 MiB view limit");
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (data.byteLength > LIMITS.source) fail("File exceeds the 64 MiB view limit");
  if (format === "geojson") return geojson(data);
  if (format === "stl") return stl(data, positions);
  if (format === "glb") return glb(data);
  return fail("This file format cannot be shown");
}
