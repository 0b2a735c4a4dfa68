// The fake runtime's team: agents made with /agent new, tasks given with /task, the board the
// tasks' work items sit on, the questions tasks ask, the results they post into the chat that
// gave them, what agents said to each other, and the "Waiting for you" list over all of it.
// It answers the host methods of agents, exchanges and attention with records shaped as the
// runtime writes them, and sends the orchestration and attention events as the runtime's
// forwarders do: "orch" for every change, "orch_text" (unnumbered) for what an agent
// streams, "post" for a result, "approval_closed" with a question's text id once it was
// answered, "sessions" for the agent's conversation, and "attention" after all that may need
// the person.
import { randomBytes } from "node:crypto";

// What a task of the team scenario does: it writes, asks before it saves its file, then
// hands its draft to a colleague when there is one, and reports back.
export const TEAM = {
  writer: "writer",
  editor: "editor",
  objective: "Draft a welcome note for new customers of the bakery",
  streamed: "Drafting a warm welcome note for the bakery's new customers. ",
  file: "welcome-note.md",
  result: "The welcome note is in welcome-note.md: three short paragraphs and a greeting.",
  denied: "I did not save the note: writing welcome-note.md was declined.",
  toEditor: "Could you read my draft of the welcome note?",
  fromEditor: "Read it: shorten the second paragraph and it is ready.",
};

const CHOICES = [
  { label: "Allow once", decision: "allow_once" },
  { label: "Allow for this session", decision: "allow_session", hint: "don't ask again for `files.write`" },
  { label: "Always in this project", decision: "allow_always", hint: "until you remove it in /grants" },
  { label: "Deny", decision: "deny" },
];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function text(blocks, tone, t) {
  blocks.push(tone === "normal" ? { type: "text", text: t } : { type: "text", text: t, tone });
}

function table(columns, rows) {
  return {
    type: "table",
    columns: columns.map((title) => ({ title, align: "left" })),
    rows: rows.map((cells) => ({ cells: cells.map((c) => (typeof c === "string" ? { text: c } : c)), tone: "normal" })),
  };
}

export class FakeTeam {
  constructor(host) {
    this.host = host;
    this.agents = new Map(); // name -> agent record
    this.tasks = new Map(); // id -> task
    this.items = []; // board items
    this.board = null;
    this.messages = []; // {from, to, text, at_ms, task}
    this.cleared = new Set(); // attention items the person cleared
    this.orchSeq = 0;
    this.delay = 15;
  }

  get project() {
    return this.host.project;
  }

  // ---- events ---------------------------------------------------------------------------

  orch(type, fields, line = null, tone = null, activity = null) {
    this.orchSeq += 1;
    const event = { seq: this.orchSeq, at_ms: Date.now(), project: this.project.id, type, ...fields };
    this.host.emit({ kind: "orch", event, line, tone, activity });
  }

  // Streamed text goes straight to the feed's receivers: no number, not kept.
  orchText(task, agent, piece) {
    const line = `data: ${JSON.stringify({ kind: "orch_text", project: this.project.id, task, agent, text: piece })}\n\n`;
    for (const write of this.host.subscribers) write(line);
  }

  attention() {
    this.host.emit({ kind: "attention" });
  }

  agentChanged(name) {
    this.host.emit({ kind: "sessions", session: `agent:${this.project.id}:${name}` });
  }

  setState(agent, state) {
    agent.state = state;
    agent.updated_ms = Date.now();
    this.orch("agent_state", { agent: agent.name, state });
    this.agentChanged(agent.name);
  }

  // ---- commands -------------------------------------------------------------------------

