// A task's steps as the task inspector lists them (inspect.ts): its timeline and its agent's
// tool calls in order, in plain words or as the runtime words them, each finished call whose
// result line carries a card holding that card. Pure: no page, no calls.
import type { ToolCall } from "./chat-view.js";
import type { Activity } from "./conversation.js";
import type { OrchEvent } from "./orchestration.js";
import type { TaskAnswer } from "./wire.js";

// What an agent's tool call did, in plain words, from the call's input.
export function callWords(action: string, input: unknown): string {
  const i = (input && typeof input === "object" ? input : {}) as Record<string, unknown>;
  const text = (key: string) => (typeof i[key] === "string" && (i[key] as string) !== "" ? (i[key] as string) : null);
  switch (action) {
    case "files.list":
      return "Looked at the folder";
    case "files.read":
      return `Read ${text("path") ?? "a file"}`;
    case "files.search":
      return `Searched the files for "${text("query") ?? ""}"`;
    case "files.write":
      return `Saved ${text("path") ?? "a file"}`;
    case "files.edit":
      return `Changed ${text("path") ?? "a file"}`;
    case "web.search":
      return `Searched the web for "${text("query") ?? ""}"`;
    case "web.fetch": {
      let host: string | null = null;
      try {
        host = new URL(text("url") ?? "").hostname || null;
      } catch {
        host = null;
      }
      return `Read ${host ?? "a web page"}`;
    }
    case "agents.delegate":
      return `Handed work to ${text("to") ?? text("agent") ?? "an agent"}`;
    case "agents.create":
      return `Set up ${text("name") ?? "an agent"}`;
    case "agents.message":
      return `Wrote to ${text("to") ?? text("agent") ?? "an agent"}`;
    case "agents.wait":
      return "Waited for the others";
    default:
      return `Used ${action.split(/[.\s_]/)[0] || action}`;
  }
}

export interface Step {
  seq: number;
  at_ms: number;
  words: string;
  tone: string | null;
  // Who wrote it, when another agent than the task's owner did.
  by: string | null;
  // The card of the call the step made, when its result line carries one.
  card?: ToolCall;
}

// The task's steps: its timeline and its agent's tool calls, in order, each once. In plain
// words: a tool call by its action, "Started", the other rows as their lines, the agent's other
// events and the task's creation left out. With technical details: every row as its line.
export function steps(answer: TaskAnswer, technical: boolean): Step[] {
  const owner = answer.task.owner;
  const rows = new Map<number, { at_ms: number; line: string | null; tone: string | null; agent: string | null; event: OrchEvent; activity?: Activity | null }>();
  for (const t of answer.timeline ?? []) rows.set(t.seq, { at_ms: t.at_ms, line: t.line, tone: t.tone, agent: t.agent, event: t.event });
  for (const f of answer.feed ?? []) {
    const e = f.event;
    if (!e || typeof e.seq !== "number" || rows.has(e.seq)) continue;
    rows.set(e.seq, { at_ms: e.at_ms, line: f.line, tone: f.tone, agent: typeof e.agent === "string" ? e.agent : null, event: e, activity: f.activity as Activity | null });
  }
  const out: Step[] = [];
  // The shown step of each call not finished yet, by the call's id: its result's card goes
  // under it.
  const calls = new Map<string, Step>();
  for (const [seq, row] of [...rows].sort((a, b) => a[0] - b[0])) {
    const type = row.event?.type;
    const inner = type === "agent" ? (row.event.event as { type?: string; id?: string; action?: string; input?: unknown } | undefined) : undefined;
    let words: string | null;
    if (technical) words = row.line ?? (type === "agent" ? agentEventLine(row.event) : null);
    else if (type === "agent") words = inner?.type === "tool_call" && typeof inner.action === "string" ? callWords(inner.action, inner.input) : null;
    else if (type === "task_created") words = null;
    else if (type === "task_started") words = "Started";
    else words = row.line;
    const a = row.activity;
    const card: ToolCall | undefined = a?.kind === "result" && a.card && a.call && a.action ? { call: a.call, tool: a.action, output: a.card.output, work: a.card.work } : undefined;
    const made = card ? calls.get(card.call) : undefined;
    if (card && made) {
      made.card = card;
      calls.delete(card.call);
    }
    // A card whose call is not shown goes under its result, in the result's own words.
    if (card && !made) words ??= a!.label || callWords(card.tool, null);
    if (!words) continue;
    const step: Step = { seq, at_ms: row.at_ms, words, tone: row.tone, by: row.agent && row.agent !== owner ? row.agent : null };
    if (card && !made) step.card = card;
    if (inner?.type === "tool_call" && typeof inner.id === "string") calls.set(inner.id, step);
    out.push(step);
  }
  return out;
}

function agentEventLine(event: OrchEvent): string | null {
  const inner = event.event as { type?: string; action?: string } | undefined;
  if (!inner?.type) return null;
  return inner.action ? `${inner.type} ${inner.action}` : inner.type;
}
