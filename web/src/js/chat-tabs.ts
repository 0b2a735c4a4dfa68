// The chat tabs of one window: the chats opened in it, in the order they were opened, above
// the conversation; a chat opened from the chats list takes the shown tab, one opened with
// Ctrl or Command (or the middle button) a tab of its own. A tab shows its chat ("open_session" through the page's `open`); closing
// the shown tab shows its neighbour. The strip is this window's own: kept in local storage
// under "vok.tabs." and the window's identity ("main", or a chat window's label), so each
// window finds its tabs again after a reload. Loaded when a second chat is opened in the
// window, or when the window kept tabs.
//
// Keys, in the strip: Left and Right (Home, End) move between tabs, Enter or Space shows one,
// Delete or Backspace closes it.
import { h, styleSheet } from "./dom.js";

export interface TabsHost {
  open(id: string): Promise<void>;
}

interface Tab {
  id: string;
  title: string;
}

// At most this many tabs are kept; the oldest that is not shown goes first.
const MOST = 24;

export function tabsKey(windowId: string): string {
  return `vok.tabs.${windowId}`;
}

// The kept tabs of a window: well-formed entries only, each chat once.
export function readTabs(text: string | null): Tab[] {
  if (!text) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    const seen = new Set<string>();
    const out: Tab[] = [];
    for (const entry of value) {
      const tab = entry as Partial<Tab>;
      if (typeof tab?.id !== "string" || !tab.id || seen.has(tab.id)) continue;
      seen.add(tab.id);
      out.push({ id: tab.id, title: typeof tab.title === "string" ? tab.title : "" });
    }
    return out.slice(-MOST);
  } catch {
    return [];
  }
}

export class ChatTabs {
  readonly element: HTMLElement;
  private tabs: Tab[];
  private current: string | null = null;
  // The tab the next shown chat takes (`replaceShown`).
  private replacing: string | null = null;
  // What the strip showed when last drawn.
  private drawn: string | null = null;
  // The strip's style sheet, loading: the tabs' widths are known once it is in.
  private readonly styled: Promise<unknown>;

  constructor(
    private readonly host: TabsHost,
    private readonly windowId: string
  ) {
    this.styled = styleSheet("chat-tabs.css");
    this.tabs = readTabs(localStorage.getItem(tabsKey(windowId)));
    this.element = h("div", { id: "chat-tabs", class: "chat-tabs", role: "tablist", "aria-label": "Open chats" });
    this.element.addEventListener("keydown", (e) => this.key(e));
    document.getElementById("topbar")?.after(this.element);
    this.draw();
  }

  // The next chat shown takes the shown chat's tab, unless it has a tab already (a chat opened
  // from the chats list goes where the person looks, as a link does in a browser's tab).
  replaceShown(): void {
    this.replacing = this.current;
  }

  // The chat the window shows now, with its title: a tab of its own from now on (or the one
  // `replaceShown` gave it). A new chat (no id yet) has a tab while it is shown, which its
  // conversation takes once it has one.
  shown(id: string | null, title: string): void {
    const replacing = this.replacing;
    this.replacing = null;
    if (id && replacing && replacing !== id && !this.tabs.some((t) => t.id === id)) {
      const at = this.tabs.findIndex((t) => t.id === replacing);
      if (at >= 0) this.tabs[at] = { id, title };
    }
    const draft = this.tabs.findIndex((t) => t.id === "");
    if (!id) {
      if (draft < 0) this.tabs.push({ id: "", title: "" });
      this.current = "";
      this.draw();
      return;
    }
    if (draft >= 0) {
      if (this.current === "" && !this.tabs.some((t) => t.id === id)) this.tabs[draft] = { id, title };
      else this.tabs.splice(draft, 1);
    }
    this.current = id;
    const at = this.tabs.findIndex((t) => t.id === id);
    if (at >= 0) this.tabs[at].title = title;
    else this.tabs.push({ id, title });
    while (this.tabs.length > MOST) {
      const drop = this.tabs.findIndex((t) => t.id !== id);
      this.tabs.splice(drop, 1);
    }
    this.save();
    this.draw();
  }

  ids(): string[] {
    return this.tabs.map((t) => t.id);
  }

  private async close(id: string): Promise<void> {
    const at = this.tabs.findIndex((t) => t.id === id);
    if (at < 0) return;
    const next = this.tabs[at + 1] ?? this.tabs[at - 1];
    if (id === this.current && next) {
      await this.host.open(next.id);
      if (this.current === id) return; // the chat could not be left: its tab stays
    }
    this.tabs = this.tabs.filter((t) => t.id !== id);
    this.save();
    this.draw();
    (this.element.querySelector<HTMLElement>('[aria-selected="true"]') ?? undefined)?.focus();
  }

  private save(): void {
    try {
      localStorage.setItem(tabsKey(this.windowId), JSON.stringify(this.tabs.filter((t) => t.id !== "")));
    } catch {
      // Storage full or refused: the tabs last for this page only.
    }
  }

  private draw(): void {
    // The strip is drawn again only when a tab or the shown one changed: drawn on every change
    // of the shown chat's summary (a turn's end, a mode), it would take a pressed tab from under
    // the pointer and the click would be lost.
    const look = JSON.stringify([this.tabs, this.current]);
    if (look === this.drawn) return;
    this.drawn = look;
    const focused = (document.activeElement as HTMLElement | null)?.dataset?.tab;
    this.element.hidden = this.tabs.length < 2;
    this.element.replaceChildren(
      ...this.tabs.map((tab) => {
        const selected = tab.id === this.current;
        const title = tab.title.trim() || "New chat";
        const button = h(
          "button",
          {
            type: "button",
            class: "chat-tab-open",
            role: "tab",
            "aria-selected": String(selected),
            tabindex: selected ? "0" : "-1",
            "data-tab": tab.id,
            title,
            onclick: () => {
              if (tab.id !== this.current) void this.host.open(tab.id);
            },
          },
          title
        );
        const close = h(
          "button",
          { type: "button", class: "chat-tab-close", tabindex: "-1", "aria-label": `Close ${title}`, onclick: () => void this.close(tab.id) },
          "×"
        );
        return h("div", { class: selected ? "chat-tab current" : "chat-tab" }, button, close);
      })
    );
    if (!this.element.querySelector('[tabindex="0"]')) this.element.querySelector<HTMLElement>(".chat-tab-open")?.setAttribute("tabindex", "0");
    // The shown chat's tab is in view in a strip that scrolls, once the tabs have their widths.
    void this.styled.then(() => this.element.querySelector(".chat-tab.current")?.scrollIntoView({ block: "nearest", inline: "nearest" }));
    if (focused) this.element.querySelector<HTMLElement>(`[data-tab="${CSS.escape(focused)}"]`)?.focus();
  }

  private key(e: KeyboardEvent): void {
    const target = e.target as HTMLElement;
    const id = target.dataset?.tab;
    if (!id) return;
    const buttons = [...this.element.querySelectorAll<HTMLElement>(".chat-tab-open")];
    const at = buttons.indexOf(target);
    const move = (to: number) => {
      const next = buttons[(to + buttons.length) % buttons.length];
      for (const b of buttons) b.setAttribute("tabindex", b === next ? "0" : "-1");
      next?.focus();
    };
    if (e.key === "ArrowRight") move(at + 1);
    else if (e.key === "ArrowLeft") move(at - 1);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(buttons.length - 1);
    else if (e.key === "Delete" || e.key === "Backspace") void this.close(id);
    else return;
    e.preventDefault();
  }
}
