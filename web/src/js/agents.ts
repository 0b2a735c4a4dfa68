// The team: every agent of every project with its state and the tasks it runs ("agents"
// with all: true), and for the project of the chat shown the tasks themselves (the data of
// the /agents reply, the project's orchestration snapshot): each task's state and
// objective, and a question it waits on as an approval card answered by the question's id.
// The view follows the orchestrator's events while it is open: a change of an agent or a
// task reads the list again, a turn event of an agent shows its activity line, and the text
// an agent streams ("orch_text") shows as it writes. An agent's talks with the others open
// below it (exchange.ts).
//
// The view's controls do what the typed commands do, through the same host method: a new
// agent ("/agent new <name>"), a task given to an agent ("/task <agent> <objective>"), a task
// stopped ("/task cancel <task>"); End asks "agent_end". What a command answers is shown
// where it was asked.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { clip } from "./format.js";
import { newAgentName } from "./orchestration.js";
import type { Approval, Choice, OrchTextEvent } from "./conversation.js";
import type { EventMap } from "./events.js";
import type { Reply } from "./report.js";
import { approvalCard } from "./waiting.js";
import { idChip } from "./copy.js";
import { ExchangeView } from "./exchange.js";
import { callRow } from "./wire.js";
import { errorText } from "./checked.js";
import type { AgentRow, Backend } from "./wire.js";
import { modelTitle } from "./model-picker.js";

// One row of "agents" (all: true): the host's declared record.
export type { AgentRow } from "./wire.js";

// A task of the orchestration snapshot, as far as this view reads it.
export interface TaskNode {
  task: string;
  owner: string;
  objective: string;
  state: string;
  result?: string | null;
  error?: string | null;
  question?: { id: string; request?: unknown; asked_ms?: number };
}

// The part of the orchestration graph the view reads: the project and its tasks.
export interface TeamGraph {
  project: string;
  tasks: TaskNode[];
}

// The team's feed events are typed with the others (conversation.ts), under the contract test.
export type { OrchEventBody, OrchFeedEvent, OrchTextEvent } from "./conversation.js";

const OPEN_TASK = new Set(["pending", "queued", "running", "waiting", "suspended"]);
// How many finished tasks an agent shows below its open ones.
const FINISHED_SHOWN = 3;
// How much of what an agent streams the view keeps on its line.
const LIVE_CHARS = 240;

// The snapshot in a reply to /agents, or null when it carries none.
export function graphOf(reply: Reply | null): TeamGraph | null {
  const data = reply?.report?.data;
  if (!data || data.view !== "orchestration" || !data.value || typeof data.value !== "object") return null;
  const value = data.value as Partial<TeamGraph>;
  return { project: typeof value.project === "string" ? value.project : "", tasks: Array.isArray(value.tasks) ? value.tasks : [] };
}

// The tasks of `agent` in the order the view shows them: the running ones in the order the
// agent runs them, then the other open ones, then the newest finished few. Each task once:
// the list and the snapshot are two reads, so the list may still run a task the snapshot,
// read a moment later, has as finished; the snapshot's state holds.
export function tasksOf(graph: TeamGraph | null, agent: AgentRow): TaskNode[] {
  if (!graph || graph.project !== agent.project) return [];
  const own = graph.tasks.filter((t) => t.owner === agent.name);
  const running = agent.running
    .map((id) => own.find((t) => t.task === id))
    .filter((t): t is TaskNode => t !== undefined && runs(agent, t));
  const open = own.filter((t) => OPEN_TASK.has(t.state) && !running.includes(t));
  const finished = own.filter((t) => !OPEN_TASK.has(t.state)).slice(-FINISHED_SHOWN).reverse();
  return [...running, ...open, ...finished];
}

// Whether `agent` runs `task` now: the list says it does and the snapshot has it open.
function runs(agent: AgentRow, task: TaskNode): boolean {
  return OPEN_TASK.has(task.state) && agent.running.includes(task.task);
}

// The streamed text an agent is writing, kept to its last LIVE_CHARS characters on one line.
export function liveText(before: string, piece: string): string {
  const text = (before + piece).replace(/\s+/g, " ");
  return text.length > LIVE_CHARS ? "…" + text.slice(text.length - LIVE_CHARS + 1) : text;
}

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A new agent's name is made as the live model's helpers make it.
export { newAgentName };

