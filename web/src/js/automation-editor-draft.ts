// The automation editor's working copy of a draft and its plain rules: the form's state
// (`EditorState`) read from a saved draft and written back as the draft the runtime judges
// ("name", "trigger", "inputs", "steps", "authority", in that order), the wording of a
// schedule ("every weekday at 09:00"), where an issue of the runtime's validation is shown
// (`issueSlot`), and new request keys for saves.

// A draft's issues and whether it may be saved, a schedule's next starts, the inputs a webhook
// body would give a revision (checked as a run takes them) with each step input that reads one,
// and a save's receipt or its withdrawal: the host's records.
export type { InputPreview, InputPreviewBinding, Occurrence, Preview, SaveReceipt, SaveWithdrawn, Validation, ValidationIssue } from "./wire.js";
import type { AutomationDraft, SaveReceipt, SaveWithdrawn, ValidationIssue } from "./wire.js";
export type { Port, Binding } from "./records.js";
import type { Binding, Bound, Port, ScheduleRule, StepAction, Trigger } from "./records.js";

// The receipt of a withdrawn save ("cancel"), if it had made one.
export function withdrawnReceipt(answer: SaveReceipt | SaveWithdrawn): SaveReceipt | null {
  return "saved" in answer ? answer.saved : null;
}

// The receipt of a save.
export function saveReceipt(answer: SaveReceipt | SaveWithdrawn): SaveReceipt {
  if ("saved" in answer) throw new Error("The save was answered as withdrawn.");
  return answer;
}

export type StepKind = "agent" | "approval" | "result";

export interface EditorStep {
  id: string;
  name: string;
  kind: StepKind;
  // Agent step: the agent's name (empty: the chat agent, with `model` as it was) and the task.
  agent: string;
  model: string | null;
  prompt: string;
  // Approval step: the question.
  title: string;
  // The bindings; the form edits the first and keeps the rest as they were.
  bindings: Binding[];
}

// What one argument of an allowed action may be: anything ("free"), one JSON value written as
// `text` ("literal"), the run's value of the automation's input `input` ("input"), or a path
// under the workspace folder `text` ("workspace_path").
export type ArgChoice = "free" | "literal" | "input" | "workspace_path";

export interface EditorArg {
  name: string;
  choice: ArgChoice;
  text: string;
  input: string;
}

export interface EditorAction {
  action: string;
  // The arguments its calls may carry, in the order shown; a call with any other is refused.
  args: EditorArg[];
  unattended: boolean;
  per_run: number;
  per_hour: number;
  window_ms: number;
}

export type Repeat = "daily" | "weekdays" | "weekends";

export interface EditorState {
  name: string;
  start: "manual" | "schedule" | "webhook";
  repeat: Repeat;
  at: string;
  // A schedule rule the form cannot show (an interval, a cron line, chosen days), kept as it
  // was while the start is left alone.
  otherWhen: ScheduleRule | null;
  inputs: { name: string; port: Port; required: boolean }[];
  steps: EditorStep[];
  actions: EditorAction[];
  maxCalls: number;
  maxMutations: number;
}

const WEEKDAYS = ["mon", "tue", "wed", "thu", "fri"];
const WEEKENDS = ["sun", "sat"];

export const REPEATS: Record<Repeat, string> = {
  daily: "every day",
  weekdays: "every weekday",
  weekends: "every weekend day",
};

export const STEP_KINDS: Record<StepKind, string> = {
  agent: "Agent step",
  approval: "Approval",
  result: "Result",
};

export function emptyState(): EditorState {
  return { name: "", start: "manual", repeat: "weekdays", at: "09:00", otherWhen: null, inputs: [], steps: [], actions: [], maxCalls: 256, maxMutations: 32 };
}

function repeatOf(days: unknown): Repeat | null {
  const list = Array.isArray(days) ? days.join(",") : "";
  if (list === "") return "daily";
  if (list === WEEKDAYS.join(",")) return "weekdays";
  if (list === WEEKENDS.join(",")) return "weekends";
  return null;
}

