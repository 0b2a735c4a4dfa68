// The model worker: checks an STL or GLB file's bytes (file-preflight.ts) and parses them with
// three.js's loaders into bounded plain data, in a worker that cannot reach the network. It
// answers {id, result: {meshes, checks, units}} or {id, error}; the position, normal and index
// buffers are transferred, not copied, and every buffer the loaders made (and the input) is
// released at once.
import { preflight, LIMITS, type StlChecks, type GlbChecks } from "./file-preflight.js";
import * as THREE from "../vendor/three/three.module.js";
import { STLLoader } from "../vendor/three/loaders/STLLoader.js";
import { GLTFLoader } from "../vendor/three/loaders/GLTFLoader.js";

const NETWORK = "This model cannot request network resources";
const refuse = () => {
  throw new Error(NETWORK);
};
// The worker's own globals replaced, by name: the page's DOM types do not name a worker's.
Reflect.set(self, "fetch", () => Promise.reject(new Error(NETWORK)));
Reflect.set(
  self,
  "XMLHttpRequest",
  class {
    constructor() {
      refuse();
    }
  }
);
Reflect.set(
  self,
  "WebSocket",
  class {
    constructor() {
      refuse();
    }
  }
);

export type MeshData = {
  name: string;
  positions: Float32Array;
  normals: Float32Array;
  indices: Uint32Array | null;
  matrix: number[];
  bounds: number[];
  worldBounds: number[];
  sphere: number[];
  color: number;
};

const LIMIT_COORD = 1e9;
const DECODED = 128 * 1048576;

// Detaches a buffer now (ArrayBuffer.prototype.transfer), rather than leaving its memory to
// the collector.
function release(buffer: ArrayBufferLike | undefined): void {
  const b = buffer as (ArrayBuffer & { detached?: boolean; transfer?: (n: number) => ArrayBuffer }) | undefined;
  if (b instanceof ArrayBuffer && !b.detached && b.transfer) b.transfer(0);
}

// The buffers the loaders made for the scene's geometries, each once: a mesh placed twice, or
// meshes over one buffer view, share theirs.
function sourceBuffers(root: any): { buffers: Set<ArrayBufferLike>; geometries: Set<any> } {
  const buffers = new Set<ArrayBufferLike>();
  const geometries = new Set<any>();
  const add = (attribute: any) => {
    const array = attribute?.isInterleavedBufferAttribute ? attribute.data?.array : attribute?.array;
    if (array?.buffer) buffers.add(array.buffer);
  };
  root.traverse((object: any) => {
    const geometry = object.geometry;
    if (!geometry) return;
    geometries.add(geometry);
    for (const attribute of Object.values(geometry.attributes ?? {})) add(attribute);
    for (const list of Object.values(geometry.morphAttributes ?? {})) for (const attribute of list as any[]) add(attribute);
    add(geometry.index);
  });
  return { buffers, geometries };
}

// The scene's meshes as plain data; whatever the outcome, the loaders' buffers are released
// once, after the last mesh was read.
function meshesOf(root: any, stl: boolean): MeshData[] {
  const sources = sourceBuffers(root);
  let out: MeshData[] = [];
  let failure: unknown = null;
  try {
    out = readMeshes(root, stl);
  } catch (e) {
    failure = e;
  }
  try {
    for (const buffer of sources.buffers) release(buffer);
    for (const geometry of sources.geometries) geometry.dispose();
  } catch {
    throw new Error("Model cleanup failed");
  }
  if (failure) throw failure;
  return out;
}

