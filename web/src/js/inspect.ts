// The task inspector: one task in the side pane ("task" of the project), its owner, objective,
// time and state, Cancel while it runs ("cancel_task") and Run again once it failed or was
// cancelled ("retry_task"), what it waits on, its error, its result, what it produced, the
// tasks it handed on, and its steps in plain words (with technical details on: as the runtime
// words them, and the task's details). It reads the task again on every event of the live
// model about it or a task it handed on. A finished call whose tool draws a card shows that card
// under its step, drawn by the chat's card renderers once and kept while the task is shown.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { agentFace } from "./agent-face.js";
import { CallCards } from "./chat-view.js";
import { steps } from "./task-steps.js";
import { clip } from "./format.js";
import { renderMarkdown } from "./md.js";
import { producedList } from "./artifact-viewers.js";
import { callDetail } from "./task-call.js";
import { errorText } from "./extension.js";
import { duration, isFinal, stateWord, tokenCount, usageTokens, type Change, type FeedRow, type LiveModel, type OrchEvent, type Usage } from "./orchestration.js";
import type { TaskAnswer, TaskRecord } from "./wire.js";
export type { TimelineEntry } from "./records.js";

// A task's record, and what "task" answers: the record, its timeline and its feed, as the host
// declares them.
export type { TaskAnswer, TaskRecord } from "./wire.js";

// A tool call's invocation record as "run_action" and "invocation" answer it, as the host
// declares it.
export type { InvocationRecord } from "./wire.js";

// The task ids an event names: its own and the one it was handed on from.
function tasksOf(event: OrchEvent): string[] {
  return [event.task, event.from_task, event.parent].filter((v): v is string => typeof v === "string");
}

export interface InspectorHooks {
  // Opens another task in the inspector.
  openTask(id: string): void;
  // The panel's title changed.
  titled(title: string): void;
  // False on another computer's runtime shown here.
  local?: boolean;
  // In the desktop window: opens a web page in the person's browser.
  openOutside?: (url: string) => void;
}

export class TaskInspector {
  readonly element: HTMLElement;
  private body: HTMLElement;
  private id: string | null = null;
  private answer: TaskAnswer | null = null;
  private failed: string | null = null;
  private said: { text: string; tone: string } | null = null;
  private technical = false;
  // The tool call whose detail shows ("task_call"), and that detail.
  private callShown: string | null = null;
  private callDetail: HTMLElement = h("div", { class: "inspect-call-detail" });
  private loading: Promise<void> | null = null;
  private again = false;
  private off: (() => void) | null = null;
  private seen = 0;
  // The cards of the shown task's calls, kept across redraws while it is shown.
  private cards = new CallCards();
  // What the shown task produced, with its artifact viewers, kept across redraws while the task
  // and its outputs stay the same.
  private produced: { key: string; list: ReturnType<typeof producedList> } | null = null;

  constructor(
    private readonly model: LiveModel,
    private readonly hooks: InspectorHooks
  ) {
    this.body = h("div", { class: "inspect-body" });
    this.element = h("div", { class: "inspect", id: "inspect" }, this.body);
  }

  get task(): string | null {
    return this.id;
  }

  // Shows task `id` and follows the model's events while the panel is shown.
  async open(id: string): Promise<void> {
    if (id !== this.id) {
      this.id = id;
      this.answer = null;
      this.failed = null;
      this.said = null;
      this.callShown = null;
      this.cards.drop();
      this.body.replaceChildren(h("p", { class: "pane-note" }, "Loading…"));
    }
    this.off ??= this.model.subscribe((why) => this.modelChanged(why));
    this.seen = this.model.lastSeq;
    await this.load();
  }

  close(): void {
    this.off?.();
    this.off = null;
    this.produced?.list.dispose();
    this.produced = null;
    this.cards.drop();
  }

