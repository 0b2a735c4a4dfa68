// The viewers of spatial files and produced models: a file's bytes are read in chunks through
// the viewer interface, checked and parsed in an isolated worker (model-parser.ts for STL and
// GLB, ifc-parser.ts for IFC, whose engine module is checked by its SHA-256 before it loads),
// and drawn by the model view from the plain data the worker made, inside a shadow root styled
// by "file-frame.css". Maps are drawn in the framed file page (file-frame.ts), which checks
// them in a worker of its own. Every failure reaches the person as a message in the viewer's
// place.
import { IFC_WASM_HASH, ifcFocus } from "./ifc-checks.js";
import { ifcControls } from "./ifc-controls.js";
import { parseIfc } from "./ifc-parser.js";
import { parseModel } from "./model-parser.js";
import { showMeshes } from "./model-view.js";
import { h } from "./dom.js";
import { errorText } from "./checked.js";
import { jsonBytes } from "./format.js";
import { reserveGraphics } from "./ifc-graphics.js";
import { applyColors, pageColors, watchPageColors } from "./view-tools.js";
import { resource, type ResourceRef } from "./wire.js";

// What a viewer receives of the file (a large-file view of the host).
export type SpatialFile = { kind: string; format: string; size: number; chunk_size: number; path?: string };

// What a viewer uses of the page.
export type ViewerApi = {
  signal: AbortSignal;
  read: (offset: number) => Promise<Uint8Array>;
  confirm?: (label: string) => Promise<void>;
  setFocus?: (value: unknown) => void;
  // Opens the file again (a framed view's Retry).
  changed?: () => void;
  // The page's own assets (the IFC engine module).
  asset?: (path: string) => Promise<Response>;
};

const MiB = 1048576;
const cut = (message: unknown, fallback: string) => String(message || fallback).slice(0, 240);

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

// Rejects when `signal` aborts, with "Opening cancelled".
function cancelled(signal: AbortSignal): Promise<never> {
  return new Promise((_, reject) => {
    const fail = () => reject(new Error("Opening cancelled"));
    if (signal.aborted) fail();
    else signal.addEventListener("abort", fail, { once: true });
  });
}

// The region of a model drawn in the page: labelled "3D model", its shadow root holding the
// view's body (toolbar, drawing area and selection line, built by the model view) styled by
// "file-frame.css", which must load within 15 s. The body's colours follow the page's theme.
function modelRegion(element: HTMLElement) {
  const region = document.createElement("section");
  region.className = "model-region";
  region.setAttribute("aria-label", "3D model");
  const root = region.attachShadow({ mode: "open" });
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = new URL("../file-frame.css", import.meta.url).href;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const styled = new Promise<void>((resolve, reject) => {
    link.onload = () => resolve();
    link.onerror = () => reject(new Error("The model display could not be loaded"));
    timer = setTimeout(() => reject(new Error("The model display took too long to load")), 15_000);
  }).finally(() => clearTimeout(timer));
  // Settled later by Promise.all; a refusal before then is not unhandled.
  styled.catch(() => undefined);
  const body = document.createElement("div");
  body.className = "file-body";
  applyColors(body, pageColors());
  const unwatch = watchPageColors((colors) => applyColors(body, colors));
  root.append(link, body);
  element.append(region);
  return {
    body,
    styled,
    remove() {
      clearTimeout(timer);
      unwatch();
      region.remove();
    },
  };
}

// Draws an STL or GLB model's bytes in `element`.
export async function showModel(element: HTMLElement, bytes: ArrayBuffer, format: string, viewer: ViewerApi) {
  const lease = reserveGraphics();
  const region = modelRegion(element);
  try {
    const [model] = await Promise.race([Promise.all([parseModel(format, bytes, viewer.signal), region.styled]), cancelled(viewer.signal)]);
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    const units = format === "glb" ? "m" : model.units === "mm" ? "mm" : "units not declared";
    const view = showMeshes(region.body, model.meshes, { units, cadPart: format === "stl" && model.units === "mm", onSelect: viewer.setFocus, lease });
    return {
      dispose() {
        view.dispose();
        region.remove();
      },
    };
  } catch (e) {
    lease.release(null, true);
    region.remove();
    throw e;
  }
}

