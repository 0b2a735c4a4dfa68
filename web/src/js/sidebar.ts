// The list of conversations beside the chat: the most recently active first (by the chat's
// own "updated_at", which a new turn or a change of mode moves and a new title does not, so a
// renamed chat keeps its place; the runtime's listing follows every save), the open one marked, a moving
// mark on chats whose agent is working and a dot on chats with a question waiting. A chat
// opens with a click or Enter; its title can be changed in place (the pencil, or F2 for the
// open chat).
import { h, clear, icon } from "./dom.js";
import { ago, clip, placeOf, placeWords } from "./format.js";
import { chatTitle } from "./conversation.js";
import type { SessionRow } from "./wire.js";

// The buttons of a row, each given back the focus it had when the list is drawn again.
const FOCUSABLE = ["session-open", "session-beside", "session-rename"];

// A row of the conversations list, as the host declares it (the generated wire types).
export type { SessionRow } from "./wire.js";

// The rows, the most recently active first; rows of the same time keep the listing's order.
export function activeFirst(rows: SessionRow[]): SessionRow[] {
  const at = (r: SessionRow): number => {
    const t = r.updated_at ? Date.parse(r.updated_at) : Number.NaN;
    return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
  };
  return [...rows].sort((a, b) => at(b) - at(a));
}

export interface SidebarHandlers {
  // `newTab`: the chat opens in a tab of its own (Ctrl or Command with the click, or the
  // middle button) instead of in the shown tab.
  open(id: string, newTab?: boolean): void;
  beside(id: string): void;
  rename(id: string, title: string): Promise<void>;
}

interface DrawnRow {
  look: string;
  item: HTMLLIElement;
}

export class Sidebar {
  private rows: SessionRow[] = [];
  private working = new Set<string>();
  private waiting = new Set<string>();
  private current: string | null = null;
  private editing: string | null = null;
  private pending = false;
  // The rows drawn, each with what it showed when drawn.
  private drawn = new Map<string, DrawnRow>();

  constructor(
    private readonly root: HTMLElement,
    private readonly handlers: SidebarHandlers
  ) {
    root.addEventListener("keydown", (e) => this.keydown(e));
  }

  setRows(rows: SessionRow[]): void {
    this.rows = activeFirst(rows);
    this.draw();
  }

  setCurrent(id: string | null): void {
    this.current = id;
    this.draw();
  }

  setWorking(ids: Set<string>): void {
    this.working = ids;
    this.draw();
  }

  setWaiting(ids: Set<string>): void {
    this.waiting = ids;
    this.draw();
  }

  // Updates the title shown for one chat without waiting for the list.
  retitle(id: string, title: string): void {
    const row = this.rows.find((r) => r.id === id);
    if (row && row.title !== title) {
      row.title = title;
      this.draw();
    }
  }

  // The ids in the order shown.
  ids(): string[] {
    return this.rows.map((r) => r.id);
  }

  startRename(id: string): void {
    this.editing = id;
    this.draw();
    const input = this.root.querySelector<HTMLInputElement>("input.rename");
    input?.focus();
    input?.select();
  }

  private draw(): void {
    if (this.editing !== null && this.root.querySelector("input.rename")) {
      // Keep the field the person is typing in; draw once they are done.
      this.pending = true;
      return;
    }
    this.pending = false;
    if (this.rows.length === 0) {
      this.drawn.clear();
      clear(this.root);
      this.root.appendChild(h("p", { class: "sessions-empty" }, "No chats yet."));
      return;
    }
    // A row whose words and marks are unchanged keeps its element: a list read again while the
    // person presses a row's button must not take the button from under the pointer (the click
    // would be lost), nor the focus from under the keyboard.
    const focused = document.activeElement instanceof HTMLElement && this.root.contains(document.activeElement) ? document.activeElement : null;
    const focusedRow = focused?.closest("li.session")?.querySelector<HTMLElement>(".session-open")?.dataset.id;
    const focusedPart = FOCUSABLE.find((c) => focused?.classList.contains(c));
    let list = this.root.querySelector<HTMLUListElement>(":scope > ul.session-list");
    if (!list) {
      clear(this.root);
      this.drawn.clear();
      list = h("ul", { class: "session-list" });
      this.root.appendChild(list);
    }
    // A changed row is replaced where it stands and a gone one removed, so that the rows around
    // them stay in the document; rows are moved only when the order changed.
    const drawn = new Map<string, DrawnRow>();
    const wanted: HTMLLIElement[] = [];
    for (const row of this.rows) {
      const look = this.look(row);
      const kept = this.drawn.get(row.id);
      let item: HTMLLIElement;
      if (kept && kept.look === look) item = kept.item;
      else {
        item = this.item(row);
        if (kept?.item.parentElement === list) kept.item.replaceWith(item);
      }
      drawn.set(row.id, { look, item });
      wanted.push(item);
    }
    for (const [id, old] of this.drawn) if (!drawn.has(id)) old.item.remove();
    wanted.forEach((item, at) => {
      if (list.children[at] !== item) list.insertBefore(item, list.children[at] ?? null);
    });
    while (list.children.length > wanted.length) list.lastElementChild!.remove();
    this.drawn = drawn;
    if (focusedRow && focusedPart && !focused?.isConnected) {
      const open = this.root.querySelector<HTMLElement>(`button.session-open[data-id="${CSS.escape(focusedRow)}"]`);
      const item = open?.closest("li.session");
      (item?.querySelector<HTMLElement>(`.${focusedPart}`) ?? open)?.focus({ preventScroll: true });
    }
  }