// What a command's reply says, line by line, with the tone of its first line.
export function replyText(reply: Reply | null): { text: string; tone: string } {
  const blocks = reply?.report?.blocks ?? [];
  const lines = blocks.filter((b) => b.type === "text");
  return { text: lines.map((b) => b.text).join("\n"), tone: lines[0]?.tone ?? "normal" };
}

// Runs a command line and answers what its reply says; a refusal is an error of its own.
export async function runCommand(call: Call, line: string): Promise<{ text: string; tone: string }> {
  return replyText(await callRow(call, "command", { line }));
}

export interface AgentsHandlers {
  // The card data of the open question `id` of task `task`, when the page has it.
  question(task: string, id: string): Approval | null;
  decide(approval: Approval, choice: Choice): Promise<void>;
  // The project of the chat shown: the commands reach its agents only.
  project(): string | null;
  // Opens the task inspector on a task of the shown chat's project.
  openTask(task: string): void;
  // The canvas of the shown project's agents above the list.
  canvas?: { element: HTMLElement; open(): void };
  // The model catalog's last answer, which names an agent's model.
  models?(): Backend[];
}

const STATE_WORDS: Record<string, string> = {
  idle: "idle",
  running: "working",
  waiting: "waiting",
  suspended: "paused",
};

// The orchestrator events after which the list is read again.
const LIST_EVENTS = new Set([
  "agent_spawned",
  "agent_state",
  "task_created",
  "task_queued",
  "task_started",
  "task_waiting",
  "task_resumed",
  "task_finished",
  "asked",
  "answered",
  "delegated",
]);

export class AgentsView {
  readonly element: HTMLElement;
  private box: HTMLElement;
  private note: HTMLElement;
  private rows: AgentRow[] = [];
  private graph: TeamGraph | null = null;
  // The last snapshot could not be read (the chat's own turn ran): read it again once it ends.
  private graphStale = false;
  private live = new Map<string, string>(); // "project\x1fagent" -> what it is writing or doing
  private talking: string | null = null; // the agent whose talks are open
  private ending: string | null = null; // the agent whose End asks to be confirmed
  private exchange: ExchangeView;
  private loading = 0;
  private timer = 0;
  // The agent a task is being given to ("project\x1fagent"), the one form for it (kept
  // across drawings, so the words typed stay), and what the last control of each agent said.
  private giving: string | null = null;
  private giveForm: HTMLFormElement;
  private giveText: HTMLTextAreaElement;
  private said = new Map<string, { text: string; tone: string }>();
  // The agent ended last, which Undo brings back ("agent_restore"); its chats stay.
  private ended: AgentRow | null = null;
  private endedLine: HTMLElement;

