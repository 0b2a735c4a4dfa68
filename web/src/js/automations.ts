// The automations view in the pane ("Automations", loaded with its style sheet when it first
// opens): the project's automations ("automations", a page at a time), one automation with its
// run history ("automation_get", then "automation_history", newest first, older pages on
// asking), Run now, and one run ("automation_execution": its steps and their states, the
// question it waits on as the chat's approval card, its result or error, its chat).
//
// Run now starts a run by hand in three steps, each safe to repeat: the start is recorded as
// the automation's pending start under a new request key ("automation_begin_start"), run
// ("automation_run", which answers the run as admitted) and acknowledged once the run is shown
// ("automation_acknowledge_start"). A start found pending when the automation opens (the page
// was reloaded, the runtime stopped before it answered, or another window started it) is taken
// up: run and acknowledged when it was made for the revision there is now, withdrawn
// ("automation_cancel_start") otherwise or when it cannot run, so one press never makes two
// runs; Run now with a start pending takes that one up the same way. Read again on the orchestrator's events of automations.
// An automation started by its webhook shows its webhook (automation-webhook.ts) above its
// permission: the address is set up and checked before the grant can be turned on.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { resource, type AutomationEntry, type AutomationPage, type AutomationRevision, type AutomationRun, type AutomationShown, type KindInputs, type Kinds, type LegacyShown, type ManualStart, type RunSummary } from "./wire.js";
import type { Location } from "./processes.js";
import { readWork, runCards, type RunApproval } from "./run-questions.js";
import { AutomationEditor, type EditorTarget } from "./automation-editor.js";
import { GrantPanel, type Activation } from "./automation-editor-grant.js";
import { StepCanvas, type Layout } from "./automation-editor-canvas.js";
import { WebhookPanel } from "./automation-webhook.js";
import type { Binding } from "./automation-editor-draft.js";
export type { Bound, InputValue, RunOrigin, RunPhase, StepAction, StepPhase, Trigger, WorkTarget, ScheduleRule } from "./records.js";
import type { InputValue } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// An automation's listing entry and page, its revisions, a manual start and its receipt, a run
// in short and a page of them, a run with its steps, and what "automation_get" answers (the
// entry with its canvas and grant, or an older schedule proposed as an automation): the host's
// records.
export type {
  AllowedAction,
  Authority,
  AutomationDefinition,
  AutomationDraft,
  AutomationEntry,
  AutomationInput,
  AutomationPage,
  AutomationRevision,
  AutomationRun,
  AutomationShown,
  AutomationStep,
  LegacyShown,
  ManualStart,
  Quota,
  RunPage,
  RunSummary,
  StartReceipt,
  StepExecution,
} from "./wire.js";

// The form of "automation_get" each reading asks for.
function shownEntry(got: AutomationShown | LegacyShown): AutomationShown {
  if ("entry" in got) return got;
  throw new Error("The runtime answered an older schedule instead of the automation.");
}
function shownLegacy(got: AutomationShown | LegacyShown): LegacyShown["legacy"] {
  if ("legacy" in got) return got.legacy;
  throw new Error("The runtime answered an automation instead of the older schedule.");
}

