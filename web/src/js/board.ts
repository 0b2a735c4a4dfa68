// The project's work boards ("Board" in the side pane): each board (its goal) with its items
// in the columns "To do", "In progress" and "Done" (the words /board uses), read from the project's board snapshot ("board",
// which also makes the chat follow the orchestrator's events) and read again when the
// orchestrator reports a change of an item or a board ("orch" events of type "work",
// "work_removed", "board" and "board_removed"). An item moves to another column or place by
// dragging it there, or from the keyboard (Shift with the arrow keys), as "board_change" with
// the column's state and the item it now stands before; a click or Enter opens the item's
// view (work.ts). This module, the item view and their style sheet load when the board first
// opens.
import { h, clear, redrawKeepingFocus, styleSheet, toast } from "./dom.js";
import type { Location } from "./file-undo.js";
import type { WorkView } from "./work.js";
import { resource, type KindInputs, type Kinds, type WorkItem } from "./wire.js";
import { plainLead } from "./plain-error.js";
export type { ColumnState } from "./records.js";
import type { ColumnState } from "./records.js";

// A work item, a board, a task behind an item and a live agent as the board snapshot
// ("board") answers them, as the host declares them.
export type { WorkItem, BoardRecord, BoardTask, BoardAgent } from "./wire.js";

// What "board" answers: the boards (latest first), every item, the tasks the items name and
// the live agents.
export type BoardSnapshot = Kinds["board"];

export interface BoardColumn {
  state: ColumnState;
  label: string;
  items: WorkItem[];
}

export interface Board {
  goal: string;
  id: string;
  columns: BoardColumn[];
}

export const COLUMNS: { state: ColumnState; label: string }[] = [
  { state: "todo", label: "To do" },
  { state: "doing", label: "In progress" },
  { state: "done", label: "Done" },
];

// The orchestrator events after which the board reads anew.
export const BOARD_EVENTS = new Set(["work", "work_removed", "board", "board_removed"]);

// The snapshot's boards with their columns, each column's items by rank (the snapshot's order
// where ranks are equal). An item whose board the snapshot does not name is left out.
export function boardColumns(snapshot: BoardSnapshot | null | undefined): Board[] {
  const boards = (snapshot?.boards ?? []).map(
    (b): Board => ({ goal: b.goal, id: b.id, columns: COLUMNS.map((c) => ({ ...c, items: [] })) })
  );
  const byId = new Map(boards.map((b) => [b.id, b]));
  for (const item of snapshot?.items ?? []) {
    const column = byId.get(item.board)?.columns.find((c) => c.state === item.state);
    column?.items.push(item);
  }
  for (const board of boards) for (const column of board.columns) column.items.sort((a, b) => a.rank - b.rank);
  return boards;
}

// Where an item goes: its new column and the item it then stands before (null: the end).
export interface Move {
  state: ColumnState;
  before: string | null;
}

// The move one step of the keyboard makes of `item` on `board` (Shift with an arrow key): up
// or down within its column, left or right to the end of the next column; null when it
// cannot go that way.
export function stepMove(board: Board, item: string, key: "ArrowUp" | "ArrowDown" | "ArrowLeft" | "ArrowRight"): Move | null {
  const c = board.columns.findIndex((col) => col.items.some((i) => i.id === item));
  if (c < 0) return null;
  const column = board.columns[c]!;
  const at = column.items.findIndex((i) => i.id === item);
  if (key === "ArrowUp") return at === 0 ? null : { state: column.state, before: column.items[at - 1]!.id };
  if (key === "ArrowDown") {
    if (at === column.items.length - 1) return null;
    return { state: column.state, before: column.items[at + 2]?.id ?? null };
  }
  const to = board.columns[key === "ArrowLeft" ? c - 1 : c + 1];
  return to ? { state: to.state, before: null } : null;
}

type Call = (method: string, params?: unknown) => Promise<unknown>;

export class BoardPane {
  readonly element: HTMLElement;
  private box: HTMLElement;
  private note: HTMLElement;
  // The item view, loaded when an item first opens.
  private work: WorkView | null = null;
  private readonly workBox: HTMLElement;
  private boards: Board[] = [];
  private loading = 0;
  private timer = 0;
  private dragged: string | null = null;

