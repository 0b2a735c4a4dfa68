// One chat shown by its session id, apart from the window's own: beside it in the side pane,
// or alone in a window of its own. It reads the chat with "chat_read" (its summary, a page of
// its turns, the running turn with what it sent so far, its open questions), follows the
// feed's events of that session, sends with "chat_send" (with the execution mode it shows, so
// a message goes only while the chat is still in that mode), stops with "chat_cancel" and
// answers its questions with "chat_approve". Loaded when a chat is first opened this way.
import { h, clear, icon, styleSheet } from "./dom.js";
import { ChatView } from "./chat-view.js";
import { Conversation, chatTitle, type Approval, type Choice, type FeedEvent, type PageMessage, type Summary } from "./conversation.js";
import { approvalOf } from "./events.js";
import { approvalCard } from "./waiting.js";
import { callRow, type ChatReadAnswer } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Listener = (event: PageMessage) => void;
type On = (name: string, listener: Listener) => () => void;

export interface ChatPanelOptions {
  call: Call;
  // Subscribes to the page's feed events by name ("vok:" and the event's kind).
  on: On;
  link(url: string): void;
  // Opens the chat in a window of its own; absent where the page cannot (a browser tab, or
  // the chat's own window).
  detach?: (session: string) => Promise<void>;
  // The chat's title changed (the pane or the window shows it).
  titled?: (title: string) => void;
}

