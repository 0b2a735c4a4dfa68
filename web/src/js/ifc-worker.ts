// The IFC worker: parses one checked IFC file at a time with the web-ifc engine, in a worker
// without network access, on a linear memory the page owns (ifc-memory.ts), and proves after
// every file that it cleaned up. Messages carry the parser's generation:
//   in  {type: "init", generation, id, wasm}   out {type: "ready", id, hash, wasm} | {type: "failed", error}
//   in  {type: "parse", generation, id, bytes, wasm}
//   out {type: "complete", id, clean, fresh, zeroed, memoryBytes, instanceCount, kind, result|error}
// A message that arrives while it is busy, or any failure it cannot prove harmless, closes it.
import * as WebIFC from "../vendor/ifc/web-ifc-api.js";
import { IFC_LIMITS, IFC_WASM_HASH, IfcRefusal, checkIfc, directProperties, geometryBudget, ifcScalar, metadataBudget, type IfcElement } from "./ifc-checks.js";
import { prepareIfcMemory, scrubIfcMemory } from "./ifc-memory.js";
import { cut } from "./format.js";

const NETWORK = "IFC parsing cannot request network resources";
// The worker's own globals replaced, by name: the page's DOM types do not name a worker's.
Reflect.set(self, "fetch", () => Promise.reject(new Error(NETWORK)));
for (const name of ["XMLHttpRequest", "WebSocket", "Worker", "SharedWorker", "EventSource", "WebTransport"]) {
  Reflect.set(
    self,
    name,
    class {
      constructor() {
        throw new Error(NETWORK);
      }
    }
  );
}

const post = (message: unknown, transfer: Transferable[] = []) => self.postMessage(message, { transfer });
const close = () => self.close();

let generation: number | null = null;
let prepared: { module: WebAssembly.Module; memory: WebAssembly.Memory } | null = null;
let busy = false;
let instances = 0;