  constructor(
    private readonly call: Call,
    // The shown chat's location: the board is its project's.
    private readonly location: () => Location | null = () => null
  ) {
    void styleSheet("work.css");
    this.note = h("p", { class: "pane-note board-note", role: "status" });
    this.box = h("div", { class: "boards", id: "boards" });
    this.workBox = h("div", { class: "work-box", hidden: true });
    this.element = h("div", { class: "board-view" }, this.note, this.box, this.workBox);
  }

  get shown(): boolean {
    return this.element.isConnected;
  }

  // The work the person has selected: the item the board shows open, with its column.
  selected(): { id: string; title: string; state?: string } | null {
    const id = this.workBox.hidden ? null : (this.work?.shownItem ?? null);
    if (!id) return null;
    for (const board of this.boards)
      for (const column of board.columns) {
        const item = column.items.find((i) => i.id === id);
        if (item) return { id, title: item.title, state: column.state };
      }
    return null;
  }

  async open(): Promise<void> {
    if (this.box.childElementCount === 0) this.note.textContent = "Loading…";
    if (this.work && !this.workBox.hidden) await this.work.open(this.location());
    await this.load();
  }

  // An orchestrator event of `type` arrived.
  onEvent(type: string): void {
    if (BOARD_EVENTS.has(type)) this.soon();
    if (this.shown && !this.workBox.hidden) this.work?.onEvent(type);
  }

