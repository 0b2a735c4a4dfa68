// The viewers of spatial files and produced models: a file's bytes are read in chunks through
// the viewer interface, checked and parsed in an isolated worker (model-parser.ts for STL and
// GLB, ifc-parser.ts for IFC, whose engine module is checked by its SHA-256 before it loads),
// and drawn by the model view from the plain data the worker made. Every failure reaches the
// person as a message in the viewer's place.
import { IFC_WASM_HASH, ifcFocus } from "./ifc-checks.js";
import { ifcControls } from "./ifc-controls.js";
import { parseIfc } from "./ifc-parser.js";
import { parseModel } from "./model-parser.js";
import { showMeshes } from "./model-view.js";

// What a viewer receives of the file (a large-file view of the host).
export type SpatialFile = { kind: string; format: string; size: number; chunk_size: number; path?: string };

// What a viewer uses of the page.
export type ViewerApi = {
  signal: AbortSignal;
  read: (offset: number) => Promise<Uint8Array>;
  confirm?: (label: string) => Promise<void>;
  setFocus?: (value: unknown) => void;
  // The page's own assets (the IFC engine module).
  asset?: (path: string) => Promise<Response>;
};

const MiB = 1048576;

async function sha256(bytes: ArrayBuffer): Promise<string> {
  if (!globalThis.crypto?.subtle) throw new Error("IFC integrity checks require a secure connection");
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The engine module of the IFC worker, checked by its digest before it is used.
export async function ifcEngine(fetchAsset: (path: string) => Promise<Response>): Promise<ArrayBuffer> {
  let answer: Response;
  try {
    answer = await fetchAsset("vendor/ifc/web-ifc.wasm");
  } catch {
    throw new Error("IFC support could not be loaded. Retry opening this file");
  }
  if (!answer.ok) throw new Error("IFC support could not be loaded. Retry opening this file");
  const bytes = await answer.arrayBuffer();
  if (bytes.byteLength > 2 * MiB) throw new Error("IFC support exceeds its size limit");
  if ((await sha256(bytes)) !== IFC_WASM_HASH) throw new Error("IFC support failed its integrity check");
  return bytes;
}

function limitOf(file: SpatialFile): number {
  if (file.format === "ifc") return 2 * MiB;
  if (file.kind === "map") return 25 * MiB;
  return 64 * MiB;
}

async function readAll(file: SpatialFile, viewer: ViewerApi): Promise<ArrayBuffer> {
  const out = new Uint8Array(file.size);
  for (let offset = 0; offset < file.size; ) {
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    const chunk = await viewer.read(offset);
    if (chunk.byteLength === 0 || offset + chunk.byteLength > file.size) throw new Error("The file changed while it was read");
    out.set(chunk, offset);
    offset += chunk.byteLength;
  }
  if (viewer.signal.aborted) throw new Error("Opening cancelled");
  return out.buffer;
}

// Draws an STL or GLB model's bytes in `element`.
export async function showModel(element: HTMLElement, bytes: ArrayBuffer, format: string, viewer: ViewerApi) {
  const region = document.createElement("section");
  region.className = "model-region";
  region.setAttribute("aria-label", "3D model");
  element.append(region);
  try {
    const model = await parseModel(format, bytes, viewer.signal);
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    const units = format === "glb" ? "m" : model.units === "mm" ? "mm" : "units not declared";
    return showMeshes(region, model.meshes, { units, cadPart: format === "stl" && model.units === "mm", onSelect: viewer.setFocus });
  } catch (e) {
    region.remove();
    throw e;
  }
}

// Draws an IFC model's bytes in `element`.
export async function showIfc(element: HTMLElement, bytes: ArrayBuffer, engine: ArrayBuffer, viewer: ViewerApi) {
  const region = document.createElement("section");
  region.className = "model-region";
  region.setAttribute("aria-label", "3D model");
  element.append(region);
  try {
    const model = await parseIfc(bytes, engine, viewer.signal);
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    const elements = new Map<number, any>(model.elements.map((e: any) => [e.id, e]));
    const focus = (element: any) => viewer.setFocus?.(ifcFocus(element, element.bounds));
    let view: ReturnType<typeof showMeshes> | null = null;
    const controls = ifcControls(region, model, focus, (visible) => view?.filter(visible));
    view = showMeshes(region, model.meshes, {
      units: "m",
      cadPart: false,
      onSelect: (value: any) => {
        const element = elements.get(value?.ifc);
        if (!element) return viewer.setFocus?.(value);
        controls.show(element);
        focus(element);
      },
    });
    return {
      dispose() {
        view?.dispose();
        controls.dispose();
      },
    };
  } catch (e) {
    region.remove();
    throw e;
  }
}

// The file viewer of the kinds "model" and "map": the view's `dispose`, or a failure whose
// message the page shows.
export async function renderSpatialFile(element: HTMLElement, file: SpatialFile, viewer: ViewerApi): Promise<{ dispose(): void }> {
  const limit = limitOf(file);
  if (!Number.isInteger(file.size) || file.size < 0 || file.size > limit)
    throw new Error(`File exceeds the ${limit / MiB} MiB view limit`);
  let engine: ArrayBuffer | null = null;
  if (file.format === "ifc") {
    await viewer.confirm?.("Open IFC model");
    engine = await ifcEngine(viewer.asset ?? ((path) => fetch(new URL(`../${path}`, import.meta.url))));
  }
  const bytes = await readAll(file, viewer);
  if (file.format === "ifc") return showIfc(element, bytes, engine!, viewer);
  if (file.kind === "model" && (file.format === "stl" || file.format === "glb")) return showModel(element, bytes, file.format, viewer);
  throw new Error("This file format cannot be shown here yet");
}
