// An agent's chat in the side pane: one agent of the shown project and one of its chats (its
// first chat, a chat by id, or a new one that starts with its first message). Its chats are
// read with "agent_conversations" and a new one starts with "agent_conversation_start"; the
// chat's tasks (the graph's tasks of the agent in that thread) are its turns, each the task's
// objective and its answer ("task" reads an answer the graph cut). A message is added to the
// chat's running work ("message_agent") or given as a new task ("submit_task" with a request id
// kept until it succeeds, so a message sent again unchanged makes no second task); Stop asks
// "cancel_task"; a paused agent is resumed ("resume_agent"), a removed one restored through the
// live model's agent saving.
import { h, clear } from "./dom.js";
import { clip } from "./format.js";
import { renderMarkdown } from "./md.js";
import { errorText } from "./extension.js";
import { AgentSaver, isFinal, stateWord, type Change, type LiveModel, type TaskNode } from "./orchestration.js";
import { chatTasks, composerState, RequestIds, type AgentThread, type ChatChoice } from "./agent-chat-model.js";

// How long a result is kept in the graph before it is cut and ends with "…".
const RESULT_CUT = 600;

export class AgentChatView {
  readonly element: HTMLElement;
  private head: HTMLElement;
  private chats: HTMLSelectElement;
  private turns: HTMLElement;
  private said: HTMLElement;
  private box: HTMLTextAreaElement;
  private stop: HTMLButtonElement;
  private fix: HTMLButtonElement;
  private agent = "";
  private chat: ChatChoice = null;
  private threads: AgentThread[] = [];
  private submitted = false; // a task was just submitted from this view
  private sending = false;
  private starting: Promise<string> | null = null;
  private full = new Map<string, string | "loading" | "failed">();
  private ids = new RequestIds();
  private saver: AgentSaver;
  private off: (() => void) | null = null;
  private shown = "";

  private folderLine: HTMLElement;
  private folder: { folder: string | null; own: boolean; project: string } | null = null;

