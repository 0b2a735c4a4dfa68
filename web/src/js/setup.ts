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
// A step that installs a program runs a script downloaded from its vendor with the person's
// rights: the card first shows what it runs ("reduzuv.plan") and runs it only when the person
// says so. A step that fails says what went wrong and what to do, with the lines it printed
// folded below. "Get Ollama" opens Ollama's download page in the person's browser. Once "Start
// Ollama" ended, the model list is asked for again 2.5 s later, when Ollama answers with its
// models.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import { copyButton } from "./copy.js";
import { callRow } from "./wire.js";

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
  // A page the step opens in the person's browser instead of a job.
  link?: string;
}

// Ollama's own page for getting it on each system.
export const OLLAMA_DOWNLOAD = "https://ollama.com/download";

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
      { job: "get_ollama", label: "Get Ollama", link: OLLAMA_DOWNLOAD },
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
  // The lines it printed, the newest LINES of them.
  lines: string[];
  // The person pressed Stop.
  stopped: boolean;
}

interface Outcome {
  text: string;
  ok: boolean;
  // What to do about a failure, and what the step printed.
  hint?: string;
  lines?: string[];
}

const HELD = 64;
// How long after "Start Ollama" ended the model list is asked for again.
const LIST_AGAIN_MS = 2500;
const LINES = 40;

// curl's own failure line ("curl: (7) Failed to connect to …").
const CURL_FAILED = /^curl: \(\d+\)/;

// What to do after a step failed with `text`, having printed `lines`.
export function failureHint(job: string, text: string, lines: readonly string[]): string {
  if ([text, ...lines].some((l) => CURL_FAILED.test(l)))
    return "The download did not come through. Check that this computer is online and can reach the address in the command, then try again.";
  if (text === "Ollama is not running") return "Start Ollama first (Start Ollama, or run “ollama serve” in the Terminal), then download the model again.";
  if (/ is not installed yet$/.test(text)) return "Install the program first, with the step before Sign in.";
  if (text.startsWith("Ollama is not installed yet")) return "Get Ollama opens its download page; once it is installed, Start Ollama starts it.";
  if (text === "deadline has elapsed") return "It ran for 15 minutes without finishing and was stopped. Try again, or run it yourself in the Terminal.";
  if (text.startsWith("Ollama said")) return "Ollama refused the download: check that the model's name is right, and what Ollama's own log says.";
  if (job.startsWith("login_")) return "Try again; the sign-in finishes in the browser page it opens.";
  return "What it printed is below. Try again, or run the command yourself in the Terminal to see more.";
}

export class SetupView {
  readonly element: HTMLElement;
  private location: Location | null = null;
  // The step in progress per program, and the last outcome per program.
  private running = new Map<string, Running>();
  private outcome = new Map<string, Outcome>();
  // A step whose command the card shows before it runs, per program.
  private confirming = new Map<string, { step: Step; command: string }>();
  private held: JobEvent[] = [];

  constructor(
    private readonly call: Call,
    private readonly openLink: (url: string) => void = () => undefined,
    // Asks for the model list again.
    private readonly listAgain: () => void = () => undefined
  ) {
    this.element = h("div", { id: "setup", class: "setup" });
  }

