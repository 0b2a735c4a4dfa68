// IFC building models: the limits, the digest of the shipped engine module, the check of a
// STEP text before the engine sees it, and the bounded values taken from the engine's
// answers. Pure: no DOM, no network.
import { cut, jsonBytes } from "./format.js";

export const IFC_LIMITS = Object.freeze({
  source: 2_097_152,
  lines: 50_000,
  elements: 2_048,
  meshes: 2_048,
  vertices: 1_000_000,
  triangles: 1_000_000,
  geometry: 134_217_728,
  metadata: 2_097_152,
});

// The SHA-256 of "vendor/ifc/web-ifc.wasm" as shipped (web-ifc 0.0.78).
export const IFC_WASM_HASH = "1fbd30bd5515ff6ad15268e87aa26e41d57b29411c8461618b63bee92735d349";

// A file refused by a limit or a rule, as against an engine failure.
export class IfcRefusal extends Error {}

const refuse = (message: string): never => {
  throw new IfcRefusal(message);
};

// The schema name of a STEP text that passes the checks.
export function checkIfc(bytes: unknown): string {
  if (!(bytes instanceof ArrayBuffer) && !ArrayBuffer.isView(bytes)) refuse("IFC exceeds the 2 MiB source limit");
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array((bytes as ArrayBufferView).buffer, (bytes as ArrayBufferView).byteOffset, (bytes as ArrayBufferView).byteLength);
  if (data.byteLength > IFC_LIMITS.source) refuse("IFC exceeds the 2 MiB source limit");
  let text = "";
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(data);
  } catch {
    refuse("IFC STEP file is incomplete or invalid");
  }
  if (!text.startsWith("ISO-10303-21;") || !/END-ISO-10303-21;\s*$/.test(text)) refuse("IFC STEP file is incomplete or invalid");
  const schema = /FILE_SCHEMA\s*\(\s*\(\s*'([^']*)'\s*\)\s*\)/i.exec(text.slice(0, 65_536));
  if (!schema) refuse("IFC schema must be declared within the first 64 KiB");
  const name = schema![1];
  if (name !== "IFC2X3" && name !== "IFC4") refuse("Only IFC2X3 and IFC4 STEP schemas are supported");
  let lines = 0;
  const entity = /(^|[\r\n;])\s*#\d+\s*=/g;
  while (entity.exec(text) !== null) if (++lines > IFC_LIMITS.lines) refuse("IFC exceeds the 50,000 entity limit");
  if (lines === 0) refuse("IFC contains no entities");
  return name;
}

// A value object's scalar: references (type 5) and other kinds are none; texts cut to 160.
export function ifcScalar(value: unknown): string | number | boolean | null {
  let v: any = value;
  if (v && typeof v === "object" && "value" in v) {
    if (v.type === 5) return null;
    v = v.value;
  }
  if (typeof v === "string") return cut(v, 160);
  if (typeof v === "boolean") return v;
  if (typeof v === "number" && Number.isFinite(v)) return v;
  return null;
}

// The scalar attributes of an entity line other than its id and type: at most 32, names cut
// to 80 characters, with a truncation flag.
export function directProperties(line: Record<string, unknown>): { properties: Record<string, unknown>; truncated: boolean } {
  const properties: Record<string, unknown> = Object.create(null);
  let count = 0;
  let truncated = false;
  for (const [name, value] of Object.entries(line)) {
    if (name === "expressID" || name === "type") continue;
    const scalar = ifcScalar(value);
    if (scalar === null) continue;
    if (count >= 32) {
      truncated = true;
      break;
    }
    properties[cut(name, 80)] = scalar;
    count++;
  }
  return { properties, truncated };
}

// The running totals of streamed geometry: a refusal past a limit.
export function geometryBudget() {
  let vertices = 0;
  let triangles = 0;
  let bytes = 0;
  return (vertexCount: number, indexCount: number) => {
    if (!Number.isInteger(vertexCount) || vertexCount <= 0 || !Number.isInteger(indexCount) || indexCount < 3 || indexCount % 3 !== 0)
      refuse("IFC has invalid triangle geometry");
    vertices += vertexCount;
    triangles += indexCount / 3;
    bytes += 24 * vertexCount + 4 * indexCount;
    if (vertices > IFC_LIMITS.vertices) refuse("IFC exceeds the 1,000,000 vertex limit");
    if (triangles > IFC_LIMITS.triangles) refuse("IFC exceeds the 1,000,000 triangle limit");
    if (bytes > IFC_LIMITS.geometry) refuse("IFC exceeds the 128 MiB geometry limit");
  };
}

// Refuses metadata whose compact JSON is over 2 MiB.
export function metadataBudget(metadata: unknown): void {
  if (new TextEncoder().encode(JSON.stringify(metadata)).byteLength > IFC_LIMITS.metadata)
    refuse("IFC exceeds the 2 MiB property limit");
}

export type IfcElement = {
  id: number;
  type: string;
  label: string;
  globalId: string;
  storey: string;
  properties: Record<string, unknown>;
  properties_truncated: boolean;
  bounds: number[];
};

// The focus value of a picked element.
export function ifcFocus(element: IfcElement, bounds: number[]) {
  const value: Record<string, unknown> = {
    id: `ifc-${element.id}`,
    geometry_type: cut(element.type, 80),
    label: cut(element.label, 120),
    properties: {} as Record<string, unknown>,
    units: "m",
    bounds,
    measured_from: "mesh",
  };
  const properties = value.properties as Record<string, unknown>;
  // A property that would make the value's JSON longer than 1,800 bytes is left out.
  const add = (name: string, v: unknown) => {
    const key = cut(name, 64);
    properties[key] = typeof v === "string" ? cut(v, 120) : v;
    if (jsonBytes(value) > 1_800) {
      delete properties[key];
      return false;
    }
    return true;
  };
  add("IFCId", element.id);
  add("GlobalId", element.globalId);
  let n = 2;
  for (const [name, v] of Object.entries(element.properties)) {
    if (n >= 16 || !add(name, v)) break;
    n++;
  }
  return value;
}
