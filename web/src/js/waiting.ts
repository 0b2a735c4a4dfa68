// What waits for the person. Two things live here: the approval card (one open question with
// its title, the whole approval line, which says exactly what will happen, one button per
// choice, the first being the main one, and the raw call under a closed "Details"; the card
// goes when the runtime says the approval closed), and the "Waiting for you" list: the questions tasks wait on, and the results and
// failures of work not looked at yet, on this computer and on the runtimes it follows
// ("attention_all"). The list counts what arrived since the person last opened it; a
// question is answered in place ("approve" with its id here, "attention_answer" for a linked
// runtime), and the task that asks it, in the shown chat's project, can be stopped as
// "/task cancel <task>" does; a result is opened ("attention_open", which also clears it) or
// cleared ("attention_clear"); in this computer's window, a linked runtime's item opens that
// runtime's page here, at the item ("attention_go"). The runtime says "attention" when the
// list changed.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { actionsInWords, ago } from "./format.js";
import { callRow, type AttentionItem } from "./wire.js";
import type { Approval, Choice } from "./conversation.js";
export type { AttentionKind } from "./records.js";

export function approvalCard(
  approval: Approval,
  decide: (approval: Approval, choice: Choice) => Promise<void>
): HTMLElement {
  const choices = approval.choices ?? [];
  const card = h("section", {
    class: "approval",
    "data-approval": String(approval.id),
    role: "group",
    "aria-label": approval.title ?? "Approval",
  });
  const where = approval.project?.name ?? approval.request?.agent ?? null;
  // A chat held on another computer: that computer asks, and runs what is allowed.
  const place = approval.place ? `on ${approval.place}` : null;
  if (place) card.setAttribute("aria-label", `${approval.title ?? "Approval"} (${place})`);
  card.appendChild(
    h(
      "header",
      { class: "approval-head" },
      h("span", { class: "approval-title" }, approval.title ?? "Allow this?"),
      where || place ? h("span", { class: "approval-where" }, where ?? "", where && place ? " \u00b7 " : "", place ? h("span", { class: "approval-place" }, place) : null) : null
    )
  );
  if (approval.line) card.appendChild(h("pre", { class: "approval-line" }, approval.line));
  const buttons = h("div", { class: "approval-choices" });
  const status = h("p", { class: "approval-status tone-error", role: "alert" });
  choices.forEach((choice, i) => {
    const button = h(
      "button",
      {
        type: "button",
        class: `choice${i === 0 ? " primary" : ""}${choice.decision === "deny" ? " deny" : ""}`,
        "data-decision": choice.decision,
        title: choice.hint ? actionsInWords(choice.hint) : null,
      },
      h("span", { class: "choice-label" }, choice.label),
      choice.hint ? h("span", { class: "choice-hint" }, actionsInWords(choice.hint)) : null
    );
    button.addEventListener("click", () => {
      for (const b of buttons.querySelectorAll("button")) b.disabled = true;
      card.classList.add("answering");
      status.textContent = "";
      decide(approval, choice).catch((e: unknown) => {
        for (const b of buttons.querySelectorAll("button")) b.disabled = false;
        card.classList.remove("answering");
        status.textContent = e instanceof Error ? e.message : String(e);
      });
    });
    buttons.appendChild(button);
  });
  card.appendChild(buttons);
  const call = rawCall(approval);
  if (call) card.appendChild(h("details", { class: "approval-details" }, h("summary", null, "Details"), h("pre", { class: "approval-call" }, call)));
  card.appendChild(status);
  return card;
}

// The call as the agent made it (the tool's name, then its input), for a person who wants to
// see exactly what runs; long inputs are cut.
const CALL_SHOWN = 4000;
function rawCall(approval: Approval): string | null {
  const request = approval.request;
  if (!request || !("action" in request)) return null;
  const action = typeof request.action === "string" ? request.action : "";
  const input = request.input;
  if (!action && input === undefined) return null;
  const text = [action, input === undefined ? "" : JSON.stringify(input, null, 2)].filter(Boolean).join("\n");
  return text.length > CALL_SHOWN ? `${text.slice(0, CALL_SHOWN)}\u2026` : text;
}

// ---------------------------------------------------------------------------------------
// The list's model (pure).

// One item of the list, as the runtime writes it: "runtime" only for an item of a linked
// runtime; "chat", "task", "agent" only when set; "choices" only for a question. What
// "attention_open" and "attention_clear" answer: the item, with the saved text behind it when it
// is opened here.
export type { AttentionItem, OpenedItem } from "./wire.js";

// The answer of "attention_all".
export interface AttentionAll {
  items: AttentionItem[];
  notes: string[];
  away: string[];
}

// An item's identity in the list: its id within its runtime.
export function itemKey(item: Pick<AttentionItem, "runtime" | "id">): string {
  return `${item.runtime ?? ""}\u0000${item.id}`;
}