  constructor(
    private readonly model: LiveModel,
    private readonly call: (method: string, params?: unknown) => Promise<unknown>,
    private readonly titled: (title: string) => void
  ) {
    this.folderLine = h("div", { class: "agent-chat-folder" });
    this.saver = new AgentSaver((kind, input) => model.resource(kind, input));
    this.head = h("div", { class: "agent-chat-head" });
    this.chats = h("select", { class: "agent-chat-chats", "aria-label": "The agent's chats" });
    this.chats.addEventListener("change", () => void this.show(this.agent, this.chats.value === "" ? null : this.chats.value));
    this.turns = h("ol", { class: "agent-chat-turns", "aria-live": "polite" });
    this.said = h("p", { class: "agent-chat-said", role: "status" });
    this.box = h("textarea", { class: "agent-chat-box", rows: 2, "aria-label": "Message" });
    this.box.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        void this.send();
      }
    });
    this.stop = h("button", { type: "button", class: "agent-chat-stop", onclick: () => void this.cancel() }, "Stop");
    this.fix = h("button", { type: "button", class: "agent-chat-fix", onclick: () => void this.fixAgent() });
    this.element = h(
      "div",
      { class: "agent-chat", id: "agent-chat" },
      this.head,
      this.folderLine,
      h("div", { class: "agent-chat-bar" }, this.chats, this.stop),
      this.turns,
      this.said,
      h("div", { class: "agent-chat-compose" }, this.box, this.fix, h("button", { type: "button", class: "agent-chat-send", onclick: () => void this.send() }, "Send"))
    );
  }

  // Shows chat `chat` of agent `agent` of the shown project.
  async show(agent: string, chat: ChatChoice): Promise<void> {
    if (agent !== this.agent || chat !== this.chat) {
      this.said.textContent = "";
      this.submitted = false;
      this.starting = null;
    }
    this.agent = agent;
    this.chat = chat;
    this.off ??= this.model.subscribe((why) => this.changed(why));
    this.draw();
    await Promise.all([this.readChats(), this.readFolder()]);
  }

  // The folder the agent works in, from its row of "agents" (all projects).
  private async readFolder(): Promise<void> {
    const agent = this.agent;
    const project = this.model.location?.project ?? "";
    try {
      const rows = (await this.call("agents", { all: true })) as { name: string; project: string; folder?: string | null; own_folder?: boolean }[];
      if (agent !== this.agent) return;
      const row = Array.isArray(rows) ? rows.find((r) => r.name === agent && r.project === project) : undefined;
      this.folder = row ? { folder: row.folder ?? null, own: row.own_folder === true, project } : null;
    } catch {
      this.folder = null;
    }
    this.drawFolder();
  }

  private drawFolder(editing = false, said = ""): void {
    const f = this.folder;
    clear(this.folderLine);
    if (!f) return;
    if (editing) {
      const field = h("input", { class: "agent-chat-folder-path", type: "text", value: f.folder ?? "", "aria-label": "The folder's full path", placeholder: "/path/to/folder" });
      const save = async () => {
        const path = field.value.trim();
        if (path === "") return this.drawFolder(true, "Type the folder's path");
        if (!path.startsWith("/")) return this.drawFolder(true, "Use the full path, starting with /");
        await this.setFolder(path);
      };
      field.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          void save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.drawFolder();
        }
      });
      this.folderLine.append(field, h("button", { type: "button", class: "agent-chat-folder-save", onclick: () => void save() }, "Use this folder"));
      if (said) this.folderLine.append(h("p", { class: "agent-chat-folder-said tone-error", role: "alert" }, said));
      queueMicrotask(() => field.focus());
      return;
    }
    this.folderLine.append(
      h("span", { class: "agent-chat-folder-text" }, f.folder ? `Works in ${f.folder}${f.own ? "" : " (the project's folder)"}` : "Works in the project's folder"),
      h("button", { type: "button", class: "agent-chat-folder-change", onclick: () => this.drawFolder(true) }, "Change folder…")
    );
    if (f.own) this.folderLine.append(h("button", { type: "button", class: "agent-chat-folder-reset", onclick: () => void this.setFolder(null) }, "Use the project's folder"));
    const folder = f.folder;
    if (folder) this.folderLine.append(h("button", { type: "button", class: "agent-chat-folder-copy", onclick: () => void navigator.clipboard?.writeText(folder).catch(() => undefined) }, "Copy path"));
    if (said) this.folderLine.append(h("p", { class: "agent-chat-folder-said tone-error", role: "alert" }, said));
  }

  // "agent_folder" with a full path, or null for the project's folder.
  private async setFolder(path: string | null): Promise<void> {
    const f = this.folder;
    if (!f) return;
    try {
      const answer = (await this.call("agent_folder", { agent: this.agent, project: f.project, path })) as { folder?: unknown; own_folder?: unknown };
      this.folder = { folder: typeof answer?.folder === "string" ? answer.folder : null, own: answer?.own_folder === true, project: f.project };
      this.drawFolder();
    } catch (e) {
      this.drawFolder(path !== null, errorText(e));
    }
  }

  focus(): void {
    this.box.focus();
  }

  private changed(why: Change): void {
    if (!this.element.isConnected) {
      this.off?.();
      this.off = null;
      return;
    }
    if (why === "graph" || why === "error") this.draw();
  }

  private async readChats(): Promise<void> {
    const agent = this.agent;
    try {
      const rows = (await this.model.resource("agent_conversations", { agent })) as AgentThread[];
      if (agent !== this.agent) return;
      this.threads = Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === "string") : [];
    } catch (e) {
      if (agent !== this.agent) return;
      this.threads = [];
      this.said.textContent = errorText(e);
    }
    this.drawChats();
  }

  private drawChats(): void {
    clear(this.chats);
    const first = this.threads.find((t) => t.default);
    this.chats.append(h("option", { value: "" }, first?.title || "First chat"));
    for (const t of this.threads) if (!t.default) this.chats.append(h("option", { value: t.id }, t.title || "Untitled"));
    this.chats.append(h("option", { value: "new" }, "New chat"));
    this.chats.value = this.chat === null ? "" : this.chat;
    if (this.chats.value !== (this.chat ?? "")) {
      this.chats.append(h("option", { value: this.chat ?? "" }, "This chat"));
      this.chats.value = this.chat ?? "";
    }
  }

  // The thread the chat's messages carry: none for the first chat; a new chat's once started.
  private thread(): string | null {
    return this.chat === null || this.chat === "new" ? null : this.chat;
  }

  private tasks(): TaskNode[] {
    if (this.chat === "new") return [];
    const first = this.threads.find((t) => t.default);
    const isDefault = this.chat === null || (first !== undefined && this.chat === first.id);
    return chatTasks(this.model.graph.tasks, this.agent, this.thread(), isDefault);
  }

  private current(): TaskNode | undefined {
    return this.tasks().find((t) => !isFinal(t.state));
  }

  private busy(): boolean {
    return this.current() !== undefined || (this.submitted && this.sending);
  }

  private draw(): void {
    const agent = this.model.agent(this.agent);
    const title = agent?.title || this.agent;
    this.titled(title);
    const word = agent ? stateWord(agent.state) : null;
    this.head.replaceChildren(h("span", { class: "agent-chat-name" }, title));
    if (word) this.head.append(h("span", { class: `agent-chat-state tone-${word.tone}` }, word.word));
    const state = composerState(agent, this.busy());
    const typing = document.activeElement === this.box;
    this.box.disabled = state.disabled;
    this.box.placeholder = state.placeholder;
    this.fix.hidden = !state.action;
    this.fix.textContent = state.action === "restore" ? "Restore" : "Resume";
    if (state.note) this.said.textContent = state.note;
    this.stop.hidden = !this.current();
    clear(this.turns);
    for (const t of this.tasks()) this.turns.append(this.turn(t));
    if (typing && !this.box.disabled) this.box.focus();
    this.shown = this.agent;
  }

  private turn(t: TaskNode): HTMLElement {
    const li = h("li", { class: `agent-chat-turn task-${t.state}`, "data-task": t.task }, h("p", { class: "agent-chat-input" }, t.objective));
    const state = stateWord(t.state);
    if (!isFinal(t.state)) li.append(h("p", { class: `agent-chat-working tone-${state.tone}` }, state.word));
    if (t.error) li.append(h("p", { class: "agent-chat-error tone-error" }, t.error));
    const result = t.result ?? null;
    if (result !== null) {
      const whole = this.full.get(t.task);
      const cut = result.length >= RESULT_CUT && result.endsWith("…");
      const text = typeof whole === "string" && whole !== "loading" && whole !== "failed" ? whole : result;
      li.append(h("div", { class: "agent-chat-answer markdown" }, renderMarkdown(text)));
      if (cut && whole === "loading") li.append(h("p", { class: "pane-note" }, "Loading full response…"));
      else if (cut && whole === "failed") li.append(h("p", { class: "tone-error" }, "Could not load the full response. ", h("button", { type: "button", class: "link", onclick: () => void this.loadFull(t.task) }, "Load full response")));
      else if (cut && whole === undefined) void this.loadFull(t.task);
    }
    return li;
  }

  // A result the graph cut is read whole with "task".
  private async loadFull(task: string): Promise<void> {
    this.full.set(task, "loading");
    try {
      const answer = (await this.model.resource("task", { task })) as { task?: { result?: string | null } };
      this.full.set(task, answer?.task?.result ?? "");
    } catch {
      this.full.set(task, "failed");
    }
    if (this.shown === this.agent) this.draw();
  }

  // A new chat starts once: its first message and its first file share the start.
  private start(): Promise<string> {
    this.starting ??= (async () => {
      const answer = (await this.model.resource("agent_conversation_start", { agent: this.agent })) as { conversation?: unknown };
      if (typeof answer?.conversation !== "string") throw new Error("The chat did not start.");
      return answer.conversation;
    })();
    const started = this.starting;
    started.catch(() => {
      if (this.starting === started) this.starting = null;
    });
    return started;
  }

  async send(): Promise<void> {
    const text = this.box.value.trim();
    const agent = this.model.agent(this.agent);
    const state = composerState(agent, this.busy());
    if (text === "" || state.disabled || this.sending || !agent || !this.model.location) return;
    const location = this.model.location;
    const name = agent.name;
    const busy = this.busy();
    this.sending = true;
    const typed = this.box.value;
    this.box.value = "";
    try {
      if (this.chat === "new") {
        const id = await this.start();
        this.chat = id;
        this.threads.push({ id, title: clip(text, 60) });
        this.drawChats();
      }
      const thread = this.thread();
      if (busy) {
        const answer = (await this.model.resource("message_agent", thread ? { agent: name, text, thread } : { agent: name, text })) as { delivered?: unknown };
        this.said.textContent = answer?.delivered === true ? `Added to ${name}'s current work` : `Saved for ${name}'s next task`;
      } else {
        const key = RequestIds.key(location, name, thread);
        const request_id = this.ids.idFor(key, JSON.stringify([text, null, []]));
        const task: Record<string, unknown> = { objective: text };
        if (thread) task.thread = thread;
        this.submitted = true;
        await this.model.resource("submit_task", { agent: name, request_id, task });
        this.ids.forget(key);
        this.said.textContent = `${name} is on it`;
      }
      void this.model.load();
    } catch (e) {
      this.submitted = false;
      this.said.textContent = errorText(e);
      // The words come back, with anything typed since.
      this.box.value = this.box.value === "" ? typed : `${typed}\n${this.box.value}`;
    } finally {
      this.sending = false;
      this.draw();
    }
  }

  private async cancel(): Promise<void> {
    const task = this.current();
    const agent = this.model.agent(this.agent);
    if (!task || !agent) return;
    const title = agent.title || agent.name;
    try {
      const answer = (await this.model.resource("cancel_task", { task: task.task })) as { stopping?: unknown };
      this.said.textContent = answer?.stopping === true ? `Stopping ${title}. It ends when its current step does.` : `Stopped ${agent.name}'s work`;
    } catch (e) {
      this.said.textContent = errorText(e);
    }
    void this.model.load();
  }

  private async fixAgent(): Promise<void> {
    const agent = this.model.agent(this.agent);
    if (!agent) return;
    try {
      if (agent.state === "terminated") {
        try {
          await this.saver.change(agent.name, {}, true);
        } catch {
          this.said.textContent = `Could not restore ${agent.name}`;
          return;
        }
      } else await this.model.resource("resume_agent", { agent: agent.name });
      this.said.textContent = "";
    } catch (e) {
      this.said.textContent = errorText(e);
    }
    await this.model.load();
  }
}
