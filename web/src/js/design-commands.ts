// The design editor's changes as document operations: each function reads the design (never
// changing it), checks the objects it is given and answers the operations one command carries,
// or throws with the words the person sees. Screens and new objects, grouping, alignment and
// distribution, duplicating, visibility at a viewport, components and their overrides, shared
// styles, interaction links, and the component versions every command raises.
import { BUNDLED_FONTS } from "./design-fonts.js";
import { cut, jsonBytes } from "./format.js";
import type { DesignAlignment, DesignAsset, DesignBreakpoint, DesignComponentDef, DesignDocument, DesignInsets, DesignInstanceOverride, DesignInteractionLink, DesignLayout, DesignColorValue, DesignNode, DesignOperation, DesignPaint, DesignShadow, DesignSizing as Sizing, DesignStyle } from "./wire.js";

export type Operation = DesignOperation;
// An object put into the design, as `duplicateObject` writes it.
export type InsertNode = Extract<Operation, { kind: "insert_node" }>;

// Whether `o` is one of this module's "insert_node" operations.
function isInsertNode(o: Operation): o is InsertNode {
  return o.kind === "insert_node";
}

const ID = /^[A-Za-z0-9_-]{1,128}$/;
const LIMIT = 1_000_000;

// The screen presets of the Insert menu, in order.
export const SCREEN_PRESETS: readonly { name: string; width: number; height: number }[] = Object.freeze([
  { name: "Reduzuv", width: 1440, height: 900 },
  { name: "Mobile", width: 390, height: 844 },
  { name: "Tablet", width: 834, height: 1194 },
  { name: "Banner", width: 1200, height: 628 },
  { name: "Square", width: 1080, height: 1080 },
  { name: "Story", width: 1080, height: 1920 },
]);

export type ObjectType = "text" | "shape" | "row" | "stack";

const solid = (hex: string): DesignPaint => ({ kind: "solid", color: { kind: "literal", value: hex } });