  // What a row shows, as one text: a row drawn again only when this changes.
  private look(row: SessionRow): string {
    const working = this.working.has(row.id) || row.working === true;
    return JSON.stringify([
      row.title ?? null,
      placeWords(placeOf(row)),
      row.updated_at ? ago(row.updated_at) : "",
      row.id === this.current,
      working,
      this.waiting.has(row.id),
      this.editing === row.id,
    ]);
  }

  private item(row: SessionRow): HTMLLIElement {
    const current = row.id === this.current;
    const working = this.working.has(row.id) || row.working === true;
    const waiting = this.waiting.has(row.id);
    const title = chatTitle(row.title);
    if (this.editing === row.id) {
      const input = h("input", {
        class: "rename",
        type: "text",
        value: row.title ?? "",
        "aria-label": "Chat title",
        maxlength: 200,
      });
      const finish = (save: boolean): void => {
        if (this.editing !== row.id) return;
        this.editing = null;
        const text = input.value.trim();
        if (save && text !== "" && text !== (row.title ?? "")) {
          row.title = text;
          this.handlers.rename(row.id, text).catch(() => undefined);
        }
        this.draw();
        this.root.querySelector<HTMLButtonElement>(`button[data-id="${CSS.escape(row.id)}"]`)?.focus();
      };
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          finish(true);
        } else if (e.key === "Escape") {
          e.preventDefault();
          finish(false);
        }
        e.stopPropagation();
      });
      input.addEventListener("blur", () => finish(true));
      return h("li", { class: "session editing" }, input);
    }
    // A chat held on another computer says where it runs.
    const place = placeWords(placeOf(row));
    const meta = [place, row.updated_at ? ago(row.updated_at) : "", working ? "working" : ""].filter(Boolean).join(" · ");
    const open = h(
      "button",
      {
        class: "session-open",
        type: "button",
        "data-id": row.id,
        "aria-current": current ? "page" : null,
        title,
        onclick: (e: Event) => this.handlers.open(row.id, (e as MouseEvent).ctrlKey || (e as MouseEvent).metaKey),
        onauxclick: (e: Event) => {
          if ((e as MouseEvent).button !== 1) return;
          e.preventDefault();
          this.handlers.open(row.id, true);
        },
      },
      h("span", { class: "session-title" }, clip(title, 80)),
      h("span", { class: "session-meta" }, meta),
      working ? h("span", { class: "mark-working", "aria-label": "working" }) : null,
      waiting && !working ? h("span", { class: "mark-waiting", "aria-label": "waiting for you" }) : null
    );
    const rename = h(
      "button",
      {
        class: "session-rename icon-button",
        type: "button",
        "aria-label": `Rename ${title}`,
        title: "Rename",
        onclick: (e: Event) => {
          e.stopPropagation();
          this.startRename(row.id);
        },
      },
      icon("pencil")
    );
    const beside = current
      ? null
      : h("button", { class: "session-beside icon-button", type: "button", "aria-label": `Open ${title} beside`, title: "Open beside (Alt+Enter)", onclick: () => this.handlers.beside(row.id) }, icon("chat"));
    return h("li", { class: `session${current ? " current" : ""}${working ? " working" : ""}` }, open, beside, rename);
  }

  private keydown(e: KeyboardEvent): void {
    const target = e.target as HTMLElement;
    if (!target.classList.contains("session-open")) return;
    if (e.key === "Enter" && e.altKey) {
      e.preventDefault();
      const id = target.dataset.id;
      if (id) this.handlers.beside(id);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const buttons = [...this.root.querySelectorAll<HTMLButtonElement>("button.session-open")];
    const at = buttons.indexOf(target as HTMLButtonElement);
    const next = buttons[at + (e.key === "ArrowDown" ? 1 : -1)];
    next?.focus();
  }

  get hasPendingDraw(): boolean {
    return this.pending;
  }
}