async function sha256(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const METRE_PREFIXES = new Set(["EXA", "PETA", "TERA", "GIGA", "MEGA", "KILO", "HECTO", "DECA", "DECI", "CENTI",
  "MILLI", "MICRO", "NANO", "PICO", "FEMTO", "ATTO"]);

function refuse(message: string): never {
  throw new IfcRefusal(message);
}

function isSiMetre(unit: any): boolean {
  return unit?.type === WebIFC.IFCSIUNIT && unit?.Name?.value === "METRE" &&
    (unit.Prefix === null || unit.Prefix === undefined || METRE_PREFIXES.has(unit.Prefix?.value));
}

function checkUnits(api: any, model: number): void {
  const projects = api.GetLineIDsWithType(model, WebIFC.IFCPROJECT);
  const message = "IFC requires one project with declared length units";
  if (projects.size() !== 1) refuse(message);
  const project = api.GetLine(model, projects.get(0), true);
  const units = project?.UnitsInContext?.Units;
  if (!Array.isArray(units)) refuse(message);
  const lengths = units.filter((u: any) => u?.UnitType?.value === "LENGTHUNIT");
  const ok = lengths.length === 1 && (isSiMetre(lengths[0]) || (lengths[0].type === WebIFC.IFCCONVERSIONBASEDUNIT && (() => {
    const factor = lengths[0].ConversionFactor;
    const value = Number(factor?.ValueComponent?.value);
    return factor?.type === WebIFC.IFCMEASUREWITHUNIT && value > 1e-12 && value <= 1e6 && isSiMetre(factor.UnitComponent);
  })()));
  if (!ok) refuse("IFC requires declared SI metre length units or a direct linear conversion to them");
}

function idsOf(value: any): number[] {
  const list = Array.isArray(value) ? value : value ? [value] : [];
  return list.map((v: any) => (typeof v === "object" ? v?.value : v)).filter((v: unknown) => Number.isInteger(v));
}

// The model's storeys, and the storey an element stands in (through what contains or
// aggregates it, at most 16 steps up; a cycle is refused).
function storeysOf(api: any, model: number): { storeys: { id: string; label: string }[]; storeyOf: (id: number) => string } {
  const storeys = [] as { id: string; label: string }[];
  const storeyIds = new Set<number>();
  const storeyLines = api.GetLineIDsWithType(model, WebIFC.IFCBUILDINGSTOREY);
  for (let i = 0; i < storeyLines.size(); i++) {
    const id = storeyLines.get(i);
    const line = api.GetLine(model, id);
    storeyIds.add(id);
    storeys.push({ id: String(id), label: cut(String(ifcScalar(line?.Name) ?? `Storey #${id}`), 160) });
  }
  const parent = new Map<number, number>();
  const contained = api.GetLineIDsWithType(model, WebIFC.IFCRELCONTAINEDINSPATIALSTRUCTURE);
  for (let i = 0; i < contained.size(); i++) {
    const rel = api.GetLine(model, contained.get(i));
    const structure = idsOf(rel?.RelatingStructure)[0];
    for (const e of idsOf(rel?.RelatedElements)) if (structure !== undefined) parent.set(e, structure);
  }
  const aggregates = api.GetLineIDsWithType(model, WebIFC.IFCRELAGGREGATES);
  for (let i = 0; i < aggregates.size(); i++) {
    const rel = api.GetLine(model, aggregates.get(i));
    const whole = idsOf(rel?.RelatingObject)[0];
    for (const e of idsOf(rel?.RelatedObjects)) if (whole !== undefined && !parent.has(e)) parent.set(e, whole);
  }
  const storeyOf = (id: number): string => {
    const seen = new Set<number>();
    let at = id;
    for (let step = 0; step < 16; step++) {
      if (storeyIds.has(at)) return String(at);
      seen.add(at);
      const up = parent.get(at);
      if (up === undefined) return "";
      if (seen.has(up)) refuse("IFC spatial hierarchy contains a cycle");
      at = up;
    }
    return "";
  };
  return { storeys, storeyOf };
}

// The single values of the property sets defined for the elements shown, each element's at
// most 32 (more are marked truncated).
function addPropertySets(api: any, model: number, elements: Map<number, IfcElement>): void {
  const relations = api.GetLineIDsWithType(model, WebIFC.IFCRELDEFINESBYPROPERTIES);
  for (let i = 0; i < relations.size(); i++) {
    const rel = api.GetLine(model, relations.get(i));
    const targets = idsOf(rel?.RelatedObjects).map((id) => elements.get(id)).filter(Boolean) as IfcElement[];
    if (targets.length === 0) continue;
    const setId = idsOf(rel?.RelatingPropertyDefinition)[0];
    if (setId === undefined || api.GetLineType(model, setId) !== WebIFC.IFCPROPERTYSET) continue;
    const set = api.GetLine(model, setId);
    const setName = String(ifcScalar(set?.Name) ?? "Properties");
    for (const propId of idsOf(set?.HasProperties)) {
      if (api.GetLineType(model, propId) !== WebIFC.IFCPROPERTYSINGLEVALUE) continue;
      const prop = api.GetLine(model, propId);
      const value = ifcScalar(prop?.NominalValue);
      if (value === null) continue;
      const name = cut(`${setName}.${String(ifcScalar(prop?.Name) ?? "Value")}`, 80);
      for (const element of targets) {
        if (name in element.properties || Object.keys(element.properties).length < 32) element.properties[name] = value;
        else element.properties_truncated = true;
      }
    }
  }
}

// The model the engine opened, read within the limits; the caller closes it.
function parseModel(api: any, model: number, expected: string) {
  if (model < 0 || api.GetModelSchema(model) !== expected) refuse("IFC schema could not be read exactly");
  if (api.GetAllLines(model).size() > IFC_LIMITS.lines) refuse("IFC exceeds the 50,000 entity limit");
  checkUnits(api, model);
  const { storeys, storeyOf } = storeysOf(api, model);

  const elements = new Map<number, IfcElement>();
  const meshes: any[] = [];
  const budget = geometryBudget();
  // What a mesh's reading threw: the first refusal stops the others.
  const refusals: unknown[] = [];
  api.StreamAllMeshes(model, (mesh: any) => {
    if (refusals.length > 0) return;
    try {
      let element = elements.get(mesh.expressID);
      if (!element) {
        if (elements.size >= IFC_LIMITS.elements) refuse("IFC exceeds the 2,048 element limit");
        const line = api.GetLine(model, mesh.expressID) ?? {};
        const direct = directProperties(line);
        element = {
          id: mesh.expressID,
          type: cut(String(api.GetNameFromTypeCode(api.GetLineType(model, mesh.expressID)) ?? ""), 80),
          label: cut(String(ifcScalar(line.Name) ?? `Element #${mesh.expressID}`), 160),
          globalId: String(ifcScalar(line.GlobalId) ?? ""),
          storey: storeyOf(mesh.expressID),
          properties: direct.properties,
          properties_truncated: direct.truncated,
          bounds: [Infinity, Infinity, Infinity, -Infinity, -Infinity, -Infinity],
        };
        elements.set(mesh.expressID, element);
      }
      const placed = mesh.geometries;
      for (let i = 0; i < placed.size(); i++) {
        const p = placed.get(i);
        if (meshes.length >= IFC_LIMITS.meshes) refuse("IFC exceeds the 2,048 mesh limit");
        const geometry = api.GetGeometry(model, p.geometryExpressID);
        try {
          const vertexData = api.GetVertexArray(geometry.GetVertexData(), geometry.GetVertexDataSize());
          const indexData = api.GetIndexArray(geometry.GetIndexData(), geometry.GetIndexDataSize());
          if (vertexData.length === 0) continue;
          const count = vertexData.length / 6;
          budget(count, indexData.length);
          const matrix = Array.from(p.flatTransformation as ArrayLike<number>);
          const positions = new Float32Array(count * 3);
          const normals = new Float32Array(count * 3);
          const valid = (x: number) => Number.isFinite(x) && Math.abs(x) <= 1e9;
          if (matrix.length !== 16 || !matrix.every(valid) || ![p.color?.x, p.color?.y, p.color?.z, p.color?.w].every(Number.isFinite))
            refuse("IFC has invalid geometry or transforms");
          const world = [Infinity, Infinity, Infinity, -Infinity, -Infinity, -Infinity];
          for (let v = 0; v < count; v++) {
            for (let k = 0; k < 3; k++) {
              positions[3 * v + k] = vertexData[6 * v + k];
              normals[3 * v + k] = vertexData[6 * v + 3 + k];
            }
            const [x, y, z] = [positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]];
            if (![x, y, z, normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]].every(valid))
              refuse("IFC has invalid geometry or transforms");
            const wx = matrix[0] * x + matrix[4] * y + matrix[8] * z + matrix[12];
            const wy = matrix[1] * x + matrix[5] * y + matrix[9] * z + matrix[13];
            const wz = matrix[2] * x + matrix[6] * y + matrix[10] * z + matrix[14];
            world[0] = Math.min(world[0], wx); world[1] = Math.min(world[1], wy); world[2] = Math.min(world[2], wz);
            world[3] = Math.max(world[3], wx); world[4] = Math.max(world[4], wy); world[5] = Math.max(world[5], wz);
          }
          const indices = new Uint32Array(indexData);
          for (const i of indices) if (i >= count) refuse("IFC has invalid geometry or transforms");
          if (!world.every(valid)) refuse("IFC has invalid world coordinates");
          for (let k = 0; k < 3; k++) {
            element.bounds[k] = Math.min(element.bounds[k], world[k]);
            element.bounds[3 + k] = Math.max(element.bounds[3 + k], world[3 + k]);
          }
          const clamp = (x: number) => Math.min(1, Math.max(0, x));
          meshes.push({
            name: cut(element.label, 120), positions, normals, indices, matrix,
            bounds: [], worldBounds: world, sphere: [], ifc: element.id,
            color: (Math.round(clamp(p.color.x) * 255) << 16) | (Math.round(clamp(p.color.y) * 255) << 8) | Math.round(clamp(p.color.z) * 255),
            opacity: clamp(p.color.w),
          });
        } finally {
          geometry.delete?.();
        }
      }
    } catch (e) {
      refusals.push(e);
    } finally {
      mesh.delete?.();
    }
  });
  if (refusals.length > 0) throw refusals[0];
  if (meshes.length === 0) refuse("IFC contains no supported visible geometry");
  addPropertySets(api, model, elements);
  const kept = [...elements.values()].filter((e) => meshes.some((m) => m.ifc === e.id));
  const metadata = { schema: expected, units: "m", storeys, elements: kept };
  metadataBudget(metadata);
  let vertices = 0;
  let triangles = 0;
  for (const m of meshes) {
    vertices += m.positions.length / 3;
    triangles += m.indices.length / 3;
  }
  return { ...metadata, meshes, checks: { vertices, triangles } };
}

