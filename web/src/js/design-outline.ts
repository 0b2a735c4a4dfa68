// The objects outline of the design editor: the design's screens in page order with everything
// in them as a tree of names. It follows the canvas's selection and selects on the canvas: a
// click picks an object (Shift and a click adds it or takes it out), and the keys move through
// the tree (up and down, Home and End, Left to the parent, Right to the first child).
import { h, clear } from "./dom.js";
import type { DesignDocument } from "./design-canvas.js";

// Deeper objects than this are not listed (a document never nests so far; a cycle stops here).
const MAX_DEPTH = 64;

export interface OutlineRow {
  id: string;
  name: string;
  kind: string;
  depth: number;
  parent: string | null;
}

// The rows of the outline, top to bottom: the screens the pages list, in page order, then any
// other top-level screen; each followed by its children in their order.
export function outlineRows(doc: DesignDocument): OutlineRow[] {
  const pages = doc.pages;
  const tops: string[] = [];
  const seen = new Set<string>();
  const add = (id: string) => {
    const n = doc.nodes[id];
    if (!n || seen.has(id) || n.kind?.kind !== "screen" || (n.parent_id ?? null) !== null) return;
    seen.add(id);
    tops.push(id);
  };
  for (const p of doc.page_ids ?? Object.keys(pages)) for (const s of pages[p]?.screen_ids ?? []) add(s);
  for (const id of Object.keys(doc.nodes)) add(id);
  const rows: OutlineRow[] = [];
  const walk = (id: string, depth: number, parent: string | null) => {
    const n = doc.nodes[id];
    if (!n || depth > MAX_DEPTH) return;
    rows.push({ id, name: n.name || "Untitled", kind: n.kind?.kind ?? "node", depth, parent });
    for (const c of n.child_ids ?? []) if (!seen.has(c)) (seen.add(c), walk(c, depth + 1, id));
  };
  for (const id of tops) walk(id, 0, null);
  return rows;
}

const KIND_WORDS: Record<string, string> = { screen: "Screen", container: "Container", text: "Text", shape: "Shape", image: "Image", instance: "Instance", group: "Group" };

export interface OutlineHost {
  document(): DesignDocument | null;
  selected(): string[];
  // Selects on the canvas: one object, or (with `also`) adds it or takes it out.
  select(id: string, also: boolean): void;
}

export class DesignOutline {
  readonly element: HTMLElement;
  private readonly tree: HTMLElement;
  private rows: OutlineRow[] = [];
  private drawnFor: DesignDocument | null = null;
  // The row that takes the keys (the roving tab stop).
  private current: string | null = null;

  constructor(private readonly host: OutlineHost) {
    this.tree = h("ul", { class: "design-outline-tree", id: "design-outline-tree", role: "tree", "aria-label": "Objects", onkeydown: (e: Event) => this.key(e as KeyboardEvent) });
    this.element = h("nav", { class: "design-outline", id: "design-outline", "aria-label": "Objects outline" }, h("h3", { class: "design-outline-title" }, "Objects"), this.tree);
  }

  // Draws the tree again when the document changed, then marks the selection.
  draw(): void {
    const doc = this.host.document();
    if (doc !== this.drawnFor) {
      this.drawnFor = doc;
      const had = this.tree.contains(document.activeElement);
      this.rows = doc ? outlineRows(doc) : [];
      clear(this.tree);
      if (this.rows.length === 0) this.tree.append(h("li", { class: "design-hint", role: "none" }, "No objects yet"));
      for (const r of this.rows) {
        const kind = KIND_WORDS[r.kind] ?? r.kind;
        this.tree.append(
          h(
            "li",
            {
              class: "design-outline-item",
              role: "treeitem",
              "data-node": r.id,
              "aria-level": String(r.depth + 1),
              "aria-label": `${r.name}, ${kind}`,
              style: `padding-left: ${8 + Math.min(r.depth, 12) * 14}px`,
              onclick: (e: Event) => this.pick(r.id, (e as MouseEvent).shiftKey),
            },
            h("span", { class: "design-outline-name" }, r.name),
            h("span", { class: "design-outline-kind" }, kind)
          )
        );
      }
      this.mark();
      if (had) this.item(this.current)?.focus({ preventScroll: true });
      return;
    }
    this.mark();
  }

  private item(id: string | null): HTMLElement | null {
    return id ? this.tree.querySelector<HTMLElement>(`[data-node="${CSS.escape(id)}"]`) : null;
  }

  private mark(): void {
    const selected = new Set(this.host.selected());
    const first = this.host.selected()[0] ?? null;
    if (first && this.rows.some((r) => r.id === first)) this.current = first;
    else if (!this.current || !this.rows.some((r) => r.id === this.current)) this.current = this.rows[0]?.id ?? null;
    for (const el of this.tree.querySelectorAll<HTMLElement>(".design-outline-item")) {
      const id = el.dataset.node!;
      el.setAttribute("aria-selected", String(selected.has(id)));
      el.tabIndex = id === this.current ? 0 : -1;
    }
    if (first && this.tree.contains(document.activeElement) && document.activeElement !== this.item(first)) this.item(first)?.focus({ preventScroll: true });
    else if (first) this.reveal(this.item(first));
  }

  // Scrolls the tree alone (never the pane around it, which would move the canvas under the
  // pointer) so that the row shows.
  private reveal(row: HTMLElement | null): void {
    if (!row) return;
    const top = row.offsetTop;
    if (top < this.tree.scrollTop) this.tree.scrollTop = top;
    else if (top + row.offsetHeight > this.tree.scrollTop + this.tree.clientHeight) this.tree.scrollTop = top + row.offsetHeight - this.tree.clientHeight;
  }

  private pick(id: string, also: boolean): void {
    this.current = id;
    this.host.select(id, also);
    this.item(id)?.focus({ preventScroll: true });
    this.reveal(this.item(id));
  }

  private key(e: KeyboardEvent): void {
    const at = this.rows.findIndex((r) => r.id === this.current);
    if (at < 0) return;
    const row = this.rows[at];
    let to: string | null | undefined;
    if (e.key === "ArrowDown") to = this.rows[at + 1]?.id;
    else if (e.key === "ArrowUp") to = this.rows[at - 1]?.id;
    else if (e.key === "Home") to = this.rows[0]?.id;
    else if (e.key === "End") to = this.rows[this.rows.length - 1]?.id;
    else if (e.key === "ArrowLeft") to = row.parent;
    else if (e.key === "ArrowRight") to = this.rows[at + 1]?.parent === row.id ? this.rows[at + 1].id : undefined;
    else if (e.key === "Enter" || e.key === " ") to = row.id;
    else return;
    e.preventDefault();
    e.stopPropagation();
    if (to) this.pick(to, e.key === " " ? e.shiftKey : false);
  }
}
