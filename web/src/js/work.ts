// One work item in full, opened from the board: its state and summary, its results (the
// answer it kept and the files it produced), the transcript of its conversation (the
// person's request, what the agent did and answered, older turns read on asking), what its
// tasks and conversations used of the models, and the files the agents changed in it, each
// put back with "file_restore" (file-undo.ts). Read with "work_get" on the project, again
// (at most once per 300 ms) while the orchestrator reports changes, and for another of the
// item's executions when one is chosen.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { renderMarkdown } from "./md.js";
import { FileUndo, keptCopies, type Location } from "./file-undo.js";
import { resource, type KindInputs, type Kinds, type TranscriptTurn } from "./wire.js";
import { usageLines, type WorkDetail } from "./work-model.js";

export type { Location } from "./file-undo.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A page of the transcript holds at most this many turns; a full page may have older ones.
const TRANSCRIPT_PAGE = 30;

export class WorkView {
  readonly element: HTMLElement;
  private readonly body: HTMLElement;
  private readonly undo: FileUndo;
  private location: Location | null = null;
  private item: string | null = null;
  private title = "";
  private receipt: string | null = null;
  private detail: WorkDetail | null = null;
  // Older pages of the transcript read on asking, oldest first.
  private older: TranscriptTurn[] = [];
  private loading = 0;
  private timer = 0;

  constructor(
    private readonly call: Call,
    // Back to the board.
    private readonly back: () => void
  ) {
    this.undo = new FileUndo(call, () => this.soon(), true);
    this.body = h("div", { class: "work-body" });
    this.element = h("section", { class: "work", "aria-label": "Work item" }, this.body, this.undo.element);
  }

  // The item shown, or null.
  get shownItem(): string | null {
    return this.item;
  }

  async show(location: Location | null, item: string, title: string): Promise<void> {
    if (item !== this.item) {
      this.receipt = null;
      this.detail = null;
      this.older = [];
    }
    this.location = location;
    this.item = item;
    this.title = title;
    if (!this.detail) this.drawNote("Loading…");
    await this.load();
    this.body.querySelector<HTMLElement>(".work-back")?.focus();
  }

  async open(location: Location | null): Promise<void> {
    this.location = location;
    await this.load();
  }

  // An orchestrator event arrived while the item is shown.
  onEvent(_type: string): void {
    this.soon();
  }

