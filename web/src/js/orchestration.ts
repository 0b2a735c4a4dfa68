// The live model of the orchestration that the team's views share (one per page): the graph of
// the shown chat's project, the recent rows of its event feed, what running tasks are writing,
// and why the last load failed. It reads the project through the resource operations "graph",
// "schedules" and "orch_events" and follows the feed's "orch" and "orch_text" events, the
// summary (another location starts over) and the connection's state.
//
// Beside it, the helpers every team view uses: the words and tones of states, agents' names
// and faces, the one-at-a-time saving of agents' changes ("spawn_agent") with linking who may
// hand work to whom, and the reading of a chat message addressed to an agent ("@writer …").
import type { Location } from "./extension.js";
import { errorText } from "./extension.js";
import { kindsAt, resource, type AgentNode, type AgentRecord, type AgentRow, type AgentSpec, type FeedRow, type Graph, type KindCall, type KindInputs, type Kinds, type ResourceRef, type ScheduleView, type StoredSchedule, type TaskNode } from "./wire.js";
export type { ArtifactRef, OrchEvent, Usage } from "./records.js";
import type { Usage } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// ---- the graph as the page reads it ----------------------------------------------------------

// What "submit_task" answers: the task it made, or the execution its work started (the host's
// record).
export type { TaskStarted } from "./wire.js";

// The usage of no work: nothing counted, and no call went uncounted.
const NO_USAGE: Usage = { prompt_tokens: 0, completion_tokens: 0, cached_tokens: 0, model_calls: 0, tool_calls: 0, steps: 0, measured: true };

// The project's graph as "graph" answers it, with its agents' and tasks' nodes, as the host
// declares them.
export type { AgentNode, Graph, TaskNode } from "./wire.js";

// One row of the feed: an orchestration feed event ("orch"), as "orch_events" and a task's feed
// answer it (the host's record).
export type { FeedRow } from "./wire.js";

// A schedule as the team's views show it: as "schedules" lists it, or, while that listing fails,
// the graph's stored schedule by its task's objective, without a status.
export type ShownSchedule = Pick<ScheduleView, "id" | "agent" | "objective" | "says"> & { status?: string };

function storedShown(s: StoredSchedule): ShownSchedule {
  return { id: s.id, agent: s.agent, objective: s.task?.objective ?? "", says: s.says };
}

export function emptyGraph(project = ""): Graph {
  return { project, seq: 0, at_ms: 0, agents: [], tasks: [], edges: [], accounts: [], usage: { ...NO_USAGE }, schedules: [] };
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

// The graph an answer holds, its lists always lists; an empty graph when it holds none.
export function readGraph(value: unknown, project: string): Graph {
  if (!value || typeof value !== "object") return emptyGraph(project);
  const g = value as Partial<Graph>;
  return {
    project: typeof g.project === "string" ? g.project : project,
    seq: typeof g.seq === "number" ? g.seq : 0,
    at_ms: typeof g.at_ms === "number" ? g.at_ms : 0,
    agents: list<AgentNode>(g.agents).map((a) => ({ ...a, running: list(a.running), delegates_to: list(a.delegates_to) })),
    tasks: list<TaskNode>(g.tasks).map((t) => ({ ...t, children: list(t.children) })),
    edges: list(g.edges),
    accounts: list(g.accounts),
    usage: g.usage && typeof g.usage === "object" ? g.usage : { ...NO_USAGE },
    schedules: list(g.schedules),
  };
}

function feedRow(value: unknown): FeedRow | null {
  if (!value || typeof value !== "object") return null;
  const row = value as Partial<FeedRow>;
  const event = row.event;
  if (!event || typeof event !== "object" || typeof event.seq !== "number" || typeof event.type !== "string") return null;
  return { kind: "orch", event, line: typeof row.line === "string" ? row.line : null, tone: typeof row.tone === "string" ? row.tone : null, activity: row.activity ?? null };
}

// ---- states ---------------------------------------------------------------------------------

export type Tone = "wait" | "run" | "ok" | "err" | "mute";

const STATES: Record<string, [string, Tone]> = {
  pending: ["pending", "wait"],
  queued: ["queued", "wait"],
  running: ["running", "run"],
  waiting: ["waiting", "wait"],
  suspended: ["suspended", "wait"],
  done: ["done", "ok"],
  failed: ["failed", "err"],
  cancelled: ["cancelled", "mute"],
  idle: ["idle", "mute"],
  terminated: ["removed", "mute"],
};

// A task's or an agent's state in words, with its tone; any other state reads as itself.
export function stateWord(state: string): { word: string; tone: Tone } {
  const known = Object.hasOwn(STATES, state) ? STATES[state] : undefined;
  return known ? { word: known[0], tone: known[1] } : { word: state, tone: "mute" };
}

export function isFinal(state: string): boolean {
  return state === "done" || state === "failed" || state === "cancelled";
}

// ---- names and faces --------------------------------------------------------------------------

// A name typed for an existing agent: trimmed, lower case, "-" for each run of white space,
// nothing but a to z, 0 to 9, ".", "_" and "-", at most 40 characters.
export function typedAgentName(typed: string): string {
  return typed
    .trim()
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^a-z0-9._-]/g, "")
    .slice(0, 40);
}

