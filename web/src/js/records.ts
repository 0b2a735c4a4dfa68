// The records the host writes as JSON of its own (through codecs, not field tables it
// declares), as the page reads them: the host's declarations name these types, and the
// generated wire types (wire.ts) take them from here. This module imports nothing, so every
// page module, wire.ts among them, may read it without making a loop. The module that
// reads a record re-exports it.

// ---- the account (account.js) ----

export interface AccountProfile {
  name?: string | null;
  email?: string | null;
}

// ---- an agent's chat (agent-chat-model.js) ----

// A computer an agent may run on, as "places" lists it beside this one.
export interface Place {
  name: string;
  state: string;
  project_terminal: boolean;
}

// ---- produced artifacts (artifact-viewers.js) ----

// An artifact as the runtime sums it up: its id, short id, name, kind, size and the workspace
// path it was saved to (left out when none).
export type ArtifactSummary = {
  id: string;
  short: string;
  name: string;
  kind: string;
  size: number;
  path?: string;
};

// ---- an automation's draft (automation-editor-draft.js) ----

export type Port = "text" | "files";
export type Binding = { kind: "literal"; text: string } | { kind: "artifact"; id: string } | { kind: "input"; name: string; port: Port } | { kind: "step"; step: string; port: Port };

// ---- an automation's grant (automation-editor-grant.js) ----

export type ActivationPhase = "prepared" | "active" | "revoked";

// ---- an automation's webhook (automation-webhook.js) ----

export type DeliveryState = "preview" | "received" | "rejected" | "admitted" | "duplicate";
// A connection's availability as the runtime checked it, and a delivery's state.
export type WebhookAvailability = "pending" | "local" | "verified";

// ---- automations (automations.js) ----

// What an allowed action's argument may be: a fixed JSON value, one of the run's inputs, a path
// under a workspace prefix, or anything.
export type Bound = { kind: "literal"; value: unknown } | { kind: "input"; name: string } | { kind: "workspace_path"; prefix: string } | { kind: "free" };
export type InputValue = { kind: "text"; value: string } | { kind: "files"; ids: string[] };
// What started a run: a person ("manual", by their start request), a due occurrence of a
// schedule ("schedule", at its slot), a person starting a schedule's automation by hand
// ("schedule_manual"), or a signed webhook delivery ("webhook").
export type RunOrigin =
  | { kind: "manual"; request: string }
  | { kind: "schedule"; schedule: string; slot_ms: number }
  | { kind: "schedule_manual"; schedule: string; request: string }
  | { kind: "webhook"; endpoint: string; source: string; account: string; event: string };
export type RunPhase = "pending" | "running" | "waiting_approval" | "completed" | "failed" | "cancelled" | "interrupted";
export type StepAction =
  | { kind: "agent"; target: WorkTarget; prompt: string; inputs: Binding[] }
  | { kind: "approval"; title: string; inputs: Binding[] }
  | { kind: "result"; inputs: Binding[] };
export type StepPhase = "pending" | "running" | "waiting_approval" | "completed" | "failed" | "cancelled";
// What starts the automation's runs besides a person: nothing, a schedule rule, or deliveries
// to its webhook.
export type Trigger = { kind: "manual" } | { kind: "schedule"; when: ScheduleRule } | { kind: "webhook" };
// Who does an agent step's work: the default chat agent (with its model, null: its own) or a
// named agent of the project.
export type WorkTarget = { kind: "general"; model: string | null } | { kind: "agent"; name: string };
// One execution of a work item: an automation run, an orchestrated task or a General turn by
// its receipt.
export type WorkRunRef = { kind: "automation"; run: string } | { kind: "task"; task: string } | { kind: "general"; receipt: string };
// A schedule rule: each member only when the rule has it ("days" when not empty, "once" when
// true), so the empty rule is {}.
export interface ScheduleRule {
  every_minutes?: number;
  at?: string;
  days?: string[];
  date?: string;
  cron?: string;
  tz?: string;
  once?: boolean;
}

// ---- the board (board.js) ----

