// The history panel in the side pane, which "/history" with optional words opens without asking
// the runtime: the person's chats whose title holds every word typed (any case), the newest
// first, each opening its chat.
import { h, clear } from "./dom.js";
import { errorText } from "./checked.js";
import { ago } from "./format.js";
import { callRow, type SessionRow } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The chats the panel searches: the runtime's whole listing, read a page at a time.
const PAGE = 500;

async function listedChats(call: Call): Promise<SessionRow[]> {
  const rows: SessionRow[] = [];
  let cursor: string | undefined;
  for (;;) {
    const answer = await callRow(call, "sessions", cursor === undefined ? { limit: PAGE } : { limit: PAGE, cursor });
    // A runtime without pages answers the whole listing at once.
    if (Array.isArray(answer)) return [...rows, ...answer];
    rows.push(...(Array.isArray(answer?.sessions) ? answer.sessions : []));
    const next = answer?.next;
    if (typeof next !== "string" || next === "" || next === cursor) return rows;
    cursor = next;
  }
}

// The chats of `rows` whose title holds every word of `words` (lower-cased), the newest first.
function historyRows(rows: readonly SessionRow[], words: string): SessionRow[] {
  const wanted = words.toLowerCase().split(/\s+/).filter(Boolean);
  const title = (row: SessionRow) => (row.title ?? "").toLowerCase();
  return rows.filter((row) => wanted.every((w) => title(row).includes(w))).sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export class HistoryView {
  readonly element: HTMLElement;
  private words = "";

  constructor(
    private readonly call: Call,
    private readonly openChat: (session: string) => void
  ) {
    this.element = h("div", { id: "history", class: "history" });
  }

  // The words the next opening filters by.
  filter(words: string): void {
    this.words = words.trim();
  }

  async open(): Promise<void> {
    const words = this.words;
    clear(this.element);
    this.element.appendChild(h("p", { class: "tone-muted" }, "Reading the chats\u2026"));
    let rows: SessionRow[];
    try {
      rows = historyRows(await listedChats(this.call), words);
    } catch (e) {
      clear(this.element);
      this.element.appendChild(h("p", { class: "tone-error", role: "alert" }, `Could not list the chats: ${errorText(e)}`));
      return;
    }
    if (words !== this.words) return;
    clear(this.element);
    if (words !== "") this.element.appendChild(h("p", { class: "history-words tone-muted" }, `Titles with \u201c${words}\u201d`));
    if (rows.length === 0) {
      this.element.appendChild(h("p", { class: "history-none tone-muted" }, words === "" ? "No chats yet" : "No chat matches"));
      return;
    }
    const list = h("ul", { class: "history-list" });
    for (const row of rows) {
      const open = h("button", { type: "button", class: "history-chat", "data-id": row.id, onclick: () => this.openChat(row.id) }, h("span", { class: "history-title" }, row.title || "Untitled"), h("span", { class: "history-when tone-muted" }, row.updated_at ? ago(row.updated_at) : ""));
      list.appendChild(h("li", {}, open));
    }
    this.element.appendChild(list);
  }
}