// A new agent's name from its title: trimmed, lower case, accents taken off, each run of white
// space one "-", nothing but a to z, 0 to 9, ".", "_" and "-", no "-", "." or "_" at either end,
// at most 36 characters, "agent" when nothing is left; then made unique among `taken` with
// "-2", "-3" and so on.
export function newAgentName(title: string, taken: Iterable<string> = []): string {
  const base =
    title
      .trim()
      .toLowerCase()
      .normalize("NFD")
      .replace(/\p{M}/gu, "")
      .replace(/\s+/g, "-")
      .replace(/[^a-z0-9._-]/g, "")
      .replace(/^[-._]+|[-._]+$/g, "")
      .slice(0, 36)
      .replace(/[-._]+$/, "") || "agent";
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n++) if (!names.has(`${base}-${n}`)) return `${base}-${n}`;
}

export const PET_FORMS = ["blob", "arch", "block", "pebble"] as const;
export const PET_COLOURS = ["white", "ink", "blue", "green", "purple", "pink", "orange", "yellow"] as const;
// The 32 pets, forms first, each in every colour.
export const PETS: readonly string[] = PET_FORMS.flatMap((form) => PET_COLOURS.map((colour) => `${form}-${colour}`));
// The faces of agents without a pet, in a fixed order: it decides existing agents' faces.
export const FACES = ["white", "blue", "pearl", "ink", "block", "pebble", "arch"] as const;

// FNV-1a, 32 bits, of the text's UTF-8 bytes.
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

// What an agent wears: its pet ({kind: "pet"}) when its look names one, else one of the faces
// picked by its name.
export function faceOf(name: string, look?: string | null): { kind: "pet" | "face"; name: string } {
  if (look && PETS.includes(look)) return { kind: "pet", name: look };
  return { kind: "face", name: FACES[fnv1a(name) % FACES.length]! };
}

// The picture an agent wears, from the page's root: a pet's "ext/mascot/pets/{pet}.webp", a
// face's "ext/mascot/face-{face}", a WebP for the four colours and a PNG for the three forms.
export function facePicture(face: { kind: "pet" | "face"; name: string }): string {
  if (face.kind === "pet") return `ext/mascot/pets/${face.name}.webp`;
  const form = face.name === "block" || face.name === "pebble" || face.name === "arch";
  return `ext/mascot/face-${face.name}.${form ? "png" : "webp"}`;
}

const HUES = [258, 200, 152, 28, 330, 96, 180, 12, 288, 52];

// The colour hue of an agent, from its name's code units.
export function hueOf(name: string): number {
  let x = 0;
  for (let i = 0; i < name.length; i++) x = (Math.imul(x, 31) + name.charCodeAt(i)) >>> 0;
  return HUES[x % 10]!;
}

// A pet no other agent wears, while one is free; `random` in [0, 1).
export function freePet(worn: Iterable<string>, random: () => number = Math.random): string {
  const taken = new Set(worn);
  const free = PETS.filter((p) => !taken.has(p));
  const from = free.length > 0 ? free : PETS;
  return from[Math.floor(random() * from.length)]!;
}

// ---- who may hand work to whom -----------------------------------------------------------------

// How far a walk up the parents goes before it stops.
export const PARENT_STEPS = 64;

export function mayHandWork(from: { delegates_to?: string[] } | undefined, to: string): boolean {
  const names = from?.delegates_to ?? [];
  return names.includes(to) || names.includes("*");
}

// Whether `above` is `name` or one of its parents, within PARENT_STEPS steps.
export function isAbove(above: string, name: string, parentOf: (name: string) => string | null | undefined): boolean {
  let at: string | null | undefined = name;
  for (let step = 0; at && step <= PARENT_STEPS; step++) {
    if (at === above) return true;
    at = parentOf(at);
  }
  return false;
}