  private soon(): void {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 300);
  }

  private workGet(location: Location, input: KindInputs["work_get"]): Promise<Kinds["work_get"]> {
    return resource(this.call, { location, kind: "project", id: location.project }, "work_get", input);
  }

  private async load(): Promise<void> {
    const item = this.item;
    const location = this.location;
    if (item === null) return;
    if (!location) return this.drawNote("Open a chat to see its project's work.");
    const mine = ++this.loading;
    const input: Record<string, unknown> = { work: item };
    if (this.receipt !== null) input.receipt = this.receipt;
    let detail: WorkDetail;
    try {
      detail = await this.workGet(location, input);
    } catch (e) {
      if (mine === this.loading) this.drawNote(e instanceof Error ? e.message : String(e));
      return;
    }
    if (mine !== this.loading || item !== this.item) return;
    if (this.detail && this.detail.item.conversation !== detail.item.conversation) this.older = [];
    this.detail = detail;
    redrawKeepingFocus(this.element, () => this.draw());
  }

  private async loadOlder(): Promise<void> {
    const location = this.location;
    const detail = this.detail;
    const first = this.older[0] ?? detail?.transcript[0];
    if (!location || !detail || !first || this.item === null) return;
    const input: Record<string, unknown> = { work: this.item, before: first.index };
    if (detail.active_receipt !== null) input.receipt = detail.active_receipt;
    try {
      const page = await this.workGet(location, input);
      this.older = [...page.transcript.filter((t) => t.index < first.index), ...this.older];
      this.draw();
    } catch (e) {
      this.drawNote(e instanceof Error ? e.message : String(e));
    }
  }

  private bar(): HTMLElement {
    return h(
      "div",
      { class: "work-bar" },
      h("button", { type: "button", class: "work-back", onclick: () => this.back() }, "← Board"),
      h("h3", { class: "work-title" }, this.detail?.item.title ?? this.title)
    );
  }

  private drawNote(text: string): void {
    clear(this.body);
    this.body.append(this.bar(), h("p", { class: "pane-note work-note" }, text));
    this.undo.show(this.location, [], this.item ?? "");
  }

  private draw(): void {
    const d = this.detail;
    if (!d) return;
    clear(this.body);
    const item = d.item;
    this.body.append(this.bar());
    const state = h("p", { class: `work-state state-${item.state}` }, h("span", { class: "work-status" }, item.status));
    if (item.reason) state.append(" · ", item.reason);
    this.body.append(state);
    if (item.summary) this.body.append(h("p", { class: "work-summary" }, item.summary));
    if (item.error) this.body.append(h("p", { class: "work-error tone-error", role: "alert" }, item.error));
    if (d.conversations.length > 1) this.body.append(this.executions(d));

    // Results: the answer the item kept and the files it produced.
    const results = h("section", { class: "work-results", "aria-label": "Results" }, h("h4", null, "Results"));
    if (d.retained) results.append(h("div", { class: "work-retained md" }, renderMarkdown(d.retained)));
    if (item.outputs.length > 0) {
      results.append(h("ul", { class: "work-outputs" }, item.outputs.map((o) => h("li", { "data-artifact": o.id }, o.name))));
    }
    if (!d.retained && item.outputs.length === 0) results.append(h("p", { class: "pane-note" }, "No results yet."));
    this.body.append(results);

    // The transcript of the shown conversation.
    const transcript = h("section", { class: "work-transcript", "aria-label": "Transcript" }, h("h4", null, "Transcript"));
    const turns = [...this.older, ...d.transcript];
    if (item.conversation_missing) {
      transcript.append(h("p", { class: "pane-note" }, "This conversation is no longer kept."));
    } else if (turns.length === 0) {
      transcript.append(h("p", { class: "pane-note" }, "Nothing was said yet."));
    } else {
      const full = (this.older.length > 0 ? this.older.length : d.transcript.length) % TRANSCRIPT_PAGE === 0;
      if (full && (turns[0]?.index ?? 0) > 0) {
        transcript.append(h("button", { type: "button", class: "work-older", onclick: () => void this.loadOlder() }, "Earlier turns"));
      }
      for (const turn of turns) transcript.append(turnElement(turn));
    }
    this.body.append(transcript);

    // What the models were used for.
    const usage = h("section", { class: "work-usage", "aria-label": "Usage" }, h("h4", null, "Usage"));
    const lines = usageLines(d.usage);
    if (lines.length === 0) {
      usage.append(h("p", { class: "pane-note" }, "No model was used yet."));
    } else {
      usage.append(
        h(
          "table",
          { class: "work-usage-table" },
          h("thead", null, h("tr", null, h("th", null, "For"), h("th", null, "Model"), h("th", null, "Tokens"), h("th", null, "Calls"))),
          h(
            "tbody",
            null,
            lines.map((l) => h("tr", null, h("td", null, l.label), h("td", null, l.model), h("td", { class: "num" }, l.tokens), h("td", null, l.calls)))
          )
        )
      );
    }
    this.body.append(usage);
    this.undo.show(this.location, keptCopies(turns), `${this.item}:${item.conversation ?? ""}`);
  }

  // The item's executions (one per conversation), the shown one marked; another is read when
  // chosen.
  private executions(d: WorkDetail): HTMLElement {
    const list = h("div", { class: "work-executions", role: "group", "aria-label": "Executions" });
    d.conversations.forEach((c, i) => {
      const shown = c.receipt === d.active_receipt;
      list.append(
        h(
          "button",
          {
            type: "button",
            class: `work-execution${shown ? " shown" : ""}`,
            "aria-pressed": shown ? "true" : "false",
            "data-id": c.receipt,
            onclick: () => {
              this.receipt = c.receipt;
              this.older = [];
              void this.load();
            },
          },
          `Run ${i + 1}`
        )
      );
    });
    return list;
  }
}

// A turn of the transcript: the message, the lines of what was done, the answer.
function turnElement(turn: TranscriptTurn): HTMLElement {
  const el = h("article", { class: "work-turn", "data-index": turn.index });
  if (turn.input) el.append(h("div", { class: "work-input" }, turn.input));
  const lines = (turn.activity ?? []).filter((a) => a.kind !== "result" && a.kind !== "narration");
  if (lines.length > 0) {
    el.append(
      h(
        "ul",
        { class: "work-activity" },
        lines.map((a) => h("li", { class: `tone-${a.tone}` }, a.label, a.files && a.files.length > 0 ? h("span", { class: "work-files" }, ` ${a.files.join(", ")}`) : null))
      )
    );
  }
  if (turn.answer) el.append(h("div", { class: "work-answer md" }, renderMarkdown(turn.answer)));
  return el;
}