  // With `account` (a program's account, "claude~…"): signs that account in.
  open(location: Location | null, account?: string): void {
    this.location = location;
    this.draw();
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
      if (event.text) running.lines = [...running.lines, event.text].slice(-LINES);
    } else {
      this.running.delete(running.program);
      const job = PROGRAMS.find((p) => p.id === running.program)?.steps.find((s) => s.label === running.label)?.job ?? "";
      this.outcome.set(running.program, this.ended(running, job, event));
      if (job === "start_ollama") setTimeout(() => this.listAgain(), LIST_AGAIN_MS);
    }
    this.draw();
  }

  // The outcome a job's last event tells.
  private ended(running: Running, job: string, event: JobEvent): Outcome {
    if (event.state === "done") return { text: `${running.label}: done.`, ok: true };
    // Stopped by the person: a sign-in says so in the runtime's words, any other step here.
    if (running.stopped && !job.startsWith("login_")) return { text: `${running.label}: stopped.`, ok: false };
    if (running.stopped) return { text: event.text || "It did not finish.", ok: false };
    const text = event.text || "It did not finish.";
    // A failed download is said as one, whatever the tools after it printed last.
    const said = running.lines.some((l) => CURL_FAILED.test(l)) ? "the download failed." : text;
    return { text: `${running.label} did not finish: ${said}`, ok: false, hint: failureHint(job, text, running.lines), lines: running.lines };
  }

  // A step pressed: a link opens; an install shows what it runs first; any other step runs.
  private async press(program: Program, step: Step): Promise<void> {
    if (step.link) {
      this.openLink(step.link);
      return;
    }
    if (!step.job.startsWith("install_")) return this.run(program, step);
    if (!this.location) return;
    this.outcome.delete(program.id);
    try {
      const plan = await projectCall(this.call, this.location, "reduzuv.plan", { job: step.job, model: step.model ?? "" });
      if (typeof plan.command !== "string") return this.run(program, step);
      this.confirming.set(program.id, { step, command: plan.command });
    } catch (e) {
      const text = errorText(e);
      this.outcome.set(program.id, { text: `${step.label} cannot start: ${text}`, ok: false, hint: failureHint(step.job, text, []) });
    }
    this.draw();
  }

  private async run(program: Program, step: Step): Promise<void> {
    if (!this.location || this.running.has(program.id)) return;
    this.confirming.delete(program.id);
    const running: Running = { program: program.id, label: step.label, id: null, line: `${step.label}…`, lines: [], stopped: false };
    this.running.set(program.id, running);
    this.outcome.delete(program.id);
    this.draw();
    try {
      if (step.account) await callRow(this.call, "model_account_reconnect", { account: step.account });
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
      const text = errorText(e);
      this.outcome.set(program.id, { text, ok: false, hint: failureHint(step.job, text, []) });
      this.draw();
    }
  }

  private async cancel(program: string): Promise<void> {
    const running = this.running.get(program);
    if (!running || running.id === null || !this.location) return;
    running.stopped = true;
    try {
      await projectCall(this.call, this.location, "reduzuv.cancel_job", { id: running.id });
    } catch (e) {
      this.outcome.set(program, { text: errorText(e), ok: false });
      this.draw();
    }
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      if (!this.location) {
        this.element.append(h("p", { class: "pane-note" }, "Open a chat to set up the programs its project uses."));
        return;
      }
      for (const program of PROGRAMS) this.element.append(this.programRow(program));
    });
  }

  private programRow(program: Program): HTMLElement {
    const running = this.running.get(program.id);
    const outcome = this.outcome.get(program.id);
    const confirming = this.confirming.get(program.id);
    const buttons = program.steps.map((step) =>
      h(
        "button",
        {
          class: `setup-step${step.link ? " setup-link" : ""}`,
          type: "button",
          "data-job": step.job,
          title: step.link ? `Opens ${step.link} in your browser` : null,
          disabled: running !== undefined || confirming !== undefined,
          onclick: () => void this.press(program, step),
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
      confirming ? this.confirmCard(program, confirming.step, confirming.command) : null,
      outcome ? this.outcomeBox(outcome) : null
    );
  }

  // What an install runs, shown before it runs, with Run it and Cancel.
  private confirmCard(program: Program, step: Step, command: string): HTMLElement {
    return h(
      "div",
      { class: "setup-confirm", role: "group", "aria-label": `Before ${step.label} runs` },
      h("p", { class: "setup-confirm-lead" }, `${step.label} downloads the vendor's install script and runs it in a shell on the program's computer, with your account's rights. It runs:`),
      h("div", { class: "code-block" }, h("pre", { class: "setup-command" }, command), copyButton(() => command, "Copy the command")),
      h(
        "div",
        { class: "setup-confirm-actions" },
        h("button", { class: "setup-step setup-run", type: "button", onclick: () => void this.run(program, step) }, "Run it"),
        h(
          "button",
          {
            class: "setup-cancel",
            type: "button",
            onclick: () => {
              this.confirming.delete(program.id);
              this.draw();
            },
          },
          "Cancel"
        )
      )
    );
  }

  private outcomeBox(outcome: Outcome): HTMLElement {
    if (outcome.ok) return h("p", { class: "setup-done", role: "status" }, outcome.text);
    return h(
      "div",
      { class: "setup-failed", role: "status" },
      h("p", { class: "setup-error" }, outcome.text),
      outcome.hint ? h("p", { class: "setup-hint" }, outcome.hint) : null,
      outcome.lines && outcome.lines.length > 0 ? h("details", { class: "setup-printed" }, h("summary", null, "What it printed"), h("pre", null, outcome.lines.join("\n"))) : null
    );
  }
}
