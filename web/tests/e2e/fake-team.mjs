// The fake runtime's team: agents made with /agent new, tasks given with /task or from the
// board (/board give), the board and the items given to agents, the questions tasks ask, the
// results they post into the chat that gave them, what agents said to each other, and the
// "Waiting for you" list over all of it.
// It answers the host methods of agents, exchanges and attention with records shaped as the
// runtime writes them, and sends the orchestration and attention events as the runtime's
// forwarders do: "orch" for every change, "orch_text" for what an agent streams, "post" for
// a result, "approval_closed" with a question's text id once it was answered, "sessions" for
// the agent's conversation, and "attention" after all that may need the person.
import { createHash, randomBytes } from "node:crypto";
import { deflateSync } from "node:zlib";
import { emptyAnswer, emptyKindAnswer } from "./declarations.mjs";

// What a task of the team scenario does: it writes, asks before it saves its file, then
// hands its draft to a colleague when there is one, and answers. The chat hands it on with
// `message` (agents.delegate without waiting, answered `handedOn`), so the answer is posted
// into that chat; a task given by /task reports nowhere. The answer after the person denied
// the write is `denied`: the task still ends done, with that answer.
export const TEAM = {
  writer: "writer",
  editor: "editor",
  message: "Please ask the writer to draft a welcome note for new customers of the bakery",
  handedOn: "The writer is on it.",
  objective: "Draft a welcome note for new customers of the bakery",
  streamed: "Drafting a warm welcome note for the bakery's new customers. ",
  file: "welcome-note.md",
  text: "Welcome to the bakery!\n",
  // A picture the writer produces beside the note (the fake's only): its preview opens in the
  // task inspector.
  picture: "welcome-card.png",
  // Two paragraphs: a one-line answer after a narrated call reads as a note to the runtime.
  result: "The welcome note is in welcome-note.md.\n\nThree short paragraphs and a greeting.",
  // It says what it could not do: an answer after two steps that cites nothing and admits
  // nothing is sent back for review.
  denied: "I was unable to save the note: writing welcome-note.md was declined.",
  // The person's own task for the editor, a board item given to it (/board give): the item
  // follows the task, which answers at once, reporting to no chat.
  editorObjective: "Proofread the spring menu",
  editorResult: "The spring menu reads well.\n\nI fixed two typos in the dessert list.",
  toEditor: "Could you read my draft of the welcome note?",
  fromEditor: "Read it: shorten the second paragraph and it is ready.",
  // A task given in the agents view that runs until the person stops it there.
  slowObjective: "Count the sheep slowly",
};

const CHOICES = [
  { label: "Allow once", decision: "allow_once" },
  { label: "Allow for this session", decision: "allow_session", hint: "don't ask again for `files.write`" },
  { label: "Always in this project", decision: "allow_always", hint: "until you remove it in /grants" },
  { label: "Deny", decision: "deny" },
];

// A new agent's spec as the runtime writes it.
// The usage of no work, as the runtime writes it: nothing counted, no call uncounted.
function noUsage() {
  return { prompt_tokens: 0, completion_tokens: 0, cached_tokens: 0, model_calls: 0, tool_calls: 0, steps: 0, measured: true };
}

function newSpec(name) {
  return { name, role: "", instructions: "", model: null, tools: ["*"], delegates_to: [], allow_mutate: false, parent: null, budget: { max_steps: null, max_tokens: null, max_model_calls: null, timeout_secs: null, max_delegations: null }, diagrams: false, planner: null, critic: null };
}

// Which agent a timeline entry is about, by the event's type.
function timelineAgent(event) {
  if (["agent_spawned", "agent_state", "session", "task_started", "asked", "agent", "artifact_produced", "scheduled", "schedule_changed"].includes(event.type)) return event.agent ?? null;
  if (event.type === "task_created") return event.owner;
  if (event.type === "delegated") return event.from_agent;
  if (event.type === "message") return event.from;
  return null;
}