export type ColumnState = "todo" | "doing" | "done";

// ---- the calendar (calendar.js) ----

export interface ArtifactRef {
  id: string;
  name: string;
  kind: string;
}

// ---- the team (orchestration.js) ----

// An orchestrator event as the feed and "orch_events" carry it: the envelope, then the members
// of its kind ("type"); of those the page reads the agent and the tasks it names, and an
// "agent" or "session" event's inner event.
export interface OrchEvent {
  seq: number;
  at_ms: number;
  project: string;
  type: string;
  agent?: string;
  task?: string | null;
  from_task?: string;
  parent?: string | null;
  event?: unknown;
}
// What work used: its tokens, calls and steps; "measured" false once a model call went
// uncounted; the cost and the questions asked only when not 0.
export interface Usage {
  prompt_tokens: number;
  completion_tokens: number;
  cached_tokens: number;
  model_calls: number;
  tool_calls: number;
  steps: number;
  measured: boolean;
  cost_micro_usd?: number;
  asked?: number;
}

// ---- Git changes (changes.js) ----

// A pull request as GitHub's program prints it.
export interface PullRequest {
  url: string;
  number: number;
  title: string;
  isDraft: boolean;
  state: string;
}

// ---- the window (chat-page.js) ----

export interface UiInfo {
  accent: string | null;
  theme: "light" | "dark" | "system";
  logo: string | null;
  welcome: Welcome;
  scripts: string[];
  styles: string[];
}

// ---- commands (composer.js) ----

export interface CommandInfo {
  name: string;
  summary?: string;
  usage?: string;
  aliases?: string[];
  group?: string;
}

// ---- computer use (computer-use.js) ----

export interface ComputerUser {
  owner: string;
  who: string;
  session: string | null;
}
// What a message an agent left in another app is: a draft still there, or one that may have
// sent. A message that needs the person is {"kind", "app"} (the host's record `MessageHazard`).
export type HazardKind = "draft_present" | "submitted_unconfirmed";

// ---- computers (computers.js) ----

export interface ComputerRow {
  name: string;
  target: string;
  state: string | null;
  linger: boolean;
  busy: boolean;
  address: boolean;
  // Kept by its address with a pairing code's session: a device there, which holds no chats.
  device: boolean;
}

// ---- a conversation (conversation.js) ----

export type Tone = "normal" | "muted" | "accent" | "success" | "warning" | "error";
export interface Choice {
  label: string;
  decision: "allow_once" | "allow_session" | "allow_always" | "deny";
  hint?: string;
}
// The call an approval asks about, in the members the page reads: the action, its input, and
// the agent and task it is asked for when another's work asks (the host writes more).
export interface ApprovalRequest {
  action: string;
  input: unknown;
  agent?: string;
  task?: string;
}
// Who asks a question the waiting list holds, when its card has no call to show.
export interface AskedBy {
  agent: string;
  task?: string;
}
// One open question: a pending approval of a chat turn (numeric id) or an orchestrated
// agent's kept question (text id).
export interface Approval {
  id: number | string;
  request: ApprovalRequest | AskedBy | null;
  line: string | null;
  title: string | null;
  choices: Choice[] | null;
  session: string | null;
  chat: string | null;
  project: { id: string; name: string } | null;
  // The other computer that asks, for a chat held there.
  place?: string | null;
}
export interface TurnEventBody {
  type: string;
  text?: string;
}
export interface OutOfCredit {
  provider: string;
  message: string;
  hint: string;
}
// What work the conversation set up (a task it delegated) told it without a turn: a result
// (with its sender, title and outcome) or a message. "after" is the newest turn when it came.
export interface Post {
  from: string;
  title: string;
  text: string;
  ok: boolean;
  at: string;
  after: number | null;
  work?: string;
  kind?: "result" | "message";
}

// ---- designs (design-gallery.js) ----

export interface DesignSummary {
  document_id: string;
  name: string;
  revision: number;
}

// ---- a document's page (document.js) ----