// ---- saving agents -----------------------------------------------------------------------------

// An agent's spec (its `AgentSpec`), and an agent of the project as "agents" answers it, as the
// host declares them; the page sends a spec with the keys it changes, the rest kept as read.
export type { AgentRecord, AgentSpec } from "./wire.js";

// A budget that sets no limit.
const NO_LIMITS = { max_steps: null, max_tokens: null, max_model_calls: null, timeout_secs: null, max_delegations: null };

export function newAgentSpec(name: string): AgentSpec {
  return { name, role: "", instructions: "", model: null, tools: ["*"], delegates_to: [], allow_mutate: false, parent: null, budget: NO_LIMITS, diagrams: false };
}

// Who may hand work to whom after `from` gets `to`: `to` joins its list, and `from` becomes
// `to`'s parent when `to` has none and is not above `from`.
export function linked(agents: AgentRecord[], from: string, to: string): { from: Partial<AgentSpec>; to: Partial<AgentSpec> | null } {
  const sender = agents.find((a) => a.name === from);
  const receiver = agents.find((a) => a.name === to);
  const names = sender?.spec.delegates_to ?? [];
  const fromChange = { delegates_to: names.includes(to) || names.includes("*") ? names : [...names, to] };
  const parentOf = (name: string) => agents.find((a) => a.name === name)?.spec.parent;
  const adopts = receiver && !receiver.spec.parent && !isAbove(to, from, parentOf);
  return { from: fromChange, to: adopts ? { parent: from } : null };
}

// Who may hand work to whom after `from` no longer hands work to `to`: "*" becomes every other
// agent but `to`, and `to` loses `from` as its parent.
export function unlinked(agents: AgentRecord[], from: string, to: string): { from: Partial<AgentSpec>; to: Partial<AgentSpec> | null } {
  const sender = agents.find((a) => a.name === from);
  const receiver = agents.find((a) => a.name === to);
  const names = sender?.spec.delegates_to ?? [];
  const kept = names.includes("*")
    ? [...new Set([...names.filter((n) => n !== "*" && n !== to), ...agents.map((a) => a.name).filter((n) => n !== from && n !== to)])]
    : names.filter((n) => n !== to);
  return { from: { delegates_to: kept }, to: receiver?.spec.parent === from ? { parent: null } : null };
}

export class SaveRefused extends Error {}

// Saves agents' changes one at a time, in the order asked, each against the project's agents
// read fresh, each sent as "spawn_agent".
export class AgentSaver {
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly resource: KindCall
  ) {}

  private run<T>(work: (agents: AgentRecord[]) => Promise<T>): Promise<T> {
    const next = this.queue.then(async () => work(await this.agents()));
    this.queue = next.catch(() => undefined);
    return next;
  }

  private async agents(): Promise<AgentRecord[]> {
    const listed: (AgentRecord | AgentRow)[] = await this.resource("agents", {});
    return (Array.isArray(listed) ? listed : []).filter((a): a is AgentRecord => a && typeof a.name === "string" && "spec" in a && a.spec !== null && typeof a.spec === "object");
  }

  private send(spec: AgentSpec): Promise<unknown> {
    return this.resource("spawn_agent", { spec });
  }

  // A new agent: its name free, its spec the defaults with `changes`.
  create(name: string, changes: Partial<AgentSpec> = {}): Promise<unknown> {
    return this.run(async (agents) => {
      if (agents.some((a) => a.name === name)) throw new SaveRefused(`There is already an agent named ${name}`);
      return this.send({ ...newAgentSpec(name), ...changes, name });
    });
  }

  // A change of an existing agent; an ended one only when the change brings it back.
  change(name: string, changes: Partial<AgentSpec>, revive = false): Promise<unknown> {
    return this.run((agents) => this.changed(agents, name, changes, revive));
  }

  private changed(agents: AgentRecord[], name: string, changes: Partial<AgentSpec>, revive = false): Promise<unknown> {
    const agent = agents.find((a) => a.name === name);
    if (!agent) throw new SaveRefused(`No agent named ${name}`);
    if (agent.state === "terminated" && !revive) throw new SaveRefused(`${name} has ended. Bring it back to change it.`);
    return this.send({ ...agent.spec, ...changes, name });
  }

  // `from` may hand work to `to` from now on.
  link(from: string, to: string): Promise<void> {
    return this.run(async (agents) => {
      const change = linked(agents, from, to);
      await this.changed(agents, from, change.from);
      if (change.to) await this.changed(agents, to, change.to);
    });
  }

  unlink(from: string, to: string): Promise<void> {
    return this.run(async (agents) => {
      const change = unlinked(agents, from, to);
      await this.changed(agents, from, change.from);
      if (change.to) await this.changed(agents, to, change.to);
    });
  }
}