const PAGE = 40;
// The feed events of a chat's turns and questions.
const KINDS = ["turn_started", "text", "event", "turn_cleanup", "turn_finished", "approval", "approval_closed", "post"];

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class ChatPanel {
  readonly element: HTMLElement;
  private readonly view: ChatView;
  private readonly input: HTMLTextAreaElement;
  private readonly sendButton: HTMLButtonElement;
  private readonly stopButton: HTMLButtonElement;
  private readonly status: HTMLElement;
  private readonly actions: HTMLElement;
  private session: string | null = null;
  private summary: Summary | null = null;
  private conversation: Conversation | null = null;
  private approvals = new Map<string, Approval>();
  private seq = 0;
  private unsubscribe: (() => void)[] = [];
  private sending = false;
  // The read under way; a later open or reload replaces it, and an older answer is dropped.
  private reading = 0;

  constructor(private readonly options: ChatPanelOptions) {
    void styleSheet("chat-panel.css");
    const scroller = h("div", { class: "chat-panel-scroller" });
    const log = h("div", { class: "chat chat-panel-log", role: "log", "aria-live": "polite" });
    scroller.appendChild(log);
    this.view = new ChatView(log, scroller, {
      loadOlder: () => this.older(),
      trace: () => undefined,
      link: (url) => options.link(url),
      retry: (text) => void this.send(text),
    });
    this.input = h("textarea", {
      class: "chat-panel-input",
      rows: "2",
      placeholder: "Message this chat…",
      "aria-label": "Message",
    }) as HTMLTextAreaElement;
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        void this.send(this.input.value);
      } else if (e.key === "Escape" && this.conversation?.live) {
        e.preventDefault();
        void this.stop();
      }
    });
    this.sendButton = h("button", { class: "primary", type: "button", onclick: () => void this.send(this.input.value) }, "Send") as HTMLButtonElement;
    this.stopButton = h("button", { type: "button", hidden: true, onclick: () => void this.stop() }, "Stop") as HTMLButtonElement;
    this.status = h("p", { class: "chat-panel-status", role: "status" });
    this.actions = h("div", { class: "chat-panel-actions" });
    this.element = h(
      "section",
      { class: "chat-panel", "aria-label": "Chat" },
      this.actions,
      scroller,
      this.status,
      h("div", { class: "chat-panel-composer" }, this.input, h("div", { class: "chat-panel-buttons" }, this.stopButton, this.sendButton))
    );
  }

  get shown(): string | null {
    return this.session;
  }

  // The shown chat's summary once read (its location is where its cards' calls go).
  get shownSummary(): Summary | null {
    return this.summary;
  }

  // Shows the chat of `session`, read afresh.
  async open(session: string): Promise<void> {
    if (this.session !== session) {
      this.stopListening();
      this.session = session;
      this.conversation = null;
      this.approvals.clear();
      for (const kind of KINDS)
        this.unsubscribe.push(
          this.options.on(`vok:${kind}`, (e) => {
            if (e.kind !== undefined) this.onEvent(e);
          })
        );
      // The page missed events and reads its state again (the message is the one that showed
      // it, of whatever kind): so does the chat beside.
      this.unsubscribe.push(this.options.on("vok:resync", () => void this.reload()));
    }
    this.drawActions();
    await this.reload();
  }

  // Stops following the chat (the pane shows another view, or the panel is gone).
  close(): void {
    this.stopListening();
    this.session = null;
  }

  focus(): void {
    this.input.focus();
  }

  private stopListening(): void {
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
  }

  private drawActions(): void {
    clear(this.actions);
    const detach = this.options.detach;
    const session = this.session;
    if (!detach || !session) {
      this.actions.hidden = true;
      return;
    }
    this.actions.hidden = false;
    this.actions.appendChild(
      h(
        "button",
        {
          class: "tool-button",
          type: "button",
          id: "chat-panel-detach",
          title: "Open this chat in a window of its own",
          onclick: () => void detach(session).catch((e: unknown) => this.say(message(e), true)),
        },
        icon("chat"),
        h("span", null, "Open in a window")
      )
    );
  }

  private async reload(): Promise<void> {
    const session = this.session;
    if (!session) return;
    const reading = ++this.reading;
    let read: ChatReadAnswer;
    try {
      read = await callRow(this.options.call, "chat_read", { session, limit: PAGE });
    } catch (e) {
      if (reading === this.reading) this.say(message(e), true);
      return;
    }
    if (reading !== this.reading || session !== this.session) return;
    this.seq = read.seq;
    this.summary = read.summary;
    const conversation = new Conversation(session);
    conversation.addTranscript(read.transcript, false);
    conversation.restoreLive(read.running, read.live);
    this.conversation = conversation;
    this.approvals = new Map(read.approvals.map((a) => [String(a.id), a]));
    this.view.show(conversation, conversation.isEmpty ? h("p", { class: "chat-panel-empty" }, "No messages yet.") : null);
    this.drawApprovals();
    this.drawRunning();
    this.say("");
    this.options.titled?.(chatTitle(read.summary?.session?.title));
  }

  private async older(): Promise<void> {
    const conversation = this.conversation;
    const before = conversation?.oldestIndex;
    if (!conversation || !conversation.hasOlder || before === null || before === undefined) return;
    const read = await callRow(this.options.call, "chat_read", { session: conversation.session, before, limit: PAGE });
    if (conversation !== this.conversation) return;
    await this.view.prepend(conversation.addTranscript(read.transcript, true));
  }

  private onEvent(event: FeedEvent): void {
    const conversation = this.conversation;
    if (!conversation) return;
    // What the read already held is not applied twice.
    const seq = "seq" in event ? event.seq : undefined;
    if (typeof seq === "number" && seq <= this.seq) return;
    switch (event.kind) {
      case "approval_closed":
        if (this.approvals.delete(String(event.id))) this.drawApprovals();
        return;
      case "approval": {
        if (event.session !== conversation.session) return;
        const a = approvalOf(event);
        if (!a) return;
        this.approvals.set(String(a.id), a);
        this.drawApprovals();
        return;
      }
      case "post": {
        if (event.session !== conversation.session || !event.post || typeof event.post !== "object") return;
        const change = conversation.addPost(event.post);
        if (change.turn && change.added) this.view.touch(change.turn, false);
        return;
      }
      case "turn_finished": {
        if (event.session !== conversation.session) return;
        const change = conversation.apply(event);
        if (change.type === "finished") this.view.finished(change.turn, change.replaced);
        if (event.summary && typeof event.summary === "object") this.summary = event.summary;
        this.drawRunning();
        return;
      }
      case "turn_started":
      case "text":
      case "event":
      case "turn_cleanup": {
        if (event.session !== conversation.session) return;
        const change = conversation.apply(event);
        if (change.type === "turn") this.view.touch(change.turn, change.added);
        this.drawRunning();
      }
    }
  }

  private drawApprovals(): void {
    const cards = [...this.approvals.values()]
      .filter((a) => a.session === this.session)
      .map((a) => approvalCard(a, (approval, choice) => this.decide(approval, choice)));
    this.view.setTail(cards);
  }

  private drawRunning(): void {
    const running = this.conversation?.live != null;
    this.stopButton.hidden = !running;
    this.sendButton.disabled = running || this.sending;
  }

  private async decide(approval: Approval, choice: Choice): Promise<void> {
    // A chat's own questions are the host's, numbered; the host reads no other id.
    const id = typeof approval.id === "number" ? approval.id : undefined;
    await callRow(this.options.call, "chat_approve", { session: this.session ?? undefined, id, decision: choice.decision });
  }

  private async send(text: string): Promise<void> {
    const session = this.session;
    if (!session || this.sending || text.trim() === "") return;
    this.sending = true;
    this.drawRunning();
    try {
      await callRow(this.options.call, "chat_send", {
        session,
        text,
        execution_mode: this.summary?.execution_mode,
        execution_mode_revision: this.summary?.execution_mode_revision ?? 0,
      });
      if (this.input.value === text) this.input.value = "";
      this.say("");
    } catch (e) {
      this.say(message(e), true);
    } finally {
      this.sending = false;
      this.drawRunning();
    }
  }

  private async stop(): Promise<void> {
    if (!this.session) return;
    try {
      await callRow(this.options.call, "chat_cancel", { session: this.session });
    } catch (e) {
      this.say(message(e), true);
    }
  }

  private say(text: string, error = false): void {
    this.status.textContent = text;
    this.status.classList.toggle("tone-error", error);
  }
}
