// A stand-in for `vok-desktop --serve` for the page's browser tests: the client server's
// page routes (GET assets with the template filled, POST /rpc, GET /events, the session
// cookie from a link code, the security headers) and a host that answers the page's methods
// with records shaped as the runtime's, driven by the scripted model of scenarios.mjs.
//
// It is faithful in what the page relies on: one request per connection, the access token
// from "Authorization: Bearer", "x-vok-token" or "?token=", the Host check of single-token
// mode, the origin check, {ok, result|error} answers, "data: …\n\n" events after ": ready",
// a feed numbered from 1 whose running-turn log answers hello's "live", approvals closed
// exactly once, and the turn events in the order the turn loop sends them.
import { createServer } from "node:http";
import { readFileSync, existsSync, statSync } from "node:fs";
import { join, normalize } from "node:path";
import { createHash, randomUUID } from "node:crypto";
import { scenarios } from "./scenarios.mjs";
import { answerFromRecord, declarations, emptyAnswer, emptyKindAnswer, fromRecord, handlerAnswer, kindAnswer, methodRow, paramsFault } from "./declarations.mjs";
import { FakeTeam } from "./fake-team.mjs";
import { FakeGroups } from "./fake-groups.mjs";
import { FakeComputers, FakeComputerUse } from "./fake-computers.mjs";
import { FakeAccount } from "./fake-account.mjs";
import { FakeDictation } from "./fake-dictation.mjs";
import { FakeSchedules } from "./fake-schedules.mjs";
import { FakeAutomations } from "./fake-automations.mjs";
import { FakeDesign } from "./fake-design.mjs";
import { FakeTools } from "./fake-tools.mjs";

export const PAGE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: https:; media-src 'self' data: blob:; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost; frame-src 'self' blob: data: https: http:; " +
  "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const VERSION = "0.55.0";
const RUNTIME_ID = "5f0c6a3e2b1d4c7a9e8f0a1b2c3d4e5f";

const KIND_NOUNS = {
  text: "text file",
  markdown: "Markdown document",
  sheet: "spreadsheet",
  document: "document",
  pdf: "PDF",
  image: "image",
  map: "map",
  model: "3D model",
};

// As the runtime lists them: the name without its slash, the usage pattern of the arguments.
const COMMANDS = [
  { name: "help", summary: "Show commands and keys", usage: "", aliases: ["?"], group: "Session" },
  { name: "new", summary: "Start a new session (working state and evidence are kept)", usage: "", aliases: [], group: "Session" },
  { name: "resume", summary: "Continue an earlier session", usage: "[session]", aliases: [], group: "Session" },
  { name: "sessions", summary: "List sessions in this project", usage: "", aliases: ["chats"], group: "Session" },
  { name: "grants", summary: "What agents may do without asking; remove one with /grants remove <name>", usage: "[remove <name>]", aliases: [], group: "Session" },
];

// The keys /help lists, as the runtime gives them to the chat.
const KEYS = [
  ["\u21a9", "send"],
  ["\u21e7\u21a9", "new line"],
  ["\u21a9 while working", "send it into the running turn"],
  ["Ctrl+\u21a9 while working", "queue the message for after the turn"],
  ["esc", "stop the agent"],
  ["Ctrl+K", "commands"],
  ["Ctrl+N", "new session"],
  ["Ctrl+B", "sidebar"],
  ["Ctrl+\\", "side panel"],
];

function contentType(path) {
  const ext = path.slice(path.lastIndexOf(".") + 1);
  return (
    {
      js: "text/javascript; charset=utf-8",
      mjs: "text/javascript; charset=utf-8",
      css: "text/css; charset=utf-8",
      html: "text/html; charset=utf-8",
      json: "application/json",
      svg: "image/svg+xml",
      png: "image/png",
      webp: "image/webp",
      md: "text/markdown; charset=utf-8",
      txt: "text/plain; charset=utf-8",
    }[ext] ?? "application/octet-stream"
  );
}

