// The geometry of the agents' canvas: which card hangs under which in the automatic layout,
// the slots of that layout, where new cards go once the person placed some, the lines of who
// may hand work to whom (a curve from the sender's facing side to the receiver's, with its
// arrowhead), and fitting the whole into the view. Pure: the canvas (agents-canvas.ts) draws
// what this answers.
import { isAbove, mayHandWork } from "./orchestration.js";

export const CARD = { w: 232, h: 104 } as const;
export const YOU = { w: 92, h: 34 } as const;
export const COLUMN_GAP = 28;
export const ROW_GAP = 60;
export const ARROW = { length: 8, width: 7 } as const;
export const PAIR_OFFSET = 10;
export const HANDLE_GAP = 26;
export const YOU_KEY = "@you";
export const DRAFT_KEY = "@draft";
// How close a new card may come to another before it moves one slot on.
const CLEARANCE = 8;
const MAX_STEPS_RIGHT = 60;

export interface LayoutAgent {
  name: string;
  parent: string | null;
  delegates_to: string[];
}

export interface Draft {
  parent: string | null;
}

export interface Point {
  x: number;
  y: number;
}

export interface Box extends Point {
  w: number;
  h: number;
}

// The card each card hangs under: an agent under its parent when the parent may hand it work
// and no loop results; then under the first agent whose list names it; else under You. The
// draft under its parent, else under You.
export function hangs(agents: LayoutAgent[], draft: Draft | null = null): Map<string, string> {
  const under = new Map<string, string>();
  const names = new Set(agents.map((a) => a.name));
  const byName = new Map(agents.map((a) => [a.name, a]));
  const loops = (child: string, parent: string) => isAbove(child, parent, (n) => under.get(n));
  for (const a of agents) {
    const p = a.parent;
    if (p && p !== a.name && names.has(p) && mayHandWork(byName.get(p), a.name) && !loops(a.name, p)) under.set(a.name, p);
  }
  for (const a of agents)
    for (const to of a.delegates_to) {
      if (to === "*" || to === a.name || !names.has(to) || under.has(to)) continue;
      if (!loops(to, a.name)) under.set(to, a.name);
    }
  for (const a of agents) if (!under.has(a.name)) under.set(a.name, YOU_KEY);
  if (draft) under.set(DRAFT_KEY, draft.parent && names.has(draft.parent) ? draft.parent : YOU_KEY);
  return under;
}

// The automatic slots (each card's top-left corner): a walk from You, a card without children
// in the next free column, a parent centred over its first and last child; rows below You's.
export function tidy(agents: LayoutAgent[], draft: Draft | null = null): Map<string, Point> {
  const under = hangs(agents, draft);
  const children = new Map<string, string[]>();
  const order = [...agents.map((a) => a.name), ...(draft ? [DRAFT_KEY] : [])];
  for (const key of order) {
    const parent = under.get(key)!;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent)!.push(key);
  }
  const slots = new Map<string, Point>();
  let column = 0;
  const rowY = (depth: number) => (depth === 0 ? 0 : YOU.h + ROW_GAP + (depth - 1) * (CARD.h + ROW_GAP));
  const place = (key: string, depth: number): number => {
    const kids = (children.get(key) ?? []).filter((k) => !slots.has(k));
    let x: number;
    if (kids.length === 0) x = column++ * (CARD.w + COLUMN_GAP);
    else {
      const xs = kids.map((k) => place(k, depth + 1));
      x = (xs[0]! + xs[xs.length - 1]!) / 2;
    }
    slots.set(key, { x, y: rowY(depth) });
    return x;
  };
  place(YOU_KEY, 0);
  // The pill sits centred in its card-wide slot.
  const you = slots.get(YOU_KEY)!;
  slots.set(YOU_KEY, { x: you.x + (CARD.w - YOU.w) / 2, y: 0 });
  return slots;
}

export function sizeOf(key: string): { w: number; h: number } {
  return key === YOU_KEY ? YOU : CARD;
}

export function boxOf(key: string, at: Point): Box {
  return { ...at, ...sizeOf(key) };
}

