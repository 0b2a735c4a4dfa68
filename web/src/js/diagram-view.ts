// The viewer of diagram artifacts ("Diagram"): an artifact of the kind "diagram", or one whose
// name ends in ".mmd" or ".mermaid", read as text ("artifact"), drawn by the diagram library
// (Mermaid, vendored with the page and loaded the first time a diagram is shown) with strict
// security, the page's theme and font. Its header line ("%% vok-diagram " and a JSON object)
// names the diagram's kind, title and version. A diagram the library cannot draw shows why
// ("This diagram does not render: …", the first line of its error) above its source. The
// viewer's focus is the diagram.
import { h } from "./dom.js";
import type { ArtifactViewerApi, ProducedArtifact } from "./file-renderers.js";

const MARKER = "%% vok-diagram ";
const MOST = 4 * 1024 * 1024;
const LIBRARY = "vendor/mermaid/mermaid.min.js";

export interface DiagramHeader {
  kind: string;
  title: string;
  version: number;
}

// The header of a diagram's text, when its first line is one that parses.
export function diagramHeader(text: string): DiagramHeader | null {
  const first = text.split(/\r?\n/, 1)[0] ?? "";
  if (!first.startsWith(MARKER)) return null;
  try {
    const v = JSON.parse(first.slice(MARKER.length)) as Partial<DiagramHeader>;
    if (!v || typeof v !== "object") return null;
    return {
      kind: typeof v.kind === "string" ? v.kind : "",
      title: typeof v.title === "string" ? v.title : "",
      version: typeof v.version === "number" && Number.isInteger(v.version) ? v.version : 1,
    };
  } catch {
    return null;
  }
}

// What a failed drawing says: the first line of the library's error.
export function renderFailure(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const first = text.split(/\r?\n/).find((l) => l.trim() !== "") ?? "";
  return `This diagram does not render: ${first.trim()}`;
}

interface MermaidApi {
  initialize(config: Record<string, unknown>): void;
  render(id: string, text: string): Promise<{ svg: string }>;
}

declare global {
  interface Window {
    mermaid?: MermaidApi;
  }
}

// The library, loaded once by its script.
let library: Promise<MermaidApi> | null = null;
function loadLibrary(): Promise<MermaidApi> {
  library ??= new Promise<MermaidApi>((resolve, reject) => {
    const script = h("script", { src: LIBRARY });
    script.addEventListener("load", () => (window.mermaid ? resolve(window.mermaid) : reject(new Error("could not load the diagram renderer"))));
    script.addEventListener("error", () => reject(new Error("could not load the diagram renderer")));
    document.head.append(script);
  }).catch((e: unknown) => {
    library = null;
    throw e;
  });
  return library;
}

let drawn = 0;

// Draws `source` as an SVG element, in the page's theme and font.
async function draw(source: string): Promise<SVGElement> {
  const mermaid = await loadLibrary();
  const styles = getComputedStyle(document.documentElement);
  const dark = (styles.colorScheme || "").includes("dark") || document.documentElement.dataset.theme === "dark";
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    theme: dark ? "dark" : "neutral",
    fontFamily: styles.getPropertyValue("--font").trim() || "sans-serif",
  });
  const id = `vok-diagram-${++drawn}`;
  let svg: string;
  try {
    ({ svg } = await mermaid.render(id, source));
  } finally {
    // What the library left in the page while drawing (its scratch element, an error picture).
    for (const left of [document.getElementById(id), document.getElementById(`d${id}`)]) left?.remove();
  }
  const parsed = new DOMParser().parseFromString(svg, "image/svg+xml");
  const root = parsed.documentElement;
  if (root.nodeName !== "svg") throw new Error("the renderer made no picture");
  return document.importNode(root, true) as unknown as SVGElement;
}

export async function showDiagram(element: HTMLElement, artifact: ProducedArtifact, viewer: ArtifactViewerApi): Promise<{ dispose(): void }> {
  const dispose = () => element.replaceChildren();
  const { artifactBytes } = await import("./file-renderers.js");
  const bytes = await artifactBytes(artifact, viewer.source, viewer.signal, MOST);
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  const header = diagramHeader(text);
  const title = header?.title || artifact.name;
  const about = [header?.kind ?? "", header && header.version > 1 ? `version ${header.version}` : ""].filter(Boolean).join(" · ");
  const box = h("div", { class: "diagram-view", role: "figure", "aria-label": title });
  element.replaceChildren(
    h("div", { class: "diagram-head" }, h("span", { class: "diagram-title" }, title), about ? h("span", { class: "diagram-about" }, about) : null),
    box
  );
  viewer.setFocus?.({ surface: { kind_tag: "diagram", title, artifact: artifact.id } });
  try {
    box.append(await draw(text));
  } catch (e) {
    if (viewer.signal.aborted) return { dispose };
    box.append(h("p", { class: "diagram-failure", role: "alert" }, renderFailure(e)), h("pre", { class: "diagram-source" }, text));
  }
  return { dispose };
}
