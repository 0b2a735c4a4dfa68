// The project's work boards as columns: each board (its goal and id) with its items in "To
// do", "In progress" and "Done". The board is read from the reply of the blank /board
// command (a report: a heading "{goal} · {id}" per board, then a heading "{column} ({n})" and
// a table of item, owner and title for each column that holds items; "Done" lists its
// newest five), and read again when the orchestrator reports a change of an item or a board
// ("orch" events of type "work", "work_removed", "board" and "board_removed").
import { h, clear } from "./dom.js";
import type { Report } from "./report.js";
import { callRow } from "./wire.js";

export type ColumnState = "todo" | "doing" | "done";

export interface BoardItem {
  id: string;
  owner: string | null; // null: nobody; "you" for the person
  title: string;
  blocked: boolean;
}

export interface BoardColumn {
  state: ColumnState;
  label: string;
  count: number; // how many the board holds; `items` may show fewer
  items: BoardItem[];
}

export interface Board {
  goal: string;
  id: string;
  columns: BoardColumn[];
}

export interface BoardView {
  boards: Board[];
  // What the reply said besides the boards (no boards yet, a refusal).
  notes: string[];
}

const COLUMNS: { state: ColumnState; label: string }[] = [
  { state: "todo", label: "To do" },
  { state: "doing", label: "In progress" },
  { state: "done", label: "Done" },
];

// The orchestrator events after which the board reads anew.
export const BOARD_EVENTS = new Set(["work", "work_removed", "board", "board_removed"]);

function columnOf(heading: string): { state: ColumnState; label: string; count: number } | null {
  const m = /^(.*) \((\d+)\)$/.exec(heading);
  if (!m) return null;
  const column = COLUMNS.find((c) => c.label === m[1]);
  return column ? { ...column, count: Number(m[2]) } : null;
}

// The boards of a /board reply. Blocks it does not know are passed over; a text block before
// the first board (no boards yet, or a refusal) becomes a note, and the closing line of the
// board commands is left out.
export function boardColumns(report: Report | null | undefined): BoardView {
  const view: BoardView = { boards: [], notes: [] };
  let board: Board | null = null;
  let column: BoardColumn | null = null;
  for (const block of report?.blocks ?? []) {
    if (block.type === "heading") {
      const c = columnOf(block.text);
      if (c && board) {
        column = board.columns.find((x) => x.state === c.state)!;
        column.count = c.count;
        continue;
      }
      const at = block.text.lastIndexOf(" · ");
      board = {
        goal: at < 0 ? block.text : block.text.slice(0, at),
        id: at < 0 ? "" : block.text.slice(at + 3),
        columns: COLUMNS.map((c) => ({ ...c, count: 0, items: [] })),
      };
      column = null;
      view.boards.push(board);
    } else if (block.type === "table" && column) {
      for (const row of block.rows) {
        const [item, owner, title] = row.cells;
        if (!item) continue;
        const blocked = title?.tone === "warning";
        column.items.push({
          id: item.text,
          owner: !owner || owner.text === "-" ? null : owner.text,
          title: title?.text ?? "",
          blocked,
        });
      }
      column = null;
    } else if (block.type === "text" && board === null) {
      view.notes.push(block.text);
    }
  }
  return view;
}

type Call = (method: string, params?: unknown) => Promise<unknown>;

export class BoardPane {
  readonly element: HTMLElement;
  private box: HTMLElement;
  private note: HTMLElement;
  private loading = 0;
  private timer = 0;

  constructor(private readonly call: Call) {
    this.note = h("p", { class: "pane-note board-note" });
    this.box = h("div", { class: "boards", id: "boards" });
    this.element = h("div", { class: "board-view" }, this.note, this.box);
  }

  get shown(): boolean {
    return this.element.isConnected;
  }

  async open(): Promise<void> {
    if (this.box.childElementCount === 0) this.note.textContent = "Loading…";
    await this.load();
  }

  // An orchestrator event of `type` arrived.
  onEvent(type: string): void {
    if (BOARD_EVENTS.has(type)) this.soon();
  }

  // Reads the board again soon while it is shown (several changes, one read).
  soon(): void {
    if (!this.shown) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  private async load(): Promise<void> {
    const load = ++this.loading;
    let view: BoardView;
    try {
      const reply = await callRow(this.call, "command", { line: "/board" });
      view = boardColumns(reply?.report);
    } catch (e) {
      if (load === this.loading) this.note.textContent = e instanceof Error ? e.message : String(e);
      return;
    }
    if (load !== this.loading) return;
    this.draw(view);
  }

  private draw(view: BoardView): void {
    clear(this.box);
    this.note.textContent = view.notes.join(" ") || (view.boards.length === 0 ? "There are no boards yet." : "");
    for (const board of view.boards) {
      const columns = h("div", { class: "board-columns" });
      for (const column of board.columns) {
        const list = h("ul", { class: "board-items" });
        for (const item of column.items) {
          list.appendChild(
            h(
              "li",
              { class: `board-item${item.blocked ? " blocked" : ""}`, "data-item": item.id },
              h("span", { class: "board-item-title" }, item.title),
              h(
                "span",
                { class: "board-item-meta" },
                h("span", { class: "board-item-id" }, item.id),
                h("span", { class: "board-item-owner" }, item.owner ?? "nobody")
              )
            )
          );
        }
        if (column.items.length === 0) list.appendChild(h("li", { class: "board-empty" }, "Nothing here"));
        const more = column.count - column.items.length;
        columns.appendChild(
          h(
            "section",
            { class: `board-column column-${column.state}`, "data-state": column.state, "aria-label": column.label },
            h("h3", { class: "board-column-head" }, column.label, h("span", { class: "board-count" }, String(column.count))),
            list,
            more > 0 ? h("p", { class: "board-more tone-muted" }, `${more} more`) : null
          )
        );
      }
      this.box.appendChild(
        h(
          "section",
          { class: "board", "data-board": board.id },
          h("h3", { class: "board-goal" }, board.goal, board.id ? h("span", { class: "board-id" }, board.id) : null),
          columns
        )
      );
    }
  }
}
