// One tool call of a task in detail, as "task_call" answers it: what it was given, what it
// answered and its error, each cut to 4,000 characters. The task inspector and an agent's chat
// show it under the call.
import { h } from "./dom.js";
import { clip } from "./format.js";
import type { Kinds } from "./wire.js";

export function callDetail(answer: Kinds["task_call"] | null | undefined): HTMLElement[] {
  const shown = (label: string, value: unknown) =>
    value === undefined || value === null ? null : h("div", null, h("h5", null, label), h("pre", null, clip(typeof value === "string" ? value : JSON.stringify(value, null, 2), 4000)));
  const call = answer?.call;
  const invocation = answer?.invocation ?? null;
  const body = [shown("Input", call?.input ?? invocation?.input), shown("Output", invocation?.output ?? call?.summary), shown("Error", call?.error ?? invocation?.error)].filter((n): n is HTMLDivElement => n !== null);
  return body.length > 0 ? body : [h("p", { class: "pane-note" }, "Nothing more is kept of this call.")];
}