function near(a: Box, b: Box, gap: number): boolean {
  return a.x < b.x + b.w + gap && b.x < a.x + a.w + gap && a.y < b.y + b.h + gap && b.y < a.y + a.h + gap;
}

// Where every card goes: a placed card keeps its slot; while none is placed every card takes
// its automatic slot; once any is, a card without a place takes its automatic slot or the
// first slot to its right clear of the others, and that slot is to be stored (`fresh`).
export function arrange(keys: string[], automatic: Map<string, Point>, placed: Map<string, Point>): { at: Map<string, Point>; fresh: Map<string, Point> } {
  const at = new Map<string, Point>();
  const fresh = new Map<string, Point>();
  if (placed.size === 0) {
    for (const k of keys) at.set(k, automatic.get(k) ?? { x: 0, y: 0 });
    return { at, fresh };
  }
  for (const k of keys) {
    const p = placed.get(k);
    if (p) at.set(k, p);
  }
  for (const k of keys) {
    if (at.has(k)) continue;
    const start = automatic.get(k) ?? { x: 0, y: 0 };
    let slot = start;
    for (let step = 0; step <= MAX_STEPS_RIGHT; step++) {
      const candidate = { x: start.x + step * (CARD.w + COLUMN_GAP), y: start.y };
      slot = candidate;
      const box = boxOf(k, candidate);
      if (![...at].some(([other, p]) => near(box, boxOf(other, p), CLEARANCE))) break;
    }
    at.set(k, slot);
    fresh.set(k, slot);
  }
  return { at, fresh };
}

export interface Line {
  from: string;
  to: string;
  // "top" for You's lines to the agents under it.
  top: boolean;
}

// Every line of the canvas: You to each agent under You, every shown agent to each shown
// agent it may hand work to by name, and the draft's parent (or You) to the draft.
export function lines(agents: LayoutAgent[], shown: Set<string>, draft: Draft | null = null): Line[] {
  const under = hangs(agents, draft);
  const out: Line[] = [];
  for (const a of agents) if (shown.has(a.name) && under.get(a.name) === YOU_KEY) out.push({ from: YOU_KEY, to: a.name, top: true });
  for (const a of agents) {
    if (!shown.has(a.name)) continue;
    for (const to of new Set(a.delegates_to)) if (to !== "*" && to !== a.name && shown.has(to)) out.push({ from: a.name, to, top: false });
  }
  if (draft) out.push({ from: under.get(DRAFT_KEY)!, to: DRAFT_KEY, top: false });
  return out;
}

// The shift of a line along the facing sides: −10 or +10 when the other direction is drawn
// too (the alphabetically smaller sender takes −10), else 0.
export function pairShift(line: Line, all: Line[]): number {
  if (line.from === YOU_KEY || line.to === YOU_KEY) return 0;
  if (!all.some((l) => l.from === line.to && l.to === line.from)) return 0;
  return line.from < line.to ? -PAIR_OFFSET : PAIR_OFFSET;
}

export interface Curve {
  start: Point;
  c1: Point;
  c2: Point;
  end: Point; // the arrowhead's base
  tip: Point;
  // The arrowhead: a triangle of its tip and two base corners.
  head: [Point, Point, Point];
  path: string;
}

type Side = "left" | "right" | "top" | "bottom";
const NORMAL: Record<Side, Point> = { left: { x: -1, y: 0 }, right: { x: 1, y: 0 }, top: { x: 0, y: -1 }, bottom: { x: 0, y: 1 } };

function sidePoint(b: Box, side: Side, along: number): Point {
  const cx = b.x + b.w / 2;
  const cy = b.y + b.h / 2;
  switch (side) {
    case "left":
      return { x: b.x, y: cy + along };
    case "right":
      return { x: b.x + b.w, y: cy + along };
    case "top":
      return { x: cx + along, y: b.y };
    case "bottom":
      return { x: cx + along, y: b.y + b.h };
  }
}

const round = (n: number) => Math.round(n * 100) / 100;

