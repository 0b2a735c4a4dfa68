// The Design Studio canvas: a script-free framed document into which a design is drawn, under an
// overlay of the editor that takes all pointer input, and the fonts the program carries for it.
// Colours are read as hex, rgb() or rgba() and written as "#rrggbb" (with "aa" below full alpha).
import { effective, textStyleOf, withScalarStyles } from "./design-commands.js";
import { BUNDLED_FONTS } from "./design-fonts.js";
import type { DesignColorValue, DesignDocument, DesignInsets, DesignNode, DesignResolution, DesignResolvedNode, DesignShadow, DesignSizing, DesignStyle } from "./wire.js";

// The design's records as the host writes them (wire.ts makes them from the design's schemas).
export type { DesignDocument, DesignNode } from "./wire.js";
export { BUNDLED_FONTS };
export type Sizing = DesignSizing;

// The length of a fixed size; none for a size that fills or hugs.
export const fixedValue = (s: Sizing): number | undefined => (s.kind === "fixed" ? s.value : undefined);

// The colour a paint's colour value shows, resolving named styles (at most 64 steps) and taking
// the dark value in the dark theme.
export function canvasColor(v: DesignColorValue | null | undefined, styles: Record<string, DesignStyle> | undefined, theme: "light" | "dark"): string {
  const hex = (t: unknown): string => {
    if (typeof t !== "string" || !/^#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(t)) throw new Error("This color is not available on the canvas yet");
    return t;
  };
  if (v?.kind === "literal") return hex(v.value);
  if (v?.kind !== "style" || typeof v.value !== "string") throw new Error("This color is not available on the canvas yet");
  const table = styles ?? {};
  let id: string = v.value;
  for (let i = 0; i < 64; i++) {
    const style = table[id];
    if (style?.kind === "color") return hex(theme === "dark" && style.dark ? style.dark : style.light);
    if (style?.kind !== "reference" || typeof style.style_id !== "string") break;
    id = style.style_id;
  }
  throw new Error("This color is not available on the canvas yet");
}

// The framed document the canvas draws into: no scripts, fonts from the page only.
export function canvasDocument(): string {
  const faces = BUNDLED_FONTS.map(
    (f) => `@font-face{font-family:"${f.family}";src:url("fonts/${f.file}.woff2") format("woff2");font-weight:${f.weights[0]} ${f.weights[1]};font-display:block}`
  ).join("");
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; font-src 'self'; img-src blob:; style-src 'unsafe-inline'">` +
    `<style>${faces}html{overflow:hidden}html,body{margin:0;height:100%;background:#eceeed;font-family:Inter,sans-serif}` +
    `#design-root{position:relative;transform-origin:0 0;margin:16px}` +
    `.n{box-sizing:border-box;overflow:visible}.screen{position:absolute;box-shadow:0 1px 3px #0002}` +
    `.sel{outline:2px solid #3978e6;outline-offset:0}` +
    `.pending{outline:1px dashed #9aa0a6}#design-handle{position:absolute;width:12px;height:12px;background:#fff;border:2px solid #3978e6;box-sizing:border-box}</style>` +
    `</head><body><div id="design-root"></div></body></html>`
  );
}

const SVG = "http://www.w3.org/2000/svg";

// A finite canvas value within range, as text.
const number = (n: number) => {
  if (!Number.isFinite(n) || Math.abs(n) > 1_000_000) throw new Error("Invalid canvas value");
  return String(n);
};

const px = (n: number) => {
  if (!Number.isFinite(n) || Math.abs(n) > 1_000_000) throw new Error("Invalid canvas value");
  return `${n}px`;
};

function sizeCss(s: Sizing): string {
  if (s.kind === "fixed") return px(s.value ?? 0);
  return s.kind === "fill" ? "100%" : "fit-content";
}