  // The task's outputs as chips, an artifact a viewer takes with its button; the list (and the
  // viewer open in it) stays while the outputs do.
  private producedOf(task: string, outputs: { id: string; name: string; kind: string }[]): HTMLElement {
    const key = JSON.stringify([task, outputs.map((o) => [o.id, o.name, o.kind])]);
    if (this.produced?.key !== key) {
      this.produced?.list.dispose();
      this.produced = { key, list: producedList(outputs, (id) => this.model.artifactSource(id), (focus) => this.model.setFocus(focus), { local: this.hooks.local, location: () => this.model.location, openOutside: this.hooks.openOutside }) };
    }
    return this.produced.list.element;
  }

  // A new event of this task, or of a task it handed on, reads it again; the running time moves
  // with the model's ticks.
  private modelChanged(why: Change): void {
    if (!this.element.isConnected) {
      this.close();
      return;
    }
    if (why === "text") {
      const line = this.body.querySelector(".inspect-stream");
      const stream = this.id ? this.model.streams.get(this.id) : undefined;
      if (line && stream) line.textContent = clip(stream, 400);
      else if (stream && this.answer && !isFinal(this.answer.task.state)) this.draw();
      return;
    }
    if (why === "tick") {
      // Only the running time moves.
      const meta = this.body.querySelector(".inspect-meta");
      if (meta && this.answer && !isFinal(this.answer.task.state)) meta.textContent = this.metaText(this.answer.task);
      return;
    }
    if (why !== "event") return;
    const fresh = this.model.feed.filter((r) => r.event.seq > this.seen);
    this.seen = this.model.lastSeq;
    const mine = new Set([this.id ?? "", ...(this.answer?.task.children ?? [])]);
    if (fresh.some((r) => tasksOf(r.event).some((t) => mine.has(t)))) void this.load();
  }

  // Reads the task; a load asked for during one runs once after it.
  load(): Promise<void> {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = (async () => {
      do {
        this.again = false;
        const id = this.id;
        if (!id) break;
        try {
          const answer = await this.model.resource("task", { task: id });
          if (id !== this.id) continue;
          if (!answer || typeof answer !== "object" || !answer.task) throw new Error(`no task \`${id}\``);
          this.answer = answer;
          this.failed = null;
        } catch (e) {
          if (id !== this.id) continue;
          this.failed = errorText(e);
        }
        this.draw();
      } while (this.again);
      this.loading = null;
    })();
    return this.loading;
  }

  private async act(kind: "cancel_task" | "retry_task", done: string): Promise<void> {
    const id = this.id;
    if (!id) return;
    try {
      await this.model.resource(kind, { task: id });
      this.said = { text: done, tone: "success" };
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
    }
    this.draw();
    await this.load();
  }

  private draw(): void {
    redrawKeepingFocus(this.body, () => this.drawBody());
  }