  // Reads the board again soon while it is shown (several changes, one read).
  soon(): void {
    if (!this.shown) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  // A resource operation on the shown chat's project, its answer typed by the kind's row.
  private op<K extends keyof Kinds>(kind: K, input: KindInputs[K] | null = null): Promise<Kinds[K]> {
    const location = this.location();
    if (!location) return Promise.reject(new Error("Open a chat to see its project's board."));
    return resource(this.call, { location, kind: "project", id: location.project }, kind, input);
  }

  private async load(): Promise<void> {
    const load = ++this.loading;
    let boards: Board[];
    try {
      boards = boardColumns(await this.op("board"));
    } catch (e) {
      if (load === this.loading) this.note.textContent = e instanceof Error ? e.message : String(e);
      return;
    }
    if (load !== this.loading) return;
    this.boards = boards;
    redrawKeepingFocus(this.box, () => this.draw());
  }

  // Moves `item` as `move` says; the board is read again after it (and on the change's event).
  private async move(item: string, move: Move): Promise<void> {
    try {
      await this.op("board_change", { item, change: { state: move.state, before: move.before } });
    } catch (e) {
      toast(`Could not move it: ${e instanceof Error ? e.message : String(e)}`, "error");
    }
    await this.load();
  }

  private async openItem(item: WorkItem): Promise<void> {
    if (!this.work) {
      const { WorkView } = await import("./work.js");
      this.work ??= new WorkView(this.call, () => this.showBoards());
      this.workBox.append(this.work.element);
    }
    this.box.hidden = true;
    this.note.hidden = true;
    this.workBox.hidden = false;
    await this.work.show(this.location(), item.id, item.title);
  }

  private showBoards(): void {
    this.workBox.hidden = true;
    this.box.hidden = false;
    this.note.hidden = false;
    void this.load().then(() => {
      this.box.querySelector<HTMLElement>(`.board-item[data-id="${CSS.escape(this.work?.shownItem ?? "")}"]`)?.focus();
    });
  }

  private draw(): void {
    clear(this.box);
    this.note.textContent = this.boards.length === 0 ? "There are no boards yet." : "";
    for (const board of this.boards) {
      const columns = h("div", { class: "board-columns" });
      for (const column of board.columns) {
        const list = h("ul", { class: "board-items", "aria-label": column.label });
        for (const item of column.items) list.append(this.itemElement(board, item));
        if (column.items.length === 0) list.append(h("li", { class: "board-empty" }, "Nothing here"));
        const section = h(
          "section",
          { class: `board-column column-${column.state}`, "data-state": column.state, "aria-label": column.label },
          h("h3", { class: "board-column-head" }, column.label, h("span", { class: "board-count" }, String(column.items.length))),
          list
        );
        this.dropTarget(section, list, column.state);
        columns.append(section);
      }
      this.box.append(
        h("section", { class: "board", "data-board": board.id }, h("h3", { class: "board-goal" }, board.goal), columns)
      );
    }
  }

  private itemElement(board: Board, item: WorkItem): HTMLElement {
    const el = h(
      "li",
      {
        class: `board-item${item.blocked ? " blocked" : ""}`,
        "data-id": item.id,
        "data-item": item.id,
        tabindex: 0,
        draggable: "true",
        role: "button",
        "aria-description": "Enter opens it; Shift with the arrow keys moves it",
      },
      h("span", { class: "board-item-title" }, item.title),
      // Why it is blocked in plain words; a raw failure's own text is the tooltip.
      item.blocked ? h("span", { class: "board-item-blocked", title: item.blocked }, `Blocked: ${plainLead(item.blocked) ?? item.blocked}`) : null,
      h("span", { class: "board-item-meta" }, h("span", { class: "board-item-owner" }, ownerWords(item)))
    );
    el.addEventListener("click", () => void this.openItem(item));
    el.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        void this.openItem(item);
        return;
      }
      if (e.key !== "ArrowUp" && e.key !== "ArrowDown" && e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      e.preventDefault();
      if (e.shiftKey) {
        const move = stepMove(board, item.id, e.key);
        if (move) void this.move(item.id, move);
        return;
      }
      this.focusNext(el, e.key);
    });
    el.addEventListener("dragstart", (e) => {
      this.dragged = item.id;
      e.dataTransfer?.setData("text/plain", item.id);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      el.classList.add("dragging");
    });
    el.addEventListener("dragend", () => {
      this.dragged = null;
      el.classList.remove("dragging");
      for (const c of this.box.querySelectorAll(".drop-here")) c.classList.remove("drop-here");
    });
    return el;
  }

  // A column takes a dragged item: it goes before the item under the pointer's lower half of
  // whose box the pointer is not, else to the column's end.
  private dropTarget(section: HTMLElement, list: HTMLElement, state: ColumnState): void {
    section.addEventListener("dragover", (e) => {
      if (this.dragged === null) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
      section.classList.add("drop-here");
    });
    section.addEventListener("dragleave", (e) => {
      if (!section.contains(e.relatedTarget as Node | null)) section.classList.remove("drop-here");
    });
    section.addEventListener("drop", (e) => {
      const item = this.dragged;
      if (item === null) return;
      e.preventDefault();
      section.classList.remove("drop-here");
      let before: string | null = null;
      for (const other of list.querySelectorAll<HTMLElement>(".board-item")) {
        const box = other.getBoundingClientRect();
        if (other.dataset.id !== item && e.clientY < box.top + box.height / 2) {
          before = other.dataset.id ?? null;
          break;
        }
      }
      void this.move(item, { state, before });
    });
  }

  // Arrow keys without Shift move the focus: up and down within a column, left and right to
  // the neighbouring column's first item.
  private focusNext(from: HTMLElement, key: string): void {
    const column = from.closest(".board-column");
    if (!column) return;
    if (key === "ArrowUp" || key === "ArrowDown") {
      const items = [...column.querySelectorAll<HTMLElement>(".board-item")];
      items[items.indexOf(from) + (key === "ArrowUp" ? -1 : 1)]?.focus();
      return;
    }
    const columns = [...(column.parentElement?.querySelectorAll<HTMLElement>(".board-column") ?? [])];
    const next = columns[columns.indexOf(column as HTMLElement) + (key === "ArrowLeft" ? -1 : 1)];
    next?.querySelector<HTMLElement>(".board-item")?.focus();
  }
}

// Who has an item: an agent by its name, "you", and the chat's agent for the work a chat
// began (a new chat's first message is admitted as work of its own); "nobody" else.
function ownerWords(item: Pick<WorkItem, "owner" | "conversation">): string {
  if (item.owner == null) return item.conversation ? "a chat" : "nobody";
  return item.owner === "user" ? "you" : item.owner;
}