// Draws the design into the framed document: each screen depth first (at most 128 levels and
// 10,000 elements), roots and children of free layouts placed absolutely, rows and stacks as
// flexible boxes; the selection outlined with its resize handle at the lower right.
export function drawDesign(
  fdoc: Document,
  doc: DesignDocument,
  options: {
    theme: "light" | "dark";
    zoom: number;
    camera?: { x: number; y: number };
    selection: string | null;
    preview: { id: string; x?: number; y?: number; width?: number; height?: number } | null;
    // The pictures of image objects by asset, as addresses the frame may load (blob:).
    images?: ReadonlyMap<string, string>;
    // What an image object without its picture shows instead ("Loading image…"), by asset.
    imageNote?: (asset: string) => string;
    // Only this screen or component root is drawn (testing links, editing a component).
    rootId?: string | null;
    // The viewport a screen is shown at, for its breakpoints.
    viewportOf?: (screen: string) => number | undefined;
    // The component resolutions instances are drawn from.
    projection?: Resolution[] | null;
    // Further selected objects, outlined too.
    also?: string[];
  }
): void {
  const root = fdoc.getElementById("design-root")!;
  root.replaceChildren();
  const camera = options.camera ?? { x: 0, y: 0 };
  root.style.transform = `translate(${-camera.x}px, ${-camera.y}px) scale(${options.zoom})`;
  let count = 0;
  let viewport: number | undefined;
  // An instance drawn from its resolution: the resolved component root inside it, every part
  // standing for the instance when hit.
  const resolved = (id: string): ResolvedNode | null => {
    for (const r of options.projection ?? []) {
      const found = findResolved(r.root, id);
      if (found) return found;
    }
    return null;
  };
  const draw = (id: string, depth: number, parent: DesignNode | null, given?: DesignNode, hitAs?: string): HTMLElement => {
    if (depth > 128 || ++count > 10_000) throw new Error("Invalid object hierarchy");
    const stored = given ?? doc.nodes[id];
    if (!stored) throw new Error("Invalid object hierarchy");
    // Named radius and spacing styles drawn at their current values.
    const node = stored.scalar_styles ? withScalarStyles(doc, stored) : stored;
    const el = fdoc.createElement("div");
    el.className = node.kind.kind === "screen" ? "n screen" : "n";
    el.dataset.node = hitAs ?? id;
    // Breakpoints choose a node's values by the viewport's width: without one nothing can say
    // which apply.
    if (viewport === undefined && Array.isArray(node.breakpoints) && node.breakpoints.length > 0)
      throw new Error("Choose a viewport to display this design");
    const seen = effective(node, viewport);
    let g = { ...node.geometry, width: seen.width, height: seen.height };
    const p = options.preview?.id === id ? options.preview : null;
    if (p) {
      g = { ...g };
      if (p.x !== undefined) g.x = p.x;
      if (p.y !== undefined) g.y = p.y;
      if (p.width !== undefined) g.width = { kind: "fixed", value: p.width };
      if (p.height !== undefined) g.height = { kind: "fixed", value: p.height };
    }
    const s = el.style;
    if (!parent || effective(parent, viewport).layout.kind === "free") {
      s.position = "absolute";
      s.left = px(g.x);
      s.top = px(g.y);
    } else {
      s.position = "relative";
    }
    s.width = sizeCss(g.width);
    s.height = sizeCss(g.height);
    const layout = seen.layout;
    if (layout.kind === "row" || layout.kind === "stack") {
      s.display = "flex";
      s.flexDirection = layout.kind === "row" ? "row" : "column";
      if (typeof layout.gap === "number") s.gap = px(layout.gap);
      const pad: DesignInsets | undefined = layout.padding;
      if (pad) s.padding = [pad.top, pad.right, pad.bottom, pad.left].map(px).join(" ");
      const align = { start: "flex-start", center: "center", end: "flex-end", stretch: "stretch" }[layout.align];
      if (align) s.alignItems = align;
      if (layout.kind === "row" && layout.wrap === true) s.flexWrap = "wrap";
    }
    const a = node.appearance ?? {};
    const fill = a.fill;
    if (fill?.kind === "solid") s.background = canvasColor(fill.color, doc.styles, options.theme);
    else if (fill?.kind === "linear_gradient" && Array.isArray(fill.stops)) {
      s.background = `linear-gradient(${fill.angle ?? 90}deg, ${fill.stops.map((st) => `${canvasColor(st.color, doc.styles, options.theme)} ${st.position * 100}%`).join(", ")})`;
    }
    if (typeof a.opacity === "number") {
      if (a.opacity < 0 || a.opacity > 1) throw new Error("Invalid canvas value");
      s.opacity = String(a.opacity);
    }
    const shape = node.kind.kind === "shape" ? node.kind.shape : undefined;
    if (shape?.kind === "path") {
      // A vector path is drawn in its own box, so it needs the box's size; its fill is the
      // path's, not the box's.
      const data: unknown = shape.data;
      if (g.width.kind !== "fixed" || g.height.kind !== "fixed" || typeof data !== "string" || new TextEncoder().encode(data).length > 256 * 1024)
        throw new Error("Vector paths need fixed dimensions");
      const svg = fdoc.createElementNS(SVG, "svg");
      svg.setAttribute("viewBox", `0 0 ${number(fixedValue(g.width) ?? 0)} ${number(fixedValue(g.height) ?? 0)}`);
      svg.setAttribute("preserveAspectRatio", "none");
      svg.style.cssText = "display:block;width:100%;height:100%;overflow:visible;pointer-events:none";
      const path = fdoc.createElementNS(SVG, "path");
      path.setAttribute("d", data);
      path.setAttribute("fill", fill?.kind === "solid" ? s.background : "none");
      svg.append(path);
      el.append(svg);
      s.background = "";
    }
    if (shape?.kind === "ellipse") s.borderRadius = "50%";
    else if (typeof a.radius === "number") s.borderRadius = px(a.radius);
    if (a.text_color) s.color = canvasColor(a.text_color, doc.styles, options.theme);
    const stroke = a.stroke;
    if (stroke) s.border = `${px(stroke.width)} solid ${canvasColor(stroke.color, doc.styles, options.theme)}`;
    const shadows: DesignShadow[] | undefined = a.shadows;
    if (Array.isArray(shadows) && shadows.length > 0)
      s.boxShadow = shadows.map((sh) => `${px(sh.x)} ${px(sh.y)} ${px(sh.blur)} ${px(sh.spread)} ${canvasColor(sh.color, doc.styles, options.theme)}`).join(", ");
    if (a.clip === true) s.overflow = "hidden";
    const type = node.kind.kind === "text" ? textStyleOf(doc, node) : null;
    if (type) {
      const font = BUNDLED_FONTS.find((f) => f.sha256 === type.digest);
      if (!font) throw new Error("This font is unavailable on the canvas");
      s.fontFamily = `"${font.family}"`;
      s.fontSize = px(type.size);
      s.fontWeight = String(type.weight);
      s.lineHeight = String(type.line_height);
    }
    if (node.kind.kind === "text") {
      s.whiteSpace = "pre-wrap";
      el.textContent = node.kind.text ?? "";
    }
    if (node.kind.kind === "image") {
      const asset = String(node.kind.asset_id ?? "");
      const picture = options.images?.get(asset);
      if (picture) {
        const img = fdoc.createElement("img");
        img.src = picture;
        img.alt = node.name;
        img.className = "image";
        img.style.cssText = "display:block;width:100%;height:100%;object-fit:fill;pointer-events:none";
        el.prepend(img);
      } else if (options.imageNote) {
        const note = fdoc.createElement("span");
        note.className = "image-note";
        note.textContent = options.imageNote(asset);
        note.style.cssText = "font:12px sans-serif;color:#5c6370;padding:4px;display:block";
        el.prepend(note);
        s.background ||= "#d7dbe2";
      }
    }
    if (!seen.visible) s.visibility = "hidden";
    if (!hitAs && (options.selection === id || options.also?.includes(id))) el.classList.add("sel");
    if (node.kind.kind === "instance") {
      const r = hitAs ? null : resolved(id);
      const inner = r?.children?.[0];
      if (inner) el.append(drawResolved(inner, depth + 1, node, hitAs ?? id));
      // Loaded without this instance (or not loadable): it cannot be drawn; still loading: a
      // placeholder until it comes.
      else if (!hitAs && options.projection) throw new Error("The component projection is unavailable");
      else if (!hitAs) el.classList.add("pending");
    } else if (given) {
      // Parts of a resolved tree: drawn with the instance.
    } else for (const child of node.child_ids ?? []) el.append(draw(child, depth + 1, node));
    return el;
  };
  const drawResolved = (r: ResolvedNode, depth: number, parent: DesignNode, hitAs: string): HTMLElement => {
    const el = draw(r.address.definition_node_id, depth, parent, r.node, hitAs);
    for (const child of r.children ?? []) el.append(drawResolved(child, depth + 1, r.node, hitAs));
    return el;
  };
  const roots = options.rootId
    ? [options.rootId]
    : Object.entries(doc.nodes)
        .filter(([, n]) => n.kind?.kind === "screen" && (n.parent_id ?? null) === null)
        .map(([id]) => id);
  for (const id of roots) {
    viewport = options.viewportOf?.(id);
    const el = draw(id, 0, null);
    if (options.rootId) (el.style.left = "0px"), (el.style.top = "0px");
    root.append(el);
  }
  const selected = options.selection ? (root.querySelector(`[data-node="${CSS.escape(options.selection)}"]`) as HTMLElement | null) : null;
  const node = options.selection ? doc.nodes[options.selection] : null;
  if (selected && node && !node.locked && node.geometry.width.kind === "fixed" && node.geometry.height.kind === "fixed") {
    const handle = fdoc.createElement("div");
    handle.id = "design-handle";
    selected.append(handle);
    handle.style.right = "-6px";
    handle.style.bottom = "-6px";
  }
}