async function parse(data: any): Promise<{ message: any; transfer: Transferable[] }> {
  const bytes: ArrayBuffer = data.bytes;
  const wasm: ArrayBuffer = data.wasm;
  let kind = "ok";
  let result: any = null;
  let error = "";
  let clean = true;
  let fresh = false;
  let zeroed = false;
  const original = WebAssembly.instantiate;
  // The engine's module instantiated by the original, whatever replaces it meanwhile.
  const instantiate = (module: WebAssembly.Module, imports: WebAssembly.Imports): Promise<WebAssembly.Instance> => original.call(WebAssembly, module, imports);
  const seenImports = new WeakSet<object>();
  let instantiated = false;
  let api: any = null;
  let model: number | null = null;
  // The timers the engine starts, each with the function that clears it.
  const timers: [number, (id: number) => void][] = [];
  const realSetTimeout = self.setTimeout;
  const realSetInterval = self.setInterval;
  // The job's own module bytes: its buffer, or a view of the whole of it (the engine makes one
  // of the buffer it is given).
  const own = (source: unknown) =>
    source === wasm ||
    (ArrayBuffer.isView(source) && source.buffer === wasm && source.byteOffset === 0 && source.byteLength === wasm.byteLength);
  try {
    const expected = checkIfc(bytes);
    (WebAssembly as any).instantiate = async (source: unknown, imports: any) => {
      if (instantiated || !imports || typeof imports !== "object" || seenImports.has(imports) || !own(source))
        throw new Error("IFC support initialization changed");
      instantiated = true;
      seenImports.add(imports);
      scrubIfcMemory(prepared!.memory);
      const instance = await instantiate(prepared!.module, { ...imports, vok: { memory: prepared!.memory } });
      const exported = Object.values(instance.exports).filter((e) => e instanceof WebAssembly.Memory);
      if (exported.length !== 1 || exported[0] !== prepared!.memory) throw new Error("IFC support initialization failed");
      fresh = true;
      instances++;
      return { module: prepared!.module, instance };
    };
    Reflect.set(self, "setTimeout", (...args: Parameters<typeof setTimeout>) => {
      const t = realSetTimeout(...args);
      timers.push([t, clearTimeout]);
      return t;
    });
    Reflect.set(self, "setInterval", (...args: Parameters<typeof setInterval>) => {
      const t = realSetInterval(...args);
      timers.push([t, clearInterval]);
      return t;
    });
    (globalThis as any).__vokIfcWasm = wasm;
    api = new WebIFC.IfcAPI();
    await api.Init(undefined, true);
    delete (globalThis as any).__vokIfcWasm;
    api.SetLogLevel(6);
    model = api.OpenModel(new Uint8Array(bytes), { ALLOW_INCOMPATIBLE_SCHEMA_ALIASES: false, COORDINATE_TO_ORIGIN: false,
      MEMORY_LIMIT: 134_217_728, TAPE_SIZE: 4_194_304, CIRCLE_SEGMENTS: 12 });
    result = parseModel(api, model!, expected);
  } catch (e) {
    kind = e instanceof IfcRefusal ? "refused" : "failed";
    error = cut((e instanceof Error && e.message) || "IFC could not be read", 240);
  } finally {
    (WebAssembly as any).instantiate = original;
    Reflect.set(self, "setTimeout", realSetTimeout);
    Reflect.set(self, "setInterval", realSetInterval);
    delete (globalThis as any).__vokIfcWasm;
    for (const [t, clear] of timers) clear(t);
    // The model is closed and must say so; the engine is disposed and must have let its module go.
    try {
      if (model !== null && model >= 0) {
        api.CloseModel(model);
        if (api.IsModelOpen(model) !== false) clean = false;
      }
    } catch {
      clean = false;
    }
    // An engine whose start failed holds no module to let go of.
    try {
      if (api && api.wasmModule !== undefined) api.Dispose();
      if (api && api.wasmModule !== undefined) clean = false;
    } catch {
      clean = false;
    }
    try {
      scrubIfcMemory(prepared!.memory);
      zeroed = true;
    } catch {
      clean = false;
    }
    new Uint8Array(bytes).fill(0);
    new Uint8Array(wasm).fill(0);
  }
  if (!clean) {
    kind = "failed";
    error = "IFC support could not clear the model";
  }
  const transfer: Transferable[] = [];
  if (kind === "ok") for (const m of result.meshes) transfer.push(m.positions.buffer, m.normals.buffer, m.indices.buffer);
  return {
    message: { type: "complete", generation, id: data.id, clean, fresh, zeroed, memoryBytes: prepared!.memory.buffer.byteLength,
               instanceCount: instances, kind, ...(kind === "ok" ? { result } : { error }) },
    transfer: [...transfer, wasm],
  };
}

self.onmessage = async (event: MessageEvent) => {
  const data = event.data ?? {};
  if (busy) return close();
  busy = true;
  try {
    if (data.type === "init") {
      if (generation !== null || !Number.isInteger(data.generation)) return close();
      generation = data.generation;
      try {
        const wasm = data.wasm;
        if (!(wasm instanceof ArrayBuffer) || wasm.byteLength > IFC_LIMITS.source) throw new Error("Invalid IFC support size");
        if ((await sha256(wasm)) !== IFC_WASM_HASH) throw new Error("Invalid IFC support identity");
        prepared = await prepareIfcMemory(wasm);
        post({ type: "ready", generation, id: data.id, hash: IFC_WASM_HASH, wasm }, [wasm]);
      } catch (e) {
        post({ type: "failed", generation, error: cut((e instanceof Error && e.message) || String(e), 240) });
        close();
      }
      return;
    }
    if (data.type === "parse") {
      if (data.generation !== generation || !Number.isInteger(data.id) || !prepared) return close();
      const { message, transfer } = await parse(data);
      post(message, transfer);
      if (message.kind === "failed" || !message.clean) close();
      return;
    }
    close();
  } finally {
    busy = false;
  }
};