// The form's state of a saved draft.
export function stateOf(draft: AutomationDraft): EditorState {
  const state = emptyState();
  state.name = draft.name;
  state.start = draft.trigger.kind;
  if (draft.trigger.kind === "schedule") {
    const when = draft.trigger.when;
    const repeat = repeatOf(when.days);
    const at = when.at;
    const plain = Object.keys(when).every((k) => k === "at" || k === "days") && typeof at === "string" && repeat !== null;
    if (plain) {
      state.repeat = repeat;
      state.at = at;
    } else {
      state.otherWhen = when;
    }
  }
  state.inputs = draft.inputs.map((i) => ({ name: i.name, port: i.port, required: i.required }));
  state.steps = draft.steps.map((s) => {
    const a = s.action;
    const target = a.kind === "agent" ? a.target : null;
    return {
      id: s.id,
      name: s.name,
      kind: a.kind,
      agent: target?.kind === "agent" ? target.name : "",
      model: target?.kind === "general" ? target.model : null,
      prompt: a.kind === "agent" ? a.prompt : "",
      title: a.kind === "approval" ? a.title : "",
      bindings: a.inputs.map((b) => ({ ...b })),
    };
  });
  const authority = draft.authority;
  state.actions = authority.actions.map((x) => ({
    action: x.action,
    args: Object.entries(x.inputs).map(([name, b]) => argOf(name, b)),
    unattended: x.unattended,
    per_run: x.per_run,
    per_hour: x.quota.count,
    window_ms: x.quota.window_ms,
  }));
  state.maxCalls = authority.max_calls;
  state.maxMutations = authority.max_mutations;
  return state;
}

function argOf(name: string, b: Bound): EditorArg {
  if (b.kind === "literal") return { name, choice: "literal", text: JSON.stringify(b.value ?? null), input: "" };
  if (b.kind === "input") return { name, choice: "input", text: "", input: b.name };
  if (b.kind === "workspace_path") return { name, choice: "workspace_path", text: b.prefix, input: "" };
  return { name, choice: "free", text: "", input: "" };
}

// A fixed value's JSON, or undefined when the text is not one JSON value.
export function literalOf(text: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return undefined;
  }
}

const encoder = new TextEncoder();