// ---- a message for an agent ----------------------------------------------------------------------

// "@name text" for an agent of `agents` that has not ended: that agent's task; null otherwise.
export function taskOfMessage(text: string, agents: { name: string; state: string }[]): { agent: string; objective: string } | null {
  const m = /^@(\S+)\s+([^]*\S[^]*)$/.exec(text);
  if (!m) return null;
  const name = typedAgentName(m[1]!);
  const agent = agents.find((a) => a.name === name && a.state !== "terminated");
  return agent ? { agent: agent.name, objective: m[2]!.trim() } : null;
}

// A chat's message "@name text" to an agent of the chat's project that has not ended becomes
// that agent's task, reporting to the chat ("submit_task"); the task's id, or null when the
// message is the chat's.
export async function submitAddressed(call: Call, location: Location, text: string): Promise<{ agent: string; task: string } | null> {
  if (!/^@\S+\s+\S/.test(text)) return null;
  const resource = kindsAt(call, { location, kind: "project", id: location.project });
  // A runtime that cannot list the project's agents gets the message as typed.
  let agents: { name: string; state: string }[];
  try {
    const listed: (AgentRecord | AgentRow)[] = await resource("agents", {});
    agents = Array.isArray(listed) ? listed : [];
  } catch {
    return null;
  }
  const task = taskOfMessage(text, agents.filter((a) => a && typeof a.name === "string"));
  if (!task) return null;
  const answer = await resource("submit_task", { agent: task.agent, task: { objective: task.objective, report_to: location.session } });
  if (typeof answer?.task !== "string") throw new Error(`${task.agent} did not say which task it made`);
  return { agent: task.agent, task: answer.task };
}

// ---- the live model ---------------------------------------------------------------------------

export const FEED_ROWS = 400;
// How far back the first load of a location reads the feed.
export const FEED_WINDOW = 600;
// A burst of events is followed by one reload this long after its last event.
export const RELOAD_AFTER_MS = 180;
// While any task runs the views are redrawn this often, so running times move.
export const TICK_MS = 1000;

// Why the model changed: a graph was read (or failed to be), an event or a running task's
// text came, the connection's state, or the second's tick while a task runs.
export type Change = "graph" | "event" | "text" | "error" | "tick";

export interface LiveModelHooks {
  call: Call;
  // The shown chat's location, or null before the page knows one.
  location(): Location | null;
  // Settles once the page has read its state.
  ready(): Promise<void>;
  on(name: string, listener: (event: unknown) => void): () => void;
}

export interface Timers {
  set(run: () => void, ms: number): number;
  clear(id: number): void;
}

const WINDOW_TIMERS: Timers = {
  set: (run, ms) => window.setTimeout(run, ms),
  clear: (id) => clearTimeout(id),
};

function sameLocation(a: Location | null, b: Location | null): boolean {
  return !!a && !!b && a.runtime === b.runtime && a.project === b.project;
}

function complete(location: Location | null): location is Location {
  return !!location && location.runtime !== "" && location.project !== "" && location.session !== "";
}

export class LiveModel {
  graph: Graph = emptyGraph();
  schedules: ShownSchedule[] = [];
  feed: FeedRow[] = [];
  streams = new Map<string, string>();
  lastSeq = 0;
  location: Location | null = null;
  error: string | null = null;
  // From when the feed holds every event; null before the first load.
  feedFrom: number | null = null;
  // Whether a graph was read for the current location.
  loaded = false;

  private listeners = new Set<(why: Change) => void>();
  private loading: Promise<void> | null = null;
  private again = false;
  private waitingReady = false;
  private reloadTimer = 0;
  private tickTimer = 0;
  private off: (() => void)[] = [];

  constructor(
    private readonly hooks: LiveModelHooks,
    private readonly timers: Timers = WINDOW_TIMERS
  ) {}

