// The framed file page (file-frame.html, served with a policy of no network and its own scripts
// only): it takes the first "vok-file" message of its parent, from the page's own origin, with
// exactly one port; checks and parses the bytes in a fresh worker (file-worker.js for GeoJSON,
// model-worker.js for STL and GLB; 15 s at most), draws them with the map or the model view,
// and talks to the page on the port: "ready", "error", "selection" and "retry" out, "theme" in.
// "pagehide" or the page's "vok-file-dispose" stops a running parse, disposes the view and
// closes the port.
import { applyColors, colorsFrom, type ThemeColors } from "./view-tools.js";

const body = document.querySelector<HTMLElement>(".file-body")!;
const tools = document.querySelector<HTMLElement>(".file-tools")!;
const area = document.querySelector<HTMLElement>(".file-area")!;
const line = document.querySelector<HTMLElement>(".file-selection")!;

let taken = false;
let closed = false;
let port: MessagePort | null = null;
let view: { dispose(): void } | null = null;
let parsing: { cancel(): void } | null = null;
let colors: ThemeColors = colorsFrom(null);

const send = (message: Record<string, unknown>) => {
  try {
    port?.postMessage(message);
  } catch {
    // a closed port takes nothing
  }
};

// The file's bytes checked (and, for models, parsed) in a worker made for this file alone.
function inWorker(format: string, bytes: ArrayBuffer): Promise<any> {
  const script = format === "geojson" ? "./file-worker.js" : format === "stl" || format === "glb" ? "./model-worker.js" : null;
  if (!script) return Promise.reject(new Error("This file format is not supported"));
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL(script, import.meta.url), { type: "module" });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const end = (settle: () => void) => {
      clearTimeout(timer);
      worker.terminate();
      parsing = null;
      settle();
    };
    timer = setTimeout(() => end(() => reject(new Error("This file took too long to read"))), 15_000);
    parsing = { cancel: () => end(() => reject(new Error("Opening cancelled"))) };
    worker.onmessage = (event: MessageEvent) => {
      const answer = event.data;
      if (answer?.error || !answer?.result) end(() => reject(new Error(String(answer?.error || "This file could not be read").slice(0, 240))));
      else end(() => resolve(answer.result));
    };
    worker.onerror = () => end(() => reject(new Error("This file could not be read")));
    worker.postMessage(format === "geojson" ? { format, bytes } : { id: 1, format, bytes }, [bytes]);
  });
}

const pick = (value: Record<string, unknown>) => {
  line.textContent = String(value.label ?? "");
  send({ type: "selection", selection: value });
};

// A failure after the view was ready: the message with Retry, which asks the page to open the
// file again.
function failure(message: string) {
  const box = document.createElement("div");
  box.className = "file-failure";
  box.setAttribute("role", "alert");
  const text = document.createElement("p");
  text.textContent = message;
  const retry = document.createElement("button");
  retry.type = "button";
  retry.textContent = "Retry";
  retry.onclick = () => send({ type: "retry" });
  box.append(text, retry);
  area.replaceChildren(box);
}

async function open(format: string, bytes: unknown) {
  try {
    if (!(bytes instanceof ArrayBuffer)) throw new Error("This file could not be read");
    const checked = await inWorker(format, bytes);
    if (closed) return;
    let shown: { dispose(): void };
    if (format === "geojson") {
      const { showMap } = await import("./map-view.js");
      shown = await showMap(area, tools, checked, { colors, onSelect: pick, onClear: () => (line.textContent = ""), onFailure: failure });
    } else {
      const [{ showMeshes }, { reserveGraphics }] = await Promise.all([import("./model-view.js"), import("./ifc-graphics.js")]);
      const units = format === "glb" ? "m" : checked.units === "mm" ? "mm" : "units not declared";
      shown = showMeshes(area, checked.meshes, { units, cadPart: format === "stl" && checked.units === "mm", onSelect: (v) => pick(v as Record<string, unknown>), lease: reserveGraphics() });
    }
    if (closed) return shown.dispose();
    view = shown;
    send({ type: "ready" });
  } catch (e) {
    if (closed) return;
    const message = ((e instanceof Error && e.message) || "This file could not be read").slice(0, 240);
    failure(message);
    send({ type: "error", message });
  }
}

window.addEventListener("message", (event: MessageEvent) => {
  if (taken || event.source !== window.parent || event.origin !== location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || data.type !== "vok-file" || event.ports.length !== 1) return;
  taken = true;
  port = event.ports[0];
  port.onmessage = (message: MessageEvent) => {
    if (message.data?.type !== "theme") return;
    colors = colorsFrom(message.data.colors);
    applyColors(body, colors);
    window.dispatchEvent(new CustomEvent("vok-file-theme", { detail: colors }));
  };
  colors = colorsFrom(data.colors);
  applyColors(body, colors);
  void open(String(data.format), data.bytes);
});

const close = () => {
  if (closed) return;
  closed = true;
  parsing?.cancel();
  try {
    view?.dispose();
  } finally {
    view = null;
    port?.close();
    port = null;
  }
};
window.addEventListener("pagehide", close);
window.addEventListener("vok-file-dispose", close);
