// The chats beside the conversation: the runtime's listing drawn by the sidebar, read again
// soon after anything that changes it, with the chats whose agent works and those with a
// question waiting marked, and a chat renamed in place.
import { byId, toast } from "./dom.js";
import type { Summary, WorkingRow } from "./conversation.js";
import type { EventHandlers } from "./events.js";
import { Sidebar, type SessionRow } from "./sidebar.js";
import { SignedOut } from "./transport.js";
import { callRow } from "./wire.js";

// The newest chats the list asks for: one page of the runtime's listing.
const SESSIONS_PAGE = 200;

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface ChatListHooks {
  open(id: string, newTab?: boolean): void;
  // Shows the chat `id` beside the window's own.
  beside(id: string): void;
  // The chat `id` was renamed to `title` by the person.
  renamed(id: string, title: string): void;
}

export class ChatList {
  readonly sidebar: Sidebar;
  private timer = 0;

  constructor(
    private readonly call: Call,
    hooks: ChatListHooks
  ) {
    this.sidebar = new Sidebar(byId("sessions"), {
      open: (id, newTab) => hooks.open(id, newTab),
      beside: (id) => hooks.beside(id),
      rename: async (id, title) => {
        try {
          await callRow(this.call, "rename_session", { id, title });
          hooks.renamed(id, title);
        } catch (e) {
          toast(e instanceof Error ? e.message : String(e), "error");
        }
        this.soon();
      },
    });
  }

  readonly handlers: EventHandlers = {
    turn_finished: () => this.soon(),
    summary: () => this.soon(),
    sessions: () => this.soon(),
    working: (event) => this.setWorking(event.working),
  };

  // The shown chat, marked in the list with its title.
  follow(id: string | null, summary: Summary | null): void {
    this.sidebar.setCurrent(id);
    if (id && summary?.session?.title !== undefined) this.sidebar.retitle(id, summary.session.title);
  }

  setWorking(entries: Partial<WorkingRow>[] | undefined): void {
    const ids = new Set<string>();
    for (const e of entries ?? []) if (typeof e.session === "string") ids.add(e.session);
    this.sidebar.setWorking(ids);
  }

  soon(): void {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  async load(): Promise<void> {
    try {
      const answer = await callRow(this.call, "sessions", { limit: SESSIONS_PAGE });
      const rows = Array.isArray(answer) ? answer : answer?.sessions;
      this.sidebar.setRows(Array.isArray(rows) ? rows : []);
    } catch (e) {
      if (!(e instanceof SignedOut)) toast(`Could not list the chats: ${e instanceof Error ? e.message : String(e)}`, "error");
    }
  }
}
