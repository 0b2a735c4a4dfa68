// The automation editor in the automations view: a new automation or the next version of one,
// in five sections (Name, Start, Inputs, Steps, Permissions). As the person edits, the draft
// is judged by the runtime ("automation_validate") and its first issue is shown beside the
// section (or the step's field) it belongs to; a schedule's next starts are previewed
// ("automation_preview") once the draft has no issue.
//
// Save ("automation_save") carries a request key made for the draft being saved: pressed again
// after a failure with the same draft it sends the same key, so a save whose answer was lost
// is answered with its first receipt instead of writing a second version. Cancel with a save
// in flight or unanswered withdraws it under its key (the answer says whether it had already
// been written, and then the saved version opens).
import { h, clear } from "./dom.js";
import type { AutomationDraft } from "./wire.js";
import {
  REPEATS,
  STEP_KINDS,
  actionOfIssue,
  argumentIssues,
  bindingChoice,
  bindingFor,
  draftOf,
  emptyState,
  issueSlot,
  newStep,
  rebindSteps,
  saveKey,
  saveReceipt,
  scheduleWords,
  stateOf,
  type ArgChoice,
  type EditorAction,
  type EditorArg,
  type EditorState,
  type EditorStep,
  type Preview,
  type Repeat,
  type SaveReceipt,
  type StepKind,
  type Validation,
  type ValidationIssue,
  withdrawnReceipt,
} from "./automation-editor-draft.js";
import type { KindCall } from "./wire.js";

type Op = KindCall;

export interface EditorTarget {
  // The automation and the version the edit starts from; none for a new automation.
  automation: string | null;
  expected: number | null;
  draft: AutomationDraft | null;
  // An older task schedule this new automation takes over, and the version of it the draft
  // was proposed from (the save is refused when the schedule changed since).
  legacy?: { schedule: string; expected: number } | null;
}

// One action the project's agents are offered, as the "tools" kind lists it.
// One tool of "tools", as the step editor offers it, as the host declares it.
export type { ToolEntry } from "./wire.js";

const MAX_STEPS = 8;
const CHECK_DELAY_MS = 250;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function titleOf(target: EditorTarget): string {
  return target.automation ? "Edit automation" : target.legacy ? "Automation from a schedule" : "New automation";
}

export class AutomationEditor {
  readonly element: HTMLElement;
  private state: EditorState;
  private validation: Validation | null = null;
  private preview: Preview | null = null;
  private previewNote = "";
  private checking = 0;
  private timer = 0;
  // The save being made: its key and the draft it was made for, kept until it is answered.
  private pending: { request: string; body: string; input: Record<string, unknown> } | null = null;
  private saving = false;
  // Set once Cancel was pressed: from then on the withdrawal's answer decides what opens.
  private cancelled = false;
  private said: { text: string; tone: string } | null = null;
  // The project's actions by name with their arguments' names (from their input schemas); none
  // until read, or when they cannot be read (then arguments are named by hand).
  private tools: Map<string, string[]> | null = null;
  // The sections the person has changed something in: a new draft's issues show there only, so
  // an empty form is not a page of refusals; all show once Save was pressed, and at once for an
  // automation or proposal opened to edit.
  private reached = new Set<string>();
  private reachedAll: boolean;