export interface PageBlock {
  kind: string; // "heading", "paragraph", "bullet", "numbered", "table", "other", ...
  level: number;
  text: string;
  label?: string;
  rows?: string[][];
}

// ---- files (file-viewer.js) ----

// The viewer's page of a file, as the runtime answers "file_read".
export interface FilePage {
  path: string;
  name?: string;
  kind: string | null;
  format?: string;
  version?: string;
  size: number;
  text?: string | null;
  why?: string;
  media_type?: string;
  sheets?: PageSheet[];
  blocks?: PageBlock[];
  view_only?: boolean;
}

// ---- the greeting (greeting.js) ----

export interface Welcome {
  title: string | null;
  subtitle: string | null;
  suggestions: [string, string][];
}

// ---- groups (groups.js) ----

export interface GroupMember {
  project: string;
  agent: string;
}
export interface GroupMessage {
  id: string;
  group: string;
  from: GroupMember | null; // null: the person
  text: string;
  at_ms: number;
  failed?: boolean;
}
// How a message's recipients were chosen: named with @, the only member, by the group's router,
// or the first member when the router chose nobody.
export type GroupRoute = "mention" | "single" | "router" | "fallback";

// ---- a task (inspect.js) ----

export interface TimelineEntry {
  seq: number;
  at_ms: number;
  agent: string | null;
  line: string;
  tone: string | null;
  event: OrchEvent;
}

// ---- processes (processes.js) ----

// A process's state, as the record writes it.
export type ProcessState = "running" | "ready" | "exited" | "stopped";

// ---- reports (report.js) ----

export interface Report {
  title?: string;
  blocks: Block[];
  data?: { view: string; value: unknown };
}
// The research state a chat keeps, as its codec writes it.
export interface ResearchState {
  goal: string;
  hypotheses: unknown[];
  findings: unknown[];
  rejected: string[];
  interesting: unknown[];
  questions: string[];
  next_actions: string[];
  graph: unknown;
  updated_at: unknown;
}
export type Block =
  | { type: "heading"; text: string }
  | { type: "text"; text: string; tone?: Tone }
  | { type: "fields"; fields: Field[] }
  | { type: "table"; columns: Column[]; rows: Row[] }
  | { type: "code"; text: string }
  | { type: "meter"; label: string; used: number; total: number }
  | { type: "actions"; actions: Action[] };
export interface Field { label: string; value: string; tone?: Tone }
export interface Column { title: string; align: "left" | "right" }
// `more`: what the row holds beyond its cells (a call as the model wrote it), shown folded
// under its last cell.
export interface Row { cells: Cell[]; tone?: Tone; command?: string; more?: string }
export interface Action { label: string; command: string }
export interface Cell { text: string; tone?: Tone }

// ---- an automation run's questions (run-questions.js) ----

// A run's question as the work item lists it.
export interface RunQuestionRef {
  run: string;
  question: string;
  digest: string;
}

// ---- settings (settings.js) ----

// The kind of a back end: a subscription program, the local Ollama server, a vendor key or a
// named endpoint.
export type BackendKind = "subscription" | "local" | "api" | "endpoint";

// ---- a sheet's page (sheet.js) ----

export interface PageSheet {
  name: string;
  rows: (PageCell | null)[][];
  cols: number;
  more_rows: number;
  more_cols: number;
}
// One cell of a page: "t" the shown text, "e" what was typed when it differs (a formula
// starts with "="), and the marks of a number, a boolean, an error and a formula.
export interface PageCell {
  t: string;
  e?: string;
  n?: 1;
  b?: 1;
  x?: 1;
  f?: 1;
}

// ---- skills (skills.js) ----

// Where a skill lives: the project's folder, the store's (every project's), or built in.
export type SkillScope = "project" | "store" | "builtin";

// ---- the waiting list (waiting.js) ----

// What an item is about.
export type AttentionKind = "question" | "failed" | "finished";

// ---- work items (work-model.js) ----

// One model user of the item: a task (by its objective) or a conversation (by its label).
export interface UsageEntry {
  id: string;
  label: string;
  model: string | null;
  usage: Usage;
}