// A PNG of `width` by `height` grey pixels (8-bit greyscale).
function grayPng(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  const rows = Buffer.alloc((width + 1) * height, 0x99);
  for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

function hex8() {
  return randomBytes(4).toString("hex");
}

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

// A board item as the host writes it: every member, its conversation and run null when it has
// none and who archived it empty when nobody did.
function itemAnswer(item) {
  return { ...item };
}

export class FakeTeam {
  constructor(host) {
    this.host = host;
    this.artifacts = new Map(); // id -> {kind, name, bytes}: what "artifact" reads
    this.agents = new Map(); // name -> agent record
    this.tasks = new Map(); // id -> task
    this.items = []; // board items
    this.board = null;
    this.receipts = new Map(); // request key -> admitted general work
    this.slowWork = null; // the objective of general work that never finishes
    this.messages = []; // {from, to, text, at_ms, task}
    this.cleared = new Set(); // attention items the person cleared
    this.orchSeq = 0;
    this.log = []; // every orchestration feed event, as "orch_events" answers them
    this.delay = 15;
    // The agent programs this runtime offers ("worker_offers"), as a test sets them, and the
    // setup Terminals opened for them ("worker_setup").
    this.offers = [];
    this.setups = new Map(); // terminal id -> {offer, ref, generation, output, cursor, ended, keys}
    // The computers an agent may run on ("places"), as a test sets them.
    this.places = { here: "This computer", places: [], can_add: false };
  }

  // The setup Terminal of an agent program: it shows what it does, waits for a key, makes the
  // program ready and ends.
  openSetup(offer, action) {
    const id = `setup-${hex8()}`;
    const location = { runtime: this.host.summary().location.runtime, project: this.project.id, session: this.host.current };
    const ref = { location, kind: "terminal", id, authority: { scope: "owner", route: `route-${hex8()}` } };
    const intro = `${action.label}: press Enter to go on\r\n`;
    const setup = { offer, ref, generation: `gen-${hex8()}`, output: intro, ended: false, keys: "" };
    this.setups.set(id, setup);
    return { session: this.host.current, generation: setup.generation, cwd: "/tmp", history: intro, cursor: intro.length, ended: false, reattached: false, ref };
  }

  // A resource operation on a setup Terminal, or undefined for another reference.
  setupResource(ref, kind, input) {
    const setup = ref?.kind === "terminal" ? this.setups.get(ref.id) : undefined;
    if (!setup) return undefined;
    const term = (extra) => this.host.emit({ kind: "term", session: setup.ref.location.session, ref: setup.ref, generation: setup.generation, ...extra });
    switch (kind) {
      case "terminal_read": {
        const base = Math.min(Number(input.after) || 0, setup.output.length);
        return { generation: setup.generation, data: setup.output.slice(base), base, cursor: setup.output.length, gap: false, ended: setup.ended };
      }
      case "terminal_resize":
        return emptyKindAnswer(kind);
      case "terminal_close":
        this.setups.delete(ref.id);
        return emptyKindAnswer(kind);
      case "terminal_write": {
        if (setup.ended) throw new Error("that project Terminal route ended");
        setup.keys += String(input.data ?? "");
        if (setup.keys.includes("\r")) {
          const done = "Done.\r\n";
          setup.output += done;
          term({ cursor: setup.output.length, data: done });
          setup.offer.state = "ready";
          setup.offer.action = null;
          setup.ended = true;
          setTimeout(() => term({ exit: true }), 0);
        }
        return emptyKindAnswer(kind);
      }
      default:
        throw new Error(`operation ${kind} is not valid for terminal`);
    }
  }

  get project() {
    return this.host.project;
  }

  // ---- events ---------------------------------------------------------------------------

  // Task `id` produced an artifact of these bytes (a test's), as the orchestrator tells it.
  produce(id, name, kind, bytes) {
    const task = this.tasks.get(id);
    const artifact = { id: createHash("sha256").update(bytes).digest("hex"), name, kind };
    this.artifacts.set(artifact.id, { ...artifact, bytes });
    task.outputs.push(artifact);
    this.orch("artifact_produced", { task: id, agent: task.owner, artifact }, `produced ${name}`);
    return artifact;
  }

  orch(type, fields, line = null, tone = null, activity = null) {
    this.orchSeq += 1;
    const event = { seq: this.orchSeq, at_ms: Date.now(), project: this.project.id, type, ...fields };
    this.log.push({ kind: "orch", event, line, tone, activity });
    this.host.emit({ kind: "orch", event, line, tone, activity });
  }

  // Streamed text is handed on unnumbered and kept nowhere, as what a running call prints is.
  orchText(task, agent, piece) {
    this.host.pass({ kind: "orch_text", project: this.project.id, task, agent, text: piece });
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

  // The board's usage line, as the runtime says it.
  static boardUsage = "usage: /board add <title> | done <item> | move <item> todo|doing|done | give <item> <agent> | remove <item>";

  // The reply to /agent, /task, /agents and /board, or null for another command.
  command(name, args, session) {
    const reply = (blocks, title) => ({ report: title === undefined ? { blocks } : { title, blocks } });
    if (name === "agent") {
      const words = args.trim().split(/\s+/).filter(Boolean);
      if (words[0] !== "new" || words.length < 2) return reply([{ type: "text", text: "usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>", tone: "warning" }]);
      const name = words[1];
      if (this.agents.has(name) && this.agents.get(name).state !== "terminated") return reply([{ type: "text", text: `${name} exists already.`, tone: "warning" }]);
      // An agent made without a model runs on the chat's, which its row names as the program
      // does: the model's own name, not a provider's spec.
      this.spawn(name, words[2] ?? "scripted");
      return reply([{ type: "text", text: `${name} is ready`, tone: "success" }]);
    }
    if (name === "task" && /^cancel\s/.test(args.trim())) {
      const id = args.trim().slice("cancel".length).trim();
      const task = this.tasks.get(id);
      if (!task) return reply([{ type: "text", text: `no task \`${id}\``, tone: "warning" }]);
      if (["done", "failed", "cancelled"].includes(task.state)) return reply([{ type: "text", text: `${id} has ended already`, tone: "warning" }]);
      this.cancel(task);
      return reply([{ type: "text", text: `cancelled ${id}`, tone: "success" }]);
    }
    if (name === "task") {
      const t = args.trim();
      const space = t.indexOf(" ");
      const owner = space < 0 ? t : t.slice(0, space);
      const objective = space < 0 ? "" : t.slice(space + 1).trim();
      const agent = this.agents.get(owner);
      if (!agent || agent.state === "terminated") return reply([{ type: "text", text: `no agent \`${owner}\` in this project`, tone: "warning" }]);
      if (objective === "") return reply([{ type: "text", text: "a task needs an objective", tone: "warning" }]);
      // The person's own task: it reports to no chat.
      const task = this.start(agent, objective, null);
      return reply([
        { type: "text", text: `started task ${task.id}`, tone: "success" },
        { type: "text", text: `Follow it with /agents ${task.id}`, tone: "muted" },
      ]);
    }
    if (name === "agents") return { report: this.graphReport() };
    if (name === "board") {
      const t = args.trim();
      if (t === "") return { report: this.boardReport() };
      const words = t.split(/\s+/);
      // A new item in To do: its line, as the runtime shows an item.
      if (words[0] === "add" && words.length > 1) {
        const item = this.newItem(t.slice("add".length).trim(), { state: "todo" });
        return reply([{ type: "text", text: `${item.id} [todo] ${item.title}`, tone: "success" }]);
      }
      // An item given to an agent: a task of the item's title, which claims the item.
      if (words[0] === "give" && words.length > 2) {
        const item = this.items.find((i) => i.id === words[1]);
        if (!item) return reply([{ type: "text", text: `no board item \`${words[1]}\``, tone: "warning" }]);
        const agent = this.agents.get(words[2]);
        if (!agent || agent.state === "terminated") return reply([{ type: "text", text: `no agent \`${words[2]}\` in this project`, tone: "warning" }]);
        const task = this.start(agent, item.title, null, null, item);
        return reply([
          { type: "text", text: `started task ${task.id}`, tone: "success" },
          { type: "text", text: `Follow it with /agents ${task.id}`, tone: "muted" },
        ]);
      }
      return reply([{ type: "text", text: FakeTeam.boardUsage, tone: "warning" }]);
    }
    return null;
  }

  // An agent as the runtime's "agents" and "spawn_agent" answer it: its whole record.
  agentRecord(a) {
    return { name: a.name, project: this.project.id, scope: this.project.id, spec: structuredClone(a.spec), state: a.state, current_task: a.running[0] ?? null, running: [...a.running], session: null, model: a.model, account: "mock", usage: noUsage(), tasks_done: a.tasks_done ?? 0, tasks_failed: 0, last_context: null, inbox: [], created_ms: a.updated_ms, updated_ms: a.updated_ms };
  }

  spawn(name, model, spec = {}) {
    const agent = { name, title: "", role: "", state: "idle", running: [], updated_ms: Date.now(), model, description: "" };
    agent.spec = { ...newSpec(name), model, ...spec, name };
    agent.role = agent.spec.role;
    this.agents.set(name, agent);
    this.orch("agent_spawned", { agent: name, parent: null, model }, `${name} joined the team`, "accent");
    this.agentChanged(name);
    return agent;
  }

  // A task for `agent` that reports to chat `session` (null: to none), and runs at once. Only
  // a task given a board `item` is work on the board: it claims the item for its agent, and
  // the item follows it.
  start(agent, objective, session, thread = null, item = null) {
    const id = `t-${hex8()}`;
    const task = { id, owner: agent.name, objective, state: "queued", chat: session, question: null, result: null, error: null, created_ms: Date.now(), started_ms: null, finished_ms: null, answer: null, calls: [], outputs: [], attempts: 0, thread };
    this.tasks.set(id, task);
    if (item !== null) {
      item.tasks.push(id);
      item.owner = agent.name;
      if (item.state !== "doing") {
        item.state = "doing";
        item.done_ms = null;
        item.rank = this.rankOf(item, null);
      }
      item.blocked = null;
      item.updated_ms = Date.now();
      task.item = item;
      this.orch("work", { item: { ...item }, by: agent.name });
    }
    this.orch("task_created", { task: id, owner: agent.name, origin: { by: "external" }, parent: null, objective, after: [] }, `created: ${objective}`);
    this.agentChanged(agent.name);
    void this.run(agent, task).catch((e) => console.error("fake task failed", e));
    return task;
  }

  async run(agent, task) {
    task.state = "running";
    task.attempts += 1;
    task.started_ms ??= Date.now();
    agent.running = [task.id];
    this.setState(agent, "running");
    this.orch("task_started", { task: task.id, agent: agent.name, attempt: 1, model: agent.model, brief_tokens: 120 }, "started (attempt 1)");
    if (task.objective === TEAM.slowObjective) {
      // It writes until it is stopped.
      while (task.state === "running") {
        await sleep(this.delay);
        this.orchText(task.id, agent.name, "1, 2, 3, ");
      }
      return;
    }
    if (task.objective !== TEAM.objective) {
      await this.answer(agent, task, task.objective === TEAM.editorObjective ? TEAM.editorResult : "(the mock script is finished)");
      return;
    }
    for (const piece of TEAM.streamed.match(/.{1,8}/g)) {
      await sleep(this.delay);
      this.orchText(task.id, agent.name, piece);
    }
    const input = { path: TEAM.file, text: TEAM.text };
    const activity = { kind: "tool", label: `Writing ${TEAM.file}`, tone: "normal", call: "c1", action: "files.write" };
    this.orch("agent", { task: task.id, agent: agent.name, event: { type: "tool_call", id: "c1", action: "files.write", input } }, null, null, activity);
    task.calls.push({ id: "c1", action: "files.write", ok: null, summary: `write ${TEAM.file}`, invocation: "", duration_ms: null, reused: false });
    task.callInputs = { c1: input };
    // The write waits for the person: a question of the task (its text id, in the waiting
    // list), put to the chat that gave the task (or the one shown) as an approval of its own.
    const preview = `files.write(path="${TEAM.file}", text="${TEAM.text.replace(/\n/g, "\u23ce")}")`;
    const request = { invocation: "inv-" + hex8(), project: this.project.id, action: "files.write", summary: "create or replace a whole file", risk: "mutate", input, class: `files.write@${agent.name}`, preview, agent: agent.name, task: task.id };
    const question = { id: `q-${hex8()}`, request, asked_ms: Date.now() };
    task.question = question;
    task.state = "waiting";
    const decided = new Promise((resolve) => (task.answer = resolve));
    this.orch("asked", { task: task.id, agent: agent.name, question: question.id, preview }, `waiting for your answer: ${preview}`, "warning");
    this.setState(agent, "waiting");
    this.attention();
    question.approval = this.host.relay(task.chat, request, `${agent.name} wants to:`, this.questionLine(), (decision) => this.approve(question.id, decision));
    const decision = await decided;
    if (task.state === "cancelled") return;
    task.state = "running";
    this.orch("task_resumed", { task: task.id }, "continues");
    this.setState(agent, "running");
    if (decision !== "deny") {
      task.calls[0].ok = true;
      task.calls[0].duration_ms = 12;
      task.outputs.push({ id: `a-${hex8()}`, name: TEAM.file, kind: "text" });
      this.orch("artifact_produced", { task: task.id, agent: agent.name, artifact: task.outputs[0] }, `produced ${TEAM.file}`);
      const card = grayPng(48, 32);
      const picture = { id: createHash("sha256").update(card).digest("hex"), name: TEAM.picture, kind: "image" };
      this.artifacts.set(picture.id, { ...picture, bytes: card });
      task.outputs.push(picture);
      const editor = this.agents.get(TEAM.editor);
      if (editor && editor !== agent && editor.state !== "terminated") {
        this.say(agent.name, editor.name, TEAM.toEditor, task.id);
        await sleep(this.delay);
        this.say(editor.name, agent.name, TEAM.fromEditor, task.id);
      }
    }
    // A denied write is the model's to answer: the task goes on and ends done.
    await this.answer(agent, task, decision === "deny" ? TEAM.denied : TEAM.result);
  }

  // The task's last answer streams, the task ends done, and its answer is posted into the
  // chat that gave it, when one did.
  async answer(agent, task, answer) {
    for (const piece of answer.match(/[^]{1,8}/g)) {
      await sleep(this.delay);
      this.orchText(task.id, agent.name, piece);
    }
    task.state = "done";
    task.result = answer;
    task.finished_ms = Date.now();
    agent.running = [];
    agent.tasks_done = (agent.tasks_done ?? 0) + 1;
    this.orch("task_finished", { task: task.id, state: task.state, result: task.result, error: null, usage: { prompt_tokens: 900, completion_tokens: 120 }, run_ms: 400 }, "done", "success");
    this.agentChanged(agent.name);
    this.setState(agent, "idle");
    if (task.item) {
      task.item.state = "done";
      task.item.done_ms = Date.now();
      task.item.rank = this.rankOf(task.item, null);
      this.orch("work", { item: { ...task.item }, by: agent.name });
    }
    // The answer goes into the chat that gave the task, when one did.
    const s = task.chat === null ? undefined : this.host.sessions.get(task.chat);
    if (s) {
      const post = {
        from: agent.name,
        title: task.objective.slice(0, 80),
        text: answer,
        ok: true,
        at: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
        after: s.turns.length > 0 ? s.turns.length - 1 : null,
        work: task.id,
      };
      (s.posts ??= []).push(post);
      // A post reaches the page as "post" only, never as "orch".
      this.host.emit({ kind: "post", session: task.chat, post });
    }
    this.attention();
  }

  // The person stopped a task: it ends cancelled, and its agent is idle again.
  cancel(task) {
    const agent = this.agents.get(task.owner);
    // A question it asks goes with it.
    const question = task.question;
    task.question = null;
    if (question) {
      this.host.emit({ kind: "approval_closed", id: question.id });
      this.host.closeApproval(question.approval);
    }
    task.state = "cancelled";
    task.finished_ms = Date.now();
    this.orch("task_finished", { task: task.id, state: "cancelled", result: null, error: null, usage: { prompt_tokens: 0, completion_tokens: 0 }, run_ms: 0 }, "cancelled", "muted");
    if (agent) {
      agent.running = agent.running.filter((id) => id !== task.id);
      this.agentChanged(agent.name);
      this.setState(agent, "idle");
    }
    this.attention();
    task.answer?.("cancelled");
  }

  say(from, to, said, task) {
    const m = { from, to, text: said, at_ms: Date.now(), task };
    this.messages.push(m);
    this.orch("message", { from, to, task, text: said, delivered: true }, `${from} wrote to ${to}`);
  }

  // ---- the board ------------------------------------------------------------------------

  // A new item at the end of its column, on the board (made when there is none yet).
  newItem(title, { state = "todo", owner = null } = {}) {
    if (!this.board) {
      this.board = { id: `b-${hex8()}`, project: this.project.id, goal: "Board", by: "user", chat: null, created_ms: Date.now() };
      this.orch("board", { board: { ...this.board }, by: "user" });
    }
    const now = Date.now();
    const item = { id: `w-${hex8()}`, project: this.project.id, board: this.board.id, title, note: "", state, owner, blocked: null, tasks: [], rank: 0, log: [], by: "user", created_ms: now, updated_ms: now, done_ms: null };
    item.rank = this.rankOf(item, null);
    this.items.push(item);
    this.orch("work", { item: { ...item }, by: "user" });
    return item;
  }

  // The rank an item takes among the others of its column: before `before`, else last.
  rankOf(item, before) {
    const peers = this.items.filter((i) => i !== item && i.board === item.board && i.state === item.state).sort((a, b) => a.rank - b.rank);
    if (peers.length === 0) return 0;
    const at = before === null ? -1 : peers.findIndex((p) => p.id === before);
    if (at === 0) return peers[0].rank - 1;
    if (at > 0) return (peers[at - 1].rank + peers[at].rank) / 2;
    return peers[peers.length - 1].rank + 1;
  }

  // The kinds of the board and of work items on a project reference, or undefined for another kind.
  workResource(kind, input) {
    const textOf = (key) => (typeof input?.[key] === "string" ? input[key] : "");
    switch (kind) {
      case "board": {
        const tasks = {};
        for (const item of this.items)
          for (const id of item.tasks) {
            const t = this.tasks.get(id);
            if (t && !(id in tasks)) tasks[id] = { owner: t.owner, state: t.state, objective: t.objective, result: t.result, error: t.error, outputs: [], finished_ms: t.finished_ms, question: null };
          }
        return {
          boards: this.board ? [{ ...this.board }] : [],
          items: [...this.items].sort((a, b) => a.rank - b.rank).map(itemAnswer),
          tasks,
          agents: [...this.agents.values()].filter((a) => a.state !== "terminated").map((a) => ({ name: a.name, role: a.role ?? "", state: a.state })),
        };
      }
      case "board_add": {
        if (input !== null && typeof input === "object" && "title" in input && typeof input.title !== "string") throw new Error("invalid type: integer, expected a string");
        const added = this.newItem(textOf("title"), { state: input?.state ?? "todo" });
        if (typeof input?.blocked === "string" && input.blocked !== "") added.blocked = input.blocked;
        return itemAnswer(added);
      }
      case "board_change": {
        const change = input?.change;
        if (change === null || typeof change !== "object") throw new Error("invalid type: null, expected struct WorkChange");
        const id = textOf("item");
        const item = this.items.find((i) => i.id === id);
        if (!item) throw new Error(`no board item \`${id}\``);
        if (change.state !== undefined && change.state !== null) {
          if (!["todo", "doing", "done"].includes(change.state)) throw new Error(`unknown variant \`${change.state}\`, expected one of \`todo\`, \`doing\`, \`done\``);
          const general = [...this.receipts.values()].find((r) => r.item === item);
          const live = item.tasks.some((t) => ["queued", "running", "waiting"].includes(this.tasks.get(t)?.state)) || (general?.started && general.answer === null);
          if (live && change.state !== item.state) throw new Error("wait for this execution to finish before changing its status");
          item.state = change.state;
          item.done_ms = item.state === "done" ? Date.now() : null;
        }
        if (change.state != null || change.before != null) item.rank = this.rankOf(item, change.before ?? null);
        item.updated_ms = Date.now();
        this.orch("work", { item: { ...item }, by: "user" });
        return itemAnswer(item);
      }
      case "work_admit": {
        // General work (the chat agent's): a new item with a conversation of its own.
        if (input?.target?.kind !== "general") throw new Error("the fake admits general work only");
        const objective = typeof input?.task?.objective === "string" ? input.task.objective : "";
        const key = textOf("request_id");
        if (key === "") throw new Error("a submission needs an origin and a bounded request key");
        const known = this.receipts.get(key);
        if (known) return { ...known.receipt };
        const item = this.newItem(objective, { state: "doing" });
        // Its conversation is a chat of the runtime's, where its turn runs.
        item.conversation = this.host.newSession().id;
        const receipt = { id: `r-${hex8()}`, project: this.project.id, origin: "manual", request: key, digest: hex8(), conversation: item.conversation, work: item.id, task: null, turn: null, model: "mock:scripted", created_ms: Date.now(), sequence: this.receipts.size + 1, parent: null };
        this.receipts.set(key, { receipt, item, objective, answer: null });
        return { ...receipt };
      }
      case "work_execute": {
        const id = textOf("receipt");
        const entry = [...this.receipts.values()].find((r) => r.receipt.id === id);
        if (!entry) throw new Error("the admitted work is unavailable");
        if (entry.started) return { ...entry.receipt };
        entry.started = true;
        // The slow scenario's answer never ends here: its work runs until the test ends.
        if (entry.objective === this.slowWork) return { ...entry.receipt };
        const done = () => {
          entry.item.state = "done";
          entry.item.done_ms = Date.now();
          entry.item.rank = this.rankOf(entry.item, null);
          this.orch("work", { item: { ...entry.item }, by: "chat" });
        };
        // Other work than the team's is the chat agent's turn in the work's conversation.
        if (entry.objective !== TEAM.editorObjective) {
          const chat = this.host.sessions.get(entry.item.conversation);
          this.host.startTurn(chat, entry.objective, true);
          this.host.running.get(chat.id).done.then(() => {
            const last = chat.turns[chat.turns.length - 1];
            entry.answer = last?.answer ?? "";
            done();
          });
          return { ...entry.receipt };
        }
        setTimeout(() => {
          entry.answer = TEAM.editorResult;
          done();
        }, this.delay);
        return { ...entry.receipt };
      }
      case "work_get":
        return this.workDetail(textOf("work"));
      default:
        return undefined;
    }
  }

  // A work item in full, as work_get answers it: the conversation of its task, with the task's
  // objective as the request and its result as the answer, and the task's usage.
  workDetail(id) {
    const item = this.items.find((i) => i.id === id);
    if (!item) throw new Error("the work item is unavailable");
    const general = [...this.receipts.values()].find((r) => r.item === item);
    if (general) return this.generalDetail(item, general);
    const tasks = item.tasks.map((t) => this.tasks.get(t)).filter(Boolean);
    const task = tasks[tasks.length - 1] ?? null;
    const conversation = task ? `agent:${this.project.id}:${task.owner}` : null;
    const final = task && ["done", "failed", "cancelled"].includes(task.state);
    const transcript = task
      ? [{ index: 0, input: task.objective, answer: task.result ?? "", steered: [], cancelled: task.state === "cancelled", at: new Date(task.created_ms).toISOString(), footer: [], activity: final ? [{ kind: "tool", label: "Read the menu", tone: "normal", call: "c1", action: "files.read" }] : [], has_trace: false, elapsed_ms: 400 }]
      : [];
    const status = { todo: "Waiting", doing: "In progress", done: "Completed" }[item.state];
    return {
      item: { delivery_error: null, run: null, id: item.id, project: this.project.id, title: item.title, target: null, start_receipt: null, conversation, conversation_missing: false, root_task: task?.id ?? null, tasks: [...item.tasks], state: item.state === "done" ? "completed" : "in_progress", status, reason: null, questions: [], summary: task?.result ? task.result.split("\n")[0] : null, error: null, failures: [], outputs: [], origin: "user", updated_ms: item.updated_ms, cancel_tasks: [], cancel_conversation: false, retry_task: null },
      transcript,
      retained: task?.result ?? null,
      conversations: task ? [{ receipt: `r-${task.id}`, conversation, at_ms: task.created_ms }] : [],
      usage: tasks.map((t) => ({ id: t.id, label: t.objective, model: "mock:scripted", usage: final ? { prompt_tokens: 900, completion_tokens: 120, cached_tokens: 0, model_calls: 2, tool_calls: 1, steps: 2, measured: true, cost_micro_usd: 0, asked: 0 } : { prompt_tokens: 0, completion_tokens: 0, cached_tokens: 0, model_calls: 0, tool_calls: 0, steps: 0, measured: true, cost_micro_usd: 0, asked: 0 } })),
      template: null,
      active_receipt: task ? `r-${task.id}` : null,
    };
  }

  // General work in full: its conversation's one turn (the objective, then the answer), the
  // answer it kept, and the conversation's usage under the item's title once it answered.
  generalDetail(item, general) {
    const { receipt, answer } = general;
    const transcript = answer === null ? [] : [{ index: 0, input: general.objective, answer, steered: [], cancelled: false, at: new Date(receipt.created_ms).toISOString(), footer: [], activity: [], has_trace: true, elapsed_ms: 300 }];
    const usage = answer === null ? [] : [{ id: receipt.conversation, label: item.title, model: "mock:scripted", usage: { prompt_tokens: 1500, completion_tokens: 80, cached_tokens: 0, model_calls: 1, tool_calls: 0, steps: 1, measured: true, cost_micro_usd: 0, asked: 0 } }];
    const done = item.state === "done";
    return {
      item: { delivery_error: null, run: null, id: item.id, project: this.project.id, title: item.title, target: { kind: "general", model: null }, start_receipt: receipt.id, conversation: receipt.conversation, conversation_missing: false, root_task: null, tasks: [], state: done ? "completed" : "in_progress", status: done ? "Completed" : "In progress", reason: null, questions: [], summary: answer ? answer.split("\n")[0] : null, error: null, failures: [], outputs: [], origin: "manual", updated_ms: item.updated_ms, cancel_tasks: [], cancel_conversation: !done, retry_task: null },
      transcript,
      retained: answer,
      conversations: [{ receipt: receipt.id, conversation: receipt.conversation, at_ms: receipt.created_ms }],
      usage,
      template: done ? { objective: general.objective, artifacts: [], target: { kind: "general", model: null } } : null,
      active_receipt: receipt.id,
    };
  }

  // ---- reports --------------------------------------------------------------------------

  graph() {
    return {
      project: this.project.id,
      seq: this.orchSeq,
      at_ms: Date.now(),
      agents: [...this.agents.values()]
        .filter((a) => a.state !== "terminated")
        .map((a) => ({ id: `agent:${a.name}`, name: a.name, ...(a.spec.title ? { title: a.spec.title } : {}), ...(a.spec.look ? { look: a.spec.look } : {}), role: a.spec.role, parent: a.spec.parent, state: a.state, current_task: a.running[0] ?? null, running: [...a.running], model: a.model, account: "mock", session: null, context: null, usage: noUsage(), tasks_done: a.tasks_done ?? 0, tasks_failed: 0, delegates_to: [...a.spec.delegates_to], tools: [], profile: null, inbox: 0, doing: a.running.length > 0 ? (this.tasks.get(a.running[0])?.objective ?? null) : null })),
      tasks: [...this.tasks.values()].map((t) => {
        const node = { id: `task:${t.id}`, task: t.id, owner: t.owner, objective: t.objective, thread: t.thread ?? null, origin: { by: "external" }, parent: null, children: [], after: [], state: t.state, waiting_on: t.question ? "your answer" : null, waiting_for: [], attempts: 1, max_attempts: 1, elapsed_ms: 0, run_ms: 0, usage: noUsage(), budget: { max_steps: null, max_tokens: null, max_model_calls: null, timeout_secs: null, max_delegations: null }, tool_calls: t.calls.map((c) => ({ ...c })), inputs: [], outputs: [...t.outputs], rules: [], rules_held_back: 0, brief_tokens: 0, model: "mock", result: t.result, error: t.error, created_ms: t.created_ms, started_ms: t.started_ms, finished_ms: t.finished_ms };
        if (t.question) node.question = { id: t.question.id, request: t.question.request, asked_ms: t.question.asked_ms };
        return node;
      }),
      edges: [],
      accounts: [],
      usage: noUsage(),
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

  // The line of the write a task asks about, as the approval wording gives it.
  questionLine() {
    return `Save ${TEAM.file} in the project folder as a new file.\n  ${TEAM.text.trim()}`;
  }

  // Where an item is: the project, then the chat the task reports to, else its agent.
  place(t) {
    if (t.chat === null) return `${this.project.name} \u00b7 ${t.owner}`;
    const s = this.host.sessions.get(t.chat);
    return `${this.project.name} \u00b7 ${(s?.title || "Untitled").slice(0, 40)}`;
  }

  // The waiting list: the open questions, then the results posted into a chat and the
  // failures of the person's own tasks, newest first.
  items_() {
    const out = [];
    for (const t of this.tasks.values()) {
      if (t.question) {
        const line = this.questionLine();
        out.push({ id: t.question.id, kind: "question", project: this.project.id, task: t.id, agent: t.owner, title: line, place: `${this.project.name} \u00b7 ${t.owner}`, line: `${t.owner} wants to: ${line}`, at_ms: t.question.asked_ms, choices: CHOICES });
      }
    }
    const done = [];
    for (const t of this.tasks.values()) {
      if (t.finished_ms === null) continue;
      const kind = t.state === "done" ? "finished" : "failed";
      if (kind === "finished" ? t.chat === null : t.chat !== null) continue;
      const id = `${kind}/${t.id}/${t.finished_ms}`;
      if (this.cleared.has(id)) continue;
      const title = t.objective.slice(0, 80);
      const failed = `Did not finish: ${title}`;
      const item = { id, kind, project: this.project.id, chat: t.chat ?? undefined, task: t.id, agent: t.owner, title, place: this.place(t), line: kind === "finished" ? `Done: ${title}` : failed, at_ms: t.finished_ms };
      if (item.chat === undefined) delete item.chat;
      done.push(item);
    }
    // The automation runs' questions and outcomes (fake-automations.mjs).
    const runs = this.host.automations.items((id) => this.cleared.has(id));
    out.push(...runs.filter((i) => i.kind === "question"));
    done.push(...runs.filter((i) => i.kind !== "question"));
    out.sort((a, b) => b.at_ms - a.at_ms);
    done.sort((a, b) => b.at_ms - a.at_ms);
    return [...out, ...done];
  }

  // The host methods of the team, or undefined for another method.
  call(method, p) {
    const textOf = (v) => (typeof v === "string" ? v : "");
    const project = textOf(p.project);
    const noProject = () => new Error(`there is no project \`${project}\` here`);
    switch (method) {
      case "worker_offers":
        return structuredClone(this.offers);
      case "places":
        return structuredClone(this.places);
      case "agent_move": {
        if (project !== this.project.id) throw noProject();
        const agent = this.agents.get(textOf(p.agent));
        if (!agent) throw new Error(`no agent \`${textOf(p.agent)}\` in \`${project}\``);
        const place = p.place ?? null;
        if (place !== null && !this.places.places.some((x) => x.name === place && x.state === "ok")) throw new Error(`${place} is not linked here`);
        agent.place = place;
        return { agent: textOf(p.agent), place, session: null };
      }
      case "worker_setup": {
        const offer = this.offers.find((o) => o.spec === p.spec);
        if (!offer) throw new Error("that agent program is not offered here");
        if (!offer.action || offer.action.id !== p.action) throw new Error("that agent program has no such setup step");
        return this.openSetup(offer, offer.action);
      }
      case "agents": {
        if (p.all !== true) throw new Error("unknown method `agents`");
        const asking = new Set([...this.tasks.values()].filter((t) => t.question).map((t) => t.owner));
        // In the order they were made, every state listed: ended agents can be restored.
        return [...this.agents.values()].map((a) => ({ project: this.project.id, project_name: this.project.name, name: a.name, title: a.title, look: a.spec.look ?? "", role: a.role, state: a.state, asking: asking.has(a.name), running: [...a.running], updated_ms: a.updated_ms, preview: a.running.length > 0 ? this.tasks.get(a.running[0])?.objective ?? null : null, program: null, model: a.model, description: a.description, folder: a.folder ?? this.project.workspace ?? null, own_folder: a.folder !== undefined && a.folder !== null, place: a.place ?? null, session: `agent:${this.project.id}:${a.name}` }));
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
        return emptyAnswer(method);
      }
      case "agent_restore": {
        if (project !== this.project.id) throw noProject();
        const agent = this.agents.get(textOf(p.agent));
        if (!agent) throw new Error(`no agent \`${textOf(p.agent)}\` in \`${project}\``);
        if (agent.state === "terminated") this.setState(agent, "idle");
        return emptyAnswer(method);
      }
      case "agent_folder": {
        if (project !== this.project.id) throw noProject();
        const agent = this.agents.get(textOf(p.agent));
        if (!agent) throw new Error(`no agent \`${textOf(p.agent)}\` in \`${project}\``);
        if (p.path !== undefined) {
          if (p.path !== null && typeof p.path !== "string") throw new Error("the folder is a path, or null for the project's");
          if (typeof p.path === "string" && !p.path.startsWith("/")) throw new Error("give the folder's full path, starting with /");
          agent.folder = p.path;
        }
        return { folder: agent.folder ?? this.project.workspace ?? "", own_folder: agent.folder !== undefined && agent.folder !== null };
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
          const line = byOther.get(other) ?? { turn: m.task ?? "", with: [{ agent: other, name: other }], count: 0, last_ms: 0, failed: false, label: `with ${other}`, parts: [] };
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
          .map((m) => ({ author: m.from, text: m.text, at_ms: m.at_ms, ...(m.task ? { work: m.task } : {}) }));
        return { with: [a, b].map((agent) => ({ agent, name: agent })), messages };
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

  // The stored record of task `t`, as "task" answers it.
  taskRecord(t) {
    return {
      id: t.id, project: this.project.id, report_to: t.chat ?? null, owner: t.owner, objective: t.objective, context: "", origin: { by: "external" }, parent: null, children: [], after: [], inputs: [],
      state: t.state, waiting_on: t.question ? "your answer" : null, attempts: t.attempts, max_attempts: 1, budget: newSpec("").budget,
      usage: { prompt_tokens: t.state === "done" ? 900 : 0, completion_tokens: t.state === "done" ? 120 : 0, cached_tokens: 0, model_calls: 1, tool_calls: t.calls.length, steps: 1, measured: true, cost_micro_usd: 0, asked: 0 },
      result: t.result, error: t.error, outputs: [...t.outputs], tool_calls: t.calls.map((c) => ({ ...c })), rules: [], rules_held_back: 0, brief_tokens: 120, model: "mock:scripted",
      created_ms: t.created_ms, started_ms: t.started_ms, finished_ms: t.finished_ms, run_ms: 0, pid: null, reported: true,
    };
  }

  // The resource operations of the project's orchestration, or undefined for another kind.
  // A slice of a produced artifact ("artifact" at its reference "art:{id}"), as the runtime
  // answers it: the artifact, the offset, the length, the total, the bytes as text where they
  // are UTF-8 and as hex where they are not or where it was asked for, the artifact and the
  // answer each with the reference read.
  artifact(ref, input) {
    const id = String(ref.id ?? "").replace(/^art:/, "");
    const found = this.artifacts.get(id);
    if (!found) throw new Error("artifact not found");
    const total = found.bytes.length;
    const offset = Math.min(Number.isSafeInteger(input?.offset) ? input.offset : 0, total);
    const length = Math.min(Number.isSafeInteger(input?.length) ? input.length : 262144, 262144, total - offset);
    const slice = found.bytes.subarray(offset, offset + length);
    let text = null;
    try {
      text = new TextDecoder("utf-8", { fatal: true }).decode(slice);
    } catch {
      text = null;
    }
    const hex = text === null || input?.hex === true ? slice.toString("hex") : null;
    return { artifact: { id, short: id.slice(0, 8), name: found.name, kind: found.kind, size: total, ref: { ...ref } }, offset, length, total, text, hex, ref: { ...ref } };
  }

  resource(kind, input) {
    const textOf = (v) => (typeof v === "string" ? v : "");
    const unsigned = (v, absent) => (Number.isSafeInteger(v) && v >= 0 ? v : absent);
    const named = (id) => this.log.filter((f) => f.event.task === id);
    switch (kind) {
      case "graph":
        return this.graph();
      case "orch_events": {
        const limit = Math.min(unsigned(input?.limit, 200), 2000);
        const after = unsigned(input?.after, 0);
        return this.log.filter((f) => f.event.seq > after).slice(0, limit);
      }
      case "task_trace":
        return named(textOf(input?.task)).map((f) => f.event);
      case "task": {
        const id = textOf(input?.task);
        const t = this.tasks.get(id);
        if (!t) throw new Error(`no task \`${id}\``);
        const trace = named(id);
        return {
          task: this.taskRecord(t),
          timeline: trace.filter((f) => f.line !== null).map((f) => ({ seq: f.event.seq, at_ms: f.event.at_ms, agent: timelineAgent(f.event), line: f.line, tone: f.tone, event: f.event })),
          feed: trace.filter((f) => f.line !== null || f.activity !== null).slice(-2000),
        };
      }
      case "task_call": {
        const id = textOf(input?.task);
        const t = this.tasks.get(id);
        if (!t) throw new Error(`no task \`${id}\``);
        const n = t.calls.findIndex((c) => c.id === textOf(input?.call));
        if (n < 0) throw new Error(`no call \`${textOf(input?.call)}\` in task \`${id}\``);
        const c = t.calls[n];
        return {
          call: { n: n + 1, id: c.id, action: c.action, input: t.callInputs?.[c.id] ?? null, step: 1, at_ms: 0, status: c.ok === null ? "running" : c.ok ? "ok" : "failed", summary: c.ok === null ? null : c.summary, error: null, duration_ms: c.duration_ms, invocation: null, seen_by_requests: 0 },
          invocation: null,
          entries: [],
        };
      }
      case "cancel_task": {
        const id = textOf(input?.task);
        const t = this.tasks.get(id);
        if (!t) throw new Error(`no task \`${id}\``);
        if (!["done", "failed", "cancelled"].includes(t.state)) this.cancel(t);
        return {};
      }
      case "retry_task": {
        const id = textOf(input?.task);
        const t = this.tasks.get(id);
        if (!t) throw new Error(`no task \`${id}\``);
        if (t.state !== "failed" && t.state !== "cancelled") throw new Error(`task \`${id}\` has not failed`);
        const agent = this.agents.get(t.owner);
        t.state = "queued";
        t.finished_ms = null;
        this.orch("task_queued", { task: id, reason: "retry" }, "queued again");
        void this.run(agent, t).catch((e) => console.error("fake task failed", e));
        return {};
      }
      case "agents":
        return [...this.agents.values()].map((a) => this.agentRecord(a));
      case "spawn_agent": {
        const spec = input?.spec;
        if (!spec || typeof spec !== "object" || typeof spec.name !== "string") throw new Error("missing field `name`");
        const old = this.agents.get(spec.name);
        if (!old) {
          this.spawn(spec.name, spec.model ?? "scripted", spec);
        } else {
          old.spec = { ...newSpec(spec.name), ...spec };
          old.model = old.spec.model ?? old.model;
          old.role = old.spec.role;
          old.title = old.spec.title ?? "";
          if (old.state === "terminated") old.state = "idle";
          old.updated_ms = Date.now();
          this.orch("agent_state", { agent: old.name, state: old.state });
          this.agentChanged(old.name);
        }
        return this.agentRecord(this.agents.get(spec.name));
      }
      case "submit_task": {
        const agent = this.agents.get(textOf(input?.agent));
        if (!agent || agent.state === "terminated") throw new Error(`no agent \`${textOf(input?.agent)}\` in this project`);
        const objective = textOf(input?.task?.objective).trim();
        if (objective === "") throw new Error("a task needs an objective");
        if (input.request_id !== undefined) {
          // As the runtime: a once-per-request task is a chat turn, with only these keys.
          const keys = ["objective", "context", "thread", "images"];
          if (Object.keys(input.task ?? {}).some((k) => !keys.includes(k)))
            throw new Error("idempotent chat turns accept only objective, context, thread and images");
          const key = `${textOf(input.request_id)}\u0000${textOf(input.task?.thread)}`;
          this.submitted ??= new Map();
          const before = this.submitted.get(key);
          if (before) {
            if (before.objective !== objective) throw new Error("the request already names another message");
            return { task: before.task };
          }
          const task = this.start(agent, objective, null, textOf(input.task?.thread) || null);
          this.submitted.set(key, { objective, task: task.id });
          return { task: task.id };
        }
        // A task that reports into a chat names one the runtime keeps.
        const reportTo = input.task?.report_to;
        if (reportTo !== undefined && reportTo !== null && !this.host.sessions.has(textOf(reportTo)))
          throw new Error("the chat to report to is unavailable in this project");
        return { task: this.start(agent, objective, textOf(reportTo) || null).id };
      }
      case "unschedule": {
        const reply = this.host.schedules.command("schedules", `stop ${textOf(input?.schedule)}`);
        const said = reply.report.blocks[0];
        if (said.tone !== "success") throw new Error(said.text);
        return {};
      }
      case "agent_conversations": {
        const agent = this.agents.get(textOf(input?.agent));
        if (!agent) throw new Error(`no agent \`${textOf(input?.agent)}\` in this project`);
        agent.threads ??= [];
        const at = new Date(agent.updated_ms).toISOString().replace(/\.\d+Z$/, "Z");
        // As the runtime: "running" is the task the agent runs in the conversation, or null.
        return [{ id: `agent:${this.project.id}:${agent.name}`, title: agent.name, updated_at: at, turns: 0, running: agent.running[0] ?? null, asking: false, default: true }, ...agent.threads.map((t) => ({ ...t, updated_at: at, turns: 0, running: null, asking: false, default: false }))];
      }
      case "agent_conversation_start": {
        const agent = this.agents.get(textOf(input?.agent));
        if (!agent) throw new Error(`no agent \`${textOf(input?.agent)}\` in this project`);
        const id = `th-${hex8()}`;
        (agent.threads ??= []).push({ id, title: "New chat" });
        this.conversationsStarted = (this.conversationsStarted ?? 0) + 1;
        return { conversation: id };
      }
      case "message_agent": {
        const agent = this.agents.get(textOf(input?.agent));
        if (!agent) throw new Error(`no agent \`${textOf(input?.agent)}\` in this project`);
        if (textOf(input?.text).trim() === "") throw new Error("a message needs text");
        const delivered = agent.running.length > 0;
        this.orch("message", { from: "user", to: agent.name, task: agent.running[0] ?? null, text: textOf(input.text), delivered }, `you wrote to ${agent.name}`);
        return { delivered };
      }
      case "resume_agent": {
        const agent = this.agents.get(textOf(input?.agent));
        if (!agent) throw new Error(`no agent \`${textOf(input?.agent)}\` in this project`);
        if (agent.state === "suspended") this.setState(agent, "idle");
        return emptyKindAnswer("resume_agent");
      }
      default:
        return undefined;
    }
  }

  // "approve" with a question's text id: true when it was one of the tasks' questions. The
  // question's approval in the chat closes with it.
  approve(id, decision) {
    const task = [...this.tasks.values()].find((t) => t.question?.id === id);
    if (!task) return false;
    const question = task.question;
    task.question = null;
    this.orch("answered", { task: task.id, question: question.id, decision }, decision === "deny" ? "you declined it" : "you allowed it");
    this.host.emit({ kind: "approval_closed", id: question.id });
    this.attention();
    this.host.closeApproval(question.approval);
    task.answer(decision);
    return true;
  }
}