// A node as the editor makes it: fixed size at x, y, a free layout and a plain appearance.
export function makeNode(name: string, parent: string | null, kind: DesignNode["kind"], x: number, y: number, width: number, height: number): DesignNode {
  return {
    name,
    parent_id: parent,
    child_ids: [],
    geometry: { x, y, width: { kind: "fixed", value: width }, height: { kind: "fixed", value: height }, min_width: null, max_width: null, min_height: null, max_height: null },
    layout: { kind: "free" },
    appearance: { fill: null, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
    breakpoints: [],
    visible: true,
    locked: false,
    kind,
  };
}

type Breakpoint = DesignBreakpoint;

const breakpointsOf = (node: DesignNode): Breakpoint[] => node.breakpoints.slice().sort((a, b) => a.min_width - b.min_width);

// A node's layout, sizes and visibility at a viewport width: its own, each replaced in turn by
// the breakpoints (by "min_width") that start at or below the width.
export function effective(node: DesignNode, viewport?: number): { layout: DesignNode["layout"]; width: Sizing; height: Sizing; visible: boolean } {
  const out = { layout: node.layout, width: node.geometry.width, height: node.geometry.height, visible: node.visible };
  if (viewport === undefined) return out;
  for (const b of breakpointsOf(node)) {
    if (b.min_width > viewport) break;
    if (b.layout) out.layout = b.layout;
    if (b.width) out.width = b.width;
    if (b.height) out.height = b.height;
    if (typeof b.visible === "boolean") out.visible = b.visible;
  }
  return out;
}

const setsVisibility = (node: DesignNode) => breakpointsOf(node).some((b) => typeof b.visible === "boolean");

// The object and each of its ancestors must exist, be unlocked and visible at the viewport.
export function ensureEditable(doc: DesignDocument, id: string | null | undefined, viewport?: number, message = "Select an editable object"): DesignNode {
  if (!id) throw new Error("Select an object");
  const node = doc.nodes[id];
  if (!node) throw new Error("Select an object");
  const seen = new Set<string>();
  for (let at: string | null = id; at; ) {
    if (seen.has(at) || seen.size > 128) throw new Error("Invalid object hierarchy");
    seen.add(at);
    const n: DesignNode | undefined = doc.nodes[at];
    if (!n) throw new Error("Invalid object hierarchy");
    if (viewport === undefined && setsVisibility(n)) throw new Error("Choose a viewport before editing this object");
    if (n.locked || !effective(n, viewport).visible) throw new Error(message);
    at = n.parent_id ?? null;
  }
  return node;
}

const holdsChildren = (n: DesignNode | undefined) => n?.kind.kind === "screen" || n?.kind.kind === "container";

export function screenOf(doc: DesignDocument, id: string | null): string | null {
  for (let at = id, i = 0; at && i < 130; i++) {
    const n = doc.nodes[at];
    if (!n) return null;
    if (n.kind.kind === "screen") return at;
    at = n.parent_id ?? null;
  }
  return null;
}

// The screens in display order: each page's, then any no page lists.
export function screensOf(doc: DesignDocument): string[] {
  const pages = doc.pages;
  const listed: string[] = [];
  for (const p of doc.page_ids) for (const s of pages[p]?.screen_ids ?? []) if (doc.nodes[s]) listed.push(s);
  const rest = Object.keys(doc.nodes).filter((id) => doc.nodes[id].kind.kind === "screen" && !doc.nodes[id].parent_id && !listed.includes(id));
  return [...listed, ...rest];
}

// Where a new object goes: into the selected screen or container, else into the selected
// object's parent, else into the first screen.
export function targetParent(doc: DesignDocument, selected: string | null): string | null {
  const sel = selected ? doc.nodes[selected] : undefined;
  if (sel && holdsChildren(sel)) return selected;
  if (sel?.parent_id && doc.nodes[sel.parent_id]) return sel.parent_id;
  return screensOf(doc)[0] ?? null;
}

// A new screen of a preset: into the document's first page (or a new page under `pageId`),
// placed on a grid of 10 per row.
export function createScreen(doc: DesignDocument, screenId: string, pageId: string, preset: string): Operation[] {
  const p = SCREEN_PRESETS.find((s) => s.name === preset);
  if (!p) throw new Error("Choose a screen preset");
  if (!ID.test(screenId) || doc.nodes[screenId]) throw new Error("Invalid screen identity");
  const pages = doc.pages;
  const first = doc.page_ids[0];
  const pid = first && pages[first] ? first : pageId;
  const page = first && pages[first] ? pages[first] : { name: "Page", screen_ids: [] };
  const count = page.screen_ids.length;
  const node = makeNode(p.name === "Reduzuv" ? "Screen" : p.name, null, { kind: "screen" }, (count % 10) * 1520, Math.floor(count / 10) * 980, p.width, p.height);
  node.appearance.fill = solid("#ffffff");
  return [
    { kind: "insert_node", id: screenId, node, parent_id: null, index: 0 },
    { kind: "set_page", id: pid, page: { name: page.name, screen_ids: [...page.screen_ids, screenId] } },
  ];
}

// A new text, shape, row or stack at a point of an editable screen or container.
export function createObject(doc: DesignDocument, parentId: string | null, id: string, type: ObjectType, point: { x: number; y: number }, viewport?: number): Operation[] {
  const parent = ensureEditable(doc, parentId, viewport, "Select an editable screen or group");
  if (!holdsChildren(parent)) throw new Error("Select an editable screen or group");
  const { x, y } = point;
  if (![x, y].every((v) => Number.isFinite(v) && Math.abs(v) <= LIMIT)) throw new Error("Invalid object position");
  const at = { x: x === 0 ? 0 : x, y: y === 0 ? 0 : y };
  let node: DesignNode;
  if (type === "text") {
    node = makeNode("Text", parentId, { kind: "text", text: "Text" }, at.x, at.y, 240, 48);
    node.appearance.text_color = { kind: "literal", value: "#1a1a1a" };
  } else if (type === "shape") {
    node = makeNode("Shape", parentId, { kind: "shape", shape: { kind: "rectangle" } }, at.x, at.y, 160, 120);
    node.appearance.fill = solid("#d7dbe2");
  } else if (type === "row" || type === "stack") {
    node = makeNode(type === "row" ? "Row" : "Stack", parentId, { kind: "container" }, at.x, at.y, 320, 240);
    const padding = { top: 12, right: 12, bottom: 12, left: 12 };
    node.layout = type === "row" ? { kind: "row", gap: 12, padding, align: "start", wrap: false } : { kind: "stack", gap: 12, padding, align: "start" };
  } else throw new Error("Unsupported object type");
  return [{ kind: "insert_node", id, node, parent_id: parentId, index: parent.child_ids.length }];
}

const fixedValue = (s: Sizing | undefined): number | null => (s?.kind === "fixed" && typeof s.value === "number" ? s.value : null);

function box(doc: DesignDocument, id: string): { x: number; y: number; w: number; h: number } {
  const n = doc.nodes[id];
  const clamp = (v: number, lo: unknown, hi: unknown) => Math.min(typeof hi === "number" ? hi : LIMIT, Math.max(typeof lo === "number" ? lo : 0, v));
  const w = fixedValue(n.geometry.width);
  const hgt = fixedValue(n.geometry.height);
  if (w === null || hgt === null || breakpointsOf(n).some((b) => b.width || b.height || typeof b.visible === "boolean"))
    throw new Error("Group objects with fixed dimensions");
  return { x: n.geometry.x, y: n.geometry.y, w: clamp(w, n.geometry.min_width, n.geometry.max_width), h: clamp(hgt, n.geometry.min_height, n.geometry.max_height) };
}

function subtreeUnlocked(doc: DesignDocument, id: string, message: string): void {
  const walk = (at: string, depth: number) => {
    const n = doc.nodes[at];
    if (!n || depth > 128) throw new Error("Invalid object hierarchy");
    if (n.locked) throw new Error(message);
    for (const c of n.child_ids) walk(c, depth + 1);
  };
  walk(id, 0);
  for (const d of doc.detachments) if (d.owner_instance_id === id) walk(d.root_id, 0);
}

// The checks of a group of objects: 2 to 50 distinct objects of one parent, editable, with
// fixed sizes, in a free layout; answers their boxes and the union.
function arranged(doc: DesignDocument, ids: string[], viewport: number | undefined, strict: boolean, most = 50) {
  const distinct = [...new Set(ids)];
  if (distinct.length < 2) throw new Error("Select at least two objects");
  if (distinct.length > most) throw new Error("Select up to 50 objects");
  const nodes = distinct.map((id) => ensureEditable(doc, id, viewport));
  const parentId = nodes[0].parent_id ?? null;
  if (!parentId || nodes.some((n) => (n.parent_id ?? null) !== parentId)) throw new Error("Select objects in the same group");
  const parent = doc.nodes[parentId];
  for (const id of distinct) subtreeUnlocked(doc, id, "Unlock the objects before grouping");
  if (effective(parent, viewport).layout.kind !== "free") throw new Error("Group objects in a free layout");
  if (strict && (parent.layout.kind !== "free" || breakpointsOf(parent).some((b) => b.layout && b.layout.kind !== "free")))
    throw new Error("Group objects whose layout is free at every breakpoint");
  const order = distinct.map((id) => parent.child_ids.indexOf(id)).sort((a, b) => a - b);
  if (strict && order.some((v, i) => i > 0 && v !== order[i - 1] + 1)) throw new Error("Select adjacent objects to preserve their order");
  const boxes = distinct.map((id) => ({ id, ...box(doc, id) }));
  const left = Math.min(...boxes.map((b) => b.x));
  const top = Math.min(...boxes.map((b) => b.y));
  const right = Math.max(...boxes.map((b) => b.x + b.w));
  const bottom = Math.max(...boxes.map((b) => b.y + b.h));
  if (!(right - left > 0) || !(bottom - top > 0) || right - left > LIMIT || bottom - top > LIMIT) throw new Error("Invalid group bounds");
  return { parentId, parent, boxes, order, left, top, right, bottom };
}

// Two to 50 adjacent objects into a new group at the first one's place, each kept where it
// stood (its position made relative to the group).
export function groupObjects(doc: DesignDocument, ids: string[], groupId: string, viewport?: number): Operation[] {
  const { parentId, parent, left, top, right, bottom } = arranged(doc, ids, viewport, true);
  if (!ID.test(groupId) || doc.nodes[groupId]) throw new Error("Could not allocate an object identity");
  const members = parent.child_ids.filter((c) => ids.includes(c));
  const group = makeNode("Group", parentId, { kind: "container" }, left, top, right - left, bottom - top);
  const ops: Operation[] = [{ kind: "insert_node", id: groupId, node: group, parent_id: parentId, index: parent.child_ids.indexOf(members[0]) }];
  members.forEach((id, i) => {
    const n = doc.nodes[id];
    ops.push({ kind: "move_node", id, parent_id: groupId, index: i });
    ops.push({ kind: "replace_node", id, node: { ...n, parent_id: groupId, geometry: { ...n.geometry, x: n.geometry.x - left, y: n.geometry.y - top } } });
  });
  return ops;
}

export const ALIGNMENTS = ["left", "center", "right", "top", "middle", "bottom"] as const;
export type Alignment = (typeof ALIGNMENTS)[number];

// Each object's x (or y) to the start, the centre or the end of the objects' bounds.
export function alignObjects(doc: DesignDocument, ids: string[], alignment: Alignment, viewport?: number): Operation[] {
  const { boxes, left, top, right, bottom } = arranged(doc, ids, viewport, false);
  const ops: Operation[] = [];
  for (const b of boxes) {
    const horizontal = alignment === "left" || alignment === "center" || alignment === "right";
    const [start, span, size] = horizontal ? [left, right - left, b.w] : [top, bottom - top, b.h];
    const at = alignment === "left" || alignment === "top" ? start : alignment === "center" || alignment === "middle" ? start + (span - size) / 2 : start + span - size;
    const n = doc.nodes[b.id];
    if ((horizontal ? n.geometry.x : n.geometry.y) === at) continue;
    ops.push({ kind: "replace_node", id: b.id, node: { ...n, geometry: { ...n.geometry, [horizontal ? "x" : "y"]: at } } });
  }
  return ops;
}

// Three or more objects spaced evenly between the first and the last along an axis.
export function distributeObjects(doc: DesignDocument, ids: string[], axis: "horizontal" | "vertical", viewport?: number): Operation[] {
  if (new Set(ids).size < 3) throw new Error("Select at least three objects");
  const { boxes } = arranged(doc, ids, viewport, false);
  const h = axis === "horizontal";
  const at = (b: (typeof boxes)[number]) => (h ? b.x : b.y);
  const size = (b: (typeof boxes)[number]) => (h ? b.w : b.h);
  const sorted = boxes.slice().sort((a, b) => at(a) - at(b));
  const first = sorted[0];
  const last = sorted[sorted.length - 1];
  const far = at(last) + size(last);
  if (sorted.some((b) => b !== last && at(b) + size(b) >= far)) throw new Error("Choose objects with distinct outer edges");
  const span = far - at(first);
  const total = sorted.reduce((s, b) => s + size(b), 0);
  const gap = (span - total) / (sorted.length - 1);
  if (gap < 0) throw new Error("Separate the objects before distributing");
  const ops: Operation[] = [];
  let next = at(first) + size(first) + gap;
  for (const b of sorted.slice(1, -1)) {
    const n = doc.nodes[b.id];
    if (at(b) !== next) ops.push({ kind: "replace_node", id: b.id, node: { ...n, geometry: { ...n.geometry, [h ? "x" : "y"]: next } } });
    next += size(b) + gap;
  }
  return ops;
}

// Hide or Show: the visibility of the last breakpoint at or below the viewport that sets it,
// else the node's own.
export function toggleVisibility(doc: DesignDocument, id: string, viewport?: number): Operation[] {
  const node = doc.nodes[id];
  if (!node) throw new Error("Select an object");
  const list = structuredClone(node.breakpoints);
  const sets = list.filter((b) => typeof b.visible === "boolean" && (viewport === undefined || b.min_width <= viewport)).sort((a, b) => a.min_width - b.min_width);
  if (list.some((b) => typeof b.visible === "boolean") && viewport === undefined) throw new Error("Choose a viewport before editing this object");
  const last = sets[sets.length - 1];
  if (last) {
    last.visible = !last.visible;
    return [{ kind: "replace_node", id, node: { ...node, breakpoints: list } }];
  }
  return [{ kind: "replace_node", id, node: { ...node, visible: !node.visible } }];
}

export const visibleAt = (node: DesignNode, viewport?: number) => effective(node, viewport).visible;

// A copy of the object and everything in it right after it: new ids, "{name} copy", 20 pixels
// right and down in a free layout, its links copied; a screen's copy also joins its page.
export function duplicateObject(doc: DesignDocument, id: string, allocate: () => string): { id: string; operations: Operation[] } {
  const node = doc.nodes[id];
  if (!node) throw new Error("Select an object");
  const parentId = node.parent_id ?? null;
  const pages = doc.pages;
  const pageId = parentId ? null : Object.keys(pages).find((p) => pages[p].screen_ids.includes(id)) ?? null;
  if (parentId ? !doc.nodes[parentId] : !pageId) throw new Error("This object cannot be duplicated here");
  const detached = new Set<string>();
  for (const d of doc.detachments) (detached.add(d.owner_instance_id), detached.add(d.root_id));
  const order: string[] = [];
  const walk = (at: string, depth: number) => {
    const n = doc.nodes[at];
    if (!n || depth > 128) throw new Error("Invalid object hierarchy");
    if (order.length >= 999) throw new Error("This group is too large to duplicate");
    if (n.locked) throw new Error("Unlock the objects before duplicating");
    if (detached.has(at)) throw new Error("Detached components cannot be duplicated yet");
    order.push(at);
    for (const c of n.child_ids) walk(c, depth + 1);
  };
  walk(id, 0);
  const fresh = new Map<string, string>();
  for (const at of order) {
    const made = allocate();
    if (!ID.test(made) || doc.nodes[made] || [...fresh.values()].includes(made)) throw new Error("Could not allocate an object identity");
    fresh.set(at, made);
  }
  const ops: Operation[] = [];
  for (const at of order) {
    const n = structuredClone(doc.nodes[at]);
    const top = at === id;
    const into = top ? parentId : fresh.get(n.parent_id!)!;
    if (top) {
      const named = `${n.name} copy`;
      if (new TextEncoder().encode(named).length <= 512) n.name = named;
      if (!parentId || doc.nodes[parentId].layout.kind === "free")
        n.geometry = { ...n.geometry, x: Math.min(LIMIT, n.geometry.x + 20), y: Math.min(LIMIT, n.geometry.y + 20) };
    }
    const index = top ? (parentId ? doc.nodes[parentId].child_ids.indexOf(id) + 1 : 0) : doc.nodes[doc.nodes[at].parent_id!].child_ids.indexOf(at);
    ops.push({ kind: "insert_node", id: fresh.get(at)!, node: { ...n, parent_id: into, child_ids: [] }, parent_id: into, index });
  }
  if (pageId) {
    const page = pages[pageId];
    const list = page.screen_ids.slice();
    list.splice(list.indexOf(id) + 1, 0, fresh.get(id)!);
    ops.push({ kind: "set_page", id: pageId, page: { name: page.name, screen_ids: list } });
  }
  const links = linksOf(doc);
  const copied = links
    .filter((l) => fresh.has(l.source_id))
    .map((l) => ({ source_id: fresh.get(l.source_id)!, destination_screen_id: fresh.get(l.destination_screen_id) ?? l.destination_screen_id }));
  if (copied.length > 0) ops.push({ kind: "set_links", links: [...links, ...copied] });
  if (ops.length > 1000) throw new Error("This group is too large to duplicate");
  return { id: fresh.get(id)!, operations: ops };
}

export type Link = DesignInteractionLink;

export const linksOf = (doc: DesignDocument): Link[] => doc.interaction_links;

// An object's interaction link to a screen, or none ("").
export function changeLink(doc: DesignDocument, sourceId: string, destination: string): Operation[] {
  if (destination !== "" && doc.nodes[destination]?.kind.kind !== "screen") throw new Error("The destination screen is unavailable");
  let at: string | null = sourceId;
  let screen = false;
  for (let i = 0; at && i < 130; i++) {
    const n: DesignNode | undefined = doc.nodes[at];
    if (!n || n.locked) throw new Error("Select an unlocked screen object");
    if (n.kind.kind === "screen") screen = true;
    at = n.parent_id ?? null;
  }
  if (!screen) throw new Error("Select an unlocked screen object");
  const links = linksOf(doc).filter((l) => l.source_id !== sourceId);
  if (destination !== "") links.push({ source_id: sourceId, destination_screen_id: destination });
  return [{ kind: "set_links", links }];
}

export const componentsOf = (doc: DesignDocument): Record<string, DesignComponentDef> => doc.component_defs;

// The component whose definition holds the node, found by following its parents to a root.
export function componentOfNode(doc: DesignDocument, id: string | null | undefined): string | null {
  const defs = componentsOf(doc);
  const roots = new Map(Object.entries(defs).map(([cid, c]) => [c.root_id, cid]));
  for (let at = id ?? null, i = 0; at && i < 130; i++) {
    if (roots.has(at)) return roots.get(at)!;
    at = doc.nodes[at]?.parent_id ?? null;
  }
  return null;
}

export const isComponentRoot = (doc: DesignDocument, id: string) => Object.values(componentsOf(doc)).some((c) => c.root_id === id);

// Every component whose definition a change reaches gets its version raised by one, unless the
// command already sets or removes it.
export function withComponentVersions(doc: DesignDocument, operations: Operation[]): Operation[] {
  const defs = componentsOf(doc);
  const touched = new Set<string>();
  const named = new Set(operations.flatMap((o) => (o.kind === "set_component" || o.kind === "remove_component" ? [o.id] : [])));
  for (const op of operations) {
    const from: (string | null | undefined)[] = [];
    if (op.kind === "replace_node" || op.kind === "move_node" || op.kind === "remove_node" || op.kind === "set_locked" || op.kind === "set_text") from.push(op.id);
    if (op.kind === "insert_node" || op.kind === "move_node") from.push(op.parent_id);
    for (const id of from) {
      const c = componentOfNode(doc, id);
      if (c && !named.has(c)) touched.add(c);
    }
  }
  const raised: Operation[] = [];
  for (const c of touched) {
    const def = defs[c];
    if (!Number.isSafeInteger(def.version + 1)) throw new Error("Component version limit reached");
    raised.push({ kind: "set_component", id: c, component: { ...def, version: def.version + 1 } });
  }
  return raised.length ? [...operations, ...raised] : operations;
}

// The object becomes a component: its tree leaves the screen as the definition's root at 0, 0,
// and an instance of it takes its place.
export function createComponent(doc: DesignDocument, id: string, componentId: string, instanceId: string, viewport?: number): Operation[] {
  const node = doc.nodes[id];
  if (!node || node.kind.kind === "instance" || node.kind.kind === "screen" || !screenOf(doc, id)) throw new Error("Select an object inside a screen");
  ensureEditable(doc, id, viewport);
  let count = 0;
  const walk = (at: string, depth: number) => {
    const n = doc.nodes[at];
    if (!n || n.locked || ++count >= 1000 || depth > 64) throw new Error("Select an unlocked bounded group");
    n.child_ids.forEach((c) => walk(c, depth + 1));
  };
  walk(id, 0);
  if (!ID.test(componentId) || componentsOf(doc)[componentId] || !ID.test(instanceId) || doc.nodes[instanceId]) throw new Error("Could not allocate an object identity");
  const parentId = node.parent_id!;
  const index = doc.nodes[parentId].child_ids.indexOf(id);
  const instance = makeNode(node.name, parentId, { kind: "instance", component_id: componentId, overrides: [] }, node.geometry.x, node.geometry.y, 0, 0);
  instance.geometry = structuredClone(node.geometry);
  return [
    { kind: "move_node", id, parent_id: null, index: 0 },
    { kind: "replace_node", id, node: { ...node, parent_id: null, geometry: { ...node.geometry, x: 0, y: 0 } } },
    { kind: "set_component", id: componentId, component: { name: node.name, root_id: id, version: 1 } },
    { kind: "insert_node", id: instanceId, node: instance, parent_id: parentId, index },
  ];
}

// A new instance of a component at 40, 40 of the parent, sized like the component's root.
export function insertComponent(doc: DesignDocument, parentId: string | null, componentId: string, id: string, viewport?: number): Operation[] {
  const parent = ensureEditable(doc, parentId, viewport, "Select an editable screen or group");
  if (!holdsChildren(parent)) throw new Error("Select an editable screen or group");
  const def = componentsOf(doc)[componentId];
  const root = def ? doc.nodes[def.root_id] : undefined;
  if (!def || !root) throw new Error("The component is unavailable");
  const node = makeNode(def.name, parentId, { kind: "instance", component_id: componentId, overrides: [] }, 40, 40, 0, 0);
  node.geometry = { ...structuredClone(root.geometry), x: 40, y: 40 };
  return [{ kind: "insert_node", id, node, parent_id: parentId, index: parent.child_ids.length }];
}

// A text object's words: the text editable (it and all above it unlocked and shown at the
// viewport), the words at most 1 MiB of UTF-8.
export function changeText(doc: DesignDocument, id: string, text: string, viewport?: number): Operation[] {
  const node = ensureEditable(doc, id, viewport, "Select editable text");
  if (node.kind.kind !== "text") throw new Error("Select editable text");
  if (new TextEncoder().encode(text).length > 1024 * 1024) throw new Error("Text exceeds its size limit");
  return [{ kind: "set_text", id, text }];
}

export type Override = DesignInstanceOverride;

// An instance's text of one inner node, kept as its override (any earlier one replaced).
export function changeInstanceText(doc: DesignDocument, id: string, address: { instance_chain: string[]; definition_node_id: string }, text: string, viewport?: number): Operation[] {
  const node = ensureEditable(doc, id, viewport);
  if (node.kind.kind !== "instance") throw new Error("Select a component instance");
  if (new TextEncoder().encode(text).length > 1024 * 1024) throw new Error("Text exceeds its size limit");
  const same = (o: Override) =>
    o.value.kind === "text" && o.definition_node_id === address.definition_node_id && JSON.stringify(o.instance_chain) === JSON.stringify(address.instance_chain);
  const overrides = node.kind.overrides.slice().filter((o) => !same(o));
  overrides.push({ instance_chain: address.instance_chain, definition_node_id: address.definition_node_id, value: { kind: "text", value: text } });
  return [{ kind: "replace_node", id, node: { ...node, kind: { ...node.kind, overrides } } }];
}

// Shows or hides one inner part of an instance, kept as its visibility override (any earlier
// one replaced); a part directly in the instance's component set back to how the component
// shows it keeps no override (a deeper part may be hidden by its own instance's override).
export function changeInstanceVisibility(
  doc: DesignDocument,
  id: string,
  address: { instance_chain: string[]; definition_node_id: string },
  visible: boolean,
  viewport?: number
): Operation[] {
  const node = ensureEditable(doc, id, viewport);
  if (node.kind.kind !== "instance") throw new Error("Select a component instance");
  if (typeof visible !== "boolean" || address.instance_chain.length > 64 || ![...address.instance_chain, address.definition_node_id].every((v) => typeof v === "string" && ID.test(v)))
    throw new Error("Select a part of the component");
  const same = (o: Override) =>
    o.value.kind === "visible" && o.definition_node_id === address.definition_node_id && JSON.stringify(o.instance_chain) === JSON.stringify(address.instance_chain);
  const overrides = node.kind.overrides.slice().filter((o) => !same(o));
  if (address.instance_chain.length > 0 || doc.nodes[address.definition_node_id]?.visible !== visible)
    overrides.push({ instance_chain: address.instance_chain, definition_node_id: address.definition_node_id, value: { kind: "visible", value: visible } });
  return [{ kind: "replace_node", id, node: { ...node, kind: { ...node.kind, overrides } } }];
}

// Removes one override of the node that carries it.
export function removeOverride(doc: DesignDocument, carrier: string, override: Override): Operation[] {
  const node = doc.nodes[carrier];
  if (node?.kind.kind !== "instance") throw new Error("The override is no longer there");
  const list = node.kind.overrides;
  const keep = list.filter((o) => JSON.stringify(o) !== JSON.stringify(override));
  if (keep.length === list.length) throw new Error("The override is no longer there");
  return [{ kind: "replace_node", id: carrier, node: { ...node, kind: { ...node.kind, overrides: keep } } }];
}

// A style of the Styles menu.
export type StyleKind = "spacing" | "radius" | "text" | "color";
export type Style = DesignStyle;

export const stylesOf = (doc: DesignDocument): Record<string, Style> => doc.styles;

// The named styles the menu offers to edit (not a text's own "type-" style).
export const namedStyles = (doc: DesignDocument): string[] =>
  Object.keys(stylesOf(doc))
    .filter((id) => !id.startsWith("type-"))
    .sort();

const HEX = /^#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;

// The check of a style typed in the Styles menu; answers the set-style operation. A new
// style's name must be an unused id.
export function setStyle(doc: DesignDocument, id: string, style: Style, fresh: boolean, fontFamily?: string): Operation {
  const used = id in stylesOf(doc);
  if (fresh && style.kind === "color" && used && ID.test(id)) throw new Error("That color name is already used");
  if (!ID.test(id) || (fresh && used)) throw new Error("Choose an unused style name with letters, numbers, hyphens or underscores");
  if (style.kind === "spacing" || style.kind === "radius") {
    if (!Number.isFinite(style.value) || style.value < 0 || style.value > LIMIT) throw new Error("Enter a value from 0 to 1000000");
  } else if (style.kind === "text") {
    const [low, high] = fontFamily === "Manrope" ? [200, 800] : [100, 900];
    if (!(style.size >= 1 && style.size <= 10_000) || !Number.isInteger(style.weight) || style.weight < 100 || style.weight > 900 || !(style.line_height >= 0.5 && style.line_height <= 10))
      throw new Error("Enter a valid text size, weight and line height");
    if (style.weight < low || style.weight > high) throw new Error("Manrope supports weights from 200 to 800");
  } else if (style.kind === "color") {
    if (!HEX.test(style.light) || (style.dark != null && !HEX.test(style.dark))) throw new Error("Enter a hex color");
    style = { kind: "color", light: style.light.toLowerCase(), dark: style.dark?.toLowerCase() ?? null };
  }
  return { kind: "set_style", id, style };
}

// The defaults of a new style.
export const STYLE_DEFAULTS = {
  radius: { kind: "radius", value: 12 },
  spacing: { kind: "spacing", value: 16 },
  text: { size: 24, weight: 600, line_height: 1.4 },
  color: { kind: "color", light: "#335eb7", dark: null },
} as const;

// The focus the editor reports: the design, its revision and up to 50 selected objects, the
// first 8 described, within 7,000 bytes of JSON.
export function designFocus(doc: DesignDocument, ids: string[]): Record<string, unknown> {
  const distinct = [...new Set(ids)];
  if (distinct.length > 50 || distinct.some((id) => !doc.nodes[id])) throw new Error("Invalid design selection");
  const focus: { surface: Record<string, string>; selection: Record<string, unknown> } = {
    surface: { kind_tag: "design", title: "Studio", locator: `design:${doc.document_id}` },
    selection: { document_id: doc.document_id, revision: doc.revision, ...(distinct.length ? { node_ids: distinct } : {}), nodes: [] },
  };
  const nodes = focus.selection.nodes as unknown[];
  for (const id of distinct.slice(0, 8)) {
    const n = doc.nodes[id];
    const entry = {
      id,
      name: cut(n.name, 100),
      kind: n.kind.kind,
      parent_id: n.parent_id ?? null,
      ...(n.kind.kind === "text" ? { text: cut(n.kind.text ?? "", 400) } : {}),
      geometry: n.geometry,
      layout: n.layout,
      appearance: n.appearance,
    };
    nodes.push(entry);
    if (jsonBytes(focus) > 7000) {
      nodes.pop();
      break;
    }
  }
  return focus;
}

const CLIPBOARD_LIMIT = 1024 * 1024;
export const CLIPBOARD_TYPE = "application/x-vok-design-objects";

interface Place {
  runtime: string;
  project: string;
}

// The object and everything in it as the editor's clipboard text: its duplicate's insert
// operations under temporary ids "clipboard-N" and the links that start in them, naming the
// design it came from.
export function copyObjects(doc: DesignDocument, id: string, location: Place | null): string {
  const node = doc.nodes[id];
  if (!node) throw new Error("Select an object");
  if (node.kind.kind === "screen" || !screenOf(doc, id)) throw new Error("Copy an object inside a screen");
  if (!location?.project) throw new Error("Choose a project");
  let n = 0;
  const allocate = () => {
    let made: string;
    do made = `clipboard-${++n}`;
    while (doc.nodes[made]);
    return made;
  };
  const copied = duplicateObject(doc, id, allocate);
  // The fragment is the duplicate's own inserts: its root named "{name} copy" (paste puts it
  // at 40, 40).
  const nodes = copied.operations.filter(isInsertNode);
  const ids = new Set(nodes.map((o) => o.id));
  const setLinks = copied.operations.find((o) => o.kind === "set_links");
  const links = (setLinks?.kind === "set_links" ? setLinks.links : []).filter((l) => ids.has(l.source_id));
  const text = JSON.stringify({ kind: "vok-design-objects", version: 1, runtime: location.runtime, project: location.project, document_id: doc.document_id, root_id: copied.id, nodes, links });
  if (new TextEncoder().encode(text).length > CLIPBOARD_LIMIT) throw new Error("These objects exceed the clipboard limit");
  return text;
}

// Objects copied from this same design, pasted at the end of the target with new ids, the root
// at 40, 40, their links kept.
export function pasteObjects(doc: DesignDocument, text: string, parentId: string | null, allocate: () => string, location: Place | null, viewport?: number): { id: string; operations: Operation[] } {
  let f: { kind?: unknown; version?: unknown; runtime?: unknown; project?: unknown; document_id?: unknown; root_id?: unknown; nodes?: unknown; links?: unknown };
  try {
    f = JSON.parse(text);
  } catch {
    throw new Error("Paste these objects into their original design");
  }
  if (
    !f ||
    f.kind !== "vok-design-objects" ||
    f.version !== 1 ||
    !location ||
    f.runtime !== location.runtime ||
    f.project !== location.project ||
    f.document_id !== doc.document_id ||
    !Array.isArray(f.nodes) ||
    f.nodes.length < 1 ||
    f.nodes.length > 999 ||
    !Array.isArray(f.links) ||
    f.links.length > 1000
  )
    throw new Error("Paste these objects into their original design");
  const parent = ensureEditable(doc, parentId, viewport, "Select an editable screen or group");
  if (!holdsChildren(parent)) throw new Error("Select an editable screen or group");
  const given = f.nodes as { kind?: unknown; id?: unknown; node?: DesignNode; parent_id?: unknown }[];
  const fresh = new Map<string, string>();
  for (const [i, op] of given.entries()) {
    const ok =
      op?.kind === "insert_node" &&
      typeof op.id === "string" &&
      ID.test(op.id) &&
      !fresh.has(op.id) &&
      op.node &&
      typeof op.node === "object" &&
      op.node.kind &&
      (i === 0 ? op.id === f.root_id : typeof op.parent_id === "string" && fresh.has(op.parent_id));
    if (!ok) throw new Error("Invalid clipboard hierarchy");
    if (i === 0 && op.node!.kind.kind === "screen") throw new Error("Copy an object inside a screen");
    const made = allocate();
    if (!ID.test(made) || doc.nodes[made] || [...fresh.values()].includes(made)) throw new Error("Could not allocate an object identity");
    fresh.set(op.id as string, made);
  }
  const ops: Operation[] = given.map((op, i) => {
    const into = i === 0 ? parentId : fresh.get(op.parent_id as string)!;
    const n = { ...structuredClone(op.node!), parent_id: into, child_ids: [] };
    if (i === 0) n.geometry = { ...n.geometry, x: 40, y: 40 };
    const index = i === 0 ? parent.child_ids.length : given.slice(0, i).filter((o) => o.parent_id === op.parent_id).length;
    return { kind: "insert_node", id: fresh.get(op.id as string)!, node: n, parent_id: into, index };
  });
  const links = (f.links as Link[]).map((l) => {
    if (!l || !fresh.has(l.source_id) || doc.nodes[l.destination_screen_id]?.kind.kind !== "screen") throw new Error("Invalid clipboard link");
    return { source_id: fresh.get(l.source_id)!, destination_screen_id: l.destination_screen_id };
  });
  if (links.length > 0) ops.push({ kind: "set_links", links: [...linksOf(doc), ...links] });
  return { id: fresh.get(f.root_id as string)!, operations: ops };
}

// Other pasted text, as a new text object.
export function pasteText(doc: DesignDocument, text: string, parentId: string | null, id: string, viewport?: number): Operation[] {
  if (new TextEncoder().encode(text).length > CLIPBOARD_LIMIT) throw new Error("Pasted text exceeds its size limit");
  const ops = createObject(doc, parentId, id, "text", { x: 40, y: 40 }, viewport);
  const made = ops[0];
  if (made.kind !== "insert_node") throw new Error("Select an editable screen or group");
  made.node.kind = { kind: "text", text };
  return ops;
}

// Move backward or forward: one place within the parent's children, or within its page for a
// screen (which swaps places with its neighbour).
export function reorderObject(doc: DesignDocument, id: string, direction: "forward" | "backward"): Operation[] {
  const node = doc.nodes[id];
  if (!node) throw new Error("Select an object");
  const step = direction === "forward" ? 1 : -1;
  if (node.parent_id) {
    const list = doc.nodes[node.parent_id]?.child_ids ?? [];
    const at = list.indexOf(id);
    if (at < 0 || at + step < 0 || at + step >= list.length) throw new Error("The object is already at the edge");
    return [{ kind: "move_node", id, parent_id: node.parent_id, index: at + step }];
  }
  const pages = doc.pages;
  const pageId = Object.keys(pages).find((p) => pages[p].screen_ids.includes(id));
  if (!pageId) throw new Error("The object is already at the edge");
  const list = pages[pageId].screen_ids.slice();
  const at = list.indexOf(id);
  if (at + step < 0 || at + step >= list.length) throw new Error("The object is already at the edge");
  [list[at], list[at + step]] = [list[at + step], list[at]];
  return [{ kind: "set_page", id: pageId, page: { name: pages[pageId].name, screen_ids: list } }];
}

// Whether the object can move one place that way.
export function canReorder(doc: DesignDocument, id: string, direction: "forward" | "backward"): boolean {
  try {
    reorderObject(doc, id, direction);
    return true;
  } catch {
    return false;
  }
}

// A checked copy of an editable node, for the "change" functions.
function changing(doc: DesignDocument, id: string, viewport?: number): DesignNode {
  return structuredClone(ensureEditable(doc, id, viewport));
}

const replace = (id: string, node: DesignNode): Operation[] => [{ kind: "replace_node", id, node }];
const hexOf = (v: unknown): string | null => (typeof v === "string" && HEX.test(v.trim()) ? v.trim().toLowerCase() : null);
const within = (v: unknown, low: number, high: number): v is number => typeof v === "number" && Number.isFinite(v) && v >= low && v <= high;

type Shadow = DesignShadow;

// One property of an object's appearance.
export function changeAppearance(doc: DesignDocument, id: string, property: string, value: unknown, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  const a = node.appearance;
  const fill = a.fill;
  const current = (): DesignColorValue => (fill?.kind === "solid" ? fill.color : fill?.kind === "linear_gradient" ? fill.stops[0]?.color : null) ?? { kind: "literal", value: "#ffffff" };
  const shadows: Shadow[] = a.shadows;
  const stroke = a.stroke;
  switch (property) {
    case "fill": {
      if (value === "") a.fill = null;
      else {
        const hex = hexOf(value);
        if (!hex) throw new Error("Enter a hex color");
        a.fill = { kind: "solid", color: { kind: "literal", value: hex } };
      }
      break;
    }
    case "text_color": {
      const hex = hexOf(value);
      if (!hex) throw new Error("Enter a hex color");
      a.text_color = { kind: "literal", value: hex };
      break;
    }
    case "fill_kind":
      if (value === "none") a.fill = null;
      else if (value === "solid") a.fill = { kind: "solid", color: current() };
      else if (value === "linear_gradient")
        a.fill = { kind: "linear_gradient", angle: 90, stops: [{ position: 0, color: current() }, { position: 1, color: { kind: "literal", value: "#d7dbe2" } }] };
      else throw new Error("Choose a fill type");
      break;
    case "gradient_start":
    case "gradient_end": {
      if (fill?.kind !== "linear_gradient" || fill.stops.length < 2) throw new Error("Choose a gradient fill");
      const hex = hexOf(value);
      if (!hex) throw new Error("Enter a hex color");
      const stops = fill.stops.map((st) => ({ ...st }));
      stops[property === "gradient_start" ? 0 : stops.length - 1].color = { kind: "literal", value: hex };
      a.fill = { ...fill, stops };
      break;
    }
    case "gradient_angle":
      if (fill?.kind !== "linear_gradient") throw new Error("Choose a gradient fill");
      if (!within(value, -360, 360)) throw new Error("Enter a gradient angle from -360 to 360");
      a.fill = { ...fill, angle: value === 0 ? 0 : value };
      break;
    case "clip":
      if (typeof value !== "boolean") throw new Error("Choose whether content is clipped");
      a.clip = value;
      break;
    case "shadow_enabled":
      if (typeof value !== "boolean") throw new Error("Choose whether a shadow is present");
      a.shadows = value ? (shadows.length ? shadows : [{ color: { kind: "literal", value: "#00000026" }, x: 0, y: 8, blur: 24, spread: 0 }]) : [];
      break;
    case "shadow_color":
    case "shadow_x":
    case "shadow_y":
    case "shadow_blur":
    case "shadow_spread": {
      if (shadows.length === 0) throw new Error("Add a shadow first");
      const first = { ...shadows[0] };
      if (property === "shadow_color") {
        const hex = hexOf(value);
        if (!hex) throw new Error("Enter a hex color");
        first.color = { kind: "literal", value: hex };
      } else {
        const key = property.slice(7) as "x" | "y" | "blur" | "spread";
        if (!within(value, key === "blur" ? 0 : -LIMIT, LIMIT)) throw new Error("Enter a valid shadow dimension");
        first[key] = value === 0 ? 0 : value;
      }
      a.shadows = [first, ...shadows.slice(1)];
      break;
    }
    case "radius":
      if (!within(value, 0, LIMIT)) throw new Error("Enter a corner radius from 0 to 1000000");
      a.radius = value === 0 ? 0 : value;
      if (node.scalar_styles && typeof node.scalar_styles === "object") {
        const { radius: _dropped, ...rest } = node.scalar_styles;
        void _dropped;
        if (Object.keys(rest).length) node.scalar_styles = rest;
        else delete node.scalar_styles;
      }
      break;
    case "opacity":
      if (!within(value, 0, 100)) throw new Error("Enter an opacity from 0 to 100");
      a.opacity = value / 100;
      break;
    case "stroke_color": {
      const hex = hexOf(value);
      if (!hex) throw new Error("Enter a hex color");
      a.stroke = { color: { kind: "literal", value: hex }, width: stroke?.width ?? 1 };
      break;
    }
    case "stroke_width":
      if (!within(value, 0, LIMIT)) throw new Error("Enter a border width from 0 to 1000000");
      a.stroke = value === 0 ? null : { color: stroke?.color ?? { kind: "literal", value: "#000000" }, width: value };
      break;
    default:
      throw new Error("Unsupported appearance property");
  }
  return replace(id, node);
}

// The last breakpoint at or below the viewport that sets a key, else none.
function breakpointSetting(node: DesignNode, key: "width" | "height" | "layout", viewport?: number): Breakpoint | null {
  const list = node.breakpoints;
  let found: Breakpoint | null = null;
  for (const b of list.slice().sort((x, y) => x.min_width - y.min_width)) if ((viewport === undefined || b.min_width <= viewport) && b[key]) found = b;
  return found;
}

// Fixed, fill or fit content for one axis.
export function changeSizing(doc: DesignDocument, id: string, axis: "width" | "height", kind: "fixed" | "fill" | "hug", viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  if (!["fixed", "fill", "hug"].includes(kind)) throw new Error("Choose a size");
  if (node.kind.kind === "screen" && kind !== "fixed") throw new Error("Screens need a fixed size");
  if (breakpointsOf(node).some((b) => b[axis]) && viewport === undefined) throw new Error("Choose a viewport before resizing this object");
  const sizing: Sizing = kind === "fixed" ? { kind: "fixed", value: axis === "width" ? 240 : 120 } : { kind };
  const at = breakpointSetting(node, axis, viewport);
  if (at) at[axis] = sizing;
  else node.geometry = { ...node.geometry, [axis]: sizing };
  return replace(id, node);
}

const isAlignment = (v: unknown): v is DesignAlignment => v === "start" || v === "center" || v === "end" || v === "stretch";

const SPACING = ["gap", "padding_top", "padding_right", "padding_bottom", "padding_left"];

// One property of a screen's or container's layout (its breakpoint's at the viewport).
export function changeLayout(doc: DesignDocument, id: string, property: string, value: unknown, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  if (node.kind.kind !== "screen" && node.kind.kind !== "container") throw new Error("Select a screen or group");
  const at = breakpointSetting(node, "layout", viewport);
  const layout = structuredClone(at?.layout ?? node.layout);
  const padding: DesignInsets = layout.kind === "free" ? { top: 12, right: 12, bottom: 12, left: 12 } : layout.padding;
  let next: DesignLayout;
  const styles: Record<string, string> = { ...node.scalar_styles };
  const unbind = (slots: string[]) => {
    const kept = Object.fromEntries(Object.entries(styles).filter(([k]) => !slots.includes(k)));
    if (Object.keys(kept).length) node.scalar_styles = kept;
    else delete node.scalar_styles;
  };
  if (property === "kind") {
    if (value === "free") {
      next = { kind: "free" };
      unbind(SPACING);
    } else if (value === "row" || value === "stack") {
      const gap = layout.kind === "free" ? 12 : layout.gap;
      const align = layout.kind === "free" ? "start" : layout.align;
      next = value === "row" ? { kind: "row", gap, padding, align, wrap: layout.kind === "row" && layout.wrap === true } : { kind: "stack", gap, padding, align };
    } else throw new Error("Choose a layout");
  } else {
    if (layout.kind === "free") throw new Error("Choose a row or stack layout");
    const arranged = { ...layout };
    if (property === "align") {
      if (!isAlignment(value)) throw new Error("Choose an alignment");
      arranged.align = value;
    } else if (property === "wrap") {
      if (arranged.kind !== "row") throw new Error("Choose a row layout");
      arranged.wrap = value === true;
    } else if (SPACING.includes(property)) {
      if (!within(value, 0, LIMIT)) throw new Error("Enter a spacing from 0 to 1000000");
      if (property === "gap") arranged.gap = value;
      else arranged.padding = { ...padding, [property.slice(8)]: value };
      unbind([property]);
    } else throw new Error("Unsupported layout property");
    next = arranged;
  }
  if (at) at.layout = next;
  else node.layout = next;
  return replace(id, node);
}

// Breakpoints at 0 and 768 where missing, each holding the values seen at that width; a screen's
// breakpoint at 0 takes the fixed width 390.
export function addResponsiveLayout(doc: DesignDocument, id: string, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  if (node.kind.kind !== "screen" && node.kind.kind !== "container") throw new Error("Select a screen or group");
  const list = (node.breakpoints).slice();
  for (const width of [0, 768]) {
    if (list.some((b) => b.min_width === width)) continue;
    const seen = effective(node, width);
    list.push({
      min_width: width,
      width: node.kind.kind === "screen" && width === 0 ? { kind: "fixed", value: 390 } : seen.width,
      height: seen.height,
      layout: seen.layout,
      visible: seen.visible,
    });
  }
  node.breakpoints = list.sort((a, b) => a.min_width - b.min_width);
  return replace(id, node);
}

// A fill or text colour bound to a named colour.
export function bindColorStyle(doc: DesignDocument, id: string, property: "fill" | "text_color", styleId: string, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  const styles = stylesOf(doc);
  let at = styleId;
  for (let i = 0; i < 65; i++) {
    const s = styles[at];
    if (s?.kind === "color") break;
    if (s?.kind !== "reference" || i === 64) throw new Error("Choose a named color");
    at = s.style_id;
  }
  const color = { kind: "style", value: styleId };
  node.appearance = { ...node.appearance, [property]: property === "fill" ? { kind: "solid", color } : color };
  return replace(id, node);
}

// A text's size, weight and line height, kept in its own style "type-{id}" with its font.
export function changeTypography(
  doc: DesignDocument,
  id: string,
  changes: { size?: number; weight?: number; line_height?: number },
  font: { asset_id: string; asset: DesignAsset; family: string } | null,
  viewport?: number
): Operation[] {
  const node = changing(doc, id, viewport);
  if (node.kind.kind !== "text") throw new Error("Select editable text");
  const styles = stylesOf(doc);
  let current: { font_asset_id?: string; size: number; weight: number; line_height: number } = { size: 16, weight: 400, line_height: 1.5 };
  const seen = new Set<string>();
  for (let at = node.appearance.text_style; at && !seen.has(at); ) {
    seen.add(at);
    const s = styles[at];
    if (s?.kind === "text") {
      current = s;
      break;
    }
    at = s?.kind === "reference" ? s.style_id : null;
  }
  const next = { size: changes.size ?? current.size, weight: changes.weight ?? current.weight, line_height: changes.line_height ?? current.line_height };
  if (!within(next.size, 1, 10_000) || !Number.isInteger(next.weight) || !within(next.weight, 100, 900) || !within(next.line_height, 0.5, 10))
    throw new Error("Enter a valid text size, weight and line height");
  const ops: Operation[] = [];
  let fontId = current.font_asset_id;
  if (font) {
    const asset = font.asset;
    if (asset.media_type !== "font/woff2" || asset.embedding_allowed !== true || typeof asset.digest !== "string" || asset.path !== `.vokdesign-asset-${asset.digest}`)
      throw new Error("Font could not be verified");
    const held = doc.assets[font.asset_id];
    if (held && JSON.stringify(held) !== JSON.stringify(font.asset)) throw new Error("Font metadata changed");
    if (!held) ops.push({ kind: "set_asset", id: font.asset_id, asset: font.asset });
    fontId = font.asset_id;
  }
  if (!fontId) throw new Error("Choose a font");
  // The family is the one chosen now, else the one the text is already in (known by its digest).
  const family = font ? font.family : BUNDLED_FONTS.find((f) => f.sha256 === doc.assets[fontId]?.digest)?.family;
  if (family === "Manrope" && (next.weight < 200 || next.weight > 800)) throw new Error("Manrope supports weights from 200 to 800");
  const styleId = `type-${id}`;
  if (!ID.test(styleId)) throw new Error("Text identity is too long");
  ops.push({ kind: "set_style", id: styleId, style: { kind: "text", font_asset_id: fontId, ...next } });
  node.appearance = { ...node.appearance, text_style: styleId };
  ops.push(...replace(id, node));
  return ops;
}

// The text style a text shows: its family (by the font's digest), size, weight and line height.
export function textStyleOf(doc: DesignDocument, node: DesignNode): { digest: string | null; size: number; weight: number; line_height: number } | null {
  const styles = stylesOf(doc);
  const seen = new Set<string>();
  for (let at = node.appearance?.text_style; at && !seen.has(at) && seen.size < 65; ) {
    seen.add(at);
    const s = styles[at];
    if (s?.kind === "text") {
      const asset = doc.assets[s.font_asset_id];
      return { digest: asset?.digest ?? null, size: s.size, weight: s.weight, line_height: s.line_height };
    }
    at = s?.kind === "reference" ? s.style_id : null;
  }
  return null;
}

// The position a move reached (the start plus the pointer's travel over the zoom, snapped or
// not), kept within the canvas's range; not rounded, so at 200% a screen pixel moves half a unit.
export function draggedPosition(at: number): number {
  return Math.min(LIMIT, Math.max(-LIMIT, at));
}

// The size a drag of the resize handle gives: the start plus the travel, within the object's
// limits and never below 0.01, as the change sent keeps it.
export function draggedSize(node: DesignNode, axis: "width" | "height", start: number, travel: number): number {
  const g = node.geometry;
  const low = g[`min_${axis}`] ?? 0;
  const high = g[`max_${axis}`] ?? LIMIT;
  return Math.max(0.01, Math.min(high, Math.max(low, start + travel)));
}

// A new position or size: a move only in a free layout, a size within the object's limits,
// written into the breakpoint at or below the viewport that sets it, else into the geometry.
export function changeGeometry(doc: DesignDocument, id: string, change: { x?: number; y?: number; width?: number; height?: number }, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  const keys = Object.keys(change);
  if (keys.some((k) => !["x", "y", "width", "height"].includes(k))) throw new Error("Invalid object dimensions");
  for (const k of keys) {
    const v = change[k as keyof typeof change]!;
    if (!Number.isFinite(v) || Math.abs(v) > LIMIT || ((k === "width" || k === "height") && !(v > 0))) throw new Error("Invalid object dimensions");
  }
  if (change.x !== undefined || change.y !== undefined) {
    const parent = node.parent_id ? doc.nodes[node.parent_id] : null;
    if (parent && effective(parent, viewport).layout.kind !== "free") throw new Error("Arrange this object in its layout");
    if (change.x !== undefined) node.geometry.x = change.x === 0 ? 0 : change.x;
    if (change.y !== undefined) node.geometry.y = change.y === 0 ? 0 : change.y;
  }
  for (const axis of ["width", "height"] as const) {
    const v = change[axis];
    if (v === undefined) continue;
    if (breakpointsOf(node).some((b) => b[axis]) && viewport === undefined) throw new Error("Choose a viewport before resizing this object");
    const g = node.geometry;
    const low = g[`min_${axis}`] ?? 0;
    const high = g[`max_${axis}`] ?? LIMIT;
    const sizing: Sizing = { kind: "fixed", value: Math.min(high, Math.max(low, v)) };
    const at = breakpointSetting(node, axis, viewport);
    if (at) at[axis] = sizing;
    else node.geometry = { ...node.geometry, [axis]: sizing };
  }
  return replace(id, node);
}

const SCALAR_SLOTS = ["radius", "gap", "padding_top", "padding_right", "padding_bottom", "padding_left"];

// The number a scalar style gives: a radius for the radius slot, a spacing for the others.
function scalarValue(doc: DesignDocument, slot: string, styleId: string): number {
  const styles = stylesOf(doc);
  const seen = new Set<string>();
  let at = styleId;
  for (;;) {
    if (seen.has(at) || seen.size > 64) throw new Error("Invalid scalar style reference");
    seen.add(at);
    const s = styles[at];
    if (s?.kind === "reference") {
      at = s.style_id;
      continue;
    }
    const want = slot === "radius" ? "radius" : "spacing";
    if (!s || s.kind !== want || !within(s.value, 0, LIMIT)) throw new Error("Invalid scalar style");
    return s.value;
  }
}

// The node with its bound scalar styles written in: the radius into its appearance, the gap
// and paddings into its row or stack layouts, its breakpoints' included.
export function withScalarStyles(doc: DesignDocument, node: DesignNode): DesignNode {
  const out = structuredClone(node);
  const bound: Record<string, string> = { ...out.scalar_styles };
  for (const [slot, styleId] of Object.entries(bound)) {
    if (!SCALAR_SLOTS.includes(slot)) throw new Error("Invalid scalar style");
    const value = scalarValue(doc, slot, styleId);
    if (slot === "radius") {
      out.appearance = { ...out.appearance, radius: value };
      continue;
    }
    const layouts = [out.layout, ...out.breakpoints.map((b) => b.layout).filter((l): l is DesignNode["layout"] => !!l)];
    if (layouts.some((l) => l.kind === "free")) throw new Error("Spacing styles require row or stack layout");
    for (const l of layouts) {
      if (l.kind === "free") continue;
      if (slot === "gap") l.gap = value;
      else l.padding = { ...l.padding, [slot.slice(8)]: value };
    }
  }
  return out;
}

// Binds one scalar slot of a node to a named radius or spacing style ("" unbinds it).
export function bindScalarStyle(doc: DesignDocument, id: string, slot: string, styleId: string, viewport?: number): Operation[] {
  const node = changing(doc, id, viewport);
  if (!SCALAR_SLOTS.includes(slot)) throw new Error("Invalid scalar style");
  const bound: Record<string, string> = { ...node.scalar_styles };
  if (styleId === "") delete bound[slot];
  else bound[slot] = styleId;
  // Written in the slots' own order.
  const ordered = Object.fromEntries(SCALAR_SLOTS.filter((s) => s in bound).map((s) => [s, bound[s]]));
  if (Object.keys(ordered).length) node.scalar_styles = ordered;
  else delete node.scalar_styles;
  return replace(id, withScalarStyles(doc, node));
}

// The named styles of a kind (radius or spacing), followed through references.
export function scalarStyles(doc: DesignDocument, slot: string): string[] {
  return namedStyles(doc).filter((sid) => {
    try {
      scalarValue(doc, slot, sid);
      return true;
    } catch {
      return false;
    }
  });
}