  // The reply to /agent, /task, /agents and /board, or null for another command.
  command(name, args, session) {
    const reply = (blocks, title) => ({ report: title === undefined ? { blocks } : { title, blocks } });
    if (name === "agent") {
      const words = args.trim().split(/\s+/).filter(Boolean);
      if (words[0] !== "new" || words.length < 2) return reply([{ type: "text", text: "usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>", tone: "warning" }]);
      const name = words[1];
      if (this.agents.has(name) && this.agents.get(name).state !== "terminated") return reply([{ type: "text", text: `${name} exists already.`, tone: "warning" }]);
      this.spawn(name, words[2] ?? "mock:scripted");
      return reply([{ type: "text", text: `${name} is ready.`, tone: "success" }]);
    }
    if (name === "task") {
      const t = args.trim();
      const space = t.indexOf(" ");
      const owner = space < 0 ? t : t.slice(0, space);
      const objective = space < 0 ? "" : t.slice(space + 1).trim();
      const agent = this.agents.get(owner);
      if (!agent || agent.state === "terminated") return reply([{ type: "text", text: `no agent \`${owner}\` in this project`, tone: "warning" }]);
      if (objective === "") return reply([{ type: "text", text: "a task needs an objective", tone: "warning" }]);
      const task = this.start(agent, objective, session);
      return reply([{ type: "text", text: `${task.id} started for ${owner}.`, tone: "success" }]);
    }
    if (name === "agents") return { report: this.graphReport() };
    if (name === "board") return { report: this.boardReport() };
    return null;
  }

  spawn(name, model) {
    const agent = { name, title: "", role: "worker", state: "idle", running: [], updated_ms: Date.now(), model, description: "" };
    this.agents.set(name, agent);
    this.orch("agent_spawned", { agent: name, parent: null, model }, `${name} joined the team`, "accent");
    this.agentChanged(name);
    return agent;
  }

  // A task for `agent`, given in chat `session`: its work item goes on the board, and it
  // runs at once.
  start(agent, objective, session) {
    const id = `t-${this.tasks.size + 1}`;
    const task = { id, owner: agent.name, objective, state: "queued", chat: session, question: null, result: null, error: null, created_ms: Date.now(), finished_ms: null, answer: null };
    this.tasks.set(id, task);
    if (!this.board) {
      this.board = { id: "b-1", goal: "Board" };
      this.orch("board", { board: { ...this.board }, by: "user" });
    }
    const item = { id: `w-${this.items.length + 1}`, board: this.board.id, title: objective, state: "doing", owner: agent.name, blocked: null, tasks: [id] };
    this.items.push(item);
    task.item = item;
    this.orch("work", { item: { ...item }, by: "user" });
    this.orch("task_created", { task: id, owner: agent.name, origin: "person", parent: null, objective, after: [] }, `${agent.name} got ${id}`);
    this.agentChanged(agent.name);
    void this.run(agent, task).catch((e) => console.error("fake task failed", e));
    return task;
  }