export type ResolvedNode = DesignResolvedNode;
export type Resolution = DesignResolution;

// The resolved node of an object of the design itself (not of an expansion).
export function findResolved(r: ResolvedNode, id: string, depth = 0): ResolvedNode | null {
  if (depth > 130) return null;
  if (r.address.instance_chain.length === 0 && r.address.definition_node_id === id) return r;
  for (const c of r.children ?? []) {
    const f = findResolved(c, id, depth + 1);
    if (f) return f;
  }
  return null;
}

export interface Guides {
  parent: string;
  x: number | null;
  y: number | null;
}

// Where a moved object snaps: its left, centre and right (top, middle and bottom) to the same
// lines of its visible siblings and of its parent, when within 5 / zoom pixels, the nearest on
// each axis. Only objects of fixed size take part.
export function snapPosition(doc: DesignDocument, id: string, x: number, y: number, zoom: number): { x: number; y: number; guides: Guides | null } {
  const node = doc.nodes[id];
  const parentId = node?.parent_id ?? null;
  const parent = parentId ? doc.nodes[parentId] : null;
  const fixed = (n: DesignNode) => n.geometry.width.kind === "fixed" && n.geometry.height.kind === "fixed";
  if (!node || !parent || !parentId || !fixed(node) || parent.layout.kind !== "free") return { x, y, guides: null };
  const w = fixedValue(node.geometry.width) ?? 0;
  const hgt = fixedValue(node.geometry.height) ?? 0;
  const boxes: [number, number, number, number][] = [];
  if (fixed(parent)) boxes.push([0, 0, fixedValue(parent.geometry.width) ?? 0, fixedValue(parent.geometry.height) ?? 0]);
  for (const sibling of parent.child_ids) {
    const n = doc.nodes[sibling];
    if (sibling === id || !n || !n.visible || !fixed(n)) continue;
    boxes.push([n.geometry.x, n.geometry.y, fixedValue(n.geometry.width) ?? 0, fixedValue(n.geometry.height) ?? 0]);
  }
  const reach = 5 / zoom;
  const nearest = (at: number, size: number, lines: number[]): [number, number | null] => {
    let best: [number, number | null] = [0, null];
    let bestDistance = reach;
    for (const line of lines) {
      for (const edge of [0, size / 2, size]) {
        const d = line - (at + edge);
        if (Math.abs(d) <= bestDistance) {
          bestDistance = Math.abs(d);
          best = [d, line];
        }
      }
    }
    return best;
  };
  const [dx, gx] = nearest(x, w, boxes.flatMap(([bx, , bw]) => [bx, bx + bw / 2, bx + bw]));
  const [dy, gy] = nearest(y, hgt, boxes.flatMap(([, by, , bh]) => [by, by + bh / 2, by + bh]));
  return { x: x + dx, y: y + dy, guides: gx === null && gy === null ? null : { parent: parentId, x: gx, y: gy } };
}

// Draws the snapping guides in #cf5260 into the parent's element.
export function drawGuides(fdoc: Document, guides: Guides | null, zoom: number): void {
  for (const old of fdoc.querySelectorAll(".guide")) old.remove();
  if (!guides) return;
  const parent = fdoc.querySelector(`[data-node="${CSS.escape(guides.parent)}"]`);
  if (!parent) return;
  const beyond = 8 / zoom;
  const line = (vertical: boolean, at: number) => {
    const el = fdoc.createElement("div");
    el.className = "guide";
    el.style.cssText = vertical
      ? `position:absolute;left:${at}px;top:${-beyond}px;bottom:${-beyond}px;width:0;border-left:1px solid #cf5260;pointer-events:none`
      : `position:absolute;top:${at}px;left:${-beyond}px;right:${-beyond}px;height:0;border-top:1px solid #cf5260;pointer-events:none`;
    parent.append(el);
  };
  if (guides.x !== null) line(true, guides.x);
  if (guides.y !== null) line(false, guides.y);
}