  private drawBody(): void {
    clear(this.body);
    if (!this.answer) {
      if (this.failed) this.body.append(h("p", { class: "inspect-missing" }, "No such task"), h("p", { class: "pane-note tone-error" }, this.failed));
      return;
    }
    const t = this.answer.task;
    this.hooks.titled(`Task: ${clip(t.objective, 60)}`);
    const owner = this.model.agent(t.owner);
    const state = stateWord(t.state);
    const running = t.state === "running" || t.state === "waiting";
    this.body.append(
      h(
        "div",
        { class: "inspect-head" },
        agentFace(t.owner, owner?.look),
        h("div", { class: "inspect-title" }, h("h3", { class: "inspect-objective" }, clip(t.objective, 140)), h("p", { class: "inspect-meta" }, this.metaText(t))),
        h("span", { class: `inspect-state tone-${state.tone}`, "data-state": t.state }, state.word)
      )
    );
    const actions = h("div", { class: "inspect-actions" });
    if (t.state === "running" || t.state === "waiting" || t.state === "queued" || t.state === "pending") actions.append(h("button", { type: "button", class: "inspect-cancel", onclick: () => void this.act("cancel_task", "Cancelled") }, "Cancel"));
    if (t.state === "failed" || t.state === "cancelled") actions.append(h("button", { type: "button", class: "inspect-retry", onclick: () => void this.act("retry_task", "Running again") }, "Run again"));
    const details = h("input", { type: "checkbox", class: "inspect-technical", checked: this.technical });
    details.addEventListener("change", () => {
      this.technical = details.checked;
      this.draw();
    });
    actions.append(h("label", { class: "inspect-technical-label" }, details, "Technical details"));
    this.body.append(actions);
    if (this.said) this.body.append(h("p", { class: `inspect-said tone-${this.said.tone}`, role: "status" }, this.said.text));
    if (t.waiting_on) this.body.append(h("p", { class: "inspect-waits tone-warning" }, `Waits on ${t.waiting_on}`));
    if (t.error) this.body.append(h("p", { class: "inspect-error tone-error" }, t.error));
    if (t.result) this.body.append(h("section", { class: "inspect-result" }, h("h4", null, "Result"), h("div", { class: "markdown" }, renderMarkdown(t.result))));
    const stream = this.model.streams.get(t.id);
    if (running && stream) this.body.append(h("p", { class: "inspect-stream" }, clip(stream, 400)));
    if (t.outputs && t.outputs.length > 0)
      this.body.append(h("section", { class: "inspect-produced" }, h("h4", null, "Produced"), this.producedOf(t.id, t.outputs)));
    if (t.children && t.children.length > 0)
      this.body.append(
        h(
          "section",
          { class: "inspect-children" },
          h("h4", null, "Handed on"),
          h(
            "ul",
            null,
            t.children.map((c) => {
              const child = this.model.task(c);
              const word = child ? stateWord(child.state) : null;
              return h("li", null, h("button", { type: "button", class: "link", onclick: () => this.hooks.openTask(c) }, child ? `${child.owner}: ${clip(child.objective, 80)}` : c), word ? h("span", { class: `tone-${word.tone}` }, ` ${word.word}`) : null);
            })
          )
        )
      );
    const list = steps(this.answer, this.technical);
    const first = list[0]?.at_ms ?? 0;
    const stepsBox = h(
      "details",
      { class: "inspect-steps", open: running || this.technical || list.some((s) => s.card) },
      h("summary", null, `Steps (${list.length})`),
      h(
        "ol",
        { class: "inspect-timeline" },
        list.map((s) =>
          h(
            "li",
            { class: `inspect-step${s.tone ? ` tone-${s.tone}` : ""}`, "data-seq": s.seq },
            h("span", { class: "inspect-step-at" }, `+${duration(s.at_ms - first)}`),
            h("span", { class: "inspect-step-words" }, s.words),
            s.by ? h("span", { class: "inspect-step-by" }, s.by) : null,
            // Reviewed as a call of the page's chat: its origin is checked against that chat.
            s.card ? (this.cards.of({ ...s.card, session: this.model.location?.session }) ?? null) : null
          )
        )
      )
    );
    this.body.append(stepsBox);
    if (this.technical) this.body.append(this.details(t));
  }

  // The owner and the time taken, " so far" while it runs.
  private metaText(t: TaskRecord): string {
    const started = t.started_ms ?? null;
    const running = !isFinal(t.state) && started !== null;
    const took = started === null ? null : (t.finished_ms ?? Date.now()) - started;
    const owner = this.model.agent(t.owner);
    return [owner?.title || t.owner, took === null ? "" : `${duration(took)}${running ? " so far" : ""}`].filter(Boolean).join(" · ");
  }