  async run(agent, task) {
    task.state = "running";
    agent.running = [task.id];
    this.setState(agent, "running");
    this.orch("task_started", { task: task.id, agent: agent.name, attempt: 1, model: agent.model, brief_tokens: 120 }, `${agent.name} started ${task.id}`);
    for (const piece of TEAM.streamed.match(/.{1,8}/g)) {
      await sleep(this.delay);
      this.orchText(task.id, agent.name, piece);
    }
    const activity = { kind: "tool", label: `Writing ${TEAM.file}`, tone: "normal", call: "c1", action: "files.write" };
    this.orch("agent", { task: task.id, agent: agent.name, event: { type: "tool_call", id: "c1", action: "files.write", input: { path: TEAM.file } } }, null, null, activity);
    // The write waits for the person.
    const question = {
      id: "q-" + randomBytes(4).toString("hex"),
      request: { invocation: "inv-1", project: this.project.id, action: "files.write", summary: "write a file", risk: "mutate", input: { path: TEAM.file }, class: "files.write", preview: `files.write(path="${TEAM.file}")`, agent: agent.name, task: task.id },
      asked_ms: Date.now(),
    };
    task.question = question;
    task.state = "waiting";
    const decided = new Promise((resolve) => (task.answer = resolve));
    this.orch("asked", { task: task.id, agent: agent.name, question: question.id, preview: question.request.preview }, `${agent.name} asks before writing ${TEAM.file}`, "warning");
    this.setState(agent, "waiting");
    this.attention();
    const decision = await decided;
    task.question = null;
    task.state = "running";
    this.setState(agent, "running");
    if (decision !== "deny") {
      const editor = this.agents.get(TEAM.editor);
      if (editor && editor !== agent && editor.state !== "terminated") {
        this.say(agent.name, editor.name, TEAM.toEditor, task.id);
        await sleep(this.delay);
        this.say(editor.name, agent.name, TEAM.fromEditor, task.id);
      }
    }
    await sleep(this.delay);
    const ok = decision !== "deny";
    task.state = ok ? "done" : "failed";
    task.result = ok ? TEAM.result : null;
    task.error = ok ? null : TEAM.denied;
    task.finished_ms = Date.now();
    agent.running = [];
    agent.tasks_done = (agent.tasks_done ?? 0) + 1;
    task.item.state = ok ? "done" : "doing";
    if (!ok) task.item.blocked = "declined";
    this.orch("work", { item: { ...task.item }, by: agent.name });
    this.orch("task_finished", { task: task.id, state: task.state, result: task.result, error: task.error, usage: { prompt_tokens: 900, completion_tokens: 120 }, run_ms: 400 }, `${agent.name} finished ${task.id}`, ok ? "success" : "error");
    this.agentChanged(agent.name);
    this.setState(agent, "idle");
    // The result goes into the chat that gave the task.
    const s = this.host.sessions.get(task.chat);
    const post = {
      from: agent.name,
      title: task.objective.slice(0, 60),
      text: ok ? TEAM.result : TEAM.denied,
      ok,
      at: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      after: s && s.turns.length > 0 ? s.turns.length - 1 : null,
      work: task.id,
    };
    if (s) (s.posts ??= []).push(post);
    // A post reaches the page as "post" only, never as "orch".
    this.host.emit({ kind: "post", session: task.chat, post });
    this.attention();
  }

  say(from, to, said, task) {
    const m = { from, to, text: said, at_ms: Date.now(), task };
    this.messages.push(m);
    this.orch("message", { from, to, task, text: said, delivered: true }, `${from} wrote to ${to}`);
  }

  // ---- reports --------------------------------------------------------------------------

  graph() {
    return {
      project: this.project.id,
      seq: this.orchSeq,
      at_ms: Date.now(),
      agents: [...this.agents.values()]
        .filter((a) => a.state !== "terminated")
        .map((a) => ({ id: `agent:${a.name}`, name: a.name, role: a.role, parent: null, state: a.state, current_task: a.running[0] ?? null, running: [...a.running], model: a.model, account: "mock", session: null, context: null, usage: { prompt_tokens: 0, completion_tokens: 0 }, tasks_done: a.tasks_done ?? 0, tasks_failed: 0, delegates_to: [], tools: [], profile: null, inbox: 0 })),
      tasks: [...this.tasks.values()].map((t) => {
        const node = { id: `task:${t.id}`, task: t.id, owner: t.owner, objective: t.objective, thread: null, origin: "person", parent: null, children: [], after: [], state: t.state, waiting_on: t.question ? "your answer" : null, waiting_for: [], attempts: 1, max_attempts: 1, elapsed_ms: 0, run_ms: 0, usage: { prompt_tokens: 0, completion_tokens: 0 }, model: "mock", result: t.result, error: t.error, created_ms: t.created_ms, started_ms: t.created_ms, finished_ms: t.finished_ms };
        if (t.question) node.question = { id: t.question.id, request: t.question.request, asked_ms: t.question.asked_ms };
        return node;
      }),
      edges: [],
      accounts: [],
      usage: { prompt_tokens: 0, completion_tokens: 0 },
      schedules: [],
    };
  }

  graphReport() {
    const g = this.graph();
    const blocks = [];
    if (g.tasks.length === 0 && g.agents.length === 0) {
      text(blocks, "muted", "No agents yet.");
      return { title: "Agents and tasks", blocks };
    }
    if (g.tasks.length > 0) {
      blocks.push({ type: "heading", text: "Tasks" });
      blocks.push(table(["task", "agent", "state", "tokens", "time", "objective"], g.tasks.map((t) => [t.task, t.owner, t.state, "0", "0s", t.objective])));
    }
    blocks.push({ type: "heading", text: "Agents" });
    blocks.push(table(["agent", "state", "doing", "model", "session", "context", "tokens", "done"], g.agents.map((a) => [a.name, a.state, "", a.model, "-", "-", "0", String(a.tasks_done)])));
    return { title: "Agents and tasks", blocks, data: { view: "orchestration", value: g } };
  }