// The curve from `from`'s side facing `to` to `to`'s facing side: sideways when the gap between
// them is wider across than down, else up or down; `shift` moves both ends along their sides;
// a line arriving at a card's bottom stays HANDLE_GAP beside the card's dot (not at the pill).
export function curve(from: Box, to: Box, shift = 0, toIsYou = false): Curve {
  const dx = to.x + to.w / 2 - (from.x + from.w / 2);
  const dy = to.y + to.h / 2 - (from.y + from.h / 2);
  const gapX = Math.abs(dx) - (from.w + to.w) / 2;
  const gapY = Math.abs(dy) - (from.h + to.h) / 2;
  const across = gapX > gapY;
  const out: Side = across ? (dx >= 0 ? "right" : "left") : dy >= 0 ? "bottom" : "top";
  const into: Side = across ? (dx >= 0 ? "left" : "right") : dy >= 0 ? "top" : "bottom";
  const start = sidePoint(from, out, shift);
  const tip = sidePoint(to, into, shift + (into === "bottom" && !toIsYou ? HANDLE_GAP : 0));
  const n1 = NORMAL[out];
  const n2 = NORMAL[into];
  const end = { x: tip.x + n2.x * ARROW.length, y: tip.y + n2.y * ARROW.length };
  const reach = Math.min(140, Math.max(24, 0.45 * Math.hypot(end.x - start.x, end.y - start.y)));
  const c1 = { x: start.x + n1.x * reach, y: start.y + n1.y * reach };
  const c2 = { x: end.x + n2.x * reach, y: end.y + n2.y * reach };
  // The base corners lie across the arrow's direction (the normal turned a quarter).
  const half = ARROW.width / 2;
  const head: [Point, Point, Point] = [tip, { x: end.x + n2.y * half, y: end.y + n2.x * half }, { x: end.x - n2.y * half, y: end.y - n2.x * half }];
  const p = (q: Point) => `${round(q.x)} ${round(q.y)}`;
  return { start, c1, c2, end, tip, head, path: `M ${p(start)} C ${p(c1)}, ${p(c2)}, ${p(end)}` };
}

// The line key of the picked line: "from>to".
export function lineKey(from: string, to: string): string {
  return `${from}>${to}`;
}

// The lines that carry work now: for every running, waiting or queued task, from the owner of
// the task that handed it on (You when none) to its owner.
export function liveLines(tasks: { task: string; owner: string; parent?: string | null; state: string }[]): Set<string> {
  const owners = new Map(tasks.map((t) => [t.task, t.owner]));
  const live = new Set<string>();
  for (const t of tasks) {
    if (t.state !== "running" && t.state !== "waiting" && t.state !== "queued") continue;
    const from = (t.parent && owners.get(t.parent)) || YOU_KEY;
    live.add(lineKey(from, t.owner));
  }
  return live;
}

// The bounds of the boxes.
export function bounds(boxes: Box[]): Box {
  if (boxes.length === 0) return { x: 0, y: 0, w: 0, h: 0 };
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  const right = Math.max(...boxes.map((b) => b.x + b.w));
  const bottom = Math.max(...boxes.map((b) => b.y + b.h));
  return { x, y, w: right - x, h: bottom - y };
}

export interface Transform {
  x: number;
  y: number;
  k: number;
}

// The transform that fits `content` into a view of `width` × `height`: at most full size, at
// least 0.3, centred across, its top a little above the middle.
export function fit(content: Box, width: number, height: number): Transform {
  const w = Math.max(1, content.w);
  const h = Math.max(1, content.h);
  const k = Math.max(0.3, Math.min(1, (width - 64) / w, (height - 120) / h));
  const x = (width - w * k) / 2 - content.x * k;
  const y = Math.max(32, (height - h * k) / 2.4) - content.y * k;
  return { x, y, k };
}

// Zooming by the wheel about `at` (the view's own point): e^(−0.01 × delta), kept in 0.25 … 2.
export function zoom(t: Transform, delta: number, at: Point): Transform {
  const k = Math.min(2, Math.max(0.25, t.k * Math.exp(-0.01 * delta)));
  const ratio = k / t.k;
  return { k, x: at.x - (at.x - t.x) * ratio, y: at.y - (at.y - t.y) * ratio };
}

// The ease-out cubic of a glide.
export function easeOut(x: number): number {
  return 1 - (1 - x) ** 3;
}
