// The setup view in the pane ("Set up"): the agent programs on this computer (Claude Code and
// Codex: install them, sign them in) and local models (start Ollama, download a model). Each
// step is a setup job of the runtime that serves the shown project: "reduzuv.run" {"job",
// "model"} at the chat's location answers {"id"}, and the job reports as "reduzuv:job" feature
// events {"id", "state", "text", "percent"}: "running" shows the step's progress line (its
// percent when one is given), "done" ends it well, any other state ends it with its text or
// "It did not finish.". Events that come before the id is known are held, at most 64, the
// oldest dropped first. A running step can be stopped ("reduzuv.cancel_job"). Signing one of a
// program's accounts in again first asks "model_account_reconnect" {"account"}.
//
// "Open at login" is the window's switch (window handler "reduzuv.login"): shown only where
// the program has it.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, projectCall, windowCall, type Location } from "./extension.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface JobEvent {
  id: number;
  state: string;
  text: string;
  percent?: number | null;
}

// The job event a "reduzuv:job" feed event carries, or null.
function jobEvent(value: unknown): JobEvent | null {
  if (typeof value !== "object" || value === null) return null;
  if (!("id" in value) || typeof value.id !== "number") return null;
  if (!("state" in value) || typeof value.state !== "string") return null;
  if (!("text" in value) || typeof value.text !== "string") return null;
  const percent = "percent" in value && (typeof value.percent === "number" || value.percent === null) ? value.percent : undefined;
  return percent === undefined ? { id: value.id, state: value.state, text: value.text } : { id: value.id, state: value.state, text: value.text, percent };
}

interface Step {
  job: string;
  label: string;
  model?: string;
  account?: string;
}

interface Program {
  id: string;
  name: string;
  line: string;
  steps: Step[];
}

export const MODEL = "qwen3:4b-instruct";

export const PROGRAMS: Program[] = [
  {
    id: "claude",
    name: "Claude",
    line: "Uses Claude Code signed in on this computer.",
    steps: [
      { job: "install_claude", label: "Install Claude Code" },
      { job: "login_claude", label: "Sign in" },
    ],
  },
  {
    id: "codex",
    name: "Codex",
    line: "Uses Codex signed in on this computer.",
    steps: [
      { job: "install_codex", label: "Install Codex" },
      { job: "login_codex", label: "Sign in" },
    ],
  },
  {
    id: "ollama",
    name: "Ollama",
    line: "Models run on this computer.",
    steps: [
      { job: "start_ollama", label: "Start Ollama" },
      { job: "pull_ollama", label: "Download a model · 2.5 GB", model: MODEL },
    ],
  },
];

// The progress line of a running step.
export function progressText(label: string, event: JobEvent): string {
  const percent = typeof event.percent === "number" ? ` ${event.percent}%` : "";
  return event.text ? `${label}${percent}: ${event.text}` : `${label}${percent}`;
}

interface Running {
  program: string;
  label: string;
  id: number | null;
  line: string;
}

const HELD = 64;

export class SetupView {
  readonly element: HTMLElement;
  private location: Location | null = null;
  // The step in progress per program, and the last outcome per program.
  private running = new Map<string, Running>();
  private outcome = new Map<string, { text: string; ok: boolean }>();
  private held: JobEvent[] = [];
  private login: { supported: boolean; on: boolean } | null = null;
  private loginError = "";

  constructor(private readonly call: Call) {
    this.element = h("div", { id: "setup", class: "setup" });
  }

  // With `account` (a program's account, "claude~…"): signs that account in.
  open(location: Location | null, account?: string): void {
    this.location = location;
    this.draw();
    void this.readLogin();
    const program = PROGRAMS.find((p) => account?.startsWith(`${p.id}~`));
    if (program) void this.run(program, { job: `login_${program.id}`, label: "Sign in", account });
  }