// Draws an IFC model's bytes in `element`.
export async function showIfc(element: HTMLElement, bytes: ArrayBuffer, engine: ArrayBuffer, viewer: ViewerApi) {
  const lease = reserveGraphics();
  const region = modelRegion(element);
  try {
    const [model] = await Promise.race([Promise.all([parseIfc(bytes, engine, viewer.signal), region.styled]), cancelled(viewer.signal)]);
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    const elements = new Map<number, any>(model.elements.map((e: any) => [e.id, e]));
    const focus = (element: any) => viewer.setFocus?.(ifcFocus(element, element.bounds));
    let controls: ReturnType<typeof ifcControls> | null = null;
    const view = showMeshes(region.body, model.meshes, {
      lease,
      onReset: () => controls?.reset(),
      units: "m",
      cadPart: false,
      onSelect: (value: any) => {
        const element = elements.get(value?.ifc);
        if (!element) return viewer.setFocus?.(value);
        controls?.show(element);
        focus(element);
      },
    });
    // An element chosen in the list is selected as a pick of it is: it glows and is the focus.
    const chosen = (element: any) => {
      view.highlight(element.id);
      focus(element);
    };
    controls = ifcControls(region.body, view.toolbar, model, chosen, (visible) => view.filter(visible));
    return {
      dispose() {
        view.dispose();
        controls?.dispose();
        region.remove();
      },
    };
  } catch (e) {
    lease.release(null, true);
    region.remove();
    throw e;
  }
}

// A map (or another file the framed page draws) inside the framed page "file-frame.html": the
// bytes go to it once it has loaded, on a channel of its own; it must answer "ready" within
// 30 s. Its picks become the focus, its Retry opens the file again, and the page's theme
// changes reach it as "theme".
export async function showFramed(element: HTMLElement, bytes: ArrayBuffer, format: string, title: string, viewer: ViewerApi): Promise<{ dispose(): void }> {
  const frame = document.createElement("iframe");
  frame.className = "file-model-frame";
  frame.title = title;
  frame.style.cssText = `display:block;width:100%;height:${element.clientHeight > 0 ? "100%" : "420px"};border:0`;
  frame.setAttribute("sandbox", "allow-scripts allow-same-origin");
  const channel = new MessageChannel();
  const port = channel.port1;
  let stopTheme = () => undefined as void;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let settle: ((error: Error | null) => void) | null = null;
  let disposed = false;
  const dispose = () => {
    if (disposed) return;
    disposed = true;
    clearTimeout(timer);
    stopTheme();
    viewer.signal.removeEventListener("abort", aborted);
    // The frame is told first: a detached frame does not reliably see its own unloading.
    try {
      frame.contentWindow?.dispatchEvent(new Event("vok-file-dispose"));
    } catch {
      // a frame that went away has nothing to clean up
    }
    port.onmessage = null;
    port.close();
    frame.remove();
  };
  const aborted = () => settle?.(new Error("Opening cancelled"));
  viewer.signal.addEventListener("abort", aborted, { once: true });
  const ready = new Promise<void>((resolve, reject) => {
    settle = (error) => {
      settle = null;
      clearTimeout(timer);
      if (error) reject(error);
      else resolve();
    };
  });
  port.onmessage = (event: MessageEvent) => {
    const message = event.data;
    if (!message || typeof message !== "object") return;
    if (message.type === "ready") settle?.(null);
    else if (message.type === "error") settle?.(new Error(cut(message.message, "This file could not be read")));
    else if (message.type === "selection") viewer.setFocus?.(message.selection);
    else if (message.type === "retry") viewer.changed?.();
  };
  frame.addEventListener(
    "load",
    () => {
      if (disposed) return;
      frame.contentWindow?.postMessage({ type: "vok-file", format, bytes, wasm: null, colors: pageColors() }, location.origin, [channel.port2, bytes]);
      stopTheme = watchPageColors((colors) => port.postMessage({ type: "theme", colors }));
    },
    { once: true }
  );
  timer = setTimeout(() => settle?.(new Error("This file took too long to open")), 30_000);
  frame.src = new URL("../ext/file-frame.html", import.meta.url).href;
  element.append(frame);
  try {
    if (viewer.signal.aborted) throw new Error("Opening cancelled");
    await ready;
  } catch (e) {
    dispose();
    throw e;
  }
  return { dispose };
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
  return showFramed(element, bytes, file.format, file.kind === "map" ? "Map" : "3D model", viewer);
}

// A produced artifact as the runtime lists it, and where its bytes are read.
export type ProducedArtifact = { id: string; kind: string; name: string; size: number };
export type ArtifactSource = { call: (method: string, params?: unknown) => Promise<unknown>; ref: ResourceRef };

const SLICE = 262144;
const INCOMPLETE = "Artifact data is incomplete or changed";

function sameArtifact(a: unknown, b: ProducedArtifact): boolean {
  if (!a || typeof a !== "object") return false;
  const x = a as Record<string, unknown>;
  return x.id === b.id && x.kind === b.kind && x.name === b.name && x.size === b.size;
}

