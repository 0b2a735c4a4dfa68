// What "work_get" answers of one work item, and its usage as the work view words it. No DOM
// here: work.ts draws it.
import { clip, counted } from "./format.js";
import { tokenCount, usageTokens, type Usage as Tokens } from "./orchestration.js";
import type { Kinds } from "./wire.js";
export type { UsageEntry, Usage } from "./records.js";
import type { UsageEntry, Usage } from "./records.js";

// A work item's view, as the host declares it.
export type { ItemView } from "./wire.js";

// What "work_list" answers: a page of the work items, the cursor of the next page (null at the
// end).
export type WorkList = Kinds["work_list"];

// What "work_get" answers.
export type WorkDetail = Kinds["work_get"];

// The usage's lines: each entry's tokens (prompt and completion, worded as the team's views
// word them) and calls, then their sum.
export function usageLines(entries: readonly UsageEntry[]): { label: string; model: string; tokens: string; calls: string }[] {
  let sum = 0;
  let calls = 0;
  let tools = 0;
  const lines = entries.map((e) => {
    const used = usageTokens(e.usage);
    sum += used;
    calls += e.usage?.model_calls ?? 0;
    tools += e.usage?.tool_calls ?? 0;
    return {
      label: clip(e.label, 60),
      model: e.model ?? "",
      tokens: tokenCount(used),
      calls: `${counted(e.usage?.model_calls ?? 0, "model call")} · ${counted(e.usage?.tool_calls ?? 0, "tool call")}`,
    };
  });
  if (entries.length > 1) lines.push({ label: "In all", model: "", tokens: tokenCount(sum), calls: `${counted(calls, "model call")} · ${counted(tools, "tool call")}` });
  return lines;
}