export const PHASES: Record<string, string> = {
  pending: "Waiting to start",
  running: "Running",
  waiting_approval: "Waits for you",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

const TRIGGERS: Record<string, string> = {
  manual: "Started by hand",
  schedule: "On a schedule",
  webhook: "By its webhook",
};

// The orchestrator events after which the view reads again.
const AUTOMATION_EVENTS = new Set(["automation", "work"]);

const HISTORY_PAGE = 20;
const LIST_PAGE = 50;

// A new request key for a start: "start-" and 32 hexadecimal digits.
export function requestKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `start-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

// Whether two starts are the same start (the runtime answers the pending one it has).
export function sameStart(a: ManualStart, b: ManualStart): boolean {
  return a.automation === b.automation && a.expected === b.expected && a.request === b.request && (a.previous ?? null) === (b.previous ?? null) && JSON.stringify(sortedInputs(a.inputs)) === JSON.stringify(sortedInputs(b.inputs));
}

function sortedInputs(inputs: Record<string, InputValue>): [string, InputValue][] {
  return Object.entries(inputs ?? {}).sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0));
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const when = (ms: number) => new Date(ms).toLocaleString("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

export class AutomationsView {
  readonly element: HTMLElement;
  private note: HTMLElement;
  private body: HTMLElement;
  // What is shown: the list, one automation, or one of its runs.
  private automation: string | null = null;
  private runId: string | null = null;
  private page: AutomationPage | null = null;
  private entry: AutomationEntry | null = null;
  private history: RunSummary[] = [];
  private historyNext: string | null = null;
  // Where the project's list goes on after the entries read; null when they are all of it.
  private listNext: string | null = null;
  private run: AutomationRun | null = null;
  private approvals: RunApproval[] = [];
  private said: { text: string; tone: string } | null = null;
  private starting = false;
  // Whether the next reading of the automation takes up a start it finds pending: the first
  // reading after the automation is opened, so a start of this page that failed is taken up
  // when the person comes back to it (or presses Run now again), never behind their back.
  private takeUpNext = false;
  private inputs = new Map<string, string>();
  // Whether the next drawing of a place (the list, an automation, a run) moves the keyboard
  // focus to its first control: set when the person moves to another place. The drawing that
  // shows it takes the focus there, whichever reading made it: a reading started by an event
  // can overtake the one the move started, which then ends without drawing.
  private focusPlace = false;
  // The editor while it is open (it keeps its own form), and the automation's grant.
  private editor: AutomationEditor | null = null;
  private activation: Activation | null = null;
  private readonly grant = new GrantPanel(
    (kind, input) => this.op(kind, input),
    () => this.load()
  );
  private readonly canvas = new StepCanvas(
    (kind, input) => this.op(kind, input),
    () => this.load()
  );
  // The webhook of an automation started by its webhook.
  private readonly webhook = new WebhookPanel(
    (kind, input) => this.op(kind, input),
    (moved) => {
      // A grant prepared (or refused) before the connection changed is reviewed again.
      if (moved) this.grant.reset();
      return this.load();
    },
    (run) => this.show(this.automation, run)
  );
  private loading = 0;
  private timer = 0;

  constructor(
    private readonly call: Call,
    private readonly location: () => Location | null,
    private readonly openChat: (session: string) => void
  ) {
    this.note = h("p", { class: "pane-note automations-note", role: "status" });
    this.body = h("div", { class: "automations-body" });
    this.element = h("div", { class: "automations-view", id: "automations" }, this.note, this.body);
  }

  get shown(): boolean {
    return this.element.isConnected;
  }

  async open(): Promise<void> {
    if (!this.page && !this.entry) this.note.textContent = "Loading…";
    this.takeUpNext = this.automation !== null;
    this.webhook.forgetSecret();
    await this.load();
  }

  // An orchestrator event of `type` arrived.
  onEvent(type: string): void {
    if (AUTOMATION_EVENTS.has(type)) this.soon();
  }

  // Reads again soon while shown (several changes, one read).
  soon(): void {
    if (!this.shown) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  // A resource operation on the shown chat's project.
  private op<K extends keyof Kinds>(kind: K, input: KindInputs[K] | null = null): Promise<Kinds[K]> {
    const location = this.location();
    if (!location) return Promise.reject(new Error("Open a chat of a project to see its automations."));
    return resource(this.call, { location, kind: "project", id: location.project }, kind, input);
  }

  private async load(): Promise<void> {
    const mine = ++this.loading;
    try {
      if (this.automation === null) {
        // As many as were shown, so reading again keeps the pages the person asked for.
        const page = await this.op("automations", { limit: Math.max(LIST_PAGE, this.page?.entries.length ?? 0) });
        if (mine !== this.loading) return;
        this.page = page;
        this.listNext = page.next ?? null;
        this.note.textContent = page.entries.length === 0 ? "This project has no automations yet." : "";
      } else {
        const automation = this.automation;
        const got = shownEntry(await this.op("automation_get", { automation }));
        const history = await this.op("automation_history", { automation, limit: Math.max(HISTORY_PAGE, this.history.length) });
        if (got.entry.revision.draft.trigger.kind === "webhook") await this.webhook.read(automation);
        let run: AutomationRun | null = null;
        let approvals: RunApproval[] = [];
        if (this.runId !== null) {
          run = await this.op("automation_execution", { run: this.runId });
          const location = this.location();
          if (run.phase === "waiting_approval" && location) approvals = (await readWork(this.call, location, run.work)).approvals;
        }
        if (mine !== this.loading || automation !== this.automation) return;
        this.entry = got.entry;
        this.activation = got.activation;
        this.canvas.read(automation, got.layout);
        this.history = history.runs;
        this.historyNext = history.next ?? null;
        this.run = run;
        this.approvals = approvals;
        this.note.textContent = "";
        const takeUp = this.takeUpNext;
        this.takeUpNext = false;
        if (got.entry.pending_start && takeUp && !this.starting) void this.takeUp(got.entry, got.entry.pending_start);
      }
    } catch (e) {
      if (mine === this.loading) this.note.textContent = errorText(e);
      return;
    }
    // The open editor keeps its form as the person left it.
    if (this.editor) return;
    this.redraw();
  }

  // The project's next page of automations, each entry once.
  private async moreAutomations(): Promise<void> {
    if (this.automation !== null || this.listNext === null || !this.page) return;
    try {
      const page = await this.op("automations", { cursor: this.listNext, limit: LIST_PAGE });
      if (!this.page) return;
      const known = new Set(this.page.entries.map((e) => e.definition.id));
      this.page = { ...this.page, entries: [...this.page.entries, ...page.entries.filter((e) => !known.has(e.definition.id))] };
      this.listNext = page.next ?? null;
    } catch (e) {
      this.note.textContent = errorText(e);
    }
    this.redraw();
  }

  private async older(): Promise<void> {
    if (this.automation === null || this.historyNext === null) return;
    try {
      const page = await this.op("automation_history", { automation: this.automation, cursor: this.historyNext, limit: HISTORY_PAGE });
      const known = new Set(this.history.map((r) => r.id));
      this.history.push(...page.runs.filter((r) => !known.has(r.id)));
      this.historyNext = page.next ?? null;
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
    }
    this.redraw();
  }

  // ---- moving between the list, an automation and a run ---------------------------------

  private show(automation: string | null, run: string | null = null): void {
    this.editor = null;
    // Leaving the automation's view: a secret shown in it is not shown again.
    this.webhook.forgetSecret();
    if (automation !== this.automation) {
      this.activation = null;
      this.grant.reset();
      this.webhook.reset();
      this.entry = null;
      this.history = [];
      this.historyNext = null;
      this.inputs.clear();
      this.said = null;
    }
    this.automation = automation;
    this.takeUpNext = automation !== null;
    this.runId = run;
    this.run = null;
    this.approvals = [];
    this.focusPlace = true;
    void this.load();
  }

  // ---- editing -------------------------------------------------------------------------------

  // Opens the editor on a new automation, or on the next version of `entry`.
  private edit(entry: AutomationEntry | null): void {
    const target: EditorTarget = entry ? { automation: entry.definition.id, expected: entry.definition.revision, draft: entry.revision.draft } : { automation: null, expected: null, draft: null };
    const back = entry?.definition.id ?? null;
    this.editor = new AutomationEditor(
      (kind, input) => this.op(kind, input),
      target,
      (receipt) => {
        this.show(receipt.automation);
        this.said = { text: `Saved as version ${receipt.revision}.`, tone: "muted" };
      },
      () => this.show(back)
    );
    this.draw();
    this.editor.focus();
  }

  // Opens the editor on the automation proposed for the older task schedule `schedule` (its
  // policies are taken over by the runtime when it is saved); the saved automation opens. A
  // schedule that cannot be read or adopted rejects, and nothing changes here.
  async adopt(schedule: string): Promise<void> {
    const legacy = shownLegacy(await this.op("automation_get", { legacy_schedule: schedule }));
    this.show(null);
    this.editor = new AutomationEditor(
      (kind, input) => this.op(kind, input),
      { automation: null, expected: null, draft: legacy.draft, legacy: { schedule: legacy.schedule, expected: legacy.version } },
      (receipt) => {
        this.show(receipt.automation);
        this.said = { text: `Made from the schedule ${legacy.schedule} as version ${receipt.revision}.`, tone: "muted" };
      },
      () => this.show(null)
    );
    this.draw();
  }

  // The keyboard focus into the open editor (once it is shown).
  focusEditor(): void {
    this.editor?.focus();
  }

  // ---- starting by hand ------------------------------------------------------------------

  private async runNow(entry: AutomationEntry): Promise<void> {
    const start: ManualStart = {
      previous: entry.last_start?.run ?? null,
      automation: entry.definition.id,
      expected: entry.definition.revision,
      request: requestKey(),
      inputs: this.startInputs(entry.revision),
    };
    this.starting = true;
    this.said = { text: "Starting…", tone: "muted" };
    this.redraw();
    try {
      const pending = await this.op("automation_begin_start", start);
      if (!sameStart(pending, start)) {
        // Another start was pending (another window's, or one from before): that one goes on.
        await this.finishStart(entry, pending);
        return;
      }
      await this.admit(start, true);
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
      await this.load();
    } finally {
      this.starting = false;
    }
  }

  // A start found pending: run and acknowledged, or withdrawn when the revision moved on or
  // it cannot run (so its key never runs later).
  private async takeUp(entry: AutomationEntry, pending: ManualStart): Promise<void> {
    this.starting = true;
    try {
      await this.finishStart(entry, pending);
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
      const { automation, expected, request, inputs } = pending;
      await this.op("automation_cancel_start", { automation, expected, request, inputs }).catch(() => undefined);
      await this.load();
    } finally {
      this.starting = false;
    }
  }

  private async finishStart(entry: AutomationEntry, pending: ManualStart): Promise<void> {
    if (pending.expected !== entry.definition.revision) {
      const { automation, expected, request, inputs } = pending;
      const cancelled = await this.op("automation_cancel_start", { automation, expected, request, inputs });
      this.said = cancelled.run ? null : { text: "A start made for an earlier version was withdrawn.", tone: "muted" };
      if (cancelled.run) this.runId = cancelled.run.id;
      await this.load();
      return;
    }
    await this.admit(pending, false);
  }

  // Runs the start and acknowledges it; the person's own start shows its run.
  private async admit(start: ManualStart, show: boolean): Promise<void> {
    const run = await this.op("automation_run", start);
    await this.op("automation_acknowledge_start", start);
    this.said = null;
    if (show && start.automation === this.automation) this.runId = run.id;
    await this.load();
  }

  private startInputs(revision: AutomationRevision): Record<string, InputValue> {
    const out: Record<string, InputValue> = {};
    for (const input of revision.draft.inputs) {
      const value = this.inputs.get(input.name) ?? "";
      if (input.port === "text" && (value !== "" || input.required)) out[input.name] = { kind: "text", value };
    }
    return out;
  }

  // ---- drawing -----------------------------------------------------------------------------

  // Drawn anew keeping the keyboard's place: the button it was on, and a start's input field
  // being typed in with its caret where it was, or what the person types while a reading draws
  // the view would go nowhere.
  private redraw(): void {
    redrawKeepingFocus(this.element, () => this.draw());
  }

  private draw(): void {
    clear(this.body);
    if (this.editor) this.body.append(this.editor.element);
    else if (this.automation === null) this.drawList();
    else if (this.entry && this.runId !== null && this.run) this.drawRun(this.entry, this.run);
    else if (this.entry) this.drawAutomation(this.entry);
    const first = this.editor ? null : this.body.querySelector<HTMLElement>(".automations-back, .automation-open");
    if (this.focusPlace && first) {
      this.focusPlace = false;
      first.focus();
    }
  }

  private drawList(): void {
    const list = h("ul", { class: "automations", "aria-label": "Automations" });
    for (const entry of this.page?.entries ?? []) {
      const d = entry.definition;
      list.append(
        h(
          "li",
          // data-id: the entry keeps the focus when the list is drawn anew.
          { class: `automation${d.enabled ? " enabled" : ""}`, "data-automation": d.id, "data-id": d.id },
          h(
            "button",
            { type: "button", class: "automation-open", onclick: () => this.show(d.id) },
            h("span", { class: "automation-name" }, entry.revision.draft.name),
            h("span", { class: "automation-trigger" }, TRIGGERS[entry.revision.draft.trigger.kind] ?? entry.revision.draft.trigger.kind),
            h("span", { class: "automation-state" }, d.enabled ? "On" : "Off")
          )
        )
      );
    }
    this.body.append(
      h("div", { class: "automation-actions" }, h("button", { type: "button", class: "automation-new", onclick: () => this.edit(null) }, "New automation")),
      list
    );
    if (this.listNext !== null) this.body.append(h("button", { type: "button", class: "automations-more", onclick: () => void this.moreAutomations() }, "More automations"));
  }

  private back(label: string, to: () => void): HTMLElement {
    return h("button", { type: "button", class: "automations-back", onclick: to }, `← ${label}`);
  }

  private drawAutomation(entry: AutomationEntry): void {
    const draft = entry.revision.draft;
    const fields = draft.inputs
      .filter((i) => i.port === "text")
      .map((i) => {
        const field = h("input", { type: "text", class: "automation-input", name: i.name, value: this.inputs.get(i.name) ?? "", required: i.required });
        field.addEventListener("input", () => this.inputs.set(i.name, field.value));
        return h("label", { class: "automation-field" }, h("span", null, i.required ? `${i.name} (needed)` : i.name), field);
      });
    const section = h(
      "section",
      { class: "automation-detail", "data-automation": entry.definition.id, "aria-label": draft.name },
      this.back("Automations", () => this.show(null)),
      h("h3", { class: "automation-title" }, draft.name),
      h(
        "p",
        { class: "automation-meta" },
        h("span", null, TRIGGERS[draft.trigger.kind] ?? draft.trigger.kind),
        h("span", null, `Version ${entry.definition.revision}`),
        h("span", null, entry.definition.enabled ? "On" : "Off")
      ),
      h("ol", { class: "automation-steps", "aria-label": "Steps" }, draft.steps.map((s) => h("li", { class: `automation-step kind-${s.action.kind}` }, s.name))),
      this.canvas.draw(entry),
      fields.length > 0 ? h("div", { class: "automation-fields" }, fields) : null,
      h(
        "div",
        { class: "automation-actions" },
        h("button", { type: "button", class: "automation-run-now primary", disabled: this.starting, onclick: () => void this.runNow(entry) }, "Run now"),
        h("button", { type: "button", class: "automation-edit", onclick: () => this.edit(entry) }, "Edit")
      ),
      this.said ? h("p", { class: `automation-said tone-${this.said.tone}`, role: "status" }, this.said.text) : null,
      draft.trigger.kind === "webhook" ? this.webhook.draw(entry) : null,
      this.grant.draw(entry, this.activation),
      h("h4", { class: "automation-history-title" }, "Runs"),
      this.historyList()
    );
    this.body.append(section);
  }

  private historyList(): HTMLElement {
    if (this.history.length === 0) return h("p", { class: "automation-runs-empty tone-muted" }, "No runs yet.");
    const list = h(
      "ul",
      { class: "automation-runs", "aria-label": "Runs, newest first" },
      this.history.map((r) =>
        h(
          "li",
          { class: `automation-run phase-${r.phase}`, "data-run": r.id, "data-id": r.id },
          h(
            "button",
            { type: "button", class: "automation-run-open", onclick: () => this.show(this.automation, r.id) },
            h("span", { class: "automation-run-at" }, when(r.created_ms)),
            h("span", { class: `automation-run-phase phase-${r.phase}` }, PHASES[r.phase] ?? r.phase),
            h("span", { class: "automation-run-text" }, r.error ?? (r.origin.kind === "manual" ? "By hand" : (TRIGGERS[r.origin.kind] ?? r.origin.kind)))
          )
        )
      )
    );
    const more = this.historyNext !== null ? h("button", { type: "button", class: "automation-runs-older", onclick: () => void this.older() }, "Older runs") : null;
    return h("div", { class: "automation-history" }, list, more);
  }

  private drawRun(entry: AutomationEntry, run: AutomationRun): void {
    const location = this.location();
    const steps = run.revision.draft.steps;
    const finished = run.phase === "completed" || run.phase === "failed" || run.phase === "cancelled";
    const section = h(
      "section",
      { class: `automation-run-view phase-${run.phase}`, "data-run": run.id, "aria-label": `Run of ${entry.revision.draft.name}` },
      this.back(entry.revision.draft.name, () => this.show(this.automation)),
      h("h3", { class: "automation-title" }, entry.revision.draft.name),
      h("p", { class: "automation-meta" }, h("span", { class: `automation-run-phase phase-${run.phase}` }, PHASES[run.phase] ?? run.phase), h("span", null, when(run.created_ms))),
      h(
        "ol",
        { class: "run-steps", "aria-label": "Steps" },
        run.steps.map((s) =>
          h(
            "li",
            { class: `run-step phase-${s.phase}`, "data-step": s.id },
            h("span", { class: "run-step-name" }, steps.find((d) => d.id === s.id)?.name ?? s.id),
            h("span", { class: `run-step-phase phase-${s.phase}` }, PHASES[s.phase] ?? s.phase),
            s.error ? h("span", { class: "run-step-error tone-error" }, s.error) : null
          )
        )
      ),
      location && this.approvals.length > 0 ? h("div", { class: "run-questions" }, runCards(this.call, location, run.work, this.approvals, () => this.soon())) : null,
      run.phase === "completed" ? h("div", { class: "run-result" }, h("h4", null, "Result"), h("p", { class: "run-result-text" }, run.output.text || "(no text)")) : null,
      run.error ? h("p", { class: "run-error tone-error", role: "alert" }, run.error) : null,
      h(
        "div",
        { class: "automation-actions" },
        h("button", { type: "button", class: "run-open-chat", onclick: () => this.openChat(run.conversation) }, finished ? "Open its chat" : "Follow it in its chat")
      )
    );
    this.body.append(section);
  }
}