  // As the blank /board shows the boards: each board's heading, then its columns that hold
  // items (Done: the newest five), then the line of the board commands.
  boardReport() {
    const blocks = [];
    if (!this.board) {
      text(blocks, "muted", "There are no boards yet. Add an item with /board add <title>, or ask in words.");
      return { title: "Boards", blocks };
    }
    blocks.push({ type: "heading", text: `${this.board.goal} · ${this.board.id}` });
    for (const [state, label, most] of [["todo", "To do", Infinity], ["doing", "In progress", Infinity], ["done", "Done", 5]]) {
      const inIt = this.items.filter((i) => i.state === state);
      if (inIt.length === 0) continue;
      blocks.push({ type: "heading", text: `${label} (${inIt.length})` });
      blocks.push(
        table(
          ["item", "owner", "title"],
          inIt.slice(0, most).map((i) => [i.id, i.owner ?? "-", i.blocked ? { text: `${i.title}  (blocked: ${i.blocked})`, tone: "warning" } : { text: i.title, tone: "normal" }])
        )
      );
    }
    text(blocks, "muted", "/board add <title> · done <item> · move <item> todo|doing|done · give <item> <agent> · remove <item>");
    return { title: "Boards", blocks };
  }

  // ---- methods --------------------------------------------------------------------------

  // The kept questions, as hello gives them.
  keptQuestions() {
    return [...this.tasks.values()]
      .filter((t) => t.question)
      .map((t) => ({
        id: t.question.id,
        request: t.question.request,
        line: this.questionLine(t),
        title: `${t.owner} asks`,
        choices: CHOICES,
        session: null,
        chat: null,
        project: { id: this.project.id, name: this.project.name },
      }));
  }

  questionLine(t) {
    return `Write ${TEAM.file} in the project folder`;
  }

  place(t) {
    const s = this.host.sessions.get(t.chat);
    return `${this.project.name} · ${s?.title || "Untitled"}`;
  }

  items_() {
    const out = [];
    for (const t of this.tasks.values()) {
      if (t.question) {
        out.push({ id: t.question.id, kind: "question", project: this.project.id, chat: t.chat, task: t.id, agent: t.owner, title: `${t.owner} asks`, place: this.place(t), line: this.questionLine(t), at_ms: t.question.asked_ms, choices: CHOICES });
      }
    }
    const done = [];
    for (const t of this.tasks.values()) {
      if (t.finished_ms === null) continue;
      const kind = t.state === "done" ? "finished" : "failed";
      const id = `${kind}/${t.id}/${t.finished_ms}`;
      if (this.cleared.has(id)) continue;
      done.push({ id, kind, project: this.project.id, chat: t.chat, task: t.id, agent: t.owner, title: t.objective.slice(0, 60), place: this.place(t), line: kind === "finished" ? t.result : t.error, at_ms: t.finished_ms });
    }
    done.sort((a, b) => b.at_ms - a.at_ms);
    return [...out, ...done];
  }