// Reads an answer of "attention_all", keeping only items that have what the list shows.
export function readAttention(answer: unknown): AttentionAll {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);
  const items: AttentionItem[] = [];
  const seen = new Set<string>();
  for (const raw of Array.isArray(a.items) ? a.items : []) {
    if (!raw || typeof raw !== "object") continue;
    const item = raw as AttentionItem;
    if (typeof item.id !== "string" || !["question", "failed", "finished"].includes(item.kind)) continue;
    const key = itemKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    items.push(item);
  }
  return { items, notes: texts(a.notes), away: texts(a.away) };
}

// The list and what of it the person has seen: an item counts as unseen until the list was
// open while it was there. The seen keys are kept only for items still listed.
export class WaitingList {
  items: AttentionItem[] = [];
  notes: string[] = [];
  away: string[] = [];
  private seen: Set<string>;

  constructor(seen: Iterable<string> = []) {
    this.seen = new Set(seen);
  }

  set(all: AttentionAll, open: boolean): void {
    this.items = all.items;
    this.notes = all.notes;
    this.away = all.away;
    const listed = new Set(all.items.map(itemKey));
    for (const key of [...this.seen]) if (!listed.has(key)) this.seen.delete(key);
    if (open) this.markSeen();
  }

  // The list is on screen: everything in it is seen.
  markSeen(): void {
    for (const item of this.items) this.seen.add(itemKey(item));
  }

  get unseen(): number {
    return this.items.filter((item) => !this.seen.has(itemKey(item))).length;
  }

  isSeen(item: AttentionItem): boolean {
    return this.seen.has(itemKey(item));
  }

  seenKeys(): string[] {
    return [...this.seen];
  }

  // A question of this computer was answered ("approval_closed" with its id).
  closeQuestion(id: string): boolean {
    const before = this.items.length;
    this.items = this.items.filter((item) => !(item.kind === "question" && item.runtime == null && item.id === id));
    return this.items.length !== before;
  }

  // The open question a task of this computer waits on.
  questionOf(task: string): AttentionItem | undefined {
    return this.items.find((item) => item.kind === "question" && item.runtime == null && item.task === task);
  }
}

// A question item as an approval card draws it.
export function itemApproval(item: AttentionItem): Approval {
  return {
    id: item.id,
    request: item.agent ? { agent: item.agent, task: item.task ?? undefined } : null,
    line: item.line,
    title: item.title,
    choices: item.choices ?? [],
    session: item.chat ?? null,
    chat: null,
    project: { id: item.project, name: item.place },
  };
}

// ---------------------------------------------------------------------------------------
// The list's view, in the side pane.

type Call = (method: string, params?: unknown) => Promise<unknown>;

const SEEN_KEY = "vok.waiting.seen";

function storedSeen(): string[] {
  try {
    const text = window.sessionStorage.getItem(SEEN_KEY);
    const parsed = text ? (JSON.parse(text) as unknown) : [];
    return Array.isArray(parsed) ? parsed.filter((s): s is string => typeof s === "string") : [];
  } catch {
    return [];
  }
}

export interface WaitingHandlers {
  // The number of unseen items changed.
  count(unseen: number): void;
  // Shows a chat the item concerns.
  openChat(session: string): void;
  // The chat the window shows, and its project.
  current(): string | null;
  project(): string | null;
  // Whether a linked runtime's item may open that runtime's page here ("attention_go"): in
  // this computer's window only.
  visits?: boolean;
}

const KIND_WORDS: Record<AttentionItem["kind"], string> = {
  question: "Question",
  failed: "Failed",
  finished: "Finished",
};

export class WaitingView {
  readonly element: HTMLElement;
  readonly list = new WaitingList(storedSeen());
  private box: HTMLElement;
  private note: HTMLElement;
  private notesBox: HTMLElement;
  // Items opened here, with their text, shown until the view is opened again.
  private opened = new Map<string, { item: AttentionItem; text: string | null }>();
  private loading = 0;
  private timer = 0;

  constructor(
    private readonly call: Call,
    private readonly handlers: WaitingHandlers
  ) {
    this.note = h("p", { class: "pane-note waiting-note" });
    this.notesBox = h("ul", { class: "waiting-notes" });
    this.box = h("ul", { class: "waiting", id: "waiting" });
    this.element = h("div", { class: "waiting-view" }, this.notesBox, this.note, this.box);
  }

  get shown(): boolean {
    return this.element.isConnected;
  }

  // The view was put in the pane: read the list afresh; what it shows is seen.
  async open(): Promise<void> {
    this.opened.clear();
    await this.load();
  }