  // A view follows the model, told why it changed; the first starts a load. Answers the
  // unsubscribe.
  subscribe(listener: (why: Change) => void): () => void {
    this.listeners.add(listener);
    if (this.listeners.size === 1) {
      this.listen();
      void this.load();
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) this.stop();
    };
  }

  // The shown chat's location, which the model's own follows once it has read it.
  shownLocation(): Location | null {
    return this.hooks.location();
  }

  // A resource operation on the model's project.
  resource<K extends keyof Kinds>(kind: K, input?: KindInputs[K] | null, location: Location | null = this.location ?? this.hooks.location()): Promise<Kinds[K]> {
    if (!complete(location)) return Promise.reject(new Error("Open a chat of the project first."));
    return resource(this.hooks.call, { location, kind: "project", id: location.project }, kind, input);
  }

  // Where a produced artifact of the model's project is read ("artifact" at its reference).
  artifactSource(id: string): { call: Call; ref: ResourceRef } | null {
    const location = this.location ?? this.hooks.location();
    if (!complete(location)) return null;
    return { call: this.hooks.call, ref: { location, kind: "artifact", id: `art:${id}` } };
  }

  // What the person looks at in a view of the model's project (a produced artifact's viewer),
  // as the chat's focus; a refusal leaves the focus as it was.
  setFocus(focus: unknown): void {
    void this.resource("focus", { focus }).catch(() => undefined);
  }

  task(id: string): TaskNode | undefined {
    return this.graph.tasks.find((t) => t.task === id);
  }

  agent(name: string): AgentNode | undefined {
    return this.graph.agents.find((a) => a.name === name);
  }

  get running(): boolean {
    return this.graph.tasks.some((t) => t.state === "running");
  }

  private listen(): void {
    const on = (name: string, run: (event: unknown) => void) => this.off.push(this.hooks.on(name, run));
    on("vok:orch", (event) => this.takeEvent(event));
    on("vok:orch_text", (event) => this.takeText(event));
    on("vok:summary", () => {
      const now = this.hooks.location();
      if (!sameLocation(now, this.location)) this.startOver();
    });
    on("vok:resync", () => void this.load());
    on("vok:reconnecting", () => this.setError("Connection lost. Reconnecting…"));
    on("vok:disconnected", () => this.setError("Disconnected from the runtime."));
    on("vok:connected", () => void this.load());
  }

  private stop(): void {
    for (const off of this.off.splice(0)) off();
    this.timers.clear(this.reloadTimer);
    this.timers.clear(this.tickTimer);
    this.tickTimer = 0;
  }

  private changed(why: Change): void {
    for (const listener of [...this.listeners]) listener(why);
    this.tick();
  }

  // Redraws every TICK_MS while any task runs.
  private tick(): void {
    if (!this.running || this.listeners.size === 0) {
      this.timers.clear(this.tickTimer);
      this.tickTimer = 0;
      return;
    }
    if (this.tickTimer) return;
    this.tickTimer = this.timers.set(() => {
      this.tickTimer = 0;
      if (this.running) this.changed("tick");
    }, TICK_MS);
  }

  private setError(text: string): void {
    this.error = text;
    this.changed("error");
  }

  // Another location: an empty feed, no streams, and a load.
  private startOver(): void {
    this.location = null;
    this.feed = [];
    this.streams.clear();
    this.lastSeq = 0;
    this.feedFrom = null;
    this.loaded = false;
    this.graph = emptyGraph();
    this.schedules = [];
    void this.load();
  }

  // Reads the graph again. A load asked for while one runs runs once after it; without a
  // complete location it waits for the page to be ready, once.
  load(): Promise<void> {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    if (!complete(this.hooks.location())) {
      if (!this.waitingReady) {
        this.waitingReady = true;
        void this.hooks.ready().then(() => {
          this.waitingReady = false;
          if (complete(this.hooks.location())) void this.load();
        });
      }
      return Promise.resolve();
    }
    this.loading = (async () => {
      do {
        this.again = false;
        await this.loadOnce();
      } while (this.again);
      this.loading = null;
    })();
    return this.loading;
  }

  private async loadOnce(): Promise<void> {
    const location = this.hooks.location();
    if (!complete(location)) return;
    if (!sameLocation(location, this.location)) {
      this.location = location;
      this.feed = [];
      this.streams.clear();
      this.lastSeq = 0;
      this.feedFrom = null;
      this.loaded = false;
    }
    const first = !this.loaded;
    try {
      const [graph, schedules] = await Promise.allSettled([this.resource("graph", {}, location), this.resource("schedules", {}, location)]);
      if (graph.status === "rejected") throw graph.reason;
      let events: unknown[] = [];
      const read = readGraph(graph.value, location.project);
      if (first) events = list(await this.resource("orch_events", { after: Math.max(0, read.seq - FEED_WINDOW), limit: FEED_WINDOW }, location));
      // The location changed while the answers were on their way: they are dropped.
      if (!sameLocation(this.hooks.location(), location)) return;
      this.schedules = schedules.status === "fulfilled" && Array.isArray(schedules.value) ? schedules.value : read.schedules.map(storedShown);
      this.graph = read;
      this.loaded = true;
      this.error = null;
      if (first) {
        const rows = events.map(feedRow).filter((r): r is FeedRow => r !== null);
        const cut = this.merge(rows);
        // Fewer read than asked for, and all of them kept: the feed reaches back to the
        // project's first event.
        this.feedFrom = !cut && events.length < FEED_WINDOW && read.seq <= FEED_WINDOW ? 0 : (this.feed[0]?.event.at_ms ?? read.at_ms);
      }
      this.lastSeq = Math.max(this.lastSeq, read.seq);
      // What a finished task wrote is in the graph now.
      for (const task of [...this.streams.keys()]) {
        const state = this.task(task)?.state;
        if (state !== "running" && state !== "waiting") this.streams.delete(task);
      }
    } catch (e) {
      if (!sameLocation(this.hooks.location(), location)) return;
      // The last graph stays; the error says why it is not newer.
      this.error = errorText(e);
    }
    this.changed("graph");
  }

  // Rows into the feed in order of their numbers, each once, the newest FEED_ROWS kept; true
  // when older rows were left out.
  private merge(rows: FeedRow[]): boolean {
    const bySeq = new Map(this.feed.map((r) => [r.event.seq, r]));
    for (const row of rows) {
      bySeq.set(row.event.seq, row);
      this.lastSeq = Math.max(this.lastSeq, row.event.seq);
    }
    const all = [...bySeq.values()].sort((a, b) => a.event.seq - b.event.seq);
    if (all.length > FEED_ROWS) {
      this.feed = all.slice(all.length - FEED_ROWS);
      this.feedFrom = this.feed[0]!.event.at_ms;
      return true;
    }
    this.feed = all;
    return false;
  }

  // An "orch" event of the model's project: taken in unless its number is not above the last
  // one taken, and a reload follows the burst.
  takeEvent(value: unknown): void {
    const row = feedRow(value);
    if (!row || !this.location || row.event.project !== this.location.project) return;
    if (row.event.seq <= this.lastSeq) return;
    this.merge([row]);
    this.changed("event");
    this.timers.clear(this.reloadTimer);
    this.reloadTimer = this.timers.set(() => void this.load(), RELOAD_AFTER_MS);
  }

  // What a task writes as it runs.
  takeText(value: unknown): void {
    const e = value as { project?: unknown; task?: unknown; text?: unknown };
    if (!this.location || e.project !== this.location.project || typeof e.task !== "string" || typeof e.text !== "string") return;
    this.streams.set(e.task, (this.streams.get(e.task) ?? "") + e.text);
    this.changed("text");
  }
}