  // The host methods of the team, or undefined for another method.
  call(method, p) {
    const textOf = (v) => (typeof v === "string" ? v : "");
    const project = textOf(p.project);
    const noProject = () => new Error(`there is no project \`${project}\` here`);
    switch (method) {
      case "agents": {
        if (p.all !== true) throw new Error("unknown method `agents`");
        const asking = new Set([...this.tasks.values()].filter((t) => t.question).map((t) => t.owner));
        return [...this.agents.values()]
          .filter((a) => a.state !== "terminated")
          .sort((a, b) => b.updated_ms - a.updated_ms)
          .map((a) => ({ project: this.project.id, project_name: this.project.name, name: a.name, title: a.title, look: "", role: a.role, state: a.state, asking: asking.has(a.name), running: [...a.running], updated_ms: a.updated_ms, preview: null, program: false, model: a.model, description: a.description, folder: null, own_folder: false }));
      }
      case "agent_end": {
        if (project !== this.project.id) throw noProject();
        const agent = this.agents.get(textOf(p.agent));
        if (agent && agent.state !== "terminated") {
          agent.state = "terminated";
          agent.running = [];
          agent.updated_ms = Date.now();
          this.orch("agent_state", { agent: agent.name, state: "terminated" });
          this.agentChanged(agent.name);
        }
        return {};
      }
      case "agent_restore": {
        if (project !== this.project.id) throw noProject();
        const agent = this.agents.get(textOf(p.agent));
        if (!agent) throw new Error(`no agent \`${textOf(p.agent)}\` in \`${project}\``);
        if (agent.state === "terminated") this.setState(agent, "idle");
        return {};
      }
      case "agent_contacts": {
        if (project !== this.project.id) throw noProject();
        return [...this.agents.values()]
          .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
          .map((a) => ({ name: a.name, role: a.role, state: a.state, created_ms: a.updated_ms, updated_ms: a.updated_ms }));
      }
      case "exchange_lines": {
        if (project !== this.project.id) throw noProject();
        const agent = textOf(p.agent);
        const byOther = new Map();
        for (const m of this.messages) {
          if (m.from !== agent && m.to !== agent) continue;
          const other = m.from === agent ? m.to : m.from;
          const line = byOther.get(other) ?? { turn: null, with: other, count: 0, last_ms: 0, failed: false, label: `with ${other}`, parts: [] };
          line.count += 1;
          line.last_ms = Math.max(line.last_ms, m.at_ms);
          byOther.set(other, line);
        }
        return [...byOther.values()];
      }
      case "exchange_talk": {
        if (project !== this.project.id) throw noProject();
        const a = textOf(p.a);
        const b = textOf(p.b);
        const messages = this.messages
          .filter((m) => (m.from === a && m.to === b) || (m.from === b && m.to === a))
          .map((m) => ({ author: m.from, text: m.text, at_ms: m.at_ms, work: m.task, failed: false, pending: false }));
        return { with: [a, b], messages };
      }
      case "attention":
        return this.items_();
      case "attention_all":
        return { items: this.items_(), notes: [], away: [] };
      case "attention_seen": {
        const session = textOf(p.session);
        let n = 0;
        for (const item of this.items_()) {
          if (item.kind !== "question" && item.chat === session) {
            this.cleared.add(item.id);
            n += 1;
          }
        }
        if (n > 0) this.attention();
        return n;
      }
      case "attention_open":
      case "attention_clear": {
        const runtime = textOf(p.runtime);
        if (runtime !== "") throw new Error(`${runtime} is not linked here`);
        const item = this.items_().find((i) => i.id === textOf(p.id));
        if (!item) throw new Error("that is no longer waiting");
        if (item.kind !== "question") {
          this.cleared.add(item.id);
          this.attention();
        } else if (method === "attention_clear") {
          throw new Error("a question leaves when it is answered");
        }
        const task = this.tasks.get(item.task);
        const said = item.kind === "question" ? null : item.kind === "failed" ? task?.error ?? "It stopped." : task?.result ?? null;
        return { ...item, text: said };
      }
      case "attention_answer": {
        if (!["allow_once", "allow_session", "allow_always", "deny"].includes(p.decision))
          throw new Error(p.decision === undefined || p.decision === null ? "invalid type: null, expected string or map" : `unknown variant \`${p.decision}\``);
        throw new Error(`${textOf(p.runtime)} is not linked here`);
      }
      default:
        return undefined;
    }
  }

  // "approve" with a question's text id: true when it was one of the tasks' questions.
  approve(id, decision) {
    const task = [...this.tasks.values()].find((t) => t.question?.id === id);
    if (!task) return false;
    const question = task.question;
    task.question = null;
    this.orch("answered", { task: task.id, question: question.id, decision }, `you answered ${task.owner}`);
    this.host.emit({ kind: "approval_closed", id: question.id });
    this.attention();
    task.answer(decision);
    return true;
  }
}