function readMeshes(root: any, stl: boolean): MeshData[] {
  root.updateMatrixWorld(true);
  const out: MeshData[] = [];
  let vertices = 0;
  let decoded = 0;
  let index = 0;
  root.traverse((object: any) => {
    if (!object.isMesh) return;
    index++;
    if (out.length >= LIMITS.meshes) throw new Error("Model exceeds the 256 mesh limit");
    const geometry = object.geometry;
    const position = geometry.getAttribute("position");
    const count = position.count;
    vertices += count;
    if (vertices > LIMITS.vertices) throw new Error("Model exceeds the 1,000,000 vertex limit");
    const positions = new Float32Array(count * 3);
    for (let i = 0; i < count; i++) {
      const x = position.getX(i), y = position.getY(i), z = position.getZ(i);
      if (![x, y, z].every((c) => Number.isFinite(c) && Math.abs(c) <= LIMIT_COORD))
        throw new Error("Model contains invalid or excessive coordinates");
      positions[3 * i] = x;
      positions[3 * i + 1] = y;
      positions[3 * i + 2] = z;
    }
    let indices: Uint32Array | null = null;
    if (geometry.index) {
      const source = geometry.index;
      indices = new Uint32Array(source.count);
      for (let i = 0; i < source.count; i++) {
        const v = source.getX(i);
        if (v >= count) throw new Error("Model has an invalid triangle index");
        indices[i] = v;
      }
    }
    const fresh = new THREE.BufferGeometry();
    fresh.setAttribute("position", new THREE.BufferAttribute(positions, 3));
    if (indices) fresh.setIndex(new THREE.BufferAttribute(indices, 1));
    fresh.computeVertexNormals();
    fresh.computeBoundingBox();
    fresh.computeBoundingSphere();
    const normals = fresh.getAttribute("normal").array as Float32Array;
    const matrix: number[] = object.matrixWorld.elements.slice();
    if (!matrix.every((c: number) => Number.isFinite(c) && Math.abs(c) <= LIMIT_COORD))
      throw new Error("Model transform is invalid");
    const box = fresh.boundingBox;
    const world = box.clone().applyMatrix4(object.matrixWorld);
    decoded += positions.byteLength + normals.byteLength + (indices?.byteLength ?? 0);
    if (decoded > DECODED) throw new Error("Model exceeds the 128 MiB decoded geometry limit");
    const material = Array.isArray(object.material) ? object.material[0] : object.material;
    const name = String(object.name || `Part ${index}`).slice(0, 120);
    out.push({
      name,
      positions,
      normals,
      indices,
      matrix,
      bounds: [box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z],
      worldBounds: [world.min.x, world.min.y, world.min.z, world.max.x, world.max.y, world.max.z],
      sphere: [fresh.boundingSphere.center.x, fresh.boundingSphere.center.y, fresh.boundingSphere.center.z,
               fresh.boundingSphere.radius],
      color: stl || !material?.color ? 0x9aa0a6 : material.color.getHex(),
    });
  });
  return out;
}

async function parse(format: string, bytes: ArrayBuffer) {
  let textPositions: Float32Array | null = null;
  const checks = preflight(format, bytes, (p) => (textPositions = p)) as StlChecks | GlbChecks;
  const view = new Uint8Array(bytes);
  const units = format === "stl" && new TextDecoder().decode(view.subarray(0, 19)) === "VOK_CAD_V1 UNITS=mm" ? "mm" : null;
  let root: any;
  if (format === "stl") {
    // A binary STL is read by three.js's loader; a text STL's positions were read by the check.
    let geometry: any;
    if (textPositions) {
      geometry = new THREE.BufferGeometry();
      geometry.setAttribute("position", new THREE.BufferAttribute(textPositions, 3));
    } else {
      geometry = new STLLoader().parse(bytes);
    }
    root = new THREE.Mesh(geometry, new THREE.MeshStandardMaterial());
  } else {
    const manager = new THREE.LoadingManager();
    manager.setURLModifier(() => refuse());
    const gltf: any = await new Promise((resolve, reject) =>
      new GLTFLoader(manager).parse(bytes, "", resolve, (e: unknown) => reject(e instanceof Error ? e : new Error(String(e))))
    );
    root = gltf.scene;
  }
  return { meshes: meshesOf(root, format === "stl"), checks, units };
}

self.onmessage = async (event: MessageEvent) => {
  const { id, format, bytes } = event.data ?? {};
  let answer: Record<string, unknown>;
  let transfer: Transferable[] = [];
  try {
    const result = await parse(format, bytes);
    answer = { id, result };
    for (const m of result.meshes) {
      transfer.push(m.positions.buffer, m.normals.buffer);
      if (m.indices) transfer.push(m.indices.buffer);
    }
  } catch (e) {
    answer = { id, error: ((e instanceof Error && e.message) || "Model could not be read").slice(0, 240) };
    transfer = [];
  }
  try {
    release(bytes);
  } catch {
    answer = { id, error: "Model cleanup failed" };
    transfer = [];
  }
  self.postMessage(answer, { transfer });
};