  // What a "reduzuv:job" event carries.
  onEvent(value: unknown): void {
    const event = jobEvent(value);
    if (!event) return;
    const running = [...this.running.values()].find((r) => r.id === event.id);
    if (!running) {
      this.held.push(event);
      if (this.held.length > HELD) this.held.shift();
      return;
    }
    this.apply(running, event);
  }

  private apply(running: Running, event: JobEvent): void {
    if (event.state === "running") {
      running.line = progressText(running.label, event);
    } else {
      this.running.delete(running.program);
      this.outcome.set(
        running.program,
        event.state === "done"
          ? { text: `${running.label}: done.`, ok: true }
          : { text: event.text || "It did not finish.", ok: false }
      );
    }
    this.draw();
  }

  private async run(program: Program, step: Step): Promise<void> {
    if (!this.location || this.running.has(program.id)) return;
    const running: Running = { program: program.id, label: step.label, id: null, line: `${step.label}…` };
    this.running.set(program.id, running);
    this.outcome.delete(program.id);
    this.draw();
    try {
      if (step.account) await this.call("model_account_reconnect", { account: step.account });
      const answer = await projectCall(this.call, this.location, "reduzuv.run", {
        job: step.job,
        model: step.model ?? "",
        account: step.account,
      });
      running.id = answer.id;
      const early = this.held.filter((e) => e.id === answer.id);
      this.held = this.held.filter((e) => e.id !== answer.id);
      for (const e of early) this.apply(running, e);
      this.draw();
    } catch (e) {
      this.running.delete(program.id);
      this.outcome.set(program.id, { text: errorText(e), ok: false });
      this.draw();
    }
  }

  private async cancel(program: string): Promise<void> {
    const running = this.running.get(program);
    if (!running || running.id === null || !this.location) return;
    try {
      await projectCall(this.call, this.location, "reduzuv.cancel_job", { id: running.id });
    } catch (e) {
      this.outcome.set(program, { text: errorText(e), ok: false });
      this.draw();
    }
  }

  private async readLogin(set?: boolean): Promise<void> {
    try {
      this.login = await windowCall(this.call, "reduzuv.login", set === undefined ? {} : { set });
      this.loginError = "";
    } catch (e) {
      // The served program has no such switch: the row is not shown.
      const text = errorText(e);
      if (text.startsWith("no handler named")) this.login = null;
      else this.loginError = text;
    }
    this.draw();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      if (!this.location) {
        this.element.append(h("p", { class: "pane-note" }, "Open a chat to set up the programs its project uses."));
        return;
      }
      for (const program of PROGRAMS) this.element.append(this.programRow(program));
      if (this.login) {
        const box = h("input", {
          type: "checkbox",
          id: "open-at-login",
          checked: this.login.on,
          disabled: !this.login.supported,
          onchange: () => void this.readLogin(box.checked),
        });
        this.element.append(
          h(
            "label",
            { class: "setup-login" },
            box,
            h("span", null, "Open at login"),
            this.loginError ? h("span", { class: "setup-error" }, this.loginError) : null
          )
        );
      }
    });
  }

  private programRow(program: Program): HTMLElement {
    const running = this.running.get(program.id);
    const outcome = this.outcome.get(program.id);
    const buttons = program.steps.map((step) =>
      h(
        "button",
        {
          class: "setup-step",
          type: "button",
          "data-job": step.job,
          disabled: running !== undefined,
          onclick: () => void this.run(program, step),
        },
        step.label
      )
    );
    return h(
      "section",
      { class: "setup-program", "data-program": program.id },
      h("h3", null, program.name),
      h("p", { class: "setup-line" }, program.line),
      h("div", { class: "setup-steps" }, ...buttons),
      running
        ? h(
            "div",
            { class: "setup-progress", role: "status" },
            h("span", { class: "setup-progress-text" }, running.line),
            h("button", { class: "setup-cancel", type: "button", onclick: () => void this.cancel(program.id) }, "Stop")
          )
        : null,
      outcome ? h("p", { class: outcome.ok ? "setup-done" : "setup-error", role: "status" }, outcome.text) : null
    );
  }
}