  constructor(
    private readonly op: Op,
    private target: EditorTarget,
    private readonly saved: (receipt: SaveReceipt) => void,
    private readonly closed: () => void
  ) {
    this.state = target.draft ? stateOf(target.draft) : emptyState();
    this.reachedAll = target.draft !== undefined && target.draft !== null;
    this.element = h("form", { class: "automation-editor", "aria-label": titleOf(target), novalidate: true });
    // A change anywhere in a section reaches it (an input, a choice, a button that reshapes it).
    const reach = (e: Event) => {
      const section = (e.target as HTMLElement | null)?.closest<HTMLElement>(".editor-section")?.dataset.section;
      if (section) this.reached.add(section);
    };
    this.element.addEventListener("input", reach, true);
    this.element.addEventListener("change", reach, true);
    this.element.addEventListener("click", (e) => {
      if ((e.target as HTMLElement | null)?.closest("button.editor-button")) reach(e);
    }, true);
    this.element.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.save();
    });
    this.draw();
    this.check();
    void this.readTools();
  }

  private async readTools(): Promise<void> {
    try {
      const list = await this.op("tools", null);
      this.tools = new Map(list.map((t) => [t.name, Object.keys(t.input_schema?.properties ?? {})]));
    } catch {
      return;
    }
    const names = this.element.querySelector<HTMLElement>("#editor-tools");
    if (names) {
      clear(names);
      for (const name of this.tools.keys()) names.append(h("option", { value: name }));
    }
    this.state.actions.forEach((_, i) => this.redrawArgs(i));
    this.showJudgement();
  }

  focus(): void {
    this.element.querySelector<HTMLElement>(".editor-name")?.focus();
  }

  // ---- the runtime's judgement ---------------------------------------------------------------

  // Judges the draft soon (several keystrokes, one call); the form is busy until the
  // judgement of its latest state is shown.
  private check(): void {
    clearTimeout(this.timer);
    // A judgement still on its way is of an older draft: it neither shows nor ends the busy
    // state, which belongs to the judgement this change asks for.
    this.checking++;
    this.element.setAttribute("aria-busy", "true");
    this.timer = window.setTimeout(() => void this.judge(), CHECK_DELAY_MS);
  }

  private async judge(): Promise<void> {
    const mine = ++this.checking;
    const draft = draftOf(this.state);
    try {
      const validation = await this.op("automation_validate", { draft });
      if (mine !== this.checking) return;
      this.validation = validation;
      this.preview = null;
      this.previewNote = "";
      if (draft.trigger.kind === "schedule") {
        if (validation.issues.length > 0) this.previewNote = "The next starts show once the draft has no issue.";
        else {
          try {
            const preview = await this.op("automation_preview", { draft });
            if (mine !== this.checking) return;
            this.preview = preview;
          } catch (e) {
            if (mine !== this.checking) return;
            this.previewNote = errorText(e);
          }
        }
      }
    } catch (e) {
      if (mine !== this.checking) return;
      this.validation = null;
      this.said = { text: errorText(e), tone: "error" };
      this.showSaid();
      this.element.removeAttribute("aria-busy");
      return;
    }
    this.showJudgement();
    this.element.removeAttribute("aria-busy");
  }

  // The first issue beside its place, the activation's first issue as a note, the preview.
  private showJudgement(): void {
    for (const slot of this.element.querySelectorAll<HTMLElement>(".editor-issue")) {
      slot.textContent = "";
      slot.hidden = true;
    }
    for (const field of this.element.querySelectorAll("[aria-invalid]")) field.removeAttribute("aria-invalid");
    const show = (key: string, message: string) => {
      const slot = this.slot(key);
      slot.textContent = message;
      slot.hidden = false;
      // The field the issue stands beside (a step's field), else the first of its section.
      const beside = slot.previousElementSibling?.querySelector("input, select, textarea");
      const field = beside ?? slot.closest(".editor-section, .editor-step")?.querySelector("input, select, textarea");
      field?.setAttribute("aria-invalid", "true");
    };
    const first: ValidationIssue | undefined = this.validation?.issues[0];
    if (first && this.reaches(issueSlot(first))) {
      const key = issueSlot(first);
      const action = key === "Permissions" ? actionOfIssue(first, this.state) : -1;
      show(action >= 0 ? `action:${action}` : key, first.message);
    }
    if (this.reaches("Permissions")) for (const issue of argumentIssues(this.state)) show(issue.slot, issue.message);
    const later = this.element.querySelector<HTMLElement>(".editor-activation-note");
    if (later) {
      const issue = !first ? this.validation?.activation_issues[0] : undefined;
      later.textContent = issue ? `Before it can be turned on: ${issue.message}` : "";
      later.hidden = !issue;
    }
    const next = this.element.querySelector<HTMLElement>(".editor-next");
    if (next) {
      clear(next);
      if (this.preview) {
        if (this.preview.next.length === 0) next.append(h("li", { class: "editor-next-none" }, "No start is coming."));
        for (const o of this.preview.next) next.append(h("li", { class: "editor-next-start", "data-at": o.at_ms }, o.label));
      } else if (this.previewNote) next.append(h("li", { class: "editor-next-none" }, this.previewNote));
    }
  }

  // Whether the issue of slot `key` (a section, or a step's field) is shown yet.
  private reaches(key: string): boolean {
    if (this.reachedAll) return true;
    return this.reached.has(key.startsWith("step:") ? "Steps" : key);
  }

  private slot(key: string): HTMLElement {
    return this.element.querySelector<HTMLElement>(`.editor-issue[data-slot="${CSS.escape(key)}"]`) ?? this.slot("Definition");
  }

  // ---- saving and cancelling -------------------------------------------------------------

  private saveInput(): { body: string; input: Record<string, unknown> } {
    const draft = draftOf(this.state);
    const input: Record<string, unknown> = {};
    if (this.target.automation !== null) {
      input.automation = this.target.automation;
      input.expected = this.target.expected;
    } else if (this.target.legacy) {
      input.legacy = { schedule: this.target.legacy.schedule, expected: this.target.legacy.expected };
    }
    input.draft = draft;
    return { body: JSON.stringify(input), input };
  }

  private async save(): Promise<void> {
    if (this.saving) return;
    if (!this.reachedAll) {
      this.reachedAll = true;
      this.showJudgement();
    }
    if (argumentIssues(this.state).length > 0) {
      this.said = { text: "An argument of an allowed action needs mending first.", tone: "error" };
      this.showSaid();
      return;
    }
    this.saving = true;
    this.said = { text: "Saving…", tone: "muted" };
    this.showSaid();
    try {
      // A save left unanswered, of a draft changed since, is withdrawn first: when it had been
      // written, this draft becomes the version after it (a new automation is made once).
      if (this.pending && this.pending.body !== this.saveInput().body) {
        const old = this.pending;
        const saved = withdrawnReceipt(await this.op("automation_save", { cancel: true, request: old.request, ...old.input }));
        if (saved) this.target = { ...this.target, automation: saved.automation, expected: saved.revision };
        this.pending = null;
      }
      const { body, input } = this.saveInput();
      // The same draft saved again keeps its key: the runtime answers the first save's receipt.
      if (!this.pending) this.pending = { request: saveKey(), body, input };
      const pending = this.pending;
      const receipt = saveReceipt(await this.op("automation_save", { request: pending.request, ...pending.input }));
      if (this.pending === pending) this.pending = null;
      this.saving = false;
      clearTimeout(this.timer);
      this.checking++;
      if (!this.cancelled) this.saved(receipt);
    } catch (e) {
      this.saving = false;
      this.said = { text: errorText(e), tone: "error" };
      this.showSaid();
    }
  }

  private async cancel(): Promise<void> {
    const pending = this.pending;
    this.cancelled = true;
    clearTimeout(this.timer);
    this.checking++;
    if (!pending) {
      this.closed();
      return;
    }
    try {
      const saved = withdrawnReceipt(await this.op("automation_save", { cancel: true, request: pending.request, ...pending.input }));
      this.pending = null;
      if (saved) this.saved(saved);
      else this.closed();
    } catch (e) {
      // Not withdrawn: the editor stays, and Save or Cancel can be pressed again.
      this.cancelled = false;
      this.said = { text: errorText(e), tone: "error" };
      this.showSaid();
    }
  }

  private showSaid(): void {
    const said = this.element.querySelector<HTMLElement>(".editor-said");
    if (!said) return;
    said.textContent = this.said?.text ?? "";
    said.className = `editor-said automation-said tone-${this.said?.tone ?? "muted"}`;
    for (const b of this.element.querySelectorAll<HTMLButtonElement>(".editor-save")) b.disabled = this.saving;
  }

  // ---- changes ---------------------------------------------------------------------------------

  // A change of a value: judged again, the form stays as drawn.
  private changed(): void {
    this.check();
  }

  // A change of the form's shape: drawn again, keeping the focused control, and judged again.
  private reshaped(): void {
    const active = document.activeElement;
    const key = active instanceof HTMLElement && this.element.contains(active) ? active.dataset.key : undefined;
    this.draw();
    const again = key ? this.element.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) : null;
    // A step moved to the top or the bottom: its other move button takes the focus.
    if (again instanceof HTMLButtonElement && again.disabled) again.parentElement?.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
    else again?.focus();
    this.check();
  }

  // ---- drawing -------------------------------------------------------------------------------

  private text(key: string, label: string, value: string, set: (v: string) => void, attrs: Record<string, string | boolean> = {}, multiline = false): HTMLElement {
    const field = multiline
      ? h("textarea", { class: `editor-text ${attrs.class ?? ""}`.trim(), "data-key": key, rows: 3, placeholder: (attrs.placeholder as string) ?? null }, value)
      : h("input", { type: "text", class: `editor-text ${attrs.class ?? ""}`.trim(), "data-key": key, value, placeholder: (attrs.placeholder as string) ?? null, autocomplete: "off" });
    field.addEventListener("input", () => {
      set(field.value);
      this.changed();
    });
    return h("label", { class: "editor-field" }, h("span", { class: "editor-label" }, label), field);
  }

  private number(key: string, label: string, value: number, set: (v: number) => void): HTMLElement {
    const field = h("input", { type: "number", class: "editor-number", "data-key": key, value: String(value), min: "0", step: "1" });
    field.addEventListener("input", () => {
      const n = Number(field.value);
      set(Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0);
      this.changed();
    });
    return h("label", { class: "editor-field editor-field-small" }, h("span", { class: "editor-label" }, label), field);
  }

  private select(key: string, label: string, value: string, options: [string, string][], set: (v: string) => void, reshape = false): HTMLElement {
    const field = h("select", { class: "editor-select", "data-key": key }, options.map(([v, t]) => h("option", { value: v, selected: v === value }, t)));
    field.addEventListener("change", () => {
      set(field.value);
      if (reshape) this.reshaped();
      else this.changed();
    });
    return h("label", { class: "editor-field" }, h("span", { class: "editor-label" }, label), field);
  }

  private check_(key: string, label: string, value: boolean, set: (v: boolean) => void): HTMLElement {
    const field = h("input", { type: "checkbox", class: "editor-check", "data-key": key, checked: value });
    field.addEventListener("change", () => {
      set(field.checked);
      this.changed();
    });
    return h("label", { class: "editor-field editor-field-check" }, field, h("span", null, label));
  }

  private button(key: string, label: string, run: () => void, attrs: Record<string, string | boolean> = {}): HTMLButtonElement {
    return h("button", { type: "button", class: `editor-button ${attrs.class ?? ""}`.trim(), "data-key": key, "aria-label": (attrs.label as string) ?? null, disabled: attrs.disabled === true, onclick: run }, label);
  }

  private issue(slot: string): HTMLElement {
    return h("p", { class: "editor-issue tone-error", "data-slot": slot, role: "alert", hidden: true });
  }

  private section(name: string, title: string, ...children: (HTMLElement | HTMLElement[] | null)[]): HTMLElement {
    return h("fieldset", { class: "editor-section", "data-section": name }, h("legend", { class: "editor-legend" }, title), ...children, this.issue(name));
  }

  private draw(): void {
    const s = this.state;
    clear(this.element);
    this.element.append(
      h("h3", { class: "automation-title" }, titleOf(this.target)),
      this.section(
        "Name",
        "Name",
        this.text("name", "Name", s.name, (v) => (s.name = v), { class: "editor-name", placeholder: "Morning digest" })
      ),
      this.drawStart(),
      this.drawInputs(),
      this.drawSteps(),
      this.drawPermissions(),
      this.issue("Definition"),
      h("p", { class: "editor-activation-note tone-muted", hidden: true }),
      h(
        "div",
        { class: "automation-actions editor-actions" },
        h("button", { type: "submit", class: "editor-save primary", "data-key": "save", disabled: this.saving }, "Save"),
        this.button("cancel", "Cancel", () => void this.cancel(), { class: "editor-cancel" })
      ),
      h("p", { class: `editor-said automation-said tone-${this.said?.tone ?? "muted"}`, role: "status" }, this.said?.text ?? "")
    );
    this.showJudgement();
  }

  private drawStart(): HTMLElement {
    const s = this.state;
    const kind = this.select(
      "start",
      "Starts",
      s.start,
      [
        ["manual", "By hand"],
        ["schedule", "On a schedule"],
        ["webhook", "By its webhook"],
      ],
      (v) => {
        s.start = v as EditorState["start"];
        s.otherWhen = null;
      },
      true
    );
    if (s.start !== "schedule") return this.section("Start", "Start", kind);
    const words = h("p", { class: "editor-start-words" }, `Start: ${scheduleWords(s)}`);
    const sayWords = () => (words.textContent = `Start: ${scheduleWords(s)}`);
    const repeat = this.select("repeat", "Repeats", s.repeat, Object.entries(REPEATS) as [string, string][], (v) => {
      s.repeat = v as Repeat;
      s.otherWhen = null;
      sayWords();
    });
    const at = this.text("at", "At", s.at, (v) => {
      s.at = v;
      s.otherWhen = null;
      sayWords();
    }, { class: "editor-at", placeholder: "09:00" });
    return this.section("Start", "Start", kind, h("div", { class: "editor-row" }, repeat, at), words, h("ul", { class: "editor-next", "aria-label": "Next starts" }));
  }

  private drawInputs(): HTMLElement {
    const s = this.state;
    const rows = s.inputs.map((input, i) =>
      h(
        "li",
        { class: "editor-input", "data-input": i },
        this.text(`input:${i}:name`, "Input", input.name, (v) => (input.name = v), { class: "editor-input-name", placeholder: "topic" }),
        this.select(`input:${i}:port`, "Kind", input.port, [["text", "Text"], ["files", "Files"]], (v) => (input.port = v as "text" | "files")),
        this.check_(`input:${i}:required`, "Needed", input.required, (v) => (input.required = v)),
        this.button(`input:${i}:remove`, "Remove", () => {
          s.inputs.splice(i, 1);
          this.reshaped();
          this.element.querySelector<HTMLElement>('[data-key="input:add"]')?.focus();
        }, { class: "editor-remove", label: `Remove input ${input.name}` })
      )
    );
    return this.section(
      "Inputs",
      "Inputs",
      rows.length > 0 ? h("ul", { class: "editor-list" }, rows) : h("p", { class: "editor-empty tone-muted" }, "No inputs: runs start with nothing given."),
      this.button("input:add", "Add input", () => {
        s.inputs.push({ name: "", port: "text", required: false });
        this.reshaped();
        this.element.querySelector<HTMLElement>(`[data-key="input:${s.inputs.length - 1}:name"]`)?.focus();
      }, { class: "editor-add-input" })
    );
  }

  private drawStep(step: EditorStep, i: number): HTMLElement {
    const s = this.state;
    const key = (f: string) => `step:${step.id}:${f}`;
    const first = step.bindings[0];
    const choices: [string, string][] = [["none", "Nothing"]];
    if (i > 0) choices.push(["step", `The text of ${s.steps[i - 1].name || "the step before"}`]);
    for (const input of s.inputs) if (input.name.trim() !== "") choices.push([`input:${input.name}`, `Input “${input.name}”`]);
    choices.push(["text", "This text"]);
    if (first?.kind === "artifact") choices.push(["file", "A project file"]);
    const setBinding = (v: string) => {
      const made = bindingFor(v, s, i, first);
      if (made) step.bindings.splice(0, first ? 1 : 0, made);
      else if (first) step.bindings.splice(0, 1);
    };
    const gets = this.select(key("gets"), step.kind === "approval" ? "Shows" : step.kind === "result" ? "Result is" : "Gets", bindingChoice(first), choices, setBinding, true);
    const literal = first?.kind === "literal" ? this.text(key("literal"), "Text", first.text, (v) => (first.text = v), { class: "editor-literal" }, true) : null;
    const body: HTMLElement[] = [this.text(key("name"), "Step name", step.name, (v) => (step.name = v), { class: "editor-step-name" }), this.issue(key("name"))];
    if (step.kind === "agent") {
      body.push(
        this.text(key("agent"), "Agent", step.agent, (v) => (step.agent = v), { class: "editor-agent", placeholder: "The chat agent" }),
        this.issue(key("agent")),
        this.text(key("task"), "Task", step.prompt, (v) => (step.prompt = v), { class: "editor-task", placeholder: "What the agent does" }, true),
        this.issue(key("task"))
      );
    }
    if (step.kind === "approval") body.push(this.text(key("question"), "Question", step.title, (v) => (step.title = v), { class: "editor-question", placeholder: "Post it?" }), this.issue(key("question")));
    body.push(gets);
    if (literal) body.push(literal);
    body.push(this.issue(key("inputs")), this.issue(key("step")));
    const move = (to: number) => {
      const [moved] = s.steps.splice(i, 1);
      s.steps.splice(to, 0, moved);
      rebindSteps(s);
      this.reshaped();
    };
    return h(
      "li",
      { class: `editor-step kind-${step.kind}`, "data-step": step.id },
      h("p", { class: "editor-step-kind" }, `${i + 1}. ${STEP_KINDS[step.kind]}`),
      ...body,
      h(
        "div",
        { class: "editor-step-actions" },
        this.button(key("up"), "Up", () => move(i - 1), { disabled: i === 0, label: `Move ${step.name} up` }),
        this.button(key("down"), "Down", () => move(i + 1), { disabled: i === s.steps.length - 1, label: `Move ${step.name} down` }),
        this.button(key("remove"), "Remove", () => {
          s.steps.splice(i, 1);
          rebindSteps(s);
          this.reshaped();
          this.element.querySelector<HTMLElement>('[data-key="step:add:agent"]')?.focus();
        }, { class: "editor-remove", label: `Remove ${step.name}` })
      )
    );
  }

  private drawSteps(): HTMLElement {
    const s = this.state;
    const full = s.steps.length >= MAX_STEPS;
    const add = (kind: StepKind) =>
      this.button(`step:add:${kind}`, `Add ${STEP_KINDS[kind].toLowerCase()}`, () => {
        const step = newStep(s, kind);
        s.steps.push(step);
        this.reshaped();
        this.element.querySelector<HTMLElement>(`[data-key="step:${step.id}:name"]`)?.focus();
      }, { class: `editor-add-step add-${kind}`, disabled: full });
    return this.section(
      "Steps",
      "Steps",
      s.steps.length > 0 ? h("ol", { class: "editor-steps", "aria-label": "Steps" }, s.steps.map((step, i) => this.drawStep(step, i))) : h("p", { class: "editor-empty tone-muted" }, "No steps yet."),
      h("div", { class: "editor-row editor-add" }, add("agent"), add("approval"), add("result"))
    );
  }

  // The arguments an action's name is known to take, in its schema's order (none if unknown).
  private known(action: string): string[] {
    return this.tools?.get(action.trim()) ?? [];
  }

  // Draws the arguments of action `i` again, keeping the focused control.
  private redrawArgs(i: number): void {
    const box = this.element.querySelector<HTMLElement>(`.editor-args[data-args="${i}"]`);
    const a = this.state.actions[i];
    if (!box || !a) return;
    const active = document.activeElement;
    const key = active instanceof HTMLElement && box.contains(active) ? active.dataset.key : undefined;
    clear(box);
    box.append(...this.argRows(a, i));
    if (key) this.element.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`)?.focus();
  }

  private argsChanged(i: number): void {
    this.redrawArgs(i);
    this.check();
  }

  // One argument's choice and, for a fixed value or a folder, its value.
  private argControls(arg: EditorArg | undefined, key: string, label: string, pick: (choice: string) => void, optional: boolean): HTMLElement[] {
    const choice = !arg ? "none" : arg.choice === "input" ? `input:${arg.input}` : arg.choice;
    const options: [string, string][] = [
      ...(optional ? ([["none", "Not allowed"]] as [string, string][]) : []),
      ["free", "Any value"],
      ["literal", "A fixed value"],
      ...this.state.inputs.filter((x) => x.name.trim() !== "").map((x): [string, string] => [`input:${x.name}`, `Input “${x.name}”`]),
      ["workspace_path", "A folder of the workspace"],
    ];
    if (arg?.choice === "input" && !options.some(([v]) => v === choice)) options.push([choice, `Input “${arg.input}”`]);
    const out = [this.select(`${key}:allows`, label, choice, options, pick)];
    if (arg?.choice === "literal")
      out.push(this.text(`${key}:value`, "Value (JSON)", arg.text, (v) => (arg.text = v), { class: "editor-arg-value", placeholder: '"notes.md"' }));
    if (arg?.choice === "workspace_path")
      out.push(this.text(`${key}:value`, "Folder", arg.text, (v) => (arg.text = v), { class: "editor-arg-value", placeholder: "notes" }));
    return out;
  }

  private setChoice(arg: EditorArg, choice: string): void {
    if (choice.startsWith("input:")) {
      arg.choice = "input";
      arg.input = choice.slice("input:".length);
    } else arg.choice = choice as ArgChoice;
  }

  private argRows(a: EditorAction, i: number): HTMLElement[] {
    const known = this.known(a.action);
    const rows: HTMLElement[] = [];
    const slot = (arg: EditorArg) => this.issue(`action:${i}:arg:${a.args.indexOf(arg)}`);
    for (const name of known) {
      const arg = a.args.find((x) => x.name === name);
      const key = `action:${i}:known:${name}`;
      const pick = (choice: string) => {
        if (choice === "none") a.args = a.args.filter((x) => x.name !== name);
        else if (arg) this.setChoice(arg, choice);
        else {
          const added: EditorArg = { name, choice: "free", text: "", input: "" };
          this.setChoice(added, choice);
          a.args.push(added);
        }
        this.argsChanged(i);
      };
      rows.push(h("div", { class: "editor-arg editor-row", "data-arg": name }, this.argControls(arg, key, name, pick, true)));
      if (arg) rows.push(slot(arg));
    }
    a.args.forEach((arg, j) => {
      if (known.includes(arg.name)) return;
      const key = `action:${i}:arg:${j}`;
      rows.push(
        h(
          "div",
          { class: "editor-arg editor-arg-named editor-row", "data-arg": arg.name },
          this.text(`${key}:name`, "Argument", arg.name, (v) => (arg.name = v), { class: "editor-arg-name", placeholder: "path" }),
          this.argControls(arg, key, "Allows", (choice) => {
            this.setChoice(arg, choice);
            this.argsChanged(i);
          }, false),
          this.button(`${key}:remove`, "Remove", () => {
            a.args.splice(j, 1);
            this.argsChanged(i);
            this.element.querySelector<HTMLElement>(`[data-key="action:${i}:arg:add"]`)?.focus();
          }, { class: "editor-remove", label: `Remove argument ${arg.name}` })
        ),
        slot(arg)
      );
    });
    if (rows.length === 0) rows.push(h("p", { class: "editor-empty tone-muted" }, "Called without arguments."));
    rows.push(
      this.button(`action:${i}:arg:add`, "Add an argument", () => {
        a.args.push({ name: "", choice: "free", text: "", input: "" });
        this.argsChanged(i);
        this.element.querySelector<HTMLElement>(`[data-key="action:${i}:arg:${a.args.length - 1}:name"]`)?.focus();
      }, { class: "editor-add-arg" })
    );
    return rows;
  }

  private drawPermissions(): HTMLElement {
    const s = this.state;
    const rows = s.actions.map((a, i) => {
      const name = this.text(`action:${i}:name`, "Action", a.action, (v) => {
        const before = this.known(a.action).join("\n");
        a.action = v;
        if (this.known(v).join("\n") !== before) this.redrawArgs(i);
      }, { class: "editor-action-name", placeholder: "notes.write" });
      name.querySelector("input")?.setAttribute("list", "editor-tools");
      return h(
        "li",
        { class: "editor-action", "data-action": i },
        name,
        this.issue(`action:${i}`),
        h(
          "div",
          { class: "editor-row" },
          this.number(`action:${i}:per_run`, "Per run", a.per_run, (v) => (a.per_run = v)),
          this.number(`action:${i}:per_hour`, "Per hour", a.per_hour, (v) => (a.per_hour = v)),
          this.check_(`action:${i}:unattended`, "Without asking", a.unattended, (v) => (a.unattended = v))
        ),
        h("div", { class: "editor-args", "data-args": i, role: "group", "aria-label": `Arguments of ${a.action || "this action"}` }, this.argRows(a, i)),
        this.button(`action:${i}:remove`, "Remove", () => {
          s.actions.splice(i, 1);
          this.reshaped();
          this.element.querySelector<HTMLElement>('[data-key="action:add"]')?.focus();
        }, { class: "editor-remove", label: `Remove action ${a.action}` })
      );
    });
    return this.section(
      "Permissions",
      "Permissions",
      h("div", { class: "editor-row" }, this.number("max_calls", "Calls per run", s.maxCalls, (v) => (s.maxCalls = v)), this.number("max_mutations", "Changes per run", s.maxMutations, (v) => (s.maxMutations = v))),
      rows.length > 0 ? h("ul", { class: "editor-list" }, rows) : h("p", { class: "editor-empty tone-muted" }, "No tool actions allowed."),
      h("datalist", { id: "editor-tools" }, [...(this.tools?.keys() ?? [])].map((n) => h("option", { value: n }))),
      this.button("action:add", "Allow an action", () => {
        s.actions.push({ action: "", args: [], unattended: false, per_run: 5, per_hour: 20, window_ms: 3_600_000 });
        this.reshaped();
        this.element.querySelector<HTMLElement>(`[data-key="action:${s.actions.length - 1}:name"]`)?.focus();
      }, { class: "editor-add-action" })
    );
  }
}