  // A tool call's detail: its input and what it answered, read with "task_call"; a second
  // press folds it.
  private async showCall(id: string): Promise<void> {
    const task = this.id;
    if (!task) return;
    if (this.callShown === id) {
      this.callShown = null;
      this.draw();
      return;
    }
    this.callShown = id;
    this.callDetail = h("div", { class: "inspect-call-detail" }, h("p", { class: "pane-note" }, "Loading…"));
    this.draw();
    let body: Node[];
    try {
      body = callDetail(await this.model.resource("task_call", { task, call: id }));
    } catch (e) {
      body = [h("p", { class: "tone-error" }, errorText(e))];
    }
    if (this.callShown !== id || this.id !== task) return;
    this.callDetail = h("div", { class: "inspect-call-detail" }, ...body);
    this.draw();
  }

  private details(t: TaskRecord): HTMLElement {
    const rows: [string, Node | string][] = [];
    const origin = t.origin;
    if (origin?.by === "agent" && origin.agent && origin.task) {
      const task = origin.task;
      rows.push(["Asked by", h("span", null, `${origin.agent}, while working on its own task `, h("button", { type: "button", class: "link", onclick: () => this.hooks.openTask(task) }, task))]);
    } else rows.push(["Asked by", "you"]);
    rows.push(["Task", t.id]);
    if (t.model) rows.push(["Model", t.model]);
    if (t.brief_tokens) rows.push(["Brief", `${tokenCount(t.brief_tokens)} tokens: all the agent was given`]);
    const u = t.usage;
    if (u) {
      const parts = [`${tokenCount(usageTokens(u))} tokens`, `${u.model_calls ?? 0} model calls`, `${u.tool_calls ?? 0} tool calls`];
      if (u.cached_tokens) parts.push(`${tokenCount(u.cached_tokens)} cached`);
      rows.push(["Usage", parts.join(" · ")]);
    }
    if ((t.max_attempts ?? 1) > 1) rows.push(["Attempts", `${t.attempts ?? 0} of ${t.max_attempts}`]);
    const b = t.budget ?? {};
    const limits = [b.max_steps != null ? `${b.max_steps} steps` : "", b.max_tokens != null ? `${tokenCount(b.max_tokens)} tokens` : "", b.timeout_secs != null ? `${b.timeout_secs} seconds` : ""].filter(Boolean);
    if (limits.length > 0) rows.push(["Limits", limits.join(" · ")]);
    if (t.rules && t.rules.length > 0) rows.push(["Rules", t.rules.map((r) => `${r.set}@${r.version}:${r.id}`).join(", ") + (t.rules_held_back ? ` (${t.rules_held_back} held back)` : "")]);
    if (t.after && t.after.length > 0) rows.push(["Runs after", t.after.join(", ")]);
    if (t.context) rows.push(["Context", clip(t.context, 400)]);
    if (t.inputs && t.inputs.length > 0) rows.push(["Inputs", t.inputs.map((i) => i.name).join(", ")]);
    const calls = t.tool_calls ?? [];
    const box = h("section", { class: "inspect-details" }, h("h4", null, "Details"), h("dl", null, rows.flatMap(([k, v]) => [h("dt", null, k), h("dd", null, v)])));
    if (calls.length > 0)
      box.append(
        h("h4", null, `Tool calls (${calls.length})`),
        h(
          "ul",
          { class: "inspect-calls" },
          calls.map((c) => {
            const open = this.callShown === c.id;
            const row = h(
              "li",
              { class: "inspect-call", "data-call": c.id },
              h(
                "button",
                { type: "button", class: "link inspect-call-open", "aria-expanded": open ? "true" : "false", disabled: c.id === "", onclick: () => void this.showCall(c.id) },
                h("span", { class: "inspect-call-action" }, c.action),
                " ",
                clip(c.summary, 90),
                " ",
                h("span", { class: "inspect-call-time" }, c.reused ? "reused" : c.duration_ms === null ? "" : duration(c.duration_ms))
              )
            );
            if (open) row.append(this.callDetail);
            return row;
          })
        )
      );
    return box;
  }
}