// ---- figures of the team's views -------------------------------------------------------------

// Tokens: as they are below 1,000, one decimal and "k" below 10,000, whole "k" below a
// million, else one decimal and "M".
export function tokenCount(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "0";
  n = Math.floor(n);
  if (n < 1000) return String(n);
  if (n < 10_000) return `${(Math.floor(n / 100) / 10).toFixed(1)}k`;
  if (n < 1_000_000) return `${Math.min(999, Math.round(n / 1000))}k`;
  return `${(Math.floor(n / 100_000) / 10).toFixed(1)}M`;
}

// A duration: milliseconds below a second, seconds with one decimal below a minute, minutes
// and rounded seconds below an hour, else hours and minutes.
export function duration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) ms = 0;
  if (ms < 1000) return `${Math.floor(ms)}ms`;
  if (ms < 60_000) return `${(Math.floor(ms / 100) / 10).toFixed(1)}s`;
  if (ms < 3_600_000) {
    const minutes = Math.floor(ms / 60_000);
    const seconds = Math.min(59, Math.round((ms - minutes * 60_000) / 1000));
    return `${minutes}m ${seconds}s`;
  }
  const hours = Math.floor(ms / 3_600_000);
  return `${hours}h ${Math.floor((ms - hours * 3_600_000) / 60_000)}m`;
}

// Prompt plus completion tokens.
export function usageTokens(usage: Usage | undefined | null): number {
  return (usage?.prompt_tokens ?? 0) + (usage?.completion_tokens ?? 0);
}