// All bytes of a produced artifact, read in slices of 256 KiB; every reply must name the same
// artifact and total, echo the offset and carry exactly the slice's lower-case hex digits.
export async function artifactBytes(artifact: ProducedArtifact, source: ArtifactSource, signal: AbortSignal, most: number): Promise<Uint8Array<ArrayBuffer>> {
  const size = artifact.size;
  if (!/^[0-9a-f]{64}$/.test(artifact.id) || !Number.isInteger(size) || size < 1 || size > most)
    throw new Error("Invalid artifact identity or size");
  const out = new Uint8Array(new ArrayBuffer(size));
  let first: number | null = null;
  for (let offset = 0; offset < size; ) {
    if (signal.aborted) throw new Error("Opening cancelled");
    const reply = await resource(source.call, source.ref, "artifact", { offset, length: SLICE, hex: true });
    if (signal.aborted) throw new Error("Opening cancelled");
    const total = reply?.total;
    first ??= typeof total === "number" ? total : -1;
    const length = Math.min(SLICE, size - offset);
    const hex = reply?.hex;
    if (!reply || !sameArtifact(reply.artifact, artifact) || total !== size || total !== first || reply.offset !== offset ||
        reply.length !== length || typeof hex !== "string" || hex.length !== 2 * length || !/^[0-9a-f]*$/.test(hex))
      throw new Error(INCOMPLETE);
    for (let i = 0; i < length; i++) out[offset + i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
    offset += length;
  }
  return out;
}

// The picture checks before a produced PNG is decoded: its signature, the 13-byte IHDR header
// and a size the preview can hold.
export function checkPreviewPng(bytes: Uint8Array): { width: number; height: number } {
  const refuse = () => new Error("This image exceeds its preview limits");
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.byteLength < 33 || signature.some((b, i) => bytes[i] !== b)) throw refuse();
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const ihdr = String.fromCharCode(...bytes.subarray(12, 16));
  if (view.getUint32(8) !== 13 || ihdr !== "IHDR") throw refuse();
  const width = view.getUint32(16);
  const height = view.getUint32(20);
  if (width < 1 || width > 1920 || height < 1 || height > 1080) throw refuse();
  return { width, height };
}

// What an artifact viewer is given of the page.
export type ArtifactViewerApi = {
  signal: AbortSignal;
  source: ArtifactSource;
  setFocus?: (focus: unknown) => void;
};

function failure(element: HTMLElement, message: string, retry?: () => void) {
  const box = h("div", { class: "artifact-failure", role: "alert" }, [h("p", {}, message)]);
  if (retry) box.append(h("button", { type: "button", onclick: retry }, "Retry"));
  element.replaceChildren(box);
}

// The "Preview" of a produced PNG: shown contained in the pane once its bytes passed the checks.
export async function showProducedPng(element: HTMLElement, artifact: ProducedArtifact, viewer: ArtifactViewerApi): Promise<{ dispose(): void }> {
  let url = "";
  const dispose = () => {
    if (url) URL.revokeObjectURL(url);
    url = "";
    element.replaceChildren();
  };
  try {
    const bytes = await artifactBytes(artifact, viewer.source, viewer.signal, 16 * MiB);
    const { width, height } = checkPreviewPng(bytes);
    url = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
    const img = h("img", { class: "artifact-png", alt: artifact.name, width: String(width), height: String(height) });
    img.src = url;
    try {
      await img.decode();
    } catch {
      throw new Error("This image could not be shown");
    }
    element.replaceChildren(img);
  } catch (e) {
    failure(element, errorText(e));
  }
  viewer.signal.addEventListener("abort", dispose, { once: true });
  return { dispose };
}

// The "3D" view of a produced GLB: drawn as a model file read from memory; a pick becomes the
// focus of the artifact viewer, at most 2 KiB of selection.
export async function showProducedGlb(element: HTMLElement, artifact: ProducedArtifact, viewer: ArtifactViewerApi): Promise<{ dispose(): void }> {
  let current: { dispose(): void } | null = null;
  let closed = false;
  const setFocus = (selection: unknown) => {
    if (jsonBytes(selection) > 2048) throw new Error("Selection exceeds 2 KiB");
    viewer.setFocus?.({ surface: { kind_tag: "artifact_viewer", title: artifact.name, artifact: artifact.id }, selection });
  };
  const draw = async () => {
    current?.dispose();
    current = null;
    element.replaceChildren();
    try {
      const bytes = await artifactBytes(artifact, viewer.source, viewer.signal, 64 * MiB);
      const file: SpatialFile = { kind: "model", format: "glb", size: bytes.byteLength, chunk_size: SLICE };
      const read = async (offset: number) => bytes.slice(offset, offset + SLICE);
      const view = await renderSpatialFile(element, file, { signal: viewer.signal, read, setFocus });
      if (closed) view.dispose();
      else current = view;
    } catch (e) {
      if (!closed) failure(element, errorText(e), () => void draw());
    }
  };
  const dispose = () => {
    if (closed) return;
    closed = true;
    current?.dispose();
    current = null;
    element.replaceChildren();
  };
  viewer.signal.addEventListener("abort", dispose, { once: true });
  await draw();
  return { dispose };
}