function now() {
  return new Date().toISOString();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function chunks(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

function contextReport(step) {
  return {
    step,
    role: "reason",
    instructions: 420,
    project: 130,
    capability_index: 610,
    working_state: 40,
    conversation: 220 * step,
    workspace: 0,
    rules: 0,
    skills: 0,
    memory: 0,
    task: 35,
    tool_rounds: step > 1 ? 90 : 0,
    model_output: 0,
    retrieved: 0,
    ledger: 0,
    compressed_rounds: 0,
    tool_schemas: 1850,
    action_schemas: 1200,
    loaded_actions: 3,
    total: 1455 + 220 * step,
    budget: 200000,
  };
}

const SECTIONS = [
  ["instructions", "Instructions", "The agent's persona and method, from its profile.", "instructions"],
  ["project", "Project", "The project name, the artifact list and the approval rule.", "project"],
  ["capabilities", "Capabilities", "A one-line index of what the tools can do. Schemas load on demand.", "capability_index"],
  ["working_state", "Working state", "Goal, findings, hypotheses and open work, capped per section.", "working_state"],
  ["conversation", "Conversation", "The last few exchanges, clipped, and one-line gists of older turns.", "conversation"],
  ["workspace", "Workspace", "What you are looking at and evidence near it.", "workspace"],
  ["memory", "Project memory", "Reviewed corrections selected for this project and task.", "memory"],
  ["task", "Task", "Your message for this turn.", "task"],
  ["tool_results", "Tool results", "This turn's tool calls and their distilled results.", "tool_rounds"],
  ["retrieved", "Retrieved context", "Stored evidence and knowledge the agent looked up this turn.", "retrieved"],
];

// The providers that take a pasted key, and the one key the fake vendor accepts.
const KEY_PROVIDERS = ["anthropic", "openai", "opencode-go"];
export const GOOD_KEY = "sk-good-0123456789";

export class FakeHost {
  constructor({ seedTurns = 0, textDelay = 12, catalogHeld = false, grantsDelay = 0, modelDown = false } = {}) {
    this.textDelay = textDelay;
    // The OpenAI model the chat runs on does not answer (scenarios.down) until modelUp().
    this.modelDown = modelDown;
    this.lastFailure = null;
    if (modelDown) {
      this.savedKeys = ["openai"];
      this.model = "openai gpt-4o-mini";
    }
    // The model catalog: how long its probes take, the chat's model, the saved keys (by
    // provider; the vendor accepts only GOOD_KEY).
    // A held catalog answers "models" only once the test calls releaseCatalog().
    this.releaseCatalog = () => {};
    this.catalogReleased = catalogHeld ? new Promise((r) => (this.releaseCatalog = r)) : Promise.resolve();
    // The chat's model as the runtime's summary names it: the provider and the model separated
    // by a blank.
    this.model ??= "mock mock-script";
    this.savedKeys ??= [];
    // Keys added in the settings for named endpoints (model accounts: id -> {provider, name,
    // state}; an account asked to reconnect is not ready until its key is replaced), and the
    // endpoints added there.
    this.accounts = new Map();
    this.addedEndpoints = [];
    // The agent programs' accounts "model_accounts" lists beside those (records as the program
    // writes them), or the message it fails with; the accounts asked to reconnect, and the
    // setup jobs run ({job, account, and model when one is named}).
    this.programAccounts = [];
    this.accountsFailure = null;
    this.reconnected = [];
    this.jobsRun = [];
    // Ollama runs once "Start Ollama" ran; where it is not installed (false), the start fails
    // in the program's words.
    this.ollamaRunning = false;
    this.ollamaInstalled = true;
    // The program's remembered choice (the window handlers "reduzuv.use_model" and
    // "reduzuv.use_project", read with "reduzuv.state"); failRemember makes that many saves
    // of the model fail as a full disk would.
    this.remembered = { model: null, project: null };
    this.failRemember = 0;
    this.project = { id: "p-" + randomUUID().replace(/-/g, "").slice(0, 12), name: "vok", target: "", workspace: null };
    // The projects given a folder by "reduzuv.folder", by the name asked.
    this.foldersGiven = [];
    this.sessions = new Map();
    this.projectFiles = new Map();
    this.seq = 0;
    this.subscribers = new Set();
    this.logs = new Map();
    this.approvals = new Map();
    // The lasting grants of the project, by class, in the order they were given.
    this.lasting = new Map();
    this.grantsDelay = grantsDelay;  // ms before /grants answers
    this.sessionGrants = new Set();  // the classes allowed for the session
    this.nextApproval = 1;
    this.running = new Map();
    this.calls = [];
    // The other computers whose first copy of the project is large, by name: {bytes, files}.
    this.bigFirstCopies = new Map();
    // Project processes: id -> {info, output, timer}; the chats that watch them.
    this.processes = new Map();
    this.processWatchers = new Set();
    // The agents, their tasks and board, and the waiting list (fake-team.mjs).
    this.team = new FakeTeam(this);
    // Uploads under way, and the files they added ({session, name}).
    this.uploads = new Map();
    this.added = [];
    this.team.slowWork = scenarios.slow.message;
    // The group conversations of the team's agents (fake-groups.mjs).
    this.groups = new FakeGroups(this);
    // The person's other computers (fake-computers.mjs).
    this.computers = new FakeComputers(this);
    // The product account of this computer (fake-account.mjs).
    this.account = new FakeAccount(this);
    this.design = new FakeDesign(this);
    // Godot, Meshy, Blender and the CAD set-up (fake-tools.mjs).
    this.tools = new FakeTools(this);
    this.computerUse = new FakeComputerUse(this);
    this.dictation = new FakeDictation();
    // The project's schedules and their runs (fake-schedules.mjs).
    this.schedules = new FakeSchedules(this);
    // The project's automations and their runs (fake-automations.mjs).
    this.automations = new FakeAutomations(this);
    const first = this.newSession();
    if (seedTurns > 0) this.seed(first, seedTurns);
    this.current = first.id;
  }

  // ---- records -------------------------------------------------------------------------

  newSession() {
    const at = now();
    const s = {
      id: randomUUID(),
      title: "",
      created_at: at,
      updated_at: at,
      turns: [],
      traces: [],
      // A new conversation starts in "manual", as the runtime's new session records do.
      execution_mode: "manual",
      execution_mode_revision: 0,
      tokens: 0,
    };
    this.sessions.set(s.id, s);
    return s;
  }

  seed(session, n) {
    const base = Date.now() - n * 60000;
    for (let i = 0; i < n; i++) {
      const at = new Date(base + i * 60000).toISOString();
      session.turns.push({
        index: i,
        input: `Question number ${i}: what about item ${i}?`,
        answer:
          `Answer ${i}. Here is a short paragraph about item **${i}** with some \`code\`.\n\n` +
          `- first point for ${i}\n- second point\n\n` +
          "```\nconst x = " + i + ";\n```",
        steered: [],
        cancelled: false,
        at,
        footer: ["1 tool", "1.2k tokens", "2.0s"],
        activity: [
          { kind: "tool", label: `Reading notes-${i}.md`, tone: "normal", call: `c${i}`, action: "files.read" },
          { kind: "result", label: `Read notes-${i}.md`, tone: "muted", call: `c${i}`, action: "files.read" },
        ],
        has_trace: false,
        elapsed_ms: 2000,
      });
    }
    session.title = "A long conversation";
    session.updated_at = now();
  }

  sessionSummary(s, current) {
    return {
      id: s.id,
      short: s.id.slice(0, 8),
      title: s.title,
      project: this.project.id,
      project_name: this.project.name,
      created_at: s.created_at,
      updated_at: s.updated_at,
      turns: s.turns.length,
      tokens: s.tokens,
      current,
    };
  }

  // The catalog as the host's records write it, for a computer with no subscription program
  // and no Ollama: a vendor row is ready once its key is saved.
  catalog() {
    // A vendor with a saved key lists what its model list answers.
    const vendor = (provider, label, model, listed = [model]) => {
      const saved = this.savedKeys.includes(provider);
      return { provider, label, kind: "api", ready: saved, detail: saved ? "key saved" : "no key", fix: null, models: saved ? listed : [model] };
    };
    const endpoint = (name, models, ready) => ({ provider: name, label: name, kind: "endpoint", ready, detail: ready ? "connected" : `no key (${name.toUpperCase()}_API_KEY)`, fix: null, models: ready ? models : [] });
    const accounts = [...this.accounts.entries()].map(([id, a]) => {
      const active = (a.state ?? "active") === "active";
      return { ...endpoint(a.provider, a.provider === "lab" ? ["lab-model"] : ["own-model"], active), provider: id, label: a.name, ...(active ? {} : { detail: "Reconnect required" }) };
    });
    return [
      { provider: "claude", label: "Claude subscription", kind: "subscription", ready: false, detail: "not installed (npm install -g @anthropic-ai/claude-code)", fix: "npm install -g @anthropic-ai/claude-code", models: ["default"], step: "install" },
      { provider: "codex", label: "ChatGPT subscription (Codex)", kind: "subscription", ready: false, detail: "not installed (npm install -g @openai/codex)", fix: "npm install -g @openai/codex", models: ["default"], step: "install" },
      this.ollamaRunning
        ? { provider: "ollama", label: "Ollama", kind: "local", ready: false, detail: "running, no models pulled", fix: "ollama pull qwen3:4b-instruct", models: [] }
        : { provider: "ollama", label: "Ollama", kind: "local", ready: false, detail: "not running", fix: "ollama serve", models: [] },
      vendor("anthropic", "Anthropic API", "claude-sonnet-5-5"),
      {
        ...vendor("openai", "OpenAI API", "gpt-5", ["gpt-5", "gpt-4.1-mini", "text-embedding-3-small"]),
        model_options: [{ id: "gpt-5", label: "GPT-5", efforts: ["low", "medium", "high"], default_effort: "medium" }],
        // The entry asks the vendor nothing: a vendor that does not answer is ready by its key,
        // with the turn's failure beside it.
        ...(this.lastFailure ? { last_failure: this.lastFailure } : {}),
      },
      vendor("opencode-go", "OpenCode Go", "kimi-k2.7-code"),
      endpoint("lab", ["lab-model"], true),
      ...this.addedEndpoints.map((name) => endpoint(name, [], false)),
      ...accounts,
    ];
  }

  modelUp() {
    this.modelDown = false;
  }

  accountOf(id) {
    const a = this.accounts.get(id);
    return { id, provider: a.provider, name: a.name, identity: null, revision: a.revision ?? 1, state: a.state ?? "active", removed: false };
  }

  summary(s = this.sessions.get(this.current)) {
    return {
      name: "VOK",
      tagline: null,
      model: this.model,
      project: { ...this.project, current: true },
      session: this.sessionSummary(s, true),
      ...(s.work ? { work: s.work } : {}),
      grants: [],
      detail: false,
      execution_mode: s.execution_mode,
      execution_mode_revision: s.execution_mode_revision,
      running: this.running.has(s.id),
      location: { runtime: RUNTIME_ID, project: this.project.id, session: s.id },
    };
  }

  working() {
    const rows = [];
    for (const [session, turn] of this.running) {
      const s = this.sessions.get(session);
      rows.push({ session, title: s.title, project: this.project.id, input: turn.input });
    }
    return rows;
  }

  // ---- the feed ------------------------------------------------------------------------

  emit(declared) {
    // Written from the host's declared record of its kind (declarations.mjs).
    const event = fromRecord(declared);
    this.seq += 1;
    event.seq = this.seq;
    const session = typeof event.session === "string" ? event.session : null;
    if (session !== null) {
      if (event.kind === "turn_started") this.logs.set(session, []);
      const log = this.logs.get(session);
      if (log && log.length < 20000) log.push(structuredClone(event));
      if (event.kind === "turn_finished") this.logs.delete(session);
    }
    const line = `data: ${JSON.stringify(event)}\n\n`;
    for (const write of this.subscribers) write(line);
  }

  // Hands an event to the open streams without a number, as the feed's `pass` does.
  pass(declared) {
    const line = `data: ${JSON.stringify(fromRecord(declared))}\n\n`;
    for (const write of this.subscribers) write(line);
  }

  // ---- methods -------------------------------------------------------------------------

  async call(method, params) {
    this.calls.push({ method, params });
    // The program answers only what it declares; a method this fake answers beyond that is
    // a fault of the fake.
    if (declarations && !methodRow(method)) throw new Error(`unknown method \`${method}\``);
    const p = params && typeof params === "object" && !Array.isArray(params) ? params : {};
    const team = this.team.call(method, p);
    if (team !== undefined) return team;
    const groups = this.groups.call(method, p);
    if (groups !== undefined) return groups;
    const computers = await this.computers.call(method, p);
    if (computers !== undefined) return computers;
    const computerUse = this.computerUse.call(method, p);
    if (computerUse !== undefined) return computerUse;
    const dictated = this.dictation.call(method, p);
    if (dictated !== undefined) return dictated;
    switch (method) {
      case "hello":
        return this.hello();
      case "summary":
        return this.summary();
      case "working":
        return this.working();
      case "sessions": {
        const rows = [...this.sessions.values()]
          // A work item's chat (an automation run's) is not a chat of the list, as in the program.
          .filter((s) => !s.work && (s.turns.length > 0 || s.id === this.current || s.title !== ""))
          .sort((a, b) => {
            const x = a.saved_at ?? a.updated_at;
            const y = b.saved_at ?? b.updated_at;
            return x < y ? 1 : x > y ? -1 : 0;
          })
          .map((s) => this.sessionSummary(s, s.id === this.current));
        const working = new Set(this.working().map((w) => w.session));
        for (const row of rows) if (working.has(row.id)) row.working = true;
        if (!Number.isInteger(p.limit)) return rows;
        // With a "limit", a page of the listing and the cursor of the next one, as the program.
        const start = Number.parseInt(typeof p.cursor === "string" ? p.cursor : "", 10) || 0;
        const end = start + Math.max(1, p.limit);
        return { sessions: rows.slice(start, end), next: end < rows.length ? String(end) : null };
      }
      case "new_session": {
        // A chat on another computer whose first copy of the project is large waits for the
        // person's yes ("big"), as the program's.
        const ask = typeof p.place === "string" ? this.bigFirstCopies.get(p.place) : undefined;
        if (ask && p.big !== true) return { ask, place: p.place };
        const s = this.newSession();
        return this.switchTo(s.id);
      }
      case "open_session": {
        const id = String(p.id ?? "");
        const match = [...this.sessions.keys()].filter((k) => k.startsWith(id));
        const target = match.length === 1 ? match[0] : id;
        if (!this.sessions.has(target)) throw new Error(`no session matches \`${target}\``);
        if (target === this.current) return this.summary();
        return this.switchTo(target);
      }
      case "rename_session": {
        const id = typeof p.id === "string" && p.id !== "" ? p.id : this.current;
        const s = this.sessions.get(id) ?? [...this.sessions.values()].find((x) => x.id.startsWith(id));
        if (!s) throw new Error(`no session \`${id}\``);
        if (this.running.has(s.id)) {
          throw new Error(
            s.id === this.current
              ? "the agent is working; wait for the turn to finish or stop it"
              : "this chat is working; rename it when it finishes"
          );
        }
        // As the runtime: the chat's own time stays, the store's row is saved anew (and its
        // listing, ordered by the row's save time, moves it up).
        s.title = String(p.title ?? "");
        s.saved_at = now();
        const summary = this.summary();
        this.emit({ kind: "summary", summary });
        return summary;
      }
      case "chat_read": {
        // A chat beside the window's, read as hello reads the window's: its summary, its last
        // turns, the turn that runs with the events since it began, and its questions.
        const s = this.sessions.get(typeof p.session === "string" ? p.session : "");
        if (!s) throw new Error(`no session \`${p.session}\``);
        const turn = this.running.get(s.id);
        const limit = Number.isInteger(p.limit) && p.limit >= 0 ? p.limit : 40;
        const bound = Number.isInteger(p.before) && p.before >= 0 && p.before <= s.turns.length ? p.before : s.turns.length;
        return {
          summary: this.summary(s),
          transcript: s.turns.slice(Math.max(0, bound - limit), bound).map((t) => structuredClone(t)),
          running: turn ? turn.input : null,
          live: structuredClone(this.logs.get(s.id) ?? []),
          seq: this.seq,
          approvals: this.hello().approvals.filter((a) => a.session === s.id),
        };
      }
      case "chat_execution_mode": {
        // A chat's mode set by its id, as "execution_mode" sets the window's chat's.
        const s = this.sessions.get(typeof p.session === "string" ? p.session : "");
        if (!s) throw new Error(`no session \`${p.session}\``);
        if (!["manual", "plan", "auto"].includes(p.mode)) throw new Error("missing field `mode`");
        const revision = Number.isInteger(p.revision) ? p.revision : 0;
        if (revision !== s.execution_mode_revision) throw new Error("the execution mode changed in another window");
        if (p.mode !== s.execution_mode) {
          s.execution_mode = p.mode;
          s.execution_mode_revision += 1;
        }
        const summary = this.summary(s);
        if (s.id === this.current) this.emit({ kind: "summary", summary });
        return summary;
      }
      case "transcript": {
        const id = typeof p.session === "string" && p.session !== "" ? p.session : this.current;
        const s = this.sessions.get(id);
        if (!s) throw new Error(`no session \`${id}\``);
        const limit = Number.isInteger(p.limit) && p.limit >= 0 ? p.limit : 30;
        const count = s.turns.length;
        const bound = Number.isInteger(p.before) && p.before >= 0 && p.before <= count ? p.before : count;
        // Each turn with the posts that came after it.
        return s.turns.slice(Math.max(0, bound - limit), bound).map((t) => ({
          ...structuredClone(t),
          posts: (s.posts ?? []).filter((post) => (post.after ?? 0) === t.index).map((post) => ({ ...post })),
        }));
      }
      case "send": {
        const text = typeof p.text === "string" ? p.text : "";
        if (text.trim() === "") throw new Error("nothing to send");
        // Only the window's own page may switch asking off; nothing of it reaches this road.
        if (p.ask === false) throw new Error("asking can be switched off only in this computer's window");
        const s = this.sessions.get(this.current);
        if ("execution_mode" in p) {
          if (!["manual", "plan", "auto"].includes(p.execution_mode)) {
            throw new Error(`unknown variant \`${p.execution_mode}\`, expected one of \`plan\`, \`manual\`, \`auto\``);
          }
          const revision = Number.isInteger(p.execution_mode_revision) ? p.execution_mode_revision : 0;
          if (p.execution_mode !== s.execution_mode || revision !== s.execution_mode_revision) {
            throw new Error("the execution mode changed; review it and send again");
          }
        }
        this.startTurn(s, text, p.ask !== false);
        return { started: true };
      }
      case "steer": {
        // The person's message for the running turn, delivered at its next step; a blank one
        // is dropped.
        const named = typeof p.session === "string" && p.session !== "";
        const turn = this.running.get(named ? p.session : this.current);
        if (!turn) throw new Error("no turn is running");
        const text = typeof p.text === "string" ? p.text : "";
        if (text.trim() !== "") turn.steering.push(text);
        return { queued: true };
      }
      case "cancel": {
        // A session that is not open has no turn to stop.
        const named = typeof p.session === "string" && p.session !== "";
        if (named && !this.sessions.has(p.session)) throw new Error("no turn is running");
        const id = named ? p.session : this.current;
        const turn = this.running.get(id);
        if (!turn) return emptyAnswer(method);
        turn.cancelled = true;
        turn.wake?.();
        await turn.done;
        return emptyAnswer(method);
      }
      case "approve": {
        const decisions = ["allow_once", "allow_session", "allow_always", "deny"];
        if (!decisions.includes(p.decision)) {
          throw new Error(
            p.decision === undefined || p.decision === null
              ? "invalid type: null, expected string or map"
              : `unknown variant \`${p.decision}\`, expected one of \`allow_once\`, \`allow_session\`, \`allow_always\`, \`deny\``
          );
        }
        // A text id is a question a task waits on.
        if (typeof p.id === "string") {
          // An automation run's question, by its own id.
          if (this.automations.approve(p.id, p.decision)) return emptyAnswer(method);
          if (!this.team.approve(p.id, p.decision)) throw new Error("that question is no longer waiting");
          return emptyAnswer(method);
        }
        const id = Number.isInteger(p.id) && p.id >= 0 ? p.id : 0;
        const entry = this.approvals.get(id);
        if (!entry) throw new Error("that approval is no longer pending");
        this.approvals.delete(id);
        entry.answer(p.decision);
        this.emit({ kind: "approval_closed", id });
        return emptyAnswer(method);
      }
      case "command":
        return this.command(String(p.line ?? ""));
      case "execution_mode": {
        const s = this.sessions.get(this.current);
        if (!["manual", "plan", "auto"].includes(p.mode)) throw new Error("missing field `mode`");
        const revision = Number.isInteger(p.revision) ? p.revision : 0;
        if (revision !== s.execution_mode_revision) throw new Error("the execution mode changed in another window");
        if (p.mode !== s.execution_mode) {
          s.execution_mode = p.mode;
          s.execution_mode_revision += 1;
        }
        const summary = this.summary();
        this.emit({ kind: "summary", summary });
        return summary;
      }
      case "trace": {
        const s = this.sessions.get(this.current);
        const live = this.running.get(s.id);
        if (p.index === undefined) {
          if (live) return this.traceOf(live.record, true);
          const last = s.traces[s.traces.length - 1];
          return last ? structuredClone(last.trace) : null;
        }
        return s.traces.find((t) => t.index === p.index)?.trace ?? null;
      }
      case "context":
        return this.context();
      case "models":
        await this.catalogReleased;
        return this.catalog();
      case "model": {
        const spec = typeof p.spec === "string" ? p.spec : "";
        if (this.running.has(this.current)) throw new Error("the agent is working; wait for the turn to finish or stop it");
        const provider = spec.slice(0, spec.indexOf(":"));
        if (!this.catalog().some((b) => b.ready && b.provider === provider))
          throw new Error(`no key for ${provider}: set ${provider.toUpperCase()}_API_KEY`);
        this.model = spec.replace(":", " ");
        const summary = this.summary();
        this.emit({ kind: "summary", summary });
        return summary;
      }
      case "resource":
        if (p.operation?.kind === "extension") {
          const name = p.operation.input?.name;
          return handlerAnswer(name, "project", await this.resource(p));
        }
        return kindAnswer(p.operation?.kind, await this.resource(p));
      case "ext": {
        const name = typeof p.name === "string" ? p.name : "";
        return handlerAnswer(name, "window", await this.windowHandler(name, p.params));
      }
      case "api_keys":
        return { can_save: true, saved: [...this.savedKeys] };
      case "session_grants":
        return [...this.sessionGrants].sort();
      case "session_grant_remove": {
        const name = typeof p.name === "string" ? p.name : "";
        if (!this.sessionGrants.delete(name)) throw new Error(`No session grant named \`${name}\`.`);
        return [...this.sessionGrants].sort();
      }
      case "model_account_add": {
        const provider = typeof p.provider === "string" ? p.provider.trim() : "";
        const request = typeof p.request === "string" ? p.request.trim() : "";
        const id = `${provider}~${request}`;
        if (this.accounts.has(id)) return this.accountOf(id);
        if (!this.catalog().some((b) => b.kind === "endpoint" && b.provider === provider)) throw new Error(`unknown provider \`${provider}\``);
        if ((typeof p.key === "string" ? p.key.trim() : "") !== GOOD_KEY) throw new Error("That key was not accepted.");
        this.accounts.set(id, { provider, name: typeof p.name === "string" && p.name.trim() !== "" ? p.name.trim() : provider });
        return this.accountOf(id);
      }
      case "model_accounts":
        if (this.accountsFailure) throw new Error(this.accountsFailure);
        return [...this.programAccounts, ...[...this.accounts.keys()].map((id) => this.accountOf(id))];
      case "model_account_reconnect": {
        if (this.accounts.has(p.account)) {
          this.accounts.get(p.account).state = "reconnecting";
          this.reconnected.push(p.account);
          return this.accountOf(p.account);
        }
        const account = this.programAccounts.find((a) => a.id === p.account);
        if (!account) throw new Error("This account was removed.");
        account.state = "reconnecting";
        this.reconnected.push(account.id);
        return account;
      }
      // A key account's key replaced: checked as a new one is, and the account active again.
      case "model_account_key": {
        const id = typeof p.account === "string" ? p.account.trim() : "";
        if (this.programAccounts.some((a) => a.id === id)) throw new Error("Use Sign in for this account.");
        const account = this.accounts.get(id);
        if (!account) throw new Error("This account was removed.");
        if ((typeof p.key === "string" ? p.key.trim() : "") !== GOOD_KEY) throw new Error("That key was not accepted.");
        account.state = "active";
        account.revision = (account.revision ?? 1) + 1;
        return this.accountOf(id);
      }
      case "model_account_remove": {
        const id = typeof p.account === "string" ? p.account.trim() : "";
        if (!this.accounts.delete(id)) throw new Error("This account was removed.");
        return emptyAnswer(method);
      }
      case "endpoint_add": {
        const name = typeof p.name === "string" ? p.name.trim() : "";
        if (!/^[a-z0-9_-]+$/.test(name)) throw new Error(`${name} error: an endpoint name is lowercase letters, digits, - and _`);
        if (this.catalog().some((b) => b.provider === name)) throw new Error(`There is already an endpoint named ${name}.`);
        if ((typeof p.key === "string" ? p.key.trim() : "") !== GOOD_KEY) throw new Error("That key was not accepted.");
        this.addedEndpoints.push(name);
        const id = `${name}~${randomUUID()}`;
        this.accounts.set(id, { provider: name, name });
        return { name, account: this.accountOf(id) };
      }
      case "api_key_save": {
        const provider = typeof p.provider === "string" ? p.provider : "";
        const key = (typeof p.key === "string" ? p.key : "").trim();
        if (!KEY_PROVIDERS.includes(provider)) throw new Error(`unknown provider \`${provider}\``);
        if (key === "") throw new Error("Paste the key first.");
        if (provider !== "opencode-go" && key !== GOOD_KEY) throw new Error("That key was not accepted.");
        if (!this.savedKeys.includes(provider)) this.savedKeys.push(provider);
        return provider === "opencode-go" ? { saved: [...this.savedKeys], verified: false } : { saved: [...this.savedKeys] };
      }
      case "api_key_forget": {
        const provider = typeof p.provider === "string" ? p.provider : "";
        this.savedKeys = this.savedKeys.filter((k) => k !== provider);
        return { saved: [...this.savedKeys] };
      }
      default: {
        // A declared row the fake has no behaviour of its own for answers its record's empty
        // form, made from the declarations.
        const empty = emptyAnswer(method);
        if (empty !== undefined) return empty;
        throw new Error(`unknown method \`${method}\``);
      }
    }
  }

  hello() {
    const s = this.sessions.get(this.current);
    const turn = this.running.get(s.id);
    const approvals = [...this.approvals.entries()].map(([id, e]) => ({
      id,
      request: e.notice.request,
      line: e.notice.line,
      title: e.notice.title,
      choices: e.notice.choices,
      session: e.notice.session,
      chat: e.notice.chat,
      project: e.notice.project,
    }));
    return {
      summary: this.summary(),
      ui: {
        accent: "#335eb7",
        theme: "system",
        logo: null,
        welcome: {
          title: "What should we work on?",
          subtitle: "",
          suggestions: [
            ["Make a checklist", "Make a packing checklist for a three-day work trip and save it as packing.md."],
            ["Research on the web", "Search the web for three good free tools to send a small newsletter, and compare them in a short table."],
            [
              "A writer and an editor",
              "Set up a writer and an editor. The writer drafts a short welcome note for new customers of a small bakery, the editor improves it, and you save the final version as welcome-note.md.",
            ],
          ],
        },
        scripts: [],
        styles: [],
      },
      commands: COMMANDS,
      running: turn ? turn.input : null,
      live: structuredClone(this.logs.get(s.id) ?? []),
      seq: this.seq,
      approvals,
      working: this.working(),
      computer: this.computerUse.holder,
      computer_hazard: this.computerUse.hazard,
      file_kinds: { txt: "text", md: "markdown", csv: "sheet", pdf: "pdf", png: "image" },
      kind_nouns: KIND_NOUNS,
      version: VERSION,
      project_terminal: true,
      file_snapshots: true,
      images: true,
      agent_chat_files: true,
      runtime: RUNTIME_ID,
    };
  }

  switchTo(id) {
    this.current = id;
    const summary = this.summary();
    this.emit({ kind: "summary", summary });
    this.emit({ kind: "working", working: this.working() });
    return summary;
  }

  context() {
    const report = contextReport(1);
    const s = this.sessions.get(this.current);
    return {
      source: "preview",
      step: 0,
      total: report.total,
      budget: report.budget,
      included: SECTIONS.map(([key, label, about, field]) => ({ key, label, tokens: report[field], about })),
      tool_schemas: report.tool_schemas,
      loaded_actions: report.loaded_actions,
      compressed_rounds: 0,
      excluded: [
        { label: "Transcript", detail: `${s.turns.length === 1 ? "1 turn" : `${s.turns.length} turns`} stored; 220 tokens of it carried as conversation`, tokens: 0 },
        { label: "Raw tool output", detail: "0 calls; the model sees 0 distilled evidence cards (~0 tokens) and can fetch exact rows", tokens: 0 },
      ],
      report,
    };
  }

  async command(line) {
    const s = this.sessions.get(this.current);
    if (this.running.has(s.id)) throw new Error("the agent is working; wait for the turn to finish or stop it");
    const m = /^\/(\S+)\s*(.*)$/s.exec(line);
    let reply;
    if (!m) {
      const text = line.trim();
      if (text === "") reply = { report: { blocks: [] } };
      else {
        reply = { report: { blocks: [] }, effect: { type: "submit", text } };
        this.startTurn(s, text, true);
      }
    } else if (m[1] === "help" || m[1] === "?") {
      reply = {
        // As the runtime answers it: no title, a row per command that runs it when chosen.
        report: {
          blocks: [
            {
              type: "table",
              columns: [
                { title: "", align: "left" },
                { title: "", align: "left" },
              ],
              rows: COMMANDS.map((c) => ({ cells: [{ text: `/${c.name} ${c.usage}`.trimEnd(), tone: "accent" }, { text: c.summary, tone: "muted" }], command: `/${c.name}` })),
            },
            { type: "heading", text: "Keys" },
            {
              type: "table",
              columns: [
                { title: "", align: "left" },
                { title: "", align: "left" },
              ],
              rows: KEYS.map(([key, meaning]) => ({ cells: [{ text: key, tone: "accent" }, { text: meaning, tone: "muted" }], tone: "normal" })),
            },
          ],
        },
      };
    } else if (m[1] === "sessions") {
      // Every stored chat, the empty ones too, as the runtime lists them.
      const rows = [...this.sessions.values()];
      reply = {
        report: {
          blocks: rows.length === 0
            ? [{ type: "text", text: "No sessions yet.", tone: "muted" }]
            : [
                {
                  type: "table",
                  columns: [0, 1, 2, 3].map(() => ({ title: "", align: "left" })),
                  rows: rows.map((x) => ({
                    cells: [
                      { text: x.id === this.current ? "›" : " ", tone: "accent" },
                      { text: x.id.slice(0, 8), tone: "accent" },
                      x.title === "" ? { text: "(empty)", tone: "muted" } : { text: x.title },
                      { text: `${x.turns.length === 1 ? "1 turn" : `${x.turns.length} turns`} · just now`, tone: "muted" },
                    ],
                    command: `/resume ${x.id.slice(0, 8)}`,
                  })),
                },
                { type: "actions", actions: [{ label: "switch to a session", command: "/resume <id>" }] },
              ],
        },
      };
    } else if (m[1] === "grants") {
      if (this.grantsDelay > 0) await new Promise((resolve) => setTimeout(resolve, this.grantsDelay));
      reply = { report: { blocks: this.grantsBlocks(m[2]) } };
    } else if ((reply = this.team.command(m[1], m[2], s.id))) {
      // an orchestration command (fake-team.mjs)
    } else if ((reply = this.schedules.command(m[1], m[2]))) {
      // a schedule's control (fake-schedules.mjs)
    } else if (m[1] === "exit" || m[1] === "quit") {
      reply = { report: { blocks: [] }, effect: { type: "exit" } };
    } else if (m[1] === "new") {
      const fresh = this.newSession();
      this.current = fresh.id;
      reply = { report: { blocks: [{ type: "text", text: "New conversation.", tone: "success" }] }, effect: { type: "clear_view" } };
    } else if (m[1] === "resume") {
      const target = [...this.sessions.keys()].find((k) => k.startsWith(m[2].trim()));
      if (target) {
        this.current = target;
        reply = { report: { blocks: [{ type: "text", text: "Resumed.", tone: "success" }] } };
      } else {
        reply = { report: { blocks: [{ type: "text", text: `/resume: no session matches \`${m[2].trim()}\``, tone: "error" }] } };
      }
    } else {
      reply = { report: { blocks: [{ type: "text", text: `Unknown command /${m[1]}. /help lists commands.`, tone: "warning" }] } };
    }
    this.emit({ kind: "summary", summary: this.summary() });
    return reply;
  }

  // The blocks of /grants as the runtime answers them: a removal's line first, then the
  // lasting grants (each row removes its grant), or the line that nothing is granted.
  grantsBlocks(args) {
    const text = args.trim();
    const space = text.indexOf(" ");
    const word = space < 0 ? text : text.slice(0, space);
    const rest = space < 0 ? "" : text.slice(space + 1).trim();
    const blocks = [];
    if (word === "remove" && rest !== "") {
      if (this.lasting.delete(rest)) blocks.push({ type: "text", text: `Removed. Agents ask again before \`${rest}\`.`, tone: "success" });
      else blocks.push({ type: "text", text: `No lasting grant named \`${rest}\` in this project.`, tone: "warning" });
    } else if (word !== "" && word !== "list") {
      return [{ type: "text", text: "/grants: usage: /grants [remove <name>]", tone: "error" }];
    }
    const session = [...this.sessionGrants].filter((c) => !this.lasting.has(c)).sort();
    if (this.lasting.size === 0 && session.length === 0) {
      blocks.push({ type: "text", text: 'Nothing runs without asking. Approvals offer "for this session" and "always in this project".', tone: "muted" });
      return blocks;
    }
    if (session.length > 0) blocks.push({ type: "heading", text: "For this session" }, { type: "text", text: session.join(", ") });
    if (this.lasting.size === 0) return blocks;
    blocks.push({ type: "heading", text: "Always in this project" });
    blocks.push({
      type: "table",
      columns: [0, 1, 2].map(() => ({ title: "", align: "left" })),
      rows: [...this.lasting.values()].map((g) => ({
        cells: [{ text: g.class }, { text: g.preview, tone: "muted" }, { text: g.granted_at.slice(0, 10), tone: "muted" }],
        command: `/grants remove ${g.class}`,
      })),
    });
    return blocks;
  }

  // ---- project processes -------------------------------------------------------------

  // A process that prints "tick N" every 0.2 s until it is stopped, in the project folder; its
  // record leaves out the address and the exit code it has none of yet, as the host's does.
  startProcess(command, ticks = true) {
    const id = `p${this.processes.size + 1}`;
    const info = {
      id,
      command,
      project: `/tmp/vok-fake/${this.project.id}`,
      folder: "",
      state: "running",
      pid: 4000 + this.processes.size,
      started: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    };
    const proc = { info, output: "", timer: null };
    this.processes.set(id, proc);
    this.procEvent(id, { type: "started", process: { ...info } });
    if (!ticks) return info;
    let n = 0;
    proc.timer = setInterval(() => {
      n += 1;
      const data = `tick ${n}\n`;
      proc.output += data;
      this.procEvent(id, { type: "output", id, data });
    }, 200);
    return info;
  }

  // A server that prints its address and is then ready at it.
  startServerProcess(command) {
    const info = this.startProcess(command, false);
    const proc = this.processes.get(info.id);
    const port = 41000 + this.processes.size;
    const data = `Serving HTTP on 127.0.0.1 port ${port} (http://127.0.0.1:${port}/) ...\n`;
    proc.output += data;
    this.procEvent(info.id, { type: "output", id: info.id, data });
    proc.info.state = "ready";
    proc.info.url = `http://localhost:${port}/`;
    this.procEvent(info.id, { type: "changed", process: { ...proc.info }, open: null });
    return proc.info;
  }

  procEvent(id, event) {
    for (const session of this.processWatchers) {
      const ref = { location: { runtime: RUNTIME_ID, project: this.project.id, session }, kind: "process", id };
      this.emit({ kind: "proc", session, ref, event, here: true });
    }
  }

  // The program's window handlers that keep the remembered choice.
  windowHandler(name, params) {
    const text = (key) => (params && typeof params[key] === "string" ? params[key].trim() : "");
    switch (name) {
      case "reduzuv.use_model": {
        const spec = text("spec");
        if (!spec.includes(":")) throw new Error(`a model is \`provider:model\`, got \`${spec}\``);
        if (this.failRemember > 0) {
          this.failRemember--;
          throw new Error("No space left on device");
        }
        this.remembered.model = spec;
        return { model: spec };
      }
      case "reduzuv.use_project": {
        const project = text("name");
        if (project === "") throw new Error("a project has a name");
        this.remembered.project = project;
        return {};
      }
      default: {
        const tool = this.tools.handle(name, params);
        if (tool !== undefined) return tool;
        const answer = this.account.handle(name, params);
        if (answer !== undefined) return answer;
        throw new Error(`no handler named \`${name}\``);
      }
    }
  }

  async resource(p) {
    const ref = p.ref && typeof p.ref === "object" ? p.ref : null;
    if (!ref) throw new Error("invalid type: null, expected struct ResourceRef");
    const kind = p.operation?.kind;
    if (typeof kind !== "string") throw new Error("invalid type: null, expected struct ResourceOperation");
    if (ref.location?.runtime !== RUNTIME_ID) throw new Error("that resource belongs to another runtime");
    const session = ref.location?.session ?? "";
    if (session === "") throw new Error("the resource has no opening chat");
    if (kind === "extension") {
      const name = p.operation.input?.name;
      const params = p.operation.input?.params ?? {};
      if (name === "reduzuv.run") {
        // A sign-in of an account runs only after the account was asked to reconnect.
        const account = this.programAccounts.find((a) => a.id === params.account);
        if (params.account && account?.state !== "reconnecting") throw new Error("Reconnect this account before signing in.");
        const id = this.jobsRun.push({ job: params.job, account: params.account ?? null, ...(params.model ? { model: params.model } : {}) });
        const missing = params.job === "start_ollama" && !this.ollamaInstalled;
        if (params.job === "start_ollama" && !missing) this.ollamaRunning = true;
        const end = missing ? { state: "failed", text: "Ollama is not installed yet. Use Get Ollama first." } : { state: "done", text: "" };
        setTimeout(() => this.emit({ kind: "ext", name: "reduzuv:job", payload: { id, ...end } }), 0);
        return { id };
      }
      // What an install runs, shown before it runs (any other job: nothing to show).
      if (name === "reduzuv.plan") return { command: String(params.job).startsWith("install_") ? `curl -fsSL https://example.invalid/${params.job}.sh | bash` : null };
      if (typeof name === "string" && name.startsWith("reduzuv.design_")) return this.design.handle(name, params);
      const game = await this.tools.project(name, params);
      if (game !== undefined) return game;
      // A folder the person can see for a project made without one, as the program gives it.
      if (name === "reduzuv.folder") {
        this.foldersGiven.push(params.name);
        return { path: `/home/fake/Documents/VOK/${params.name}` };
      }
      if (name !== "reduzuv.state") throw new Error(`no handler named \`${name}\``);
      return { model: this.remembered.model };
    }
    // The project's orchestration: its graph, tasks, events and agents, its board and work.
    if (ref.kind === "project") {
      if (ref.id !== "" && ref.id !== ref.location?.project) throw new Error("the resource's project does not match its chat");
      // The project's working folder, chosen ("path") or read.
      if (kind === "workspace") {
        const path = typeof p.operation.input?.path === "string" ? p.operation.input.path.trim() : "";
        if (path !== "") {
          this.project.workspace = path;
          this.emit({ kind: "summary", summary: this.summary() });
        }
        return { path: this.project.workspace ?? `/tmp/vok-fake/${this.project.id}`, chosen: this.project.workspace !== null };
      }
      const answer =
        this.design.resource(kind, p.operation.input ?? null) ??
        this.automations.resource(kind, p.operation.input ?? null) ??
        this.schedules.resource(kind, p.operation.input ?? null) ??
        this.team.resource(kind, p.operation.input ?? {}) ??
        this.team.workResource(kind, p.operation.input ?? null);
      if (answer !== undefined) return answer;
      throw new Error("resource operations are not available in this program yet");
    }
    if (ref.kind === "artifact") {
      if (kind !== "artifact") throw new Error(`operation ${kind} is not valid for artifact`);
      return this.team.artifact(ref, p.operation.input ?? {});
    }
    const setup = this.team.setupResource(ref, kind, p.operation.input ?? {});
    if (setup !== undefined) return setup;
    // A project file's bytes, for the files a test put in `projectFiles` (path -> {media_type,
    // data}), with their version and size as the host writes them.
    if (ref.kind === "file" && kind === "file_media") {
      const file = this.projectFiles.get(ref.id);
      if (!file) throw new Error(`no file \`${ref.id}\``);
      const bytes = Buffer.from(file.data, "base64");
      return { media_type: file.media_type, version: createHash("sha256").update(bytes).digest("hex"), size: bytes.length, data: file.data };
    }
    // Files sent from the page: staged per upload, then added to the folder under their names.
    if (ref.kind === "file" && kind.startsWith("upload_")) {
      const input = p.operation.input ?? {};
      const upload = typeof input.upload === "string" ? input.upload : "";
      if (!/^drop-[0-9a-f]{24}$/.test(upload)) throw new Error("an upload is named by its drop id");
      const staged = this.uploads.get(upload) ?? { session, names: new Set() };
      this.uploads.set(upload, staged);
      if (kind === "upload_parts") {
        let written = 0;
        for (const part of input.parts ?? []) {
          if (typeof part?.path !== "string" || part.path.split("/").includes("..")) throw new Error("an upload part names a path inside the upload");
          staged.names.add(part.path);
          written += Buffer.from(typeof part.data === "string" ? part.data : "", "base64").length;
        }
        return { written };
      }
      this.uploads.delete(upload);
      if (kind === "upload_cancel") return emptyKindAnswer(kind);
      if (kind !== "upload_add") throw new Error(`operation ${kind} is not valid for file`);
      const names = [...staged.names].sort();
      this.added.push(...names.map((name) => ({ session: staged.session, name })));
      return { added: names, as: Object.fromEntries(names.map((n) => [n, n])) };
    }
    const processKinds = ["processes", "process_output", "process_stop"];
    if (!processKinds.includes(kind) && kind !== "subscribe" && kind !== "unsubscribe")
      throw new Error("resource operations are not available in this program yet");
    if (ref.kind !== "process") throw new Error(`operation ${kind} is not valid for ${ref.kind}`);
    const id = typeof ref.id === "string" ? ref.id : "";
    const missing = () => new Error(`there is no process \`${id}\` in this project`);
    switch (kind) {
      case "subscribe":
      case "processes":
        this.processWatchers.add(session);
        if (kind === "subscribe") return emptyKindAnswer(kind);
        return [...this.processes.values()]
          .map((x) => ({ ...x.info }))
          .sort((a, b) => Number(b.state === "running" || b.state === "ready") - Number(a.state === "running" || a.state === "ready"));
      case "unsubscribe":
        this.processWatchers.delete(session);
        return emptyKindAnswer(kind);
      case "process_output": {
        const proc = this.processes.get(id);
        if (!proc) throw missing();
        return { data: proc.output };
      }
      default: {
        const proc = this.processes.get(id);
        if (!proc) throw missing();
        if (proc.info.state === "running" || proc.info.state === "ready") {
          clearInterval(proc.timer);
          proc.info.state = "stopped";
          this.procEvent(id, { type: "changed", process: { ...proc.info }, open: null });
        }
        return { ...proc.info };
      }
    }
  }

  // ---- turns ---------------------------------------------------------------------------

  startTurn(s, input, ask) {
    if (this.running.has(s.id)) throw new Error("the agent is already working");
    let finish;
    const turn = {
      input,
      ask,
      cancelled: false,
      steering: [],
      steered: [],
      wake: null,
      done: new Promise((resolve) => (finish = resolve)),
      record: { input, started: Date.now(), events: [] },
    };
    this.running.set(s.id, turn);
    setTimeout(() => {
      this.runTurn(s, turn)
        .catch((e) => console.error("fake turn failed", e))
        .finally(() => finish());
    }, 0);
  }

  async pause(turn, ms) {
    if (turn.cancelled) return;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      turn.wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    turn.wake = null;
  }

  async runTurn(s, turn) {
    const session = s.id;
    const at = () => Date.now() - turn.record.started;
    const activity = [];
    const send = (event, line = null) => {
      turn.record.events.push({ at_ms: at(), event });
      if (line) activity.push(line);
      if (event.type === "text_delta") this.emit({ kind: "text", text: event.text, session });
      else this.emit({ kind: "event", event, activity: line, session });
    };
    // Steering reaches the model between steps; what is left at the end was never delivered.
    const deliver = () => {
      for (const text of turn.steering.splice(0)) {
        turn.steered.push(text);
        send({ type: "steered", text });
      }
    };
    this.emit({ kind: "turn_started", input: turn.input, session });
    this.emit({ kind: "working", working: this.working() });
    send({ type: "classified", trivial: false });
    send({ type: "step", index: 1 });
    send({ type: "context", report: contextReport(1) });

    let answer;
    let steps = 1;
    let tools = 0;
    const presented = [scenarios.presentLanding, scenarios.presentHome].find((sc) => turn.input.includes(sc.message));
    if (turn.input.includes(scenarios.down.message) && this.modelDown) return this.failTurn(s, turn, send, activity);
    if (turn.input.includes(scenarios.down.message)) {
      this.lastFailure = null;
      answer = scenarios.down.answer;
    } else if (turn.input.includes(scenarios.approval.message)) {
      const sc = scenarios.approval;
      tools = 1;
      // The model says what it is about to do, then calls the tool: the stored turn keeps
      // that text as narration before the tool's line.
      for (const piece of chunks(sc.intro, 9)) {
        await this.pause(turn, this.textDelay);
        send({ type: "text_delta", text: piece });
      }
      activity.push({ kind: "narration", label: sc.intro.trim(), tone: "normal" });
      send({ type: "model_call", role: "reason", model: "mock", usage: { prompt_tokens: 1675, completion_tokens: 40, cached_tokens: 0, cache_write_tokens: 0, measured: true }, elapsed_ms: 30, first_token_ms: null, retries: 0 });
      send({ type: "tool_call", id: "call_1", action: sc.action, input: sc.input }, { kind: "tool", label: "Memory suggest", tone: "normal", call: "call_1", action: sc.action });
      const request = {
        invocation: "inv-" + randomUUID().slice(0, 8),
        project: this.project.id,
        action: sc.action,
        summary: "suggest a reusable project correction for the person to review; never activates memory",
        risk: "mutate",
        input: sc.input,
        class: sc.action,
        preview: `${sc.action}(topic="${sc.input.topic}", correction="${sc.input.correction}")`,
      };
      // A change runs without asking in "auto"; otherwise it waits for the person, and is
      // refused when nobody can be asked.
      let decision = s.execution_mode === "auto" ? "auto" : "deny";
      let asked = false;
      if (decision !== "auto" && this.lasting.has(request.class)) decision = "allow_always";
      else if (decision !== "auto" && turn.ask) {
        send({ type: "approval_requested", request });
        decision = await this.ask(s, turn, request);
        asked = true;
      }
      if (decision === null) {
        answer = "";
      } else if (decision === "auto") {
        send(
          { type: "tool_result", id: "call_1", action: sc.action, ok: true, summary: "id=m-1, state=pending, review=/memory show m-1", invocation: request.invocation, duration_ms: 9, error: null, context_tokens: 24, raw_tokens: 18 },
          { kind: "result", label: "id=m-1, state=pending, review=/memory show m-1", tone: "muted", call: "call_1", action: sc.action }
        );
        steps = 2;
        deliver();
        send({ type: "step", index: 2 });
        send({ type: "context", report: contextReport(2) });
        answer = sc.answerAllowed;
      } else {
        const labels = {
          allow_once: ["allowed once", "muted"],
          allow_session: [`allowed for this session (${request.class})`, "muted"],
          allow_always: [`allowed in this project (${request.class})`, "muted"],
          deny: ["denied", "warning"],
        };
        const [label, tone] = labels[decision];
        if (decision === "allow_session") this.sessionGrants.add(request.class);
        if (decision === "allow_always" && !this.lasting.has(request.class))
          this.lasting.set(request.class, { class: request.class, preview: request.preview, granted_at: new Date().toISOString() });
        send({ type: "approval_resolved", action: sc.action, class: request.class, decision }, { kind: "approval", label, tone });
        if (decision !== "deny") {
          // Allowed on its card, the memory is remembered; a grant given before lets it wait.
          const remembered = asked;
          send(
            { type: "tool_result", id: "call_1", action: sc.action, ok: true, summary: remembered ? "id=m-1, state=active, review=/memory show m-1" : "id=m-1, state=pending, review=/memory show m-1", invocation: request.invocation, duration_ms: 9, error: null, context_tokens: 24, raw_tokens: 18 },
            { kind: "result", label: remembered ? "id=m-1, state=active, review=/memory show m-1" : "id=m-1, state=pending, review=/memory show m-1", tone: "muted", call: "call_1", action: sc.action }
          );
        }
        steps = 2;
        deliver();
        send({ type: "step", index: 2 });
        send({ type: "context", report: contextReport(2) });
        answer = decision === "deny" ? sc.answerDenied : sc.answerAllowed;
      }
    } else if (turn.input.includes(scenarios.fileChange.message)) {
      // The model saves a project file: at once in "auto", else once the person allows it.
      const sc = scenarios.fileChange;
      tools = 1;
      const input = { path: sc.path, text: sc.text };
      send({ type: "tool_call", id: "call_1", action: "files.write", input }, { kind: "tool", label: `Writing ${sc.path}`, tone: "normal", call: "call_1", action: "files.write" });
      const request = {
        invocation: "inv-" + randomUUID().slice(0, 8),
        project: this.project.id,
        action: "files.write",
        summary: "create or replace a whole file",
        risk: "mutate",
        input,
        class: "files.write",
        preview: `files.write(path="${sc.path}", text="${sc.text.replace(/\n/g, "\u23ce")}")`,
      };
      let decision = s.execution_mode === "auto" ? "auto" : this.lasting.has(request.class) ? "allow_always" : "deny";
      if (decision === "deny" && turn.ask) {
        send({ type: "approval_requested", request });
        decision = await this.ask(s, turn, request, `Create ${sc.path} in the project folder.`);
      }
      if (decision === null) {
        answer = "";
      } else {
        if (decision !== "auto") send({ type: "approval_resolved", action: request.action, class: request.class, decision }, { kind: "approval", label: decision === "deny" ? "denied" : "allowed once", tone: decision === "deny" ? "warning" : "muted" });
        if (decision !== "deny") {
          this.projectFiles.set(sc.path, { media_type: "text/markdown", data: Buffer.from(sc.text).toString("base64") });
          send(
            { type: "tool_result", id: "call_1", action: request.action, ok: true, summary: `wrote ${sc.path}`, invocation: request.invocation, duration_ms: 2, error: null, context_tokens: 10, raw_tokens: 6 },
            { kind: "result", label: `Saved ${sc.path}`, tone: "muted", call: "call_1", action: request.action }
          );
        }
        steps = 2;
        deliver();
        send({ type: "step", index: 2 });
        send({ type: "context", report: contextReport(2) });
        answer = decision === "deny" ? sc.answerDenied : sc.answer;
      }
    } else if (turn.input.includes(scenarios.team.message)) {
      // The chat hands the task on without waiting: its result is posted here later.
      const sc = scenarios.team;
      tools = 1;
      const input = { to: sc.agent, objective: sc.objective, wait: false };
      send({ type: "tool_call", id: "call_1", action: "agents.delegate", input }, { kind: "tool", label: `Delegating to ${sc.agent}: ${sc.objective}`, tone: "normal", call: "call_1", action: "agents.delegate" });
      const agent = this.team.agents.get(sc.agent);
      const task = agent && agent.state !== "terminated" ? this.team.start(agent, sc.objective, session) : null;
      const summary = task ? `${sc.agent} queued task ${task.id}: posted in this chat when it ends` : `no agent \`${sc.agent}\` in this project`;
      send(
        { type: "tool_result", id: "call_1", action: "agents.delegate", ok: task !== null, summary, invocation: "inv-" + randomUUID().slice(0, 8), duration_ms: 3, error: task ? null : summary, context_tokens: 52, raw_tokens: 25 },
        { kind: "result", label: summary, tone: "muted", call: "call_1", action: "agents.delegate" }
      );
      steps = 2;
      deliver();
      send({ type: "step", index: 2 });
      send({ type: "context", report: contextReport(2) });
      answer = sc.answer;
    } else if (turn.input.includes(scenarios.counting.message)) {
      // The program prints its lines as it runs; its line shows them as they come.
      const sc = scenarios.counting;
      tools = 1;
      const input = { runtime: "python", code: sc.code };
      send({ type: "tool_call", id: "call_1", action: "code.run", input }, { kind: "tool", label: "Running a Python program", tone: "normal", call: "call_1", action: "code.run" });
      for (const line of sc.lines) {
        await this.pause(turn, 400);
        this.pass({ kind: "tool_output", session, call: "call_1", text: `${line}\n` });
      }
      send(
        { type: "tool_result", id: "call_1", action: "code.run", ok: true, summary: "exit 0", invocation: "inv-" + randomUUID().slice(0, 8), duration_ms: 2000, error: null, context_tokens: 30, raw_tokens: 20 },
        { kind: "result", label: "Ran it (exit 0)", tone: "muted", call: "call_1", action: "code.run" }
      );
      steps = 2;
      deliver();
      send({ type: "step", index: 2 });
      answer = sc.answer;
    } else if (turn.input.includes(scenarios.failing.message)) {
      // The read fails; the model answers as if it had not.
      const sc = scenarios.failing;
      tools = 1;
      const input = { path: sc.path };
      const error = `no file ${sc.path} in the project`;
      send({ type: "tool_call", id: "call_1", action: "files.read", input }, { kind: "tool", label: `Reading ${sc.path}`, tone: "normal", call: "call_1", action: "files.read" });
      send(
        { type: "tool_result", id: "call_1", action: "files.read", ok: false, summary: "", invocation: "inv-" + randomUUID().slice(0, 8), duration_ms: 1, error, context_tokens: 12, raw_tokens: 8 },
        { kind: "result", label: error, tone: "error", call: "call_1", action: "files.read" }
      );
      steps = 2;
      deliver();
      send({ type: "step", index: 2 });
      answer = sc.answer;
    } else if (presented) {
      // The agent shows a design beside the chat: the meta-tool's own event, worded as the
      // runtime words it.
      send({ type: "present", directive: { view: "design", locator: presented.locator } }, { kind: "present", label: `Showing design ${presented.locator}`, tone: "normal" });
      answer = presented.answer;
    } else if (turn.input.includes(scenarios.process.message)) {
      this.startProcess(scenarios.process.command);
      answer = scenarios.process.answer;
    } else if (turn.input.includes(scenarios.server.message)) {
      this.startServerProcess(scenarios.server.command);
      answer = scenarios.server.answer;
    } else if (turn.input.includes(scenarios.markup.message)) {
      answer = scenarios.markup.answer;
    } else if (turn.input.includes(scenarios.code.message)) {
      answer = scenarios.code.answer;
    } else if (turn.input.includes(scenarios.slow.message)) {
      answer = scenarios.slow.answer;
    } else if (turn.input.includes(scenarios.plain.message)) {
      answer = scenarios.plain.answer;
    } else {
      answer = `You said: ${turn.input}`;
    }

    const slow = turn.input.includes(scenarios.slow.message);
    let streamed = "";
    for (const piece of chunks(answer, slow ? 4 : 9)) {
      if (turn.cancelled) break;
      await this.pause(turn, slow ? 120 : this.textDelay);
      if (turn.cancelled) break;
      streamed += piece;
      send({ type: "text_delta", text: piece });
    }
    if (turn.cancelled) {
      // A stopped reply is no answer: what streamed of it stays as narration.
      if (streamed.trim() !== "") activity.push({ kind: "narration", label: streamed.trim(), tone: "normal" });
      send({ type: "cancelled" }, { kind: "stopped", label: "Stopped.", tone: "warning" });
    } else {
      send({ type: "model_call", role: "reason", model: "mock", usage: { prompt_tokens: 1895, completion_tokens: 60, cached_tokens: 0, cache_write_tokens: 0, measured: true }, elapsed_ms: 40, first_token_ms: 4, retries: 0 });
      send({ type: "answer", text: answer, streamed: true });
    }
    const elapsed = at();
    const footer = [...(tools > 0 ? [`${tools} tool${tools === 1 ? "" : "s"}`] : []), `${turn.cancelled ? "1.9k" : "3.7k"} tokens`, `${(elapsed / 1000).toFixed(1)}s`];
    const index = s.turns.length;
    const finalAnswer = turn.cancelled ? "" : answer;
    s.turns.push({
      index,
      input: turn.input,
      answer: finalAnswer,
      steered: turn.steered,
      cancelled: turn.cancelled,
      at: now(),
      footer,
      activity,
      has_trace: true,
      elapsed_ms: elapsed,
    });
    turn.record.elapsed = elapsed;
    s.traces.push({ index, trace: this.traceOf(turn.record, false, turn.cancelled) });
    if (s.title === "") s.title = turn.input.replace(/\s+/g, " ").trim().slice(0, 60);
    s.updated_at = s.saved_at = now();
    s.tokens += 3700;
    // The turn's own questions end with it.
    for (const [id, entry] of this.approvals) {
      if (entry.notice.session === session && !entry.notice.request.agent) {
        this.approvals.delete(id);
        entry.answer(null);
        this.emit({ kind: "approval_closed", id });
      }
    }
    this.running.delete(session);
    this.emit({
      kind: "turn_finished",
      session,
      ok: true,
      cancelled: turn.cancelled,
      error: null,
      out_of_credit: null,
      answer: finalAnswer,
      steps,
      footer,
      index,
      result: false,
      elapsed_ms: elapsed,
      undelivered: turn.steering.splice(0),
      summary: session === this.current ? this.summary() : null,
    });
    this.emit({ kind: "working", working: this.working() });
  }

  // A turn whose model does not answer: the model call is tried again a few times, then the
  // turn ends with the transport's words for it, kept as the stored turn keeps them.
  async failTurn(s, turn, send, activity) {
    const session = s.id;
    for (const [attempt, delay] of [[1, "0.3s"], [2, "0.7s"]]) {
      await this.pause(turn, this.textDelay);
      send({ type: "retry", role: "reason", attempt, delay_ms: 300, error: "http: Couldn't connect to server" }, { kind: "warning", label: `Model call failed; retrying (${attempt}) in ${delay}`, tone: "warning" });
    }
    const error = `provider: http: error sending request for url (http://127.0.0.1:9/v1/chat/completions): Failed to connect to 127.0.0.1 port 9 after 0 ms: ${scenarios.down.details}`;
    this.lastFailure = { detail: error, at_ms: Date.now() };
    const index = s.turns.length;
    s.turns.push({ index, input: turn.input, answer: "", steered: turn.steered, cancelled: false, unfinished: `Did not finish: ${error}`, resume: true, at: now(), footer: [], activity, has_trace: true, elapsed_ms: 0 });
    s.traces.push({ index, trace: this.traceOf(turn.record, false, false) });
    if (s.title === "") s.title = turn.input.slice(0, 60);
    s.updated_at = s.saved_at = now();
    this.running.delete(session);
    this.emit({ kind: "turn_finished", session, ok: false, cancelled: false, error, out_of_credit: null, answer: "", steps: 1, footer: [], index, result: true, elapsed_ms: 0, undelivered: turn.steering.splice(0), summary: session === this.current ? this.summary() : null });
    this.emit({ kind: "working", working: this.working() });
  }

  // Puts an agent's request to the person in chat `chat` (null: the one shown), as an approval
  // of its own beside the task's question; `decided` gets the answer. Its id.
  relay(chat, request, title, line, decided) {
    const id = this.nextApproval++;
    const s = this.sessions.get(chat ?? this.current);
    const notice = {
      request,
      line,
      title,
      choices: [
        { label: "Allow once", decision: "allow_once" },
        { label: "Allow for this session", decision: "allow_session", hint: `don't ask again for \`${request.class}\`` },
        { label: "Always in this project", decision: "allow_always", hint: "until you remove it in /grants" },
        { label: "Deny", decision: "deny" },
      ],
      session: s?.id ?? null,
      chat: s && s.title !== "" ? s.title : null,
      project: { id: this.project.id, name: this.project.name },
    };
    this.approvals.set(id, { notice, answer: decided });
    this.emit({ kind: "approval", id, ...notice });
    return id;
  }

  // Closes approval `id` when it is still open.
  closeApproval(id) {
    if (!this.approvals.delete(id)) return;
    this.emit({ kind: "approval_closed", id });
  }

  // Puts a request to the person and waits for the decision (null when the turn stopped).
  ask(s, turn, request, line = `Suggest a memory for this project; it is used only once you accept it:\n  ${request.input.topic}\n  ${request.input.correction}`) {
    return new Promise((resolve) => {
      const id = this.nextApproval++;
      const notice = {
        request,
        line,
        title: "VOK wants to:",
        choices: [
          { label: "Allow once", decision: "allow_once" },
          { label: "Allow for this session", decision: "allow_session", hint: `don't ask again for \`${request.class}\`` },
          { label: "Always in this project", decision: "allow_always", hint: "until you remove it in /grants" },
          { label: "Deny", decision: "deny" },
        ],
        session: s.id,
        chat: s.title === "" ? null : s.title,
        project: null,
        asked_ms: Date.now(),
      };
      const entry = { notice, answer: resolve };
      this.approvals.set(id, entry);
      // A stopped turn stops waiting: its question closes.
      const poll = setInterval(() => {
        if (turn.cancelled && this.approvals.get(id) === entry) {
          clearInterval(poll);
          this.approvals.delete(id);
          this.emit({ kind: "approval_closed", id });
          resolve(null);
        } else if (!this.approvals.has(id)) {
          clearInterval(poll);
        }
      }, 20);
      const { asked_ms, ...event } = notice;
      this.emit({ kind: "approval", id, ...event });
    });
  }

  traceOf(record, live, cancelled = false) {
    const entries = [];
    const calls = [];
    let step = 0;
    let modelCalls = 0;
    let prompt = 0;
    let completion = 0;
    for (const { at_ms, event } of record.events) {
      let text = event.type;
      let tone = "muted";
      let call;
      switch (event.type) {
        case "step":
          step = event.index;
          text = `Step ${event.index}`;
          break;
        case "model_call":
          modelCalls += 1;
          prompt += event.usage.prompt_tokens;
          completion += event.usage.completion_tokens;
          text = `${event.role} call · ${event.usage.prompt_tokens} in · ${event.usage.completion_tokens} out`;
          break;
        case "tool_call":
          calls.push({ n: calls.length + 1, id: event.id, action: event.action, input: event.input, step, at_ms, status: "running", seen_by_requests: 0 });
          call = calls.length;
          text = event.action;
          tone = "normal";
          break;
        case "tool_result": {
          const view = calls.find((c) => c.id === event.id);
          if (view) {
            view.status = event.ok ? "ok" : "failed";
            view.summary = event.summary;
            view.duration_ms = event.duration_ms;
            view.invocation = event.invocation;
            view.context_tokens = event.context_tokens;
            call = view.n;
          }
          text = event.summary;
          tone = "success";
          break;
        }
        case "approval_resolved": {
          const view = calls.find((c) => c.action === event.action && c.status === "running");
          if (view) {
            view.approval = { class: event.class, decision: event.decision, remembered: false };
            if (event.decision === "deny") view.status = "denied";
            call = view.n;
          }
          text = event.decision === "deny" ? "denied" : "allowed";
          tone = event.decision === "deny" ? "warning" : "muted";
          break;
        }
        case "text_delta":
          text = "text";
          break;
        case "answer":
          text = "Answered";
          tone = "success";
          break;
        case "cancelled":
          text = "Stopped";
          tone = "warning";
          break;
        default:
          break;
      }
      const entry = { at_ms, step, kind: event.type === "text_delta" ? "text" : event.type, text, tone };
      if (call !== undefined) entry.call = call;
      entries.push(entry);
    }
    if (!live) for (const c of calls) if (c.status === "running") c.status = "not_run";
    return {
      input: record.input,
      elapsed_ms: live ? Date.now() - record.started : record.elapsed ?? 0,
      cancelled,
      error: null,
      live,
      steps: step,
      model_calls: modelCalls,
      prompt_tokens: prompt,
      completion_tokens: completion,
      cached_tokens: 0,
      measured: true,
      requests: record.events.filter((e) => e.event.type === "context").map((e) => e.event.report),
      entries,
      calls,
    };
  }
}

// ---- the client server ------------------------------------------------------------------

function parseCookies(header) {
  const out = new Map();
  for (const piece of (header ?? "").split(";")) {
    const at = piece.indexOf("=");
    if (at < 0) continue;
    const name = piece.slice(0, at).trim();
    if (!out.has(name)) out.set(name, piece.slice(at + 1).trim());
  }
  return out;
}

function requestToken(req, url) {
  const auth = req.headers.authorization;
  if (auth !== undefined) return auth.startsWith("Bearer ") ? auth.slice(7) : "";
  if (req.headers["x-vok-token"] !== undefined) return String(req.headers["x-vok-token"]);
  return url.searchParams.get("token") ?? "";
}

function sameOrigin(req) {
  const origin = req.headers.origin;
  const host = req.headers.host;
  if (origin !== undefined && host !== undefined) {
    const at = origin.indexOf("://");
    return at >= 0 && origin.slice(at + 3) === host;
  }
  return req.headers["sec-fetch-site"] === "same-origin";
}

function respond(res, status, type, body, extra = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, "utf8");
  res.writeHead(status, {
    "Content-Type": type,
    "Content-Length": bytes.length,
    "Cache-Control": "no-store",
    "Content-Security-Policy": PAGE_POLICY,
    "Referrer-Policy": "no-referrer",
    "X-Content-Type-Options": "nosniff",
    ...extra,
    Connection: "close",
  });
  res.end(bytes);
}

function fillTemplate(text) {
  return text
    .replaceAll("<!--vok:title-->", "VOK")
    .replaceAll("<!--vok:theme-->", "system")
    .replaceAll('<html lang="en"', '<html lang="en" data-vok-assets="embedded"')
    .replaceAll("    <!--vok:styles-->\n", "")
    .replaceAll("    <!--vok:scripts-->\n", "");
}

// The ports this test file's fakes have served from (see the listen in startFakeRuntime).
const portsServed = new Set();

// Starts the fake runtime on a loopback port. With `linkCode` it runs in token-file mode: the
// page has no token and signs in by redeeming the code into the session cookie.
export async function startFakeRuntime({ pageDir, token = "fake-" + randomUUID(), linkCode = null, seedTurns = 0, textDelay, catalogHeld, grantsDelay, modelDown } = {}) {
  const host = new FakeHost({ seedTurns, textDelay, catalogHeld, grantsDelay, modelDown });
  const owners = new Set();
  const streams = new Set();
  let port = 0;
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://x");
      const path = url.pathname;
      if (linkCode === null) {
        const h = req.headers.host;
        if (h !== `127.0.0.1:${port}` && h !== `localhost:${port}`) return respond(res, 421, "text/plain", "wrong host");
      }
      const given = requestToken(req, url);
      const cookieName = `vok-session-${port}`;
      const cookie = parseCookies(req.headers.cookie).get(cookieName);
      const viaCookie = linkCode !== null && given === "" && cookie !== undefined && owners.has(cookie);
      const authorized = linkCode === null ? given === token : owners.has(given) || viaCookie;
      if (req.method !== "GET" && req.method !== "HEAD" && (viaCookie || path === "/session") && !sameOrigin(req)) {
        return respond(res, 403, "text/plain", "origin");
      }
      const body = await new Promise((resolve) => {
        const parts = [];
        req.on("data", (c) => parts.push(c));
        req.on("end", () => resolve(Buffer.concat(parts)));
      });
      if (req.method === "POST" && path === "/rpc") {
        if (!authorized) return respond(res, 401, "text/plain", "token");
        let call = null;
        try {
          call = JSON.parse(body.toString("utf8"));
        } catch {
          call = null;
        }
        const method = typeof call?.method === "string" ? call.method : "";
        const params = call && "params" in call ? call.params : {};
        let answer;
        try {
          // The calls are held to the rows' params, and the answers written from their records.
          const fault = paramsFault(method, params);
          if (fault) throw new Error(fault);
          answer = { ok: true, result: answerFromRecord(method, await host.call(method, params)) };
        } catch (e) {
          answer = { ok: false, error: e instanceof Error ? e.message : String(e) };
        }
        return respond(res, 200, "application/json", JSON.stringify(answer));
      }
      if (req.method === "GET" && path === "/events") {
        if (!authorized) return respond(res, 401, "text/plain", "token");
        res.writeHead(200, {
          "Content-Type": "text/event-stream",
          "Cache-Control": "no-store",
          "Content-Security-Policy": PAGE_POLICY,
          "Referrer-Policy": "no-referrer",
          "X-Content-Type-Options": "nosniff",
          Connection: "keep-alive",
        });
        const write = (line) => res.write(line);
        host.subscribers.add(write);
        streams.add(res);
        res.write(": ready\n\n");
        const ping = setInterval(() => res.write(": ping\n\n"), 15000);
        // The response's "close" (not the request's, which fires once its body was read)
        // tells that the stream's connection went away.
        res.on("close", () => {
          clearInterval(ping);
          host.subscribers.delete(write);
          streams.delete(res);
        });
        return;
      }
      if (path === "/session") {
        if (req.method === "GET") {
          return respond(res, 200, "application/json", JSON.stringify({ signed_in: authorized, entry: null, pairing: linkCode !== null, accent: "#335eb7" }));
        }
        if (req.method === "POST") {
          if (linkCode === null) return respond(res, 404, "text/plain", "not found");
          let code = "";
          try {
            const parsed = JSON.parse(body.toString("utf8"));
            code = typeof parsed?.code === "string" ? parsed.code : "";
          } catch {
            code = "";
          }
          if (code !== linkCode) return respond(res, 401, "application/json", JSON.stringify({ ok: false, error: "link", entry: null }));
          const owner = "owner-" + randomUUID();
          owners.add(owner);
          const expires = Date.now() + 3600_000;
          return respond(res, 200, "application/json", JSON.stringify({ ok: true, expires_ms: expires }), {
            "Set-Cookie": `${cookieName}=${owner}; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict`,
          });
        }
      }
      if (req.method === "GET" && path === "/health") {
        return respond(res, 200, "application/json", JSON.stringify({ ok: true, version: VERSION }));
      }
      if (req.method !== "GET") return respond(res, 405, "text/plain", "");
      // Page assets, with the addresses the runtime gives them.
      let rel = path.replace(/^\/+/, "");
      const prefix = `_vok/${VERSION}/`;
      if (rel.startsWith(prefix)) rel = rel.slice(prefix.length);
      if (rel === "") rel = "index.html";
      if (rel.includes("\\") || rel.split("/").some((c) => c === "" || c === "." || c === "..")) {
        return respond(res, 404, "text/plain", "not found");
      }
      const file = normalize(join(pageDir, rel));
      if (!file.startsWith(normalize(pageDir)) || !existsSync(file) || !statSync(file).isFile()) {
        return respond(res, 404, "text/plain", "not found");
      }
      let bytes = readFileSync(file);
      if (rel === "index.html") bytes = Buffer.from(fillTemplate(bytes.toString("utf8")), "utf8");
      return respond(res, 200, contentType(rel), bytes);
    } catch (e) {
      console.error(e);
      res.destroy();
    }
  });
  // A port an earlier fake of this test file served from would give the page that page's
  // origin, and with it what the earlier page kept in the browser's storage (its layout with
  // the side pane open, its drafts): each fake takes a port no earlier one had.
  for (;;) {
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    port = server.address().port;
    if (!portsServed.has(port)) break;
    await new Promise((resolve) => server.close(resolve));
  }
  portsServed.add(port);
  const base = `http://127.0.0.1:${port}`;
  return {
    host,
    base,
    token: linkCode === null ? token : null,
    // The address a person opens: with the token in single-token mode.
    url: linkCode === null ? `${base}/?token=${encodeURIComponent(token)}` : `${base}/`,
    // Cuts the open event streams, as a restart of the runtime would.
    dropStreams() {
      for (const res of streams) res.destroy();
    },
    // The fake keeps its records in memory for its whole life: a restart only cuts the
    // streams, and the address stays.
    async restart() {
      for (const res of streams) res.destroy();
    },
    async close() {
      for (const proc of host.processes.values()) clearInterval(proc.timer);
      await host.tools.close();
      for (const res of streams) res.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