  // The runtime said the list changed: read it soon (several changes, one read).
  soon(): void {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 120);
  }

  async load(): Promise<void> {
    const load = ++this.loading;
    let all: AttentionAll;
    try {
      all = readAttention(await callRow(this.call, "attention_all", {}));
    } catch (e) {
      if (load !== this.loading) return;
      if (this.shown) this.note.textContent = e instanceof Error ? e.message : String(e);
      return;
    }
    if (load !== this.loading) return;
    this.list.set(all, this.shown);
    this.changed();
  }

  // "approval_closed" with a text id: a task's question was answered.
  closed(id: string): void {
    if (this.list.closeQuestion(id)) this.changed();
  }

  private changed(): void {
    try {
      window.sessionStorage.setItem(SEEN_KEY, JSON.stringify(this.list.seenKeys()));
    } catch {
      // A tab without storage counts again after a reload.
    }
    this.handlers.count(this.list.unseen);
    if (this.shown) this.draw();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => this.drawList());
  }

  private drawList(): void {
    clear(this.notesBox);
    for (const text of this.list.notes) this.notesBox.appendChild(h("li", { class: "tone-warning" }, text));
    const listed = new Set(this.list.items.map(itemKey));
    const extra = [...this.opened.entries()].filter(([key]) => !listed.has(key)).map(([, o]) => o.item);
    const items = [...this.list.items, ...extra];
    this.note.textContent = items.length === 0 ? "Nothing waits for you." : "";
    clear(this.box);
    for (const item of items) this.box.appendChild(this.row(item));
  }

  private row(item: AttentionItem): HTMLElement {
    const key = itemKey(item);
    const opened = this.opened.get(key);
    const error = h("p", { class: "waiting-error tone-error", role: "alert" });
    const li = h("li", {
      class: `waiting-item kind-${item.kind}${opened ? " opened" : ""}`,
      "data-id": item.id,
      "data-kind": item.kind,
    });
    li.append(
      h(
        "div",
        { class: "waiting-head" },
        h("span", { class: `waiting-kind kind-${item.kind}` }, KIND_WORDS[item.kind]),
        // A question's title is its whole approval line, which the card below shows: the
        // head keeps its first line.
        h("span", { class: "waiting-title" }, item.kind === "question" ? item.title.split("\n")[0].trim() : item.title),
        h("span", { class: "waiting-when" }, item.at_ms > 0 ? ago(new Date(item.at_ms).toISOString()) : "")
      ),
      h("div", { class: "waiting-place" }, item.runtime ? `${item.place} · ${item.runtime}` : item.place)
    );
    if (item.kind === "question") {
      li.appendChild(approvalCard(itemApproval(item), (_a, choice) => this.answer(item, choice)));
      if (item.task && item.runtime == null && item.project === this.handlers.project()) {
        const task = item.task;
        li.appendChild(
          h(
            "div",
            { class: "waiting-actions" },
            h("button", { type: "button", class: "waiting-stop", onclick: () => void this.stop(task, error) }, "Stop the task")
          )
        );
      }
    } else {
      li.appendChild(h("p", { class: "waiting-line" }, item.line));
      if (opened?.text) li.appendChild(h("pre", { class: "waiting-text" }, opened.text));
      const buttons = h("div", { class: "waiting-actions" });
      if (!opened)
        buttons.appendChild(
          h("button", { type: "button", class: "waiting-open", onclick: () => void this.act(item, "attention_open", error) }, "Show")
        );
      if (item.runtime != null && this.handlers.visits) {
        const runtime = item.runtime;
        buttons.appendChild(
          h("button", { type: "button", class: "waiting-go", onclick: () => void this.go(runtime, item.id, error) }, `Open on ${runtime}`)
        );
      }
      if (item.chat && item.runtime == null && item.chat !== this.handlers.current()) {
        const chat = item.chat;
        buttons.appendChild(h("button", { type: "button", class: "waiting-chat", onclick: () => this.handlers.openChat(chat) }, "Go to the chat"));
      }
      if (!opened)
        buttons.appendChild(
          h("button", { type: "button", class: "waiting-clear", onclick: () => void this.act(item, "attention_clear", error) }, "Clear")
        );
      li.appendChild(buttons);
    }
    li.appendChild(error);
    return li;
  }

  // "/task cancel <task>", as typed: what it answers is shown on the item.
  private async stop(task: string, said: HTMLElement): Promise<void> {
    said.textContent = "";
    try {
      const reply = await callRow(this.call, "command", { line: `/task cancel ${task}` });
      const lines = (reply?.report?.blocks ?? []).filter((b) => b.type === "text") as { text: string; tone?: string }[];
      said.className = `waiting-error tone-${lines[0]?.tone ?? "normal"}`;
      said.textContent = lines.map((b) => b.text).join("\n");
      this.soon();
    } catch (e) {
      said.className = "waiting-error tone-error";
      said.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  // The linked runtime's page replaces this one, opened at the item.
  private async go(runtime: string, id: string, error: HTMLElement): Promise<void> {
    error.textContent = "";
    try {
      await callRow(this.call, "attention_go", { runtime, id });
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  private async answer(item: AttentionItem, choice: Choice): Promise<void> {
    if (item.runtime == null) await callRow(this.call, "approve", { id: item.id, decision: choice.decision });
    else await callRow(this.call, "attention_answer", { runtime: item.runtime, id: item.id, decision: choice.decision });
  }

  private async act(item: AttentionItem, method: "attention_open" | "attention_clear", error: HTMLElement): Promise<void> {
    error.textContent = "";
    const params = item.runtime == null ? { id: item.id } : { runtime: item.runtime, id: item.id };
    try {
      const answer = await callRow(this.call, method, params);
      if (method === "attention_open") {
        const text = typeof answer?.text === "string" ? answer.text : null;
        this.opened.set(itemKey(item), { item, text });
      }
      this.draw();
      this.soon();
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    }
  }
}