  constructor(
    private readonly call: Call,
    private readonly handlers: AgentsHandlers
  ) {
    this.note = h("p", { class: "pane-note agents-note" });
    this.box = h("ul", { class: "agents", id: "agents" });
    this.endedLine = h("p", { class: "agents-ended", role: "status", hidden: true });
    this.element = h("div", { class: "agents-view" }, handlers.canvas?.element ?? null, this.newAgentForm(), this.endedLine, this.note, this.box);
    this.exchange = new ExchangeView(call);
    this.giveText = h("textarea", { class: "agent-give-text", rows: 2, "aria-label": "The task", placeholder: "What should it do?" });
    const send = h("button", { type: "submit", class: "agent-give-send primary" }, "Give");
    this.giveForm = h("form", { class: "agent-give-form" }, this.giveText, send);
    this.giveForm.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.give(send);
    });
    this.giveText.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        this.giveForm.requestSubmit();
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        this.giving = null;
        this.draw();
      }
    });
  }

  // The new agent's name and "Add agent", made as "/agent new <name>".
  private newAgentForm(): HTMLElement {
    const name = h("input", { id: "agent-new-name", type: "text", autocomplete: "off", spellcheck: "false", "aria-label": "New agent's name", placeholder: "New agent's name", maxlength: 40 });
    const make = h("button", { id: "agent-new", type: "submit" }, "Add agent");
    const status = h("p", { class: "agent-new-status", role: "status" });
    const form = h("form", { class: "agent-new-form" }, name, make, status);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      status.className = "agent-new-status";
      if (name.value.trim() === "") {
        status.classList.add("tone-error");
        status.textContent = "Give the agent a name.";
        return;
      }
      const wanted = newAgentName(name.value, this.rows.filter((r) => r.project === this.handlers.project()).map((r) => r.name));
      make.disabled = true;
      runCommand(this.call, `/agent new ${wanted}`)
        .then((said) => {
          status.classList.add(`tone-${said.tone}`);
          status.textContent = said.text;
          if (said.tone === "success") name.value = "";
          this.soon();
        })
        .catch((err: unknown) => {
          status.classList.add("tone-error");
          status.textContent = err instanceof Error ? err.message : String(err);
        })
        .finally(() => (make.disabled = false));
    });
    return form;
  }

  // Gives the typed task to the agent whose form is open: "/task <agent> <objective>".
  private async give(send: HTMLButtonElement): Promise<void> {
    const key = this.giving;
    const row = this.rows.find((r) => `${r.project}\u001f${r.name}` === key);
    const objective = this.giveText.value.replace(/\s+/g, " ").trim();
    if (!key || !row || objective === "") return;
    send.disabled = true;
    try {
      const said = await runCommand(this.call, `/task ${row.name} ${objective}`);
      this.said.set(key, said);
      if (said.tone === "success") {
        this.giveText.value = "";
        this.giving = null;
      }
    } catch (e) {
      this.said.set(key, { text: e instanceof Error ? e.message : String(e), tone: "error" });
    } finally {
      send.disabled = false;
    }
    this.draw();
    this.soon();
  }

  // Stops a task: "/task cancel <task>".
  private async stopTask(key: string, task: string): Promise<void> {
    try {
      this.said.set(key, await runCommand(this.call, `/task cancel ${task}`));
    } catch (e) {
      this.said.set(key, { text: e instanceof Error ? e.message : String(e), tone: "error" });
    }
    this.draw();
    this.soon();
  }

  // "{name} was removed" with Undo, until another agent ends or Undo brings it back.
  private drawEnded(): void {
    const row = this.ended;
    this.endedLine.hidden = row === null;
    if (!row) return;
    const undo = h("button", { type: "button", class: "agents-undo" }, "Undo");
    undo.addEventListener("click", () => {
      callRow(this.call, "agent_restore", { project: row.project, agent: row.name })
        .then(() => {
          this.ended = null;
          this.drawEnded();
          this.soon();
        })
        .catch((e: unknown) => {
          this.endedLine.textContent = `Could not bring back ${row.name}: ${e instanceof Error ? e.message : String(e)}`;
        });
    });
    this.endedLine.replaceChildren(`${row.name} was removed. Its chats stay. `, undo);
  }

  // Shows agent `name`'s entry of the list (a card of the canvas was opened).
  reveal(name: string): void {
    const project = this.handlers.project();
    const li = this.box.querySelector<HTMLElement>(`li[data-key="${CSS.escape(`${project}\u001f${name}`)}"]`);
    li?.scrollIntoView({ block: "nearest" });
    li?.querySelector<HTMLElement>("button")?.focus();
  }

    get shown(): boolean {
    return this.element.isConnected;
  }

  async open(): Promise<void> {
    this.handlers.canvas?.open();
    if (this.rows.length === 0) this.note.textContent = "Loading…";
    await this.load();
  }

  // Something changed that the view shows (an orchestrator event, an answered question).
  soon(): void {
    if (!this.shown) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  // The chat's turn ended: a snapshot it kept from being read is read now.
  turnEnded(): void {
    if (this.graphStale) this.soon();
  }

  // What the page knows of the tasks' questions changed: their cards are drawn anew.
  redraw(): void {
    if (this.shown && this.rows.length > 0) this.draw();
  }

  onOrch(event: EventMap["orch"]): void {
    const body = event.event;
    if (!body || typeof body.type !== "string") return;
    if (body.type === "agent" && typeof body.agent === "string") {
      const activity = event.activity;
      if (activity?.label) this.setLive(`${body.project}\u001f${body.agent}`, activity.label);
      return;
    }
    if (LIST_EVENTS.has(body.type)) {
      if (body.type === "task_finished" || body.type === "task_started") {
        for (const key of [...this.live.keys()]) if (key.startsWith(`${body.project}\u001f`)) this.live.delete(key);
      }
      this.soon();
    }
  }

  onText(event: Partial<OrchTextEvent>): void {
    if (typeof event.agent !== "string" || typeof event.text !== "string") return;
    const key = `${event.project ?? ""}\u001f${event.agent}`;
    this.setLive(key, liveText(this.live.get(key) ?? "", event.text));
  }

  // What an agent writes or does now: only its line changes (these come often).
  private setLive(key: string, text: string): void {
    this.live.set(key, text);
    if (!this.shown) return;
    const line = this.box.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"] .agent-live`);
    if (line) line.textContent = text;
    else if (this.rows.length > 0) this.draw();
  }

  private async load(): Promise<void> {
    const load = ++this.loading;
    const [rows, graph] = await Promise.allSettled([
      callRow(this.call, "agents", { all: true }),
      callRow(this.call, "command", { line: "/agents" }),
    ]);
    if (load !== this.loading) return;
    if (rows.status === "rejected") {
      this.rows = [];
      this.note.textContent = rows.reason instanceof Error ? rows.reason.message : String(rows.reason);
      clear(this.box);
      return;
    }
    // The list holds ended agents too (they can be restored); the view shows the others.
    this.rows = Array.isArray(rows.value) ? rows.value.filter((r) => r.state !== "terminated") : [];
    // The snapshot cannot be read while the chat's own turn runs: the last one stays until
    // the turn ends (`turnEnded`).
    if (graph.status === "fulfilled") this.graph = graphOf(graph.value);
    this.graphStale = graph.status === "rejected";
    // The canvas above says the view is empty; without it, the list does.
    this.note.textContent = this.rows.length === 0 && !this.handlers.canvas ? "No agents yet. Make one here, or ask in words." : "";
    this.draw();
  }

  private draw(): void {
    // The task being written keeps its place and selection when the form moves to the new
    // drawing.
    const typing = document.activeElement === this.giveText;
    const selection = [this.giveText.selectionStart, this.giveText.selectionEnd] as const;
    redrawKeepingFocus(this.box, () => {
      clear(this.box);
      const projects = new Set(this.rows.map((r) => r.project));
      for (const row of this.rows) this.box.appendChild(this.card(row, projects.size > 1));
    });
    if (typing && this.giveForm.isConnected) {
      this.giveText.focus();
      this.giveText.setSelectionRange(selection[0], selection[1]);
    }
    // The End that asks to be confirmed takes the focus, so a second Enter confirms it.
    this.box.querySelector<HTMLButtonElement>(".agent-end.confirm")?.focus();
  }

  private card(row: AgentRow, many: boolean): HTMLElement {
    const key = `${row.project}\u001f${row.name}`;
    const state = STATE_WORDS[row.state] ?? row.state;
    const li = h("li", { class: `agent state-${row.state}${row.asking ? " asking" : ""}`, "data-key": key, "data-agent": row.name });
    li.appendChild(
      h(
        "div",
        { class: "agent-head" },
        h("span", { class: "agent-name" }, row.name),
        row.title && row.title !== row.name ? h("span", { class: "agent-title" }, row.title) : null,
        h("span", { class: `agent-state state-${row.state}` }, row.asking ? `${state} · asks you` : state)
      )
    );
    const meta = [many ? row.project_name : "", row.role, row.model ? modelTitle(this.handlers.models?.() ?? [], row.model) : "", row.place ? `on ${row.place}` : ""].filter(Boolean).join(" · ");
    if (meta) li.appendChild(h("div", { class: "agent-meta" }, meta));
    const live = this.live.get(key) ?? (row.preview ? clip(row.preview, 120) : "");
    li.appendChild(h("div", { class: "agent-live", "aria-live": "polite" }, live));
    const tasks = tasksOf(this.graph, row);
    if (tasks.length > 0) {
      const list = h("ul", { class: "agent-tasks" });
      for (const t of tasks) list.appendChild(this.task(t, row));
      li.appendChild(list);
    } else if (row.running.length > 0) {
      li.appendChild(h("div", { class: "agent-running" }, `Running ${row.running.join(", ")}`));
    }
    const actions = h("div", { class: "agent-actions" });
    // Tasks are given and stopped through the shown chat's commands, which reach its project.
    const here = row.project === this.handlers.project();
    const giving = here && this.giving === key;
    if (here)
      actions.appendChild(
      h(
        "button",
        {
          type: "button",
          class: "agent-give",
          "aria-expanded": giving ? "true" : "false",
          onclick: () => {
            this.giving = giving ? null : key;
            this.draw();
            if (!giving) this.giveText.focus();
          },
        },
        "Give a task"
      )
    );
    const talking = this.talking === key;
    actions.appendChild(
      h(
        "button",
        {
          type: "button",
          class: "agent-talks",
          "aria-expanded": talking ? "true" : "false",
          onclick: () => {
            this.talking = talking ? null : key;
            this.draw();
            if (!talking) void this.exchange.open(row.project, row.name);
          },
        },
        talking ? "Hide talks" : "Talks"
      )
    );
    {
      const confirming = this.ending === key;
      actions.append(
        h(
          "button",
          {
            type: "button",
            class: `agent-end${confirming ? " confirm" : ""}`,
            onclick: () => {
              if (!confirming) {
                this.ending = key;
                this.draw();
                return;
              }
              this.ending = null;
              callRow(this.call, "agent_end", { project: row.project, agent: row.name })
                .then(() => {
                  this.ended = row;
                  this.drawEnded();
                  this.soon();
                })
                .catch((e: unknown) => {
                  // Said under the agent, as its other controls' answers are, so a redraw keeps it.
                  this.said.set(key, { text: `Could not delete ${row.name}: ${errorText(e)}`, tone: "error" });
                  this.draw();
                });
            },
          },
          confirming ? `End ${row.name}?` : "End"
        )
      );
    }
    li.appendChild(actions);
    if (giving) li.appendChild(this.giveForm);
    const said = this.said.get(key);
    if (said) li.appendChild(h("p", { class: `agent-said tone-${said.tone}`, role: "status" }, said.text));
    if (talking) li.appendChild(this.exchange.element);
    return li;
  }

  private task(t: TaskNode, row: AgentRow): HTMLElement {
    const running = runs(row, t);
    const li = h(
      "li",
      { class: `agent-task task-${t.state}${running ? " running" : ""}`, "data-task": t.task },
      h(
        "div",
        { class: "agent-task-head" },
        // The task by what it is for; its id is kept for copying.
        row.project === this.handlers.project()
          ? h("button", { type: "button", class: "agent-task-objective agent-task-open", title: "Open the task", onclick: () => this.handlers.openTask(t.task) }, clip(t.objective, 140))
          : h("span", { class: "agent-task-objective" }, clip(t.objective, 140)),
        h("span", { class: `agent-task-state task-${t.state}` }, t.state),
        idChip(t.task)
      )
    );
    if (OPEN_TASK.has(t.state) && row.project === this.handlers.project()) {
      const key = `${row.project}\u001f${row.name}`;
      li.firstElementChild!.appendChild(
        h("button", { type: "button", class: "agent-task-stop", "aria-label": `Stop “${clip(t.objective, 60)}”`, onclick: () => void this.stopTask(key, t.task) }, "Stop")
      );
    }
    if (t.question) {
      const card = this.handlers.question(t.task, t.question.id);
      if (card) li.appendChild(approvalCard(card, (a, c) => this.handlers.decide(a, c)));
      else li.appendChild(h("p", { class: "agent-task-asks tone-warning" }, "Waits for your answer."));
    } else if (!OPEN_TASK.has(t.state)) {
      const said = t.error ?? t.result;
      if (said) li.appendChild(h("p", { class: `agent-task-result${t.error ? " tone-error" : ""}` }, clip(said, 200)));
    }
    return li;
  }
}
