// What "work_get" answers of one work item, and its usage as the work view words it. No DOM
// here: work.ts draws it.
import { clip, counted, tokens } from "./format.js";
import type { TranscriptTurn } from "./wire.js";

export interface Usage {
  prompt_tokens: number;
  completion_tokens: number;
  cached_tokens?: number;
  model_calls: number;
  tool_calls: number;
}

// One model user of the item: a task (by its objective) or a conversation (by its label).
export interface UsageEntry {
  id: string;
  label: string;
  model: string | null;
  usage: Usage;
}

export interface ItemView {
  id: string;
  title: string;
  state: string;
  status: string;
  reason: string | null;
  summary: string | null;
  error: string | null;
  conversation: string | null;
  conversation_missing: boolean;
  outputs: { id: string; name: string; kind: string }[];
  questions: unknown[];
}

// What "work_get" answers.
export interface WorkDetail {
  item: ItemView;
  transcript: TranscriptTurn[];
  retained: string | null;
  conversations: { receipt: string; conversation: string; at_ms: number }[];
  usage: UsageEntry[];
  template: unknown;
  active_receipt: string | null;
}

// The usage's lines: each entry's tokens (prompt and completion) and calls, then their sum.
export function usageLines(entries: readonly UsageEntry[]): { label: string; model: string; tokens: string; calls: string }[] {
  let sum = 0;
  let calls = 0;
  let tools = 0;
  const lines = entries.map((e) => {
    const used = (e.usage?.prompt_tokens ?? 0) + (e.usage?.completion_tokens ?? 0);
    sum += used;
    calls += e.usage?.model_calls ?? 0;
    tools += e.usage?.tool_calls ?? 0;
    return {
      label: clip(e.label, 60),
      model: e.model ?? "",
      tokens: tokens(used),
      calls: `${counted(e.usage?.model_calls ?? 0, "model call")} · ${counted(e.usage?.tool_calls ?? 0, "tool call")}`,
    };
  });
  if (entries.length > 1) lines.push({ label: "In all", model: "", tokens: tokens(sum), calls: `${counted(calls, "model call")} · ${counted(tools, "tool call")}` });
  return lines;
}