// Ascending byte order of the UTF-8 names (the order the record writes them in).
export function byteOrder(a: string, b: string): number {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

// An action's bounds by argument name, in ascending byte order. A fixed value that is not JSON
// is left out (the form shows it as an issue and does not save it).
export function boundsOf(args: EditorArg[]): Record<string, Bound> {
  const out: Record<string, Bound> = {};
  for (const a of [...args].sort((x, y) => byteOrder(x.name, y.name))) {
    if (a.choice === "literal") {
      const literal = literalOf(a.text);
      if (literal) out[a.name] = { kind: "literal", value: literal.value };
    } else if (a.choice === "input") out[a.name] = { kind: "input", name: a.input };
    else if (a.choice === "workspace_path") out[a.name] = { kind: "workspace_path", prefix: a.text.trim() };
    else out[a.name] = { kind: "free" };
  }
  return out;
}

// The form's own issues of the actions' arguments, each at its slot ("action:<i>:arg:<j>"):
// a blank or repeated name, a fixed value that is not JSON.
export function argumentIssues(state: EditorState): { slot: string; message: string }[] {
  const out: { slot: string; message: string }[] = [];
  state.actions.forEach((a, i) => {
    const seen = new Set<string>();
    a.args.forEach((arg, j) => {
      const slot = `action:${i}:arg:${j}`;
      if (arg.name.trim() === "") out.push({ slot, message: "An argument needs a name." });
      else if (seen.has(arg.name)) out.push({ slot, message: `Another argument is named ${arg.name}.` });
      else if (arg.choice === "literal" && !literalOf(arg.text)) out.push({ slot, message: 'A fixed value is JSON: "notes.md" with its quotes, 3, true or null.' });
      seen.add(arg.name);
    });
  });
  return out;
}

// A relative folder whose parts are plain names or ".".
function insideWorkspace(prefix: string): boolean {
  return prefix !== "" && !prefix.startsWith("/") && !prefix.split("/").includes("..");
}

// Which allowed action a runtime issue of the permissions is about (its index), or -1.
export function actionOfIssue(issue: ValidationIssue, state: EditorState): number {
  const inputs = new Set(state.inputs.map((x) => x.name));
  const names = new Set<string>();
  const test: Record<string, (a: EditorAction) => boolean> = {
    "action limits must be explicit, positive and bounded": (a) => {
      const repeated = names.has(a.action);
      names.add(a.action);
      return a.action.trim() === "" || repeated || a.per_run < 1 || a.per_hour < 1;
    },
    "an action has too many input bounds": (a) => a.args.length > 64,
    "an authority value is too long": (a) => a.args.some((x) => x.choice === "literal" && encoder.encode(x.text).length > 16000),
    "an authority binding names an unknown input": (a) => a.args.some((x) => x.choice === "input" && !inputs.has(x.input)),
    "a path bound must stay within the workspace": (a) => a.args.some((x) => x.choice === "workspace_path" && !insideWorkspace(x.text.trim())),
  };
  const which = test[issue.message];
  return which ? state.actions.findIndex(which) : -1;
}

// The schedule rule of the form: a time of day on every day, on weekdays or on weekends.
export function whenOf(state: EditorState): ScheduleRule {
  if (state.otherWhen) return state.otherWhen;
  const days = state.repeat === "weekdays" ? WEEKDAYS : state.repeat === "weekends" ? WEEKENDS : [];
  return days.length > 0 ? { at: state.at.trim(), days } : { at: state.at.trim() };
}

// "every weekday at 09:00"; a rule the form cannot show reads "on its own schedule".
export function scheduleWords(state: EditorState): string {
  if (state.otherWhen) return "on its own schedule";
  return `${REPEATS[state.repeat]} at ${state.at.trim()}`;
}

function stepAction(s: EditorStep): StepAction {
  if (s.kind === "agent") {
    const target = s.agent.trim() !== "" ? { kind: "agent" as const, name: s.agent.trim() } : { kind: "general" as const, model: s.model };
    return { kind: "agent", target, prompt: s.prompt, inputs: s.bindings };
  }
  if (s.kind === "approval") return { kind: "approval", title: s.title, inputs: s.bindings };
  return { kind: "result", inputs: s.bindings };
}

// The draft the form stands for, as the runtime reads it.
export function draftOf(state: EditorState): AutomationDraft {
  const trigger: Trigger = state.start === "schedule" ? { kind: "schedule", when: whenOf(state) } : { kind: state.start };
  return {
    name: state.name,
    trigger,
    inputs: state.inputs.map((i) => ({ name: i.name, port: i.port, required: i.required })),
    steps: state.steps.map((s) => ({ id: s.id, name: s.name, action: stepAction(s) })),
    authority: {
      actions: state.actions.map((a) => ({ action: a.action, inputs: boundsOf(a.args), unattended: a.unattended, per_run: a.per_run, quota: { count: a.per_hour, window_ms: a.window_ms } })),
      max_calls: state.maxCalls,
      max_mutations: state.maxMutations,
    },
  };
}

// A new step of `kind`, with an id and a name no other step has. A step after another one
// reads that step's text; the first reads nothing.
export function newStep(state: EditorState, kind: StepKind): EditorStep {
  const ids = new Set(state.steps.map((s) => s.id));
  const names = new Set(state.steps.map((s) => s.name));
  let n = 1;
  while (ids.has(`${kind}-${n}`)) n++;
  let name = STEP_KINDS[kind];
  for (let k = 2; names.has(name); k++) name = `${STEP_KINDS[kind]} ${k}`;
  const before = state.steps[state.steps.length - 1];
  const bindings: Binding[] = before ? [{ kind: "step", step: before.id, port: "text" }] : [];
  return { id: `${kind}-${n}`, name, kind, agent: "", model: null, prompt: "", title: "", bindings };
}

// After steps moved, a step binding names the step now just before it (or none for the first).
export function rebindSteps(state: EditorState): void {
  state.steps.forEach((s, i) => {
    const before = state.steps[i - 1];
    s.bindings = s.bindings.flatMap((b): Binding[] => (b.kind !== "step" ? [b] : before ? [{ ...b, step: before.id }] : []));
  });
}

// What the form's "Gets" choice of a binding is: "none", "step", "text" or "input:<name>".
export function bindingChoice(b: Binding | undefined): string {
  if (!b) return "none";
  if (b.kind === "input") return `input:${b.name}`;
  if (b.kind === "literal") return "text";
  if (b.kind === "artifact") return "file";
  return "step";
}

export function bindingFor(choice: string, state: EditorState, index: number, old: Binding | undefined): Binding | null {
  if (choice === "none") return null;
  if (choice === "step") {
    const before = state.steps[index - 1];
    return before ? { kind: "step", step: before.id, port: "text" } : null;
  }
  if (choice === "text") return { kind: "literal", text: old?.kind === "literal" ? old.text : "" };
  if (choice === "file") return old ?? null;
  const name = choice.slice("input:".length);
  const input = state.inputs.find((i) => i.name === name);
  return { kind: "input", name, port: input?.port ?? "text" };
}

// Where the form shows an issue: a step's field ("step:<id>:<field>") or a section.
export function issueSlot(issue: ValidationIssue): string {
  const section = ({ "Execution inputs": "Inputs", Definition: "Definition" } as Record<string, string>)[issue.field] ?? issue.field;
  if (issue.step !== null) {
    const field = ({ Name: "name", Task: "task", Question: "question", Responsible: "agent", Inputs: "inputs" } as Record<string, string>)[issue.field] ?? "step";
    return `step:${issue.step}:${field}`;
  }
  return ["Name", "Start", "Inputs", "Steps", "Permissions"].includes(section) ? section : "Definition";
}

// A new request key for a save: "save-" and 32 hexadecimal digits.
export function saveKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `save-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}
